/*
 * Drives the logger through its public calls, with a sink that records lines and with standard
 * error redirected into a pipe. The fixture puts the default logger back after each test, because
 * the current logger outlives the fixture that an installed callback points to. The tests cover
 * level filtering, lazy formatting, swaps during logging and whole lines from concurrent writers.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trelk::log {
namespace {

struct Line {
  int level;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Collects delivered lines; restores the default logger when done.
class SinkTest : public ::testing::Test {
 protected:
  void TearDown() override { Reset(); }

  void Install(int minLevel) {
    SetSink(minLevel, [this](int level, std::string_view text) {
      // The logger does not serialise deliveries, so the list needs its own lock.
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(text)});
    });
  }

  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Counts how often its text form is built.
struct Counted {
  // A pointer, so the count outlives the temporaries passed to the log calls and a const String()
  // can still raise it.
  std::atomic<int>* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST_F(SinkTest, MinimumLevels) {
  struct Case {
    int minLevel;
    std::vector<Line> want;
  };
  // One line per sink level makes the threshold visible: a minimum of 2 keeps just the error, 3
  // and 7 keep nothing, and -5 acts like 0.
  const Case cases[] = {
      {-5, {{0, "tcp a open"}, {1, "stack stopped"}, {2, "start failed: x"}}},
      {0, {{0, "tcp a open"}, {1, "stack stopped"}, {2, "start failed: x"}}},
      {1, {{1, "stack stopped"}, {2, "start failed: x"}}},
      {2, {{2, "start failed: x"}}},
      {3, {}},
      {7, {}},
  };
  for (const Case& c : cases) {
    // Needs no lock: this test logs from its own thread alone, so no delivery is running.
    lines_.clear();
    Install(c.minLevel);
    Debugf("tcp %s open", "a");
    Infof("stack stopped");
    Errorf("start failed: %v", "x");
    EXPECT_EQ(Lines(), c.want) << "minimum " << c.minLevel;
  }
}

TEST_F(SinkTest, EngineLevelsMapToSinkLevels) {
  Install(0);
  // Tests both sides of each boundary: -1 and 0 part debug from info, 3 and 4 part info from the
  // top level.
  for (const int level : {-8, -1, 0, 3, 4, 8, 12}) logAt(level, "l%d", level);
  const std::vector<Line> want = {{0, "l-8"}, {0, "l-1"}, {1, "l0"}, {1, "l3"},
                                  {2, "l4"},  {2, "l8"},  {2, "l12"}};
  EXPECT_EQ(Lines(), want);
}

TEST_F(SinkTest, DisabledLevelFormatsNothing) {
  std::atomic<int> calls = 0;
  Install(1);
  Debugf("tcp %s open", Counted{&calls});
  // The Counted object was built, but its text was not: Enabled is asked before Sprintf runs.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Lines().empty());
  Infof("x %s", Counted{&calls});
  EXPECT_EQ(calls, 1);
}

TEST_F(SinkTest, LineBreakStaysInOneDelivery) {
  Install(0);
  Infof("first\nsecond");
  EXPECT_EQ(Lines(), (std::vector<Line>{{1, "first\nsecond"}}));
}

TEST_F(SinkTest, SwapWhileLoggingLosesNoLine) {
  std::atomic<int> delivered = 0;
  const auto counter = [&](int, std::string_view) { ++delivered; };
  SetSink(0, counter);
  constexpr int kLines = 2000;
  std::thread writer([] {
    for (int i = 0; i < kLines; ++i) Infof("line %d", i);
  });
  // A line goes to whichever logger its thread loaded, old or new. Both add to the same counter,
  // so the sum must be exactly 2000.
  for (int i = 0; i < 200; ++i) SetSink(0, counter);
  writer.join();
  EXPECT_EQ(delivered, kLines);
}

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    // Keeps the real standard error reachable, since the dup2 below replaces it.
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
  }
  // Covers a test that ends without Finish; after Finish, saved_ is -1 and this does nothing.
  ~StderrCapture() { Restore(); }

  std::string Finish() {
    // Has to come before the reading: read reports the end only once both write ends, standard
    // error and fds_[1], are closed. Nothing drains the pipe until then, so a test must write less
    // than the pipe holds.
    Restore();
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    close(fds_[0]);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[1]);
    saved_ = -1;
  }
  int fds_[2];
  int saved_ = -1;
};

TEST_F(SinkTest, ResetWritesInfoAndAboveToStandardError) {
  Install(0);
  Reset();
  StderrCapture capture;
  Debugf("hidden");
  Infof("stack stopped");
  Errorf("start failed: %v", "bad");
  const std::string out = capture.Finish();
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(" level=INFO msg=\"stack stopped\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" level=ERROR msg=\"start failed: bad\"\n"), std::string::npos) << out;
  // Searching backwards from position 0 can match only at the start.
  EXPECT_EQ(out.rfind("time=", 0), 0u) << out;
}

TEST_F(SinkTest, DefaultLoggerKeepsLinesWhole) {
  Reset();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  std::string out;
  std::thread reader([&] {  // drains the pipe so that writers never block on a full one
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  });
  constexpr int kThreads = 4, kLines = 300;
  const std::string payload(6000, 'x');  // longer than a pipe writes at once
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Infof("writer %d line %d %s", t, i, payload);
    });
  }
  // The order matters from here on: the writers finish before standard error is restored, and both
  // write ends close before the reader is joined, or it would wait for an end that never comes.
  for (std::thread& w : writers) w.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  int whole = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    // The message holds spaces and so is quoted. A piece of another line inside the payload would
    // break this match.
    EXPECT_NE(line.find(payload + "\""), std::string::npos) << line;
    ++whole;
  }
  // Holds only if the output ends with a line break, so no partial line is left over.
  EXPECT_EQ(start, out.size());
  EXPECT_EQ(whole, kThreads * kLines);
}

}  // namespace
}  // namespace trelk::log
