/*
 * Turns a log event into one line of text and hands it to the system log the handler is bound to.
 * log picks the line's type from the event's level, asks whether that type is enabled, and only
 * then merges the metadata and renders. No lock guards the handler's own metadata, so a setter
 * must not run at the same time as log on one handler.
 */
#include "logging/os_log_handler.h"

namespace trelk::logging {

OSLogHandler::OSLogHandler(Level logLevel, OSLogger osLogger)
    : logLevel_(logLevel), osLogger_(std::move(osLogger)) {}

std::optional<std::string> OSLogHandler::metadataValue(std::string_view key) const {
  auto it = metadata_.find(key);
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

void OSLogHandler::setMetadataValue(std::string_view key, std::optional<std::string> value) {
  if (!value) {
    // Removing a key that is not there changes nothing.
    if (auto it = metadata_.find(key); it != metadata_.end()) metadata_.erase(it);
    return;
  }
  metadata_.insert_or_assign(std::string(key), *std::move(value));
}

Metadata OSLogHandler::mergedMetadata(const LogEvent& event) const {
  // Merging works on a copy, so an event's entries do not stay in the handler for the next line.
  Metadata merged = metadata_;
  if (event.metadata != nullptr) {
    for (const auto& [key, value] : *event.metadata) merged.insert_or_assign(key, value);
  }
  if (event.error) merged.insert_or_assign("error", std::string(*event.error));
  return merged;
}

std::string OSLogHandler::renderLine(std::string_view message, const Metadata& entries) {
  std::string line(message);
  // Keys and values go in as they are, without quotes or escapes; control characters are left to
  // the system log that writes the line.
  for (const auto& [key, value] : entries) line.append(" ").append(key).append("=").append(value);
  return line;
}

LogType OSLogHandler::logType(Level level) {
  switch (level) {
    case Level::trace:
    case Level::debug:
      return LogType::debug;
    case Level::info:
    case Level::notice:
      return LogType::standard;
    case Level::warning:
    case Level::error:
      return LogType::error;
    case Level::critical:
      return LogType::fault;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new level is not handled.
  return LogType::standard;
}

void OSLogHandler::log(const LogEvent& event) const {
  const LogType type = logType(event.level);
  // A handler without a system log drops the line, as does a disabled type. Testing this first
  // spares a dropped line the map copy and the string building.
  if (!osLogger_.log || !osLogger_.log->isEnabled(type)) return;
  osLogger_.log->write(osLogger_.subsystem, osLogger_.category, type,
                       renderLine(event.message, mergedMetadata(event)));
}

}  // namespace trelk::logging
