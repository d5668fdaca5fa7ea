/*
 * Counts open connections per user and, for users other than root, together. Admit checks both
 * limits before it changes a count, so a refused connection takes no place and must not be
 * released; an admitted one needs exactly one Release. Refuse builds the error for the peer and
 * decides whether the log gets a line too.
 */
#include "trelk-tunneld/connection_limits.h"

namespace trelk::tunneld {

std::expected<void, std::string> ConnectionLimits::Admit(const PeerIdentity& peer, Clock::time_point now) {
  const uid_t uid = peer.uid;
  const auto found = open_.find(uid);
  const std::size_t open = found == open_.end() ? 0 : found->second;
  if (open >= kConnectionsPerUser)
    return Refuse(userRefusals_[uid], peer,
                  "user " + std::to_string(uid) + " has " + std::to_string(open) +
                      " connections to the tunnel helper open, the most one user may have",
                  now);
  // Root is neither counted in others_ nor held by it, only by its own share above.
  if (uid != 0 && others_ >= kConnectionsOfOthers)
    return Refuse(othersRefusals_, peer,
                  "users other than root have " + std::to_string(others_) +
                      " connections to the tunnel helper open, the most they may have together",
                  now);
  ++open_[uid];
  if (uid != 0) {
    ++others_;
    othersRefusals_.refusing = false;
  }
  if (const auto refusals = userRefusals_.find(uid); refusals != userRefusals_.end())
    refusals->second.refusing = false;
  return {};
}

void ConnectionLimits::Release(uid_t uid) {
  const auto open = open_.find(uid);
  // Without this return, an unknown user would push others_ below zero, where it wraps round to a
  // huge number.
  if (open == open_.end()) return;
  if (--open->second == 0) open_.erase(open);
  if (uid != 0) --others_;
}

std::unexpected<std::string> ConnectionLimits::Refuse(Refusals& refusals, const PeerIdentity& peer,
                                                      std::string reason, Clock::time_point now) {
  // A script that opens thousands gets one line when its limit starts refusing, and one more
  // at the next start only after a pause.
  const bool starts = !refusals.refusing;
  // Set even when the pause keeps this start out of the log, so the whole run up to the next
  // admission is only counted.
  refusals.refusing = true;
  if (starts && (!refusals.logged || now - *refusals.logged >= kRefusalLogInterval)) {
    std::string line = "refused a connection of process " + std::to_string(peer.pid) + ": " + reason;
    if (refusals.unlogged > 0)
      line += " (and " + std::to_string(refusals.unlogged) + " more since the last such line)";
    log_(line + "; further refusals are not logged until the limit lets a connection in");
    refusals.logged = now;
    refusals.unlogged = 0;
  } else {
    ++refusals.unlogged;
  }
  return std::unexpected(std::move(reason));
}

}  // namespace trelk::tunneld
