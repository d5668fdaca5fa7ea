/*
 * Drives an OSLogHandler directly, with no logger in front, and reads the result back from a
 * RecordingLog. The rendering cases vary where an entry comes from: the handler, the event or the
 * attached error. The other tests cover the type given to each level, the dropping of disabled
 * types, and the handler's own metadata entries.
 */
#include "logging/os_log_handler.h"

#include <gtest/gtest.h>

#include <memory>

#include "logging/recording_log.h"

namespace trelk::logging {
namespace {

struct LineCase {
  std::string name;
  Metadata handler;
  // Absent and empty are separate cases: absent reaches the handler as a null pointer, empty as a
  // pointer to an empty map. Both must render the bare message.
  std::optional<Metadata> event;
  std::optional<std::string> error;
  std::string expected;
};

class RenderTest : public testing::TestWithParam<LineCase> {};

TEST_P(RenderTest, WritesMessageThenSortedEntries) {
  auto log = std::make_shared<RecordingLog>();
  OSLogHandler handler(Level::debug, OSLogger{log, "net.example.app", "model"});
  handler.setMetadata(GetParam().handler);
  const auto& event = GetParam().event;
  const auto& error = GetParam().error;
  // The event only points into the test parameter, which outlives the call.
  handler.log(LogEvent{Level::notice, "started", event ? &*event : nullptr,
                       error ? std::optional<std::string_view>(*error) : std::nullopt});
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(log->lines()[0].line, GetParam().expected);
}

// Each clash shows who wins. In ErrorReplacesEntry the key "error" has "h" from the handler, "e"
// from the event and "timed out" as the attached error, and the last one is written. In
// CaseSensitiveOrder, B comes before a because capitals have lower character codes.
INSTANTIATE_TEST_SUITE_P(
    Lines, RenderTest,
    testing::Values(
        LineCase{"NoEntries", {}, std::nullopt, std::nullopt, "started"},
        LineCase{"EmptyEventMetadata", {}, Metadata{}, std::nullopt, "started"},
        LineCase{
            "HandlerAndEventMerged", {{"b", "2"}}, Metadata{{"a", "1"}}, std::nullopt, "started a=1 b=2"},
        LineCase{"EventWins", {{"a", "old"}}, Metadata{{"a", "new"}}, std::nullopt, "started a=new"},
        LineCase{"ErrorReplacesEntry",
                 {{"error", "h"}},
                 Metadata{{"error", "e"}},
                 "timed out",
                 "started error=timed out"},
        LineCase{
            "CaseSensitiveOrder", {{"a", "1"}, {"B", "2"}}, std::nullopt, std::nullopt, "started B=2 a=1"}),
    [](const auto& info) { return info.param.name; });

TEST(OSLogHandlerTest, MapsLevelsToSystemLogTypes) {
  // Seven levels fold into four types, so the written line no longer tells trace from debug or
  // info from notice.
  const std::vector<std::pair<Level, LogType>> table = {
      {Level::trace, LogType::debug},     {Level::debug, LogType::debug},   {Level::info, LogType::standard},
      {Level::notice, LogType::standard}, {Level::warning, LogType::error}, {Level::error, LogType::error},
      {Level::critical, LogType::fault},
  };
  auto log = std::make_shared<RecordingLog>();
  OSLogHandler handler(Level::trace, OSLogger{log, "net.example.app", "core"});
  for (const auto& [level, type] : table) handler.log(LogEvent{.level = level, .message = "x"});
  const auto lines = log->lines();
  // The loop below indexes lines by the table's positions, so the sizes must match before it runs.
  ASSERT_EQ(lines.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Lines can be matched by position because each event gives one line, in call order. Without
    // metadata the line is just the message.
    EXPECT_EQ(lines[i], (RecordedLine{"net.example.app", "core", table[i].second, "x"})) << i;
  }
}

TEST(OSLogHandlerTest, DropsLinesOfADisabledType) {
  // The set names the types to refuse. The handler itself is at debug, so the missing line is due
  // to the system log's answer and not to the handler's level.
  auto log = std::make_shared<RecordingLog>(std::set<LogType>{LogType::debug});
  OSLogHandler handler(Level::debug, OSLogger{log, "net.example.app", "core"});
  handler.log(LogEvent{.level = Level::debug, .message = "hidden"});
  handler.log(LogEvent{.level = Level::error, .message = "shown"});
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(log->lines()[0].line, "shown");
}

TEST(OSLogHandlerTest, MetadataEntriesAreReadWrittenAndRemoved) {
  OSLogHandler handler(Level::debug, OSLogger{std::make_shared<RecordingLog>(), "s", "c"});
  EXPECT_EQ(handler.metadataValue("k"), std::nullopt);
  handler.setMetadataValue("k", "v");
  EXPECT_EQ(handler.metadataValue("k"), "v");
  // A missing value removes the entry instead of storing an empty text, so the map is empty again
  // at the end.
  handler.setMetadataValue("k", std::nullopt);
  EXPECT_EQ(handler.metadataValue("k"), std::nullopt);
  EXPECT_TRUE(handler.metadata().empty());
}

}  // namespace
}  // namespace trelk::logging
