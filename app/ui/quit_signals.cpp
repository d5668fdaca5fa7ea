/*
 * Turns three termination signals into calls on the main executor through a signalfd. Blocking
 * comes first, as an unblocked signal would take its default action instead of waiting to be read;
 * both steps use the same set.
 */
#include "ui/quit_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace trelk::ui {

namespace {

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void QuitSignals::block() {
  const sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitSignals::QuitSignals(runtime::Executor& main, std::function<void()> quit) {
  const sigset_t set = quitSignals();
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  watch_ = main.watch(fd_, runtime::FdEvent::readable, [this, quit = std::move(quit)] {
    signalfd_siginfo info{};
    // Reads until nothing is left, so several waiting signals lead to one call.
    bool arrived = false;
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) arrived = true;
    if (arrived) quit();
  });
}

QuitSignals::~QuitSignals() {
  // Ends the watch while its descriptor is still open.
  watch_.cancel();
  ::close(fd_);
}

}  // namespace trelk::ui
