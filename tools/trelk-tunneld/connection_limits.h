// How many connections the helper keeps open, so that no user can take them all: each user has a
// share of its own, the others together leave room for root, and a limit that starts refusing is
// logged once, not once per connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "trelk-tunneld/peer.h"

namespace trelk::tunneld {

// An application keeps one connection for its events and opens short ones for its checks; 16
// leave room for a few applications of one user and their overlapping opens.
inline constexpr std::size_t kConnectionsPerUser = 16;
// The users other than root together: seven of them at their limit. Root's own share stays free
// beyond that, 128 in all, far below the file limit a service starts with.
inline constexpr std::size_t kConnectionsOfOthers = 112;
// A limit that starts refusing again this soon after its last line counts its refusals silently.
inline constexpr std::chrono::minutes kRefusalLogInterval{1};

class ConnectionLimits {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(std::string_view)>;

  explicit ConnectionLimits(Log log) : log_(std::move(log)) {}

  // Takes a place for a new connection of the peer, counted from its accept whether it greets or
  // not; or says which limit leaves none, in a text for the peer.
  std::expected<void, std::string> Admit(const PeerIdentity& peer, Clock::time_point now);
  // Gives the place of an admitted connection back.
  void Release(uid_t uid);

 private:
  // The refusals of one limit: one user's, or that of the others together.
  struct Refusals {
    bool refusing = false;  // since the last connection that the limit let in
    std::size_t unlogged = 0;
    std::optional<Clock::time_point> logged;
  };
  std::unexpected<std::string> Refuse(Refusals& refusals, const PeerIdentity& peer, std::string reason,
                                      Clock::time_point now);

  Log log_;
  std::map<uid_t, std::size_t> open_;
  std::size_t others_ = 0;
  std::map<uid_t, Refusals> userRefusals_;
  Refusals othersRefusals_;
};

}  // namespace trelk::tunneld
