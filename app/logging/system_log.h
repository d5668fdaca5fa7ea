// The system log: the systemd journal, or standard error where no journal runs.
#ifndef TRELK_LOGGING_SYSTEM_LOG_H
#define TRELK_LOGGING_SYSTEM_LOG_H

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace trelk::logging {

// Types of system log lines; `standard` is the system log's default type.
enum class LogType { debug, standard, error, fault };

std::string_view logTypeName(LogType type);
// The journal priority of a type: debug 7, standard 5 (notice), error 3, fault 2 (critical).
int journalPriority(LogType type);

// Takes finished lines. Implementations are safe to use from several threads at once, pass the
// line as data, never as a format, and write it as one line with its control characters escaped:
// lines carry values from outside (host names, the engine's texts).
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual bool isEnabled(LogType type) const = 0;
  virtual void write(std::string_view subsystem, std::string_view category, LogType type,
                     std::string_view line) = 0;
};

// One write per line: "<subsystem> [<category>] <type>: <line>".
class StderrLog final : public SystemLog {
 public:
  bool isEnabled(LogType) const override { return true; }
  void write(std::string_view subsystem, std::string_view category, LogType type,
             std::string_view line) override;
};

// Fields MESSAGE, PRIORITY, SYSLOG_IDENTIFIER (the subsystem), TRELK_SUBSYSTEM and TRELK_CATEGORY.
// A line the journal refuses goes to standard error instead.
class JournalLog final : public SystemLog {
 public:
  bool isEnabled(LogType) const override { return true; }
  void write(std::string_view subsystem, std::string_view category, LogType type,
             std::string_view line) override;

 private:
  StderrLog fallback_;
};

inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// The journal when its socket exists, else standard error.
std::shared_ptr<SystemLog> openSystemLog(const std::filesystem::path& journalSocket = kJournalSocket);

// A system logger bound to a subsystem and a category.
struct OSLogger {
  std::shared_ptr<SystemLog> log;
  std::string subsystem;
  std::string category;
};

}  // namespace trelk::logging

#endif
