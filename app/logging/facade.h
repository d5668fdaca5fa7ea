// The logging facade: levels, metadata, log events and the handlers that write them.
#ifndef TRELK_LOGGING_FACADE_H
#define TRELK_LOGGING_FACADE_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trelk::logging {

// Facade levels, lowest first.
enum class Level { trace, debug, info, notice, warning, error, critical };

// Sorted by key in plain byte order, the order in which a line shows its entries.
using Metadata = std::map<std::string, std::string, std::less<>>;

struct LogEvent {
  Level level;
  std::string_view message;
  const Metadata* metadata = nullptr;                    // none counts as empty
  std::optional<std::string_view> error = std::nullopt;  // the attached error's description
};

// What a logger writes through. A logger holds its own handler; log may be called from several
// threads at once, the setters only while nothing logs.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual Level logLevel() const = 0;
  virtual void setLogLevel(Level level) = 0;
  virtual std::optional<std::string> metadataValue(std::string_view key) const = 0;
  // None removes the entry.
  virtual void setMetadataValue(std::string_view key, std::optional<std::string> value) = 0;
  virtual void log(const LogEvent& event) const = 0;
};

// The handler while logging is off: its level is critical, so no line of ours is ever admitted.
class DiscardHandler final : public LogHandler {
 public:
  Level logLevel() const override { return level_; }
  void setLogLevel(Level level) override { level_ = level; }
  std::optional<std::string> metadataValue(std::string_view) const override { return std::nullopt; }
  void setMetadataValue(std::string_view, std::optional<std::string>) override {}
  void log(const LogEvent&) const override {}

 private:
  Level level_ = Level::critical;
};

}  // namespace trelk::logging

#endif
