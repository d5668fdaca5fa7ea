// The process-wide set-up and the engine bridge. The whole binary shares one configuration at
// debug, over a recording log.
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "logging/recording_log.h"

namespace trelk::logging {
namespace {

constexpr std::string_view kSubsystem = "net.example.app";

// What the latest registration passed and how many there have been. The minimum starts at -1, so a
// registration that never came cannot pass for the expected 0.
struct Registration {
  trelk_log_sink sink = nullptr;
  int minimum = -1;
  int calls = 0;
};

// These live at namespace scope because registerWithEngine is a plain function with no state of
// its own, and the set-up and the tests need the same objects.
Registration registration;
std::shared_ptr<RecordingLog> recorded = std::make_shared<RecordingLog>();

// Notes the registration and passes it on to the engine itself.
void registerWithEngine(trelk_log_sink sink, int minimum) {
  registration.sink = sink;
  registration.minimum = minimum;
  ++registration.calls;
  // Without this call the engine would have no sink, and the test of the engine's own lines would
  // see nothing.
  trelk_set_log_sink(sink, minimum);
}

class ProcessLogging : public testing::Environment {
 public:
  void SetUp() override {
    // Runs before the tests, because a process can be configured only once. The level is given as
    // raw text with spaces and a capital, so the set-up has to parse it to arrive at debug.
    configureLogging(LoggingSetup{" Debug ", std::string(kSubsystem), recorded, registerWithEngine});
  }
};

// The initializer registers the environment before main starts the tests. GoogleTest owns the
// object from then on, so it must not be deleted here.
const auto* const environment = testing::AddGlobalTestEnvironment(new ProcessLogging);

class ProcessLoggingTest : public testing::Test {
 protected:
  // All tests write to the same log; emptying it first lets each one count lines from zero.
  void SetUp() override { recorded->clear(); }
};

TEST_F(ProcessLoggingTest, SetUpRegisteredTheEngineSinkOnceAtTheLevelsMinimum) {
  EXPECT_EQ(registration.calls, 1);
  EXPECT_EQ(registration.sink, &coreLogSink);
  EXPECT_EQ(registration.minimum, 0);
}

TEST_F(ProcessLoggingTest, EngineLevelsBecomeLineTypesInTheCoreCategory) {
  // Engine levels outside 0 to 2, here 7 and -1, become error lines, so an unknown level is not
  // lost.
  const std::vector<std::pair<int, LogType>> table = {
      {0, LogType::debug}, {1, LogType::standard}, {2, LogType::error},
      {7, LogType::error}, {-1, LogType::error},
  };
  // The temporary string lives until the end of the full expression, which is long enough for the
  // call.
  for (const auto& [level, type] : table) coreLogSink(level, ("level " + std::to_string(level)).c_str());
  const auto lines = recorded->lines();
  ASSERT_EQ(lines.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(lines[i], (RecordedLine{std::string(kSubsystem), "core", table[i].second,
                                      "level " + std::to_string(table[i].first)}));
  }
}

TEST_F(ProcessLoggingTest, TheEnginesOwnLinesReachTheCoreCategory) {
  char* reason = trelk_start("{}", ::eventfd(0, EFD_CLOEXEC));  // the engine closes the descriptor
  ASSERT_NE(reason, nullptr);
  // The text is copied before the engine's buffer is freed, because the comparison below still
  // needs it.
  const std::string text = reason;
  trelk_free(reason);
  EXPECT_EQ(recorded->lines(), (std::vector<RecordedLine>{{std::string(kSubsystem), "core", LogType::error,
                                                           "start failed: " + text}}));
}

TEST_F(ProcessLoggingTest, NullEngineMessageWritesNothing) {
  // Level 2 would give an error line, so the empty log comes from the null message alone.
  coreLogSink(2, nullptr);
  EXPECT_TRUE(recorded->lines().empty());
}

TEST_F(ProcessLoggingTest, InvalidUtf8FromTheEngineIsReplaced) {
  // The byte ff cannot occur in UTF-8 and becomes the replacement character, ef bf bd; the valid
  // pair c3 a9 passes unchanged. The space after \xff also ends the escape, which would otherwise
  // take in the letter b.
  coreLogSink(1, "bad \xff byte, good \xc3\xa9");
  ASSERT_EQ(recorded->lines().size(), 1u);
  EXPECT_EQ(recorded->lines()[0].line, "bad \xef\xbf\xbd byte, good \xc3\xa9");
}

TEST_F(ProcessLoggingTest, EngineLinesFromSeveralThreadsArriveWholeAndInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread waits for go so that the calls overlap; otherwise the first could finish before
    // the last was created. The number t is captured by value because the loop goes on changing
    // it.
    threads.emplace_back([t, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        // The engine's buffer is valid only during the call: overwrite it right after.
        std::string message = "thread " + std::to_string(t) + " line " + std::to_string(i);
        coreLogSink(1, message.c_str());
        message.assign(message.size(), 'x');
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();

  // Holds the line number expected next from each thread. Threads may mix in any order, but each
  // one's lines must count up from 0. With 8 * 300 = 2400 lines in total, that rules out lost and
  // doubled lines.
  std::vector<int> next(kThreads, 0);
  const auto lines = recorded->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.line.c_str(), "thread %d line %d", &t, &i), 2) << line.line;
    // The number is checked before it is used as an index into next.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(line.category, "core");
  }
}

TEST_F(ProcessLoggingTest, LoggersMadeAfterTheSetUpShareItsLevelAndSubsystem) {
  // Only a category is given, so level and subsystem must come from the process-wide set-up. That
  // a debug line is recorded shows the level.
  const TrelkLogger model(kModelCategory);
  model.debug("tunnel off -> starting");
  ASSERT_EQ(recorded->lines().size(), 1u);
  EXPECT_EQ(recorded->lines()[0],
            (RecordedLine{std::string(kSubsystem), "model", LogType::debug, "tunnel off -> starting"}));
}

TEST_F(ProcessLoggingTest, ASecondConfigurationEndsTheProcess) {
  // The death test runs the call in a child process, so this process and its configuration go on.
  // The text is matched against what the child wrote to standard error.
  EXPECT_DEATH(configureLogging(LoggingSetup{"error", "other", recorded, nullptr}), "already configured");
}

}  // namespace
}  // namespace trelk::logging
