// For tests that must change what a process sees in the file system (its hosts file, a journal
// socket): the work runs in a child process with a mount namespace of its own, so the machine and
// the other tests see nothing of it. Needs root.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <string>

namespace trelk::testing {

using ChildResult = std::expected<std::string, std::string>;

// Runs `work` in a forked child whose mounts are private, and gives back what it returned, or why
// the child could not run it. `work` may mount anything; it ends with the child.
inline ChildResult inOwnMounts(const std::function<ChildResult()>& work) {
  int out[2];
  if (::pipe(out) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::close(out[0]);
    ChildResult result;
    if (::unshare(CLONE_NEWNS) != 0) {
      result = std::unexpected(std::string("unshare: ") + std::strerror(errno));
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = std::unexpected(std::string("private mounts: ") + std::strerror(errno));
    } else {
      result = work();
    }
    // The first byte tells a value from an error.
    const std::string text = result ? "v" + *result : "e" + result.error();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // No destructors, no exit handlers: they belong to the parent's test run.
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    return std::unexpected(std::string("the child ended without an answer"));
  }
  if (text.front() == 'e') return std::unexpected(text.substr(1));
  return text.substr(1);
}

}  // namespace trelk::testing
