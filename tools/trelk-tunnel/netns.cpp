/*
 * Moves the calling thread, not the whole process, into a namespace looked up by name under
 * /run/netns, and builds the path of that namespace's resolver file. The name is checked first
 * because it becomes part of a path; the opened file is then compared with the thread's present
 * namespace, and setns runs only when the two differ.
 */
#include "trelk-tunnel/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trelk::tunsetup {

namespace {

bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

std::expected<bool, std::string> EnterNetworkNamespace(const std::string& name) {
  if (!ValidName(name)) return std::unexpected("not a network namespace name: " + name);
  const std::string path = "/run/netns/" + name;
  const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    const int error = errno;
    if (error == ENOENT) return std::unexpected("there is no network namespace " + name);
    return std::unexpected("could not open the network namespace " + name + ": " + std::strerror(error));
  }
  // Device and inode number together identify a namespace, so an equal pair means the thread is
  // already there. If either stat call fails, setns decides instead.
  struct stat wanted {};
  struct stat current {};
  if (fstat(target, &wanted) == 0 && stat("/proc/thread-self/ns/net", &current) == 0 &&
      wanted.st_dev == current.st_dev && wanted.st_ino == current.st_ino) {
    close(target);
    return false;
  }
  if (setns(target, CLONE_NEWNET) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    close(target);
    if (error == EPERM)
      return std::unexpected("entering the network namespace " + name + " needs CAP_SYS_ADMIN: run as root");
    return std::unexpected("could not enter the network namespace " + name + ": " + std::strerror(error));
  }
  close(target);
  return true;
}

std::filesystem::path NamespaceResolverFile(const std::string& name) {
  return std::filesystem::path("/etc/netns") / name / "resolv.conf";
}

}  // namespace trelk::tunsetup
