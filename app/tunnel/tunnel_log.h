// The tunnel log's records, the reply that carries them and the request that fetches them: the
// contract between the application and the packet-tunnel program, which writes the log.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "profiles/check_result.h"
#include "values/date.h"
#include "values/uuid.h"

namespace trelk::tunnel {

// The one format version that is read in full.
inline constexpr std::int64_t tunnelLogVersion = 1;

// Where a session failed; written as "configuration", "core" and "settings".
enum class FailureStage { configuration, core, settings };

// Exactly one of the three words, case-sensitively; anything else gives none.
std::optional<FailureStage> failureStageFromText(std::string_view text);
std::string_view text(FailureStage stage);

struct TunnelLogEvent {
  // A session started with the proxy of this profile.
  struct SessionStarted {
    values::Uuid profileID;
    friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
  };
  // The tunnel checked the proxy when the session started.
  struct StartCheck {
    values::Uuid profileID;
    std::string proxyFingerprint;
    profiles::ProxyCheck check;
    friend bool operator==(const StartCheck&, const StartCheck&) = default;
  };
  // The session failed at the given stage.
  struct Failed {
    FailureStage stage;
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // The session ended; the number is the writer's stop-reason code.
  struct Stopped {
    std::int64_t reason;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  // A record this reader does not understand: its "type", prefixed by "v<version> " when the
  // record is of another format version.
  struct Unknown {
    std::string type;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<SessionStarted, StartCheck, Failed, Stopped, Unknown> payload;

  friend bool operator==(const TunnelLogEvent&, const TunnelLogEvent&) = default;
};

struct TunnelLogEntry {
  std::int64_t version = tunnelLogVersion;
  std::uint64_t seq = 0;
  values::Uuid session;
  values::Date recordedAt;
  TunnelLogEvent event;

  friend bool operator==(const TunnelLogEntry&, const TunnelLogEntry&) = default;

  // {"v", "seq", "session", "at", "type", "body"}; an unknown event writes its text and no body.
  nlohmann::json toJson() const;
  // Fails when "v", "seq", "session", "at" or "type" is missing or unreadable. A known type whose
  // body is missing or bad is no failure: it reads as an unknown event of that type.
  static std::expected<TunnelLogEntry, std::string> fromJson(const nlohmann::json& json);
};

// Sequence number and type, for test output and logs; a record holds no secret.
std::ostream& operator<<(std::ostream& out, const TunnelLogEntry& entry);

// A reply to a log request, and what a mirror read gives.
struct TunnelLogRead {
  std::vector<TunnelLogEntry> entries;  // ascending seq
  bool hasGap = false;                  // records before the first were lost
  bool wasReset = false;                // the log started over; its numbering does not continue

  friend bool operator==(const TunnelLogRead&, const TunnelLogRead&) = default;

  nlohmann::json toJson() const;
  // All three keys required; one unreadable record fails the whole reply.
  static std::expected<TunnelLogRead, std::string> fromJson(const nlohmann::json& json);
  // The reply's bytes; the error is a description for the log line.
  static std::expected<TunnelLogRead, std::string> read(std::string_view bytes);
};

// The provider message that fetches the log.
struct TunnelLogMessage {
  TunnelLogMessage() = delete;

  struct Request {
    // The sequence number of the newest record the asker holds; none when it holds none.
    std::optional<std::uint64_t> after;

    friend bool operator==(const Request&, const Request&) = default;

    // {"after": n}, or {} when after is absent.
    std::string encode() const;
    // The writer's side: a missing or null "after" reads as absent.
    static std::optional<Request> read(std::string_view bytes);
  };
};

// The notification that follows every append: the application group identifier followed by
// ".tunnel-log". Without a group identifier there is no name and nobody listens.
std::optional<std::string> tunnelLogNotificationName(std::optional<std::string_view> appGroupID);

}  // namespace trelk::tunnel
