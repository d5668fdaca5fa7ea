/*
 * Checks three steps from a level setting to a written line: text is parsed to an optional level,
 * that level gives the engine's minimum, and it decides which lines a handler from makeLogHandler
 * lets through. An absent level means logging is off in all three. The parsing and admission tests
 * run over value tables. Where lines matter, the handler writes to a RecordingLog that the test
 * also holds, so the checks are made on what reached the system log.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "logging/recording_log.h"

namespace trelk::logging {
namespace {

struct ParseCase {
  std::optional<std::string> value;
  std::optional<Level> expected;
};

class ParseLogLevelTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseLogLevelTest, GivesTheLevelOrOff) {
  const auto& value = GetParam().value;
  // Both branches of the conditional must have the same optional type, so the string is viewed
  // explicitly. An absent value stays absent here and is not turned into an empty text.
  EXPECT_EQ(parseLogLevel(value ? std::optional<std::string_view>(*value) : std::nullopt),
            GetParam().expected);
}

// Case is ignored and spaces or tabs around the word are dropped, but a trailing line feed is not,
// so "debug\n" gives no level. The words info, warning and trace give none either, although Level
// has enumerators of those names.
INSTANTIATE_TEST_SUITE_P(Values, ParseLogLevelTest,
                         testing::Values(ParseCase{" Debug ", Level::debug},
                                         ParseCase{"NOTICE", Level::notice}, ParseCase{"error", Level::error},
                                         ParseCase{"\tErRoR\t", Level::error},
                                         ParseCase{"debug\n", std::nullopt}, ParseCase{"info", std::nullopt},
                                         ParseCase{"warning", std::nullopt}, ParseCase{"trace", std::nullopt},
                                         ParseCase{"de bug", std::nullopt}, ParseCase{"", std::nullopt},
                                         ParseCase{std::nullopt, std::nullopt}));

TEST(EngineMinimumTest, FollowsTheApplicationLevel) {
  // A higher minimum lets less through. Neighbouring levels share one: info and notice both give
  // 1, and warning, error and critical all give 2. Off gives 3, above the minimum of every level.
  const std::vector<std::pair<std::optional<Level>, int>> table = {
      {Level::trace, 0},   {Level::debug, 0}, {Level::info, 1},     {Level::notice, 1},
      {Level::warning, 2}, {Level::error, 2}, {Level::critical, 2}, {std::nullopt, 3},
  };
  for (const auto& [level, minimum] : table) {
    // The row without a level has no number to print, so a failure there shows -1.
    EXPECT_EQ(engineMinimum(level), minimum) << (level ? static_cast<int>(*level) : -1);
  }
}

struct AdmissionCase {
  std::string name;
  std::optional<Level> level;
  std::vector<LogType> written;  // of one debug, one notice and one error line
};

class AdmissionTest : public testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionTest, BuildsAndWritesOnlyAdmittedLines) {
  auto log = std::make_shared<RecordingLog>();
  const TrelkLogger logger(makeLogHandler("model", GetParam().level, "net.example.app", log));
  std::vector<std::string> built;
  // Makes a callable that notes its text in built when the logger runs it, which shows whether a
  // message was produced at all. The text is captured by value because the parameter is gone by
  // the time the callable runs.
  auto message = [&](std::string text) {
    return [&built, text] {
      built.push_back(text);
      return text;
    };
  };
  logger.debug(message("d"));
  logger.notice(message("n"));
  logger.error(message("e"));

  std::vector<LogType> written;
  for (const auto& line : log->lines()) {
    EXPECT_EQ(line.subsystem, "net.example.app");
    EXPECT_EQ(line.category, "model");
    written.push_back(line.type);
  }
  EXPECT_EQ(written, GetParam().written);
  EXPECT_EQ(built.size(), GetParam().written.size());  // nothing was built for a dropped line
}

INSTANTIATE_TEST_SUITE_P(
    Levels, AdmissionTest,
    testing::Values(AdmissionCase{"Debug", Level::debug, {LogType::debug, LogType::standard, LogType::error}},
                    AdmissionCase{"Notice", Level::notice, {LogType::standard, LogType::error}},
                    AdmissionCase{"Error", Level::error, {LogType::error}},
                    AdmissionCase{"Off", std::nullopt, {}}),
    [](const auto& info) { return info.param.name; });

TEST(TrelkLoggerTest, OffIsADiscardingHandlerAtCritical) {
  const auto handler =
      makeLogHandler("core", std::nullopt, "net.example.app", std::make_shared<RecordingLog>());
  // Even without a level the handler must report one. At critical, the debug, notice and error
  // lines of the Off case above all fall below it.
  EXPECT_EQ(handler->logLevel(), Level::critical);
}

TEST(TrelkLoggerTest, PlainTextAndMetadataReachTheLine) {
  auto log = std::make_shared<RecordingLog>();
  const TrelkLogger logger(makeLogHandler("checker", Level::debug, "net.example.app", log));
  logger.notice("check finished", {{"udp", "yes"}, {"attempts", "2"}});
  ASSERT_EQ(log->lines().size(), 1u);
  // The metadata was given with udp first; the line has it sorted by key, so attempts comes before
  // udp.
  EXPECT_EQ(log->lines()[0].line, "check finished attempts=2 udp=yes");
}

}  // namespace
}  // namespace trelk::logging
