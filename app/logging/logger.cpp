#include "logging/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bundle/info_plist.h"
#include "logging/os_log_handler.h"
#include "values/text.h"

namespace trelk::logging {

namespace {

struct Configuration {
  std::optional<Level> level;
  std::string subsystem;
  std::shared_ptr<SystemLog> systemLog;
};

std::once_flag configured;
Configuration configuration;  // written once, inside `configured`

// Runs the set-up that makeSetup gives if no configuration exists yet; tells whether it did. Other
// threads that make a logger meanwhile wait in call_once. The engine sink is registered after the
// guard is released, so an engine thread that logs during registration can make its logger
// without waiting on the registering thread.
template <class MakeSetup>
bool configureOnce(MakeSetup makeSetup) {
  void (*registerEngineSink)(trelk_log_sink, int) = nullptr;
  bool ran = false;
  std::call_once(configured, [&] {
    LoggingSetup setup = makeSetup();
    configuration.level = parseLogLevel(setup.levelValue);
    configuration.subsystem = std::move(setup.subsystem);
    configuration.systemLog = std::move(setup.systemLog);
    registerEngineSink = setup.registerEngineSink;
    ran = true;
  });
  if (registerEngineSink != nullptr) registerEngineSink(coreLogSink, engineMinimum(configuration.level));
  return ran;
}

std::string asciiLowercased(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The engine's text as valid UTF-8: an invalid byte becomes U+FFFD.
std::string decodedUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char32_t c : values::text::scalars(bytes)) values::text::appendUtf8(text, c);
  return text;
}

}  // namespace

TrelkLogger::TrelkLogger(std::string_view label) {
  bootstrapLogging();
  handler_ = makeLogHandler(label, configuration.level, configuration.subsystem, configuration.systemLog);
}

TrelkLogger::TrelkLogger(std::unique_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

std::optional<Level> parseLogLevel(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string level = asciiLowercased(values::text::trimmingWhitespace(*value));
  if (level == "debug") return Level::debug;
  if (level == "notice") return Level::notice;
  if (level == "error") return Level::error;
  return std::nullopt;
}

int engineMinimum(std::optional<Level> level) {
  if (!level) return 3;
  switch (*level) {
    case Level::trace:
    case Level::debug:
      return 0;
    case Level::info:
    case Level::notice:
      return 1;
    case Level::warning:
    case Level::error:
    case Level::critical:
      return 2;
  }
  return 3;
}

std::unique_ptr<LogHandler> makeLogHandler(std::string_view label, std::optional<Level> level,
                                           std::string_view subsystem, std::shared_ptr<SystemLog> systemLog) {
  if (!level) return std::make_unique<DiscardHandler>();
  return std::make_unique<OSLogHandler>(
      *level, OSLogger{std::move(systemLog), std::string(subsystem), std::string(label)});
}

LoggingSetup applicationLoggingSetup() {
  const auto& bundle = bundle::mainBundle();
  return LoggingSetup{bundle.logLevel(), bundle.bundleIdentifier(), openSystemLog(), trelk_set_log_sink};
}

void bootstrapLogging() { configureOnce(applicationLoggingSetup); }

void configureLogging(LoggingSetup setup) {
  if (!configureOnce([&] { return std::move(setup); })) {
    std::fputs("logging is already configured for this process\n", stderr);
    std::abort();
  }
}

void forwardCoreLine(int level, std::string_view message) {
  auto text = [message] { return decodedUtf8(message); };
  switch (level) {
    case 0:
      coreLog().debug(text);
      return;
    case 1:
      coreLog().notice(text);
      return;
    default:
      coreLog().error(text);
      return;
  }
}

void coreLogSink(int level, const char* message) {
  if (message == nullptr) return;
  forwardCoreLine(level, message);  // the text is copied before this call returns
}

const TrelkLogger& coreLog() {
  static const TrelkLogger logger(kCoreCategory);
  return logger;
}

}  // namespace trelk::logging
