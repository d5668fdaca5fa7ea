// A system log for tests that keeps every line it is given.
#ifndef TRELK_LOGGING_RECORDING_LOG_H
#define TRELK_LOGGING_RECORDING_LOG_H

#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "logging/system_log.h"

namespace trelk::logging {

struct RecordedLine {
  std::string subsystem;
  std::string category;
  LogType type;
  std::string line;
  // Comparing all fields lets tests match whole lines or vectors of them; the output operator
  // below lets GoogleTest print a mismatch readably.
  friend bool operator==(const RecordedLine&, const RecordedLine&) = default;
  friend std::ostream& operator<<(std::ostream& out, const RecordedLine& l) {
    return out << l.subsystem << " [" << l.category << "] " << logTypeName(l.type) << ": " << l.line;
  }
};

class RecordingLog final : public SystemLog {
 public:
  // Takes the types to refuse; by default none is.
  explicit RecordingLog(std::set<LogType> disabled = {}) : disabled_(std::move(disabled)) {}

  // Needs no lock, since the set is const after construction. write does not consult it, so
  // callers must ask first.
  bool isEnabled(LogType type) const override { return !disabled_.contains(type); }
  void write(std::string_view subsystem, std::string_view category, LogType type,
             std::string_view line) override {
    std::lock_guard lock(mutex_);
    // The views may end with the call, so the texts are copied. The line is kept as given, without
    // escaping.
    lines_.push_back({std::string(subsystem), std::string(category), type, std::string(line)});
  }

  // Returns a copy made under the lock, so a test can walk through it while other threads still
  // write.
  std::vector<RecordedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  const std::set<LogType> disabled_;
  mutable std::mutex mutex_;
  std::vector<RecordedLine> lines_;
};

}  // namespace trelk::logging

#endif
