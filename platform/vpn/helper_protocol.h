// The conversation between the application and trelk-tunneld, the privileged helper that keeps the
// VPN configurations, runs the tunnel and keeps its log.
//
// Transport: a Unix stream socket (kDefaultSocketPath, or $TRELK_TUNNELD_SOCKET). Each message is one
// JSON object on one line, UTF-8, ended by "\n"; JSON escapes keep line breaks out of a message. A
// line longer than kMaxMessageBytes (the "\n" included) is never read whole: the receiver answers
// with helperErrorTooLarge where it can and closes the connection. Until a connection's "hello" is
// answered its lines are at most kMaxHelloBytes, so a peer costs the helper little before it is
// greeted. A message nests at most kMaxMessageDepth levels and holds at most kMaxMessageValues JSON
// values, a request at most kMaxRequestValues; one beyond is refused as unreadable before any of it
// is built.
//
// Three kinds of line:
//   request  (application -> helper) {"id": n, "op": "<operation>", ...arguments}
//   reply    (helper -> application) {"id": n, "ok": true, ...results}
//                                    {"id": n, "ok": false, "error": {"domain", "code", "message"}}
//   event    (helper -> application) {"event": "<name>", ...}, never with an "id"
// "id" is an unsigned number the application picks, unique among its requests in flight; every
// request gets exactly one reply with the same "id", in any order. Unknown keys are ignored on both
// sides, so either side may add keys without breaking the other.
//
// The first request on a connection must be "hello"; the helper checks the peer's credentials
// (SO_PEERCRED) before answering it. A peer that is neither root nor a member of the helper's group
// gets one reply {"id": 0, "ok": false, "error": helperErrorNotPermitted} and the connection closes;
// so does a connection over one of the helper's limits (connections per user, or of all users but
// root together), its message naming the limit.
// Every later request is scoped to the peer's user and the application named in "hello".
//
// Operations and their arguments -> results:
//   hello        {"protocol": 1, "application": bundle id, "appGroup"?: text}
//                -> {"protocol": 1, "identifier": the extension identity the helper serves}
//                   ("appGroup" names the tunnel-log notification: appGroup + ".tunnel-log")
//   loadAll      {} -> {"configurations": [configuration, ...]} in saved order
//   save         {"configuration": configuration without or with "identifier"}
//                -> {"configuration": as stored, with "identifier" and "status"}
//                   (a first save for this user may wait for the user's approval; a refusal is
//                    NEVPNErrorDomain code 5)
//                   (past what the helper keeps for a user, kMaxConfigurations of at most
//                    kMaxConfigurationBytes for each of at most kMaxApplications applications, the
//                    save is refused with helperErrorTooLarge and what was saved stays)
//   load         {"identifier"} -> {"configuration"}
//   remove       {"identifier"} -> {}
//   start        {"identifier"} -> {}        (refused at once with the reason; progress as events)
//   stop         {"identifier"} -> {}
//   status       {"identifier"} -> {"status": 0..5}
//   providerMessage {"identifier", "message": base64} -> {"reply"?: base64} (no "reply": no answer)
//   deactivate   {} -> {"result": "done" | "afterRestart"}
//                   (stops the tunnel, forgets this user's configurations and log, disables itself)
//   ping         {} -> {}                    (keeps an otherwise quiet connection open)
//
// Events, sent to every connection that said "hello" for the same user and application:
//   {"event": "status", "identifier", "status": 0..5}   the connection status changed
//   {"event": "notification", "name"}                   a Darwin-style notification, posted to
//                                                        the application's own notify centre
//
// A configuration:
//   {"identifier"?: text (the helper's, absent before the first save), "localizedDescription": text,
//    "enabled": bool, "protocol"?: {"type": "tunnelProvider" | "other", "providerBundleIdentifier"?:
//    text, "serverAddress"?: text, "providerConfiguration"?: plist}, "status"?: 0..5 (replies only)}
// The provider configuration holds the proxy password: the helper keeps it owner-only and writes it
// atomically, and neither side ever logs it.
//
// A property-list value as JSON (tagged, so that data and text stay apart):
//   {"data": base64} | {"text": text} | {"number": n} | {"boolean": b} | {"list": [plist, ...]}
//   | {"dictionary": {key: plist, ...}}
//
// Time limits: the application gives up on a reply after kReplyTimeout (a start or a save waiting
// for approval included: the helper answers a save that waits with a later reply, not never). The
// helper closes a connection that has sent no request for kIdleTimeout; an application that keeps
// its connection for the events sends "ping" well within that.
#ifndef TRELK_VPN_HELPER_PROTOCOL_H
#define TRELK_VPN_HELPER_PROTOCOL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plist/value.h"

namespace trelk::vpn::helper {

using Json = nlohmann::json;

inline constexpr int kProtocolVersion = 1;
inline constexpr std::string_view kDefaultSocketPath = "/run/trelk-tunneld/tunneld.sock";
inline constexpr std::string_view kSocketPathVariable = "TRELK_TUNNELD_SOCKET";
// A tunnel-log reply of a full log is well below this.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
// A hello names a bundle identifier of at most 255 bytes and an app group.
inline constexpr std::size_t kMaxHelloBytes = 4 * 1024;
// What the helper keeps for one user: so many configurations per application, each at most so
// large as stored JSON, for so many applications. A loadAll reply of a full list stays far below
// kMaxMessageBytes.
inline constexpr std::size_t kMaxConfigurations = 16;
inline constexpr std::size_t kMaxConfigurationBytes = 64 * 1024;
inline constexpr std::size_t kMaxApplications = 16;
static_assert(kMaxConfigurations * kMaxConfigurationBytes <= kMaxMessageBytes / 4);
inline constexpr std::chrono::seconds kReplyTimeout{120};
inline constexpr std::chrono::minutes kIdleTimeout{10};

// Operation names.
namespace op {
inline constexpr std::string_view hello = "hello";
inline constexpr std::string_view loadAll = "loadAll";
inline constexpr std::string_view save = "save";
inline constexpr std::string_view load = "load";
inline constexpr std::string_view remove = "remove";
inline constexpr std::string_view start = "start";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view providerMessage = "providerMessage";
inline constexpr std::string_view deactivate = "deactivate";
inline constexpr std::string_view ping = "ping";
}  // namespace op

// Event names.
namespace event {
inline constexpr std::string_view status = "status";
inline constexpr std::string_view notification = "notification";
}  // namespace event

// Error domains and codes a reply may carry. VPN errors use the platform's own domain and codes.
inline constexpr std::string_view kVPNErrorDomain = "NEVPNErrorDomain";
inline constexpr std::int64_t vpnErrorConfigurationInvalid = 1;
inline constexpr std::int64_t vpnErrorConfigurationDisabled = 2;
inline constexpr std::int64_t vpnErrorConnectionFailed = 3;
inline constexpr std::int64_t vpnErrorConfigurationStale = 4;
inline constexpr std::int64_t vpnErrorConfigurationReadWriteFailed = 5;
inline constexpr std::int64_t vpnErrorConfigurationUnknown = 6;

inline constexpr std::string_view kHelperErrorDomain = "TrelkHelperErrorDomain";
inline constexpr std::int64_t helperErrorNotPermitted = 1;  // peer not root nor in the group, or over a limit
inline constexpr std::int64_t helperErrorBadRequest = 2;    // not JSON, missing or bad argument
inline constexpr std::int64_t helperErrorTooLarge = 3;      // line over kMaxMessageBytes, or a save past
                                                            // what the helper keeps for a user
inline constexpr std::int64_t helperErrorUnknownOperation = 4;
inline constexpr std::int64_t helperErrorNoHello = 5;  // a request before "hello"
inline constexpr std::int64_t helperErrorInternal = 6;
inline constexpr std::int64_t helperErrorTimedOut = 7;     // the application's own: no reply in time
inline constexpr std::int64_t helperErrorUnreachable = 8;  // the application's own: no helper

struct ErrorInfo {
  std::string domain;
  std::int64_t code = 0;
  std::string message;  // never holds a password or a provider configuration

  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;

  Json toJson() const;
  static std::optional<ErrorInfo> fromJson(const Json& json);
};

struct ProtocolRecord {
  bool tunnelProvider = true;  // "type": "tunnelProvider", else "other"
  std::optional<std::string> providerBundleIdentifier;
  std::optional<std::string> serverAddress;
  std::optional<plist::Dictionary> providerConfiguration;

  friend bool operator==(const ProtocolRecord&, const ProtocolRecord&) = default;

  Json toJson() const;
  static std::optional<ProtocolRecord> fromJson(const Json& json);
};

struct ConfigurationRecord {
  std::optional<std::string> identifier;
  std::string localizedDescription;
  bool enabled = false;
  std::optional<ProtocolRecord> protocol;
  std::optional<std::int64_t> status;

  friend bool operator==(const ConfigurationRecord&, const ConfigurationRecord&) = default;

  Json toJson() const;
  static std::optional<ConfigurationRecord> fromJson(const Json& json);
};

// How deep property-list values may nest (a value inside a list or dictionary is one level down):
// far beyond any real provider configuration, a dictionary holding data, and shallow enough that
// reading, writing and freeing a value, all recursive, never run out of stack.
inline constexpr std::size_t kMaxPlistDepth = 32;

// The deepest message is a loadAll reply, whose configurations' provider configurations take two
// JSON levels for each property-list level ({"dictionary": {key: ...}}) below four of their own.
inline constexpr std::size_t kMaxMessageDepth = 2 * kMaxPlistDepth + 8;
// Values of a message: they bound what its parsed form takes beyond its texts (an empty object costs
// about 80 bytes parsed, against 3 as text). Tagged property-list values take at least 5 bytes of
// JSON per JSON value, so a loadAll reply of full configurations fits, and a request (a save of the
// largest configuration kept, the most a request holds) costs the helper at most about 1.3 MB of
// values, whatever its shape.
inline constexpr std::size_t kMaxMessageValues = kMaxMessageBytes / 16;
static_assert(kMaxConfigurations * kMaxConfigurationBytes / 5 <= kMaxMessageValues);
inline constexpr std::size_t kMaxRequestValues = kMaxConfigurationBytes / 4;
static_assert(kMaxConfigurationBytes / 5 + 16 <= kMaxRequestValues);

// The tagged JSON form of a property-list value; reading refuses anything but exactly one known tag,
// and values nested more than kMaxPlistDepth levels deep.
Json plistToJson(const plist::Value& value);
std::optional<plist::Value> plistFromJson(const Json& json);

std::string base64Encode(const plist::Data& bytes);
// Standard alphabet with padding; anything else gives none.
std::optional<plist::Data> base64Decode(std::string_view text);

// One line as sent: the compact JSON and "\n".
std::string encodeLine(const Json& message);

Json request(std::uint64_t id, std::string_view operation, Json arguments = Json::object());
Json okReply(std::uint64_t id, Json results = Json::object());
Json errorReply(std::uint64_t id, const ErrorInfo& error);
Json statusEvent(std::string_view identifier, std::int64_t status);
Json notificationEvent(std::string_view name);

// Splits a byte stream into lines, each at most kMaxMessageBytes with its "\n".
class LineReader {
 public:
  explicit LineReader(std::size_t limit = kMaxMessageBytes) : limit_(limit) {}

  enum class Error { tooLarge };

  // The limit of the lines from the next one on.
  void setLimit(std::size_t limit) { limit_ = limit; }
  std::size_t limit() const { return limit_; }

  // Adds received bytes.
  void append(std::string_view bytes);
  // The next whole line without its "\n", none while it is incomplete, or tooLarge once the line
  // under way has passed the limit (after which the connection is to be closed).
  std::optional<std::expected<std::string, Error>> next();

 private:
  std::size_t limit_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// Why a received line is unreadable. A line refused for its depth or its values was never built;
// the "id" it named before that point, if any, is kept so that the request still gets its answer.
struct LineError {
  std::string reason;
  std::optional<std::uint64_t> id;
};

// What a received line is. A line that is not a JSON object, nests deeper than kMaxMessageDepth,
// holds more than `maxValues` values or fits none of the kinds, is an error whose text says why.
struct Message {
  enum class Kind { request, reply, event };
  Kind kind;
  std::optional<std::uint64_t> id;  // requests and replies
  std::string name;                 // the operation of a request, the event's name
  bool ok = false;                  // replies
  std::optional<ErrorInfo> error;   // replies that are not ok
  Json body;                        // the whole object
};
std::expected<Message, LineError> parseLine(std::string_view line, std::size_t maxValues = kMaxMessageValues);

}  // namespace trelk::vpn::helper

#endif
