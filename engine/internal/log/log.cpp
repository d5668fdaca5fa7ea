/*
 * Keeps the process-wide current logger in one atomic shared pointer and supplies the two loggers
 * that can stand in it: one hands messages to a callback, the other writes key=value lines to
 * standard error. A caller takes its own reference from Current, asks Enabled and then calls Write
 * on that same object, so a swap in between cannot destroy the logger in use. Neither Write
 * repeats the level check.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace trelk::log {
namespace {

class SinkLogger final : public Logger {
 public:
  SinkLogger(int minLevel, Deliver deliver) : minLevel_(minLevel), deliver_(std::move(deliver)) {}

  // Compares on the sink scale: with a minimum of 1, engine level 3 maps to 1 and passes, while -1
  // maps to 0 and is refused.
  bool Enabled(int level) const override { return minLevel_ <= 2 && SinkLevel(level) >= minLevel_; }
  void Write(int level, std::string_view message) override { deliver_(SinkLevel(level), message); }

 private:
  int minLevel_;
  Deliver deliver_;
};

// A text value needs quotes in a key=value line when it is empty or holds a space, "=", a quote
// or a character outside printable ASCII.
bool NeedsQuotes(std::string_view text) {
  if (text.empty()) return true;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == '=' || b == '"' || b >= 0x7F) return true;
  }
  return false;
}

// Picks the nearest named level at or below the given one and appends the distance: 5 gives
// WARN+1. Below kDebug the last entry serves, and the number brings its own minus sign: -6 gives
// DEBUG-2.
void AppendLevelName(std::string& out, int level) {
  struct Name {
    int level;
    const char* name;
  };
  static constexpr Name kNames[] = {{kError, "ERROR"}, {kWarn, "WARN"}, {kInfo, "INFO"}, {kDebug, "DEBUG"}};
  for (const Name& n : kNames) {
    if (level >= n.level || n.level == kDebug) {
      out += n.name;
      if (level != n.level) {
        if (level > n.level) out += '+';
        out += std::to_string(level - n.level);
      }
      return;
    }
  }
}

void AppendTime(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // The reentrant form, because threads build their lines before taking the lock in Write.
  localtime_r(&seconds, &local);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  out.append(buffer, n);
  out += Sprintf(".%03d", millis);
  n = std::strftime(buffer, sizeof buffer, "%z", &local);  // +hhmm; the line wants +hh:mm
  if (n == 5) {
    // Turns +0530 into +05:30.
    out.append(buffer, 3);
    out += ':';
    out.append(buffer + 3, 2);
  }
}

// Writes "time=... level=INFO msg=..." lines to standard error, one write per line, serialised.
class DefaultLogger final : public Logger {
 public:
  bool Enabled(int level) const override { return level >= kInfo; }

  void Write(int level, std::string_view message) override {
    std::string line = "time=";
    AppendTime(line);
    line += " level=";
    AppendLevelName(line, level);
    line += " msg=";
    if (NeedsQuotes(message)) {
      AppendQuoted(line, message);
    } else {
      line += message;
    }
    line += '\n';
    // Shared by every DefaultLogger, since after a swap an old and a new one may write at the same
    // time.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // A write may accept part of a line; the rest follows under the same lock, so no other line
    // lands inside it.
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) break;  // standard error is gone: nowhere to report it
      done += static_cast<std::size_t>(n);
    }
  }
};

std::atomic<std::shared_ptr<Logger>>& Slot() {
  static std::atomic<std::shared_ptr<Logger>> slot{std::make_shared<DefaultLogger>()};
  return slot;
}

}  // namespace

int SinkLevel(int level) {
  if (level < kInfo) return 0;
  if (level < kWarn) return 1;
  return 2;
}

void SetSink(int minLevel, Deliver deliver) {
  // A thread still holding the old logger may call its deliver after this returns.
  Slot().store(std::make_shared<SinkLogger>(minLevel, std::move(deliver)));
}

void Reset() { Slot().store(std::make_shared<DefaultLogger>()); }

std::shared_ptr<Logger> Current() { return Slot().load(); }

}  // namespace trelk::log
