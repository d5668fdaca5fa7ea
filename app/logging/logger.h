// The application's logger and its one-time set-up.
//
// One level holds for the whole process, read once from the information property list key
// "TrelkLogLevel" when the first logger is made. The same set-up registers the engine's log sink,
// so that the engine's lines reach the "core" category.
#ifndef TRELK_LOGGING_LOGGER_H
#define TRELK_LOGGING_LOGGER_H

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "logging/facade.h"
#include "logging/system_log.h"
#include "trelk.h"

namespace trelk::logging {

// The categories in use, each made by its owner.
inline constexpr std::string_view kModelCategory = "model";
inline constexpr std::string_view kCheckerCategory = "checker";
inline constexpr std::string_view kCoreCategory = "core";
inline constexpr std::string_view kUninstallCategory = "uninstall";
inline constexpr std::string_view kSystemExtensionCategory = "system-extension";
inline constexpr std::string_view kManagerCategory = "manager";
inline constexpr std::string_view kMenuBarCategory = "menu-bar";

// A message is a text, or a callable that builds one and is called only when the line is admitted.
template <class M>
concept Message = std::convertible_to<M, std::string_view> ||
    (std::invocable<M&>&& std::convertible_to<std::invoke_result_t<M&>, std::string>);

class TrelkLogger {
 public:
  // Runs the one-time set-up first, then makes the handler for `label`.
  explicit TrelkLogger(std::string_view label);
  // A logger over a handler of the caller's, outside the process-wide set-up.
  explicit TrelkLogger(std::unique_ptr<LogHandler> handler);

  template <Message M>
  void debug(M&& message, const Metadata& metadata = {}) const {
    log(Level::debug, message, metadata);
  }
  template <Message M>
  void notice(M&& message, const Metadata& metadata = {}) const {
    log(Level::notice, message, metadata);
  }
  template <Message M>
  void error(M&& message, const Metadata& metadata = {}) const {
    log(Level::error, message, metadata);
  }

  const LogHandler& handler() const { return *handler_; }

 private:
  template <class M>
  void log(Level level, M& message, const Metadata& metadata) const {
    if (handler_->logLevel() > level) return;  // the message is never built
    if constexpr (std::convertible_to<M&, std::string_view>) {
      handler_->log(LogEvent{level, std::string_view(message), &metadata, std::nullopt});
    } else {
      const std::string built = message();
      handler_->log(LogEvent{level, built, &metadata, std::nullopt});
    }
  }

  std::unique_ptr<LogHandler> handler_;
};

// The application level: a facade level, or none for off. Trims spaces and tabs (not line
// breaks), ignores case, and knows "debug", "notice" and "error"; anything else, or no value, is off.
std::optional<Level> parseLogLevel(std::optional<std::string_view> value);

// The minimum level registered with the engine for an application level (3 delivers nothing).
int engineMinimum(std::optional<Level> level);

// The handler of the logger with `label` at `level`: a DiscardHandler when off, else an
// OSLogHandler on `systemLog` under `subsystem`.
std::unique_ptr<LogHandler> makeLogHandler(std::string_view label, std::optional<Level> level,
                                           std::string_view subsystem, std::shared_ptr<SystemLog> systemLog);

// What the one-time set-up works from.
struct LoggingSetup {
  std::optional<std::string> levelValue;  // "TrelkLogLevel" when it is a text
  std::string subsystem;                  // the application's bundle identifier
  std::shared_ptr<SystemLog> systemLog;
  void (*registerEngineSink)(trelk_log_sink sink, int minLevel) = trelk_set_log_sink;
};

// The application's own: the main bundle's list, the journal or standard error, the engine.
LoggingSetup applicationLoggingSetup();

// The one-time set-up with the application's own setup; every TrelkLogger runs it first.
void bootstrapLogging();
// The process's one configuration, made before any logger (tests). A second one ends the process.
void configureLogging(LoggingSetup setup);

// The engine's log callback: copies the line during the call and writes it to coreLog.
void coreLogSink(int level, const char* message);
// Writes one engine line to coreLog: level 0 as debug, 1 as notice, anything else as error.
void forwardCoreLine(int level, std::string_view message);
// The logger of category "core", made on first use.
const TrelkLogger& coreLog();

}  // namespace trelk::logging

#endif
