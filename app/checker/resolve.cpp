/*
 * Turns a host into numeric address texts: getaddrinfo finds the addresses, getnameinfo prints
 * each one, and repeats are dropped. Failures come back as a ResolveError that carries the name
 * asked for.
 */
#include "checker/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>

#include "values/localized.h"

namespace trelk::checker {

std::string ResolveError::description() const {
  return values::arguments(values::localized("ResolveError", "Could not resolve the proxy address %1: %2"),
                           {host, reason});
}

std::expected<ResolvedHost, ResolveError> resolveProxyHost(std::string_view host) {
  const std::string name(host);
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(ResolveError{name, "the host name holds a NUL byte"});
  }

  // Addresses only of the families this machine has configured, as the default resolution does.
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int code = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  // Frees the list on every return below; unique_ptr skips its deleter when the pointer is null.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  if (code != 0 || list == nullptr) {
    return std::unexpected(ResolveError{name, code != 0 ? gai_strerror(code) : "no addresses returned"});
  }

  ResolvedHost result;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    std::array<char, NI_MAXHOST> buffer{};
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, buffer.data(), buffer.size(), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    // A numeric host is ASCII, so the text needs no UTF-8 check.
    std::string text(buffer.data());
    // The first occurrence wins, which keeps the resolver's order. Testing before both pushes
    // keeps the family lists free of repeats as well.
    if (std::ranges::find(result.all, text) != result.all.end()) continue;
    (entry->ai_family == AF_INET6 ? result.ipv6 : result.ipv4).push_back(text);
    result.all.push_back(std::move(text));
  }
  // Reached when each entry was of another family or could not be printed.
  if (result.all.empty()) return std::unexpected(ResolveError{name, "no addresses returned"});
  return result;
}

}  // namespace trelk::checker
