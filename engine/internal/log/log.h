// The engine's logger. One process-wide current logger, swapped and read atomically, so that
// replacing it never blocks a task that logs. By default lines go to standard error (info and
// above); SetSink hands them to a host's delivery operation instead.
//
// Formatting is lazy: a line at a level the current logger does not admit formats nothing.
#ifndef TRELK_LOG_LOG_H
#define TRELK_LOG_LOG_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "log/format.h"

namespace trelk::log {

// Engine levels: lower is less severe.
inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// The level that crosses the C interface: 0 debug (below 0), 1 info (0 to 3), 2 warning or
// error (4 and above).
int SinkLevel(int level);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(int level) const = 0;
  // Writes one finished message. Never fails.
  virtual void Write(int level, std::string_view message) = 0;
};

// Receives a sink level and the finished text (no time, no level word, no line break added).
using Deliver = std::function<void(int sink_level, std::string_view text)>;

// Installs a logger that hands every line whose sink level is at least minLevel to deliver; a
// minimum of 3 or more delivers nothing. Deliveries are not serialised.
void SetSink(int minLevel, Deliver deliver);
// Installs a new default logger (standard error, info and above).
void Reset();
// The current logger; lines admitted by it are still written through it after a swap.
std::shared_ptr<Logger> Current();

template <class... A>
void logAt(int level, std::string_view format, const A&... args) {
  const std::shared_ptr<Logger> logger = Current();
  if (!logger->Enabled(level)) return;
  logger->Write(level, Sprintf(format, args...));
}

template <class... A>
void Debugf(std::string_view format, const A&... args) {
  logAt(kDebug, format, args...);
}
template <class... A>
void Infof(std::string_view format, const A&... args) {
  logAt(kInfo, format, args...);
}
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  logAt(kError, format, args...);
}

}  // namespace trelk::log

#endif
