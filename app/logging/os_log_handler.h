// The handler behind every logger while logging is on: renders a line and writes it to the
// system log.
#ifndef TRELK_LOGGING_OS_LOG_HANDLER_H
#define TRELK_LOGGING_OS_LOG_HANDLER_H

#include "logging/facade.h"
#include "logging/system_log.h"

namespace trelk::logging {

class OSLogHandler final : public LogHandler {
 public:
  OSLogHandler(Level logLevel, OSLogger osLogger);

  Level logLevel() const override { return logLevel_; }
  void setLogLevel(Level level) override { logLevel_ = level; }
  const Metadata& metadata() const { return metadata_; }
  void setMetadata(Metadata metadata) { metadata_ = std::move(metadata); }
  std::optional<std::string> metadataValue(std::string_view key) const override;
  void setMetadataValue(std::string_view key, std::optional<std::string> value) override;

  // Writes every event it is given: admission is the logger's business.
  void log(const LogEvent& event) const override;

  // The handler's entries with the event's over them, then "error" set to the attached error.
  Metadata mergedMetadata(const LogEvent& event) const;
  // The message, then the entries as key=value in key order, all separated by single spaces.
  static std::string renderLine(std::string_view message, const Metadata& entries);
  static LogType logType(Level level);

 private:
  Level logLevel_;
  Metadata metadata_;
  OSLogger osLogger_;
};

}  // namespace trelk::logging

#endif
