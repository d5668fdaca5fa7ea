// The signals that end a desktop application from outside (the session's end sends SIGTERM, a
// terminal SIGINT or SIGHUP), turned into work on the main executor, so that they take the same
// way out as the Quit command.
#pragma once

#include <functional>

#include "runtime/executor.h"

namespace trelk::ui {

class QuitSignals {
 public:
  // Blocks the signals in the calling thread, which threads made later inherit: call it first in
  // main, before anything starts a thread.
  static void block();

  // Calls `quit` on `main` each time one of the signals arrives. Executor thread only.
  QuitSignals(runtime::Executor& main, std::function<void()> quit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  int fd_ = -1;
  runtime::FdWatch watch_;
};

}  // namespace trelk::ui
