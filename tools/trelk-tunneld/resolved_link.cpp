/*
 * Points systemd-resolved at the tunnel's DNS servers over the system bus, and undoes it through
 * the object's lifetime. Find yields a connection only while resolved owns its name; Apply then
 * sends three calls in order, servers, routing domain and default route, each built by NewCall and
 * sent by Call. The link object exists before the first of them, so a failure at any step reverts
 * the link as that object is destroyed. A nonzero interface index marks a link still to be
 * reverted, and both moving and restoring clear it.
 */
#include "trelk-tunneld/resolved_link.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

namespace trelk::tunneld {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr std::uint64_t kCallTimeoutMicroseconds = 5'000'000;

// Prefers the text the bus error carries. Without one it falls back on the code, which sd-bus
// returns as a negative errno: -110 becomes strerror(110).
std::string Failure(const char* what, const sd_bus_error& error, int code) {
  return std::string("could not ") + what +
         " with systemd-resolved: " + (error.message != nullptr ? error.message : std::strerror(-code));
}

// Runs a prepared call; the message is released either way.
std::expected<void, std::string> Call(sd_bus* bus, sd_bus_message* message, const char* what) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int code = sd_bus_call(bus, message, kCallTimeoutMicroseconds, &error, &reply);
  sd_bus_message_unref(message);
  // The reply stays null when the call fails, which unref accepts.
  sd_bus_message_unref(reply);
  std::expected<void, std::string> outcome;
  // The message is copied into a string here, so it has to come before the error is freed.
  if (code < 0) outcome = std::unexpected(Failure(what, error, code));
  sd_bus_error_free(&error);
  return outcome;
}

// Starts a message whose first argument is the link's index, as each method used here expects. The
// caller owns the result until it passes it to Call, and must unref it if it never gets that far.
std::expected<sd_bus_message*, std::string> NewCall(sd_bus* bus, const char* method, int ifindex) {
  sd_bus_message* message = nullptr;
  int code = sd_bus_message_new_method_call(bus, &message, kService, kPath, kManager, method);
  if (code >= 0) code = sd_bus_message_append(message, "i", ifindex);
  if (code < 0) {
    sd_bus_message_unref(message);
    return std::unexpected(std::string("could not build a call to systemd-resolved: ") +
                           std::strerror(-code));
  }
  return message;
}

}  // namespace

std::shared_ptr<sd_bus> ResolvedLink::Find() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  // From here every return path flushes and closes the connection, unless the caller receives it.
  std::shared_ptr<sd_bus> held(bus, sd_bus_flush_close_unref);
  // sd_bus_call_method takes no timeout of its own, so the limit is set on the connection.
  sd_bus_set_method_call_timeout(bus, kCallTimeoutMicroseconds);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Asks whether it runs now; a service that could only be started on demand does not count.
  const int code = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kService);
  // sd-bus writes a boolean as an int; a C++ bool would be too small for it.
  int owned = 0;
  const bool runs = code >= 0 && sd_bus_message_read(reply, "b", &owned) >= 0 && owned != 0;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return runs ? held : nullptr;
}

std::expected<ResolvedLink, std::string> ResolvedLink::Apply(
    std::shared_ptr<sd_bus> bus, int ifindex, const std::vector<tunsetup::IpAddress>& servers) {
  // Built before anything is sent: each early return below destroys it, and its destructor reverts
  // what was already set.
  ResolvedLink link(std::move(bus), ifindex);
  sd_bus* raw = link.bus_.get();

  auto dns = NewCall(raw, "SetLinkDNS", ifindex);
  if (!dns) return std::unexpected(dns.error());
  // The argument is an array of structs, each an address family and the raw address bytes. The
  // first failure stays in code and skips the remaining steps, so one check at the end covers them
  // all.
  int code = sd_bus_message_open_container(*dns, 'a', "(iay)");
  for (const auto& server : servers) {
    if (code >= 0) code = sd_bus_message_open_container(*dns, 'r', "iay");
    if (code >= 0) code = sd_bus_message_append(*dns, "i", server.family);
    if (code >= 0) code = sd_bus_message_append_array(*dns, 'y', server.bytes.data(), server.Size());
    if (code >= 0) code = sd_bus_message_close_container(*dns);
  }
  if (code >= 0) code = sd_bus_message_close_container(*dns);
  if (code < 0) {
    // Call never saw this message, so it has to be released here.
    sd_bus_message_unref(*dns);
    return std::unexpected(std::string("could not build a call to systemd-resolved: ") +
                           std::strerror(-code));
  }
  if (auto done = Call(raw, *dns, "set the tunnel's DNS servers"); !done)
    return std::unexpected(done.error());

  // In the append below, the first 1 counts the array's elements and the last 1 is the
  // routing-only flag of ".".
  auto domains = NewCall(raw, "SetLinkDomains", ifindex);
  if (!domains) return std::unexpected(domains.error());
  // "." as a routing-only domain: every name is asked on this link.
  if (sd_bus_message_append(*domains, "a(sb)", 1, ".", 1) < 0) {
    sd_bus_message_unref(*domains);
    return std::unexpected(std::string("could not build a call to systemd-resolved"));
  }
  if (auto done = Call(raw, *domains, "route every name to the tunnel"); !done)
    return std::unexpected(done.error());

  auto route = NewCall(raw, "SetLinkDefaultRoute", ifindex);
  if (!route) return std::unexpected(route.error());
  if (sd_bus_message_append(*route, "b", 1) < 0) {
    sd_bus_message_unref(*route);
    return std::unexpected(std::string("could not build a call to systemd-resolved"));
  }
  if (auto done = Call(raw, *route, "make the tunnel the default DNS route"); !done)
    return std::unexpected(done.error());
  // The value is moved into the result. The local is left with index 0, so its destructor does not
  // revert the link just configured.
  return link;
}

ResolvedLink::ResolvedLink(ResolvedLink&& other) noexcept
    : bus_(std::move(other.bus_)), ifindex_(std::exchange(other.ifindex_, 0)) {}

// A destructor cannot report a failure; a caller that wants the error calls Restore first.
ResolvedLink::~ResolvedLink() { (void)Restore(); }

std::expected<void, std::string> ResolvedLink::Restore() {
  if (!bus_ || ifindex_ == 0) return {};
  // Cleared before the call, so a revert is tried once even if it fails, and the destructor after
  // an explicit Restore sends nothing.
  const int ifindex = std::exchange(ifindex_, 0);
  auto revert = NewCall(bus_.get(), "RevertLink", ifindex);
  if (!revert) return std::unexpected(revert.error());
  return Call(bus_.get(), *revert, "revert the tunnel's DNS settings");
}

}  // namespace trelk::tunneld
