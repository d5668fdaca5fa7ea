/*
 * Decides who may use the helper. The kernel reports the process, user and groups at the other end
 * of a Unix socket, and these are compared with one allowed group, looked up by name.
 */
#include "trelk-tunneld/peer.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trelk::tunneld {

std::expected<PeerIdentity, std::string> IdentifyPeer(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return std::unexpected(std::string("could not read the peer's credentials: ") + std::strerror(errno));
  PeerIdentity peer{credentials.pid, credentials.uid, credentials.gid, {}};
  // The groups the peer really held, not those its user might be given by a later login.
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // Only a too small buffer is worth another try, and growth ends at 65536 entries.
    if (errno != ERANGE || groups.size() >= 65536)
      return std::unexpected(std::string("could not read the peer's groups: ") + std::strerror(errno));
    // On ERANGE the kernel puts the size it needs in bytes. For 300 groups that is 1200, so 64
    // grows to max(128, 300) = 300.
    groups.resize(std::max<std::size_t>(groups.size() * 2, bytes / sizeof(gid_t)));
  }
  peer.groups = std::move(groups);
  return peer;
}

bool IsPermitted(const PeerIdentity& peer, gid_t allowed) {
  if (peer.uid == 0) return true;
  // The primary group is tested separately, since the supplementary list need not contain it.
  return peer.gid == allowed ||
         std::find(peer.groups.begin(), peer.groups.end(), allowed) != peer.groups.end();
}

std::expected<gid_t, std::string> GroupNamed(const std::string& name) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  const int error = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0) return std::unexpected("could not look up the group " + name + ": " + std::strerror(error));
  // An unknown name is no error to getgrnam_r: it returns 0 and leaves the result null.
  if (found == nullptr) return std::unexpected("there is no group named " + name);
  return found->gr_gid;
}

}  // namespace trelk::tunneld
