// Who is on the other end of a Unix socket, as the kernel saw it when the peer connected, and
// whether that peer may use the helper: root, or a member of the one allowed group.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace trelk::tunneld {

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups the peer held when it connected
};

// SO_PEERCRED and SO_PEERGROUPS of a connected socket.
std::expected<PeerIdentity, std::string> IdentifyPeer(int fd);

bool IsPermitted(const PeerIdentity& peer, gid_t allowed);

// The group's number; the error names the group.
std::expected<gid_t, std::string> GroupNamed(const std::string& name);

}  // namespace trelk::tunneld
