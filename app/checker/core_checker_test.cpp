/*
 * Runs the checker first against a scripted engine, then against the real one with proxies that
 * cannot work. The fake's two functions are plain pointers, so its script and counters are statics
 * that outlive a test; tests using it call reset first. Synchronous tests call engineCheck or
 * resolveAndCheck directly. The coroutine tests spawn checkInto on a manual executor and pump it
 * with runUntil, and two of them hold calls at the fake's gate to look at a check halfway through.
 */
#include "checker/core_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/recording_log.h"
#include "runtime/manual_executor.h"

namespace trelk::checker {
namespace {

using profiles::IPCheckError;
using profiles::ProxyCheckResult;
using profiles::ProxyConfig;
using profiles::ProxyKind;

// A stand-in for the engine's two functions: answers with a scripted reply and counts releases.
struct FakeEngine {
  // Guards the statics below once checks run on other threads. Tests touch them without it only
  // before spawning a check or after a synchronous call has returned.
  static inline std::mutex mutex;
  static inline std::optional<std::string> reply;  // none: the engine returns NULL
  static inline std::vector<std::string> requests;
  static inline int released = 0;
  // While set, a check waits until `gateOpen` (for the concurrency and cancellation tests).
  static inline bool gated = false;
  static inline bool gateOpen = false;
  // Calls that have arrived at the gate. Leaving does not lower it, so a test can wait for an
  // exact number of arrivals.
  static inline int waiting = 0;
  static inline std::condition_variable changed;

  // Call it only while no check is inside the fake: it shuts the gate again, and a call still
  // waiting there would stay.
  static void reset(std::optional<std::string> r) {
    std::lock_guard lock(mutex);
    reply = std::move(r);
    requests.clear();
    released = 0;
    gated = false;
    gateOpen = false;
    waiting = 0;
  }

  static char* check(const char* request) {
    std::unique_lock lock(mutex);
    requests.emplace_back(request);
    if (gated) {
      ++waiting;
      changed.notify_all();
      // Waiting gives up the mutex, which lets a second call enter and lets the test open the
      // gate. The predicate covers a gate that was opened before this call got here.
      changed.wait(lock, [] { return gateOpen; });
    }
    // The reply is copied to the heap with strdup because release hands the pointer to free.
    return reply ? strdup(reply->c_str()) : nullptr;
  }
  static void release(char* text) {
    std::lock_guard lock(mutex);
    ++released;
    free(text);
  }
  static EngineCheckFunctions functions() { return {check, release}; }
};

// The host is already numeric, so resolving it depends on no name server.
ProxyConfig localProxy() { return {ProxyKind::socks5, "127.0.0.1", 1080, "user", "secret"}; }

class CoreCheckerTest : public ::testing::Test {
 protected:
  runtime::ManualExecutor executor;
  std::shared_ptr<logging::RecordingLog> log = std::make_shared<logging::RecordingLog>();
  // Debug level admits debug, notice and error alike, so an unexpected line of any of these levels
  // is recorded too.
  std::shared_ptr<const logging::TrelkLogger> logger = std::make_shared<logging::TrelkLogger>(
      logging::makeLogHandler("checker", logging::Level::debug, "net.example.app", log));
  // Keep this last: members are initialised in declaration order, and the checker takes the
  // executor and the logger.
  CoreChecker checker{executor, 40, FakeEngine::functions(), logger};
};

TEST_F(CoreCheckerTest, RepliesMapToResultsAndErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    CheckOutcome want;
    std::vector<std::string> logged;
    // Expected release calls: 1 for a reply text, even an empty or malformed one, and 0 for NULL,
    // where there is nothing to free.
    int released;
  };
  const profiles::IPInfoResult exit{.address = "203.0.113.9", .city = "Lyon"};
  // The rows fix three rules. An error code outweighs an ip in the same reply, as "unknown code"
  // shows; a line is logged only when errorDetail is present; and a field missing from a good
  // reply stays empty, so "{}" is a success without ip or udp.
  const Case cases[] = {
      {"result with udp",
       R"({"ip":{"address":"203.0.113.9","city":"Lyon"},"udp":true})",
       ProxyCheckResult{exit, true},
       {},
       1},
      {"result without udp",
       R"({"ip":{"address":"203.0.113.9","city":"Lyon"}})",
       ProxyCheckResult{exit, {}},
       {},
       1},
      {"neither error nor ip", "{}", ProxyCheckResult{}, {}, 1},
      {"all failed with detail",
       R"({"error":"ip_check_failed","errorDetail":"no IP service responded","udp":false})",
       std::unexpected(CheckError(IPCheckError::allFailed)),
       {"check failed: ip_check_failed: no IP service responded"},
       1},
      {"invalid proxy without detail",
       R"({"error":"invalid_proxy"})",
       std::unexpected(CheckError(IPCheckError::invalidResponse)),
       {},
       1},
      {"invalid config",
       R"({"error":"invalid_config","errorDetail":"bad"})",
       std::unexpected(CheckError(IPCheckError::invalidResponse)),
       {"check failed: invalid_config: bad"},
       1},
      {"unknown code",
       R"({"error":"new_code","ip":{"address":"203.0.113.9"}})",
       std::unexpected(CheckError(IPCheckError::invalidResponse)),
       {},
       1},
      {"empty reply", "", std::unexpected(CheckError(IPCheckError::invalidResponse)), {}, 1},
      {"wrong type", R"({"udp":"yes"})", std::unexpected(CheckError(IPCheckError::invalidResponse)), {}, 1},
      {"ip without address",
       R"({"ip":{"city":"Lyon"}})",
       std::unexpected(CheckError(IPCheckError::invalidResponse)),
       {},
       1},
      {"NULL reply", std::nullopt, std::unexpected(CheckError(IPCheckError::allFailed)), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine::reset(c.reply);
    // The fixture's log lives through the whole loop, so lines of the previous case would
    // otherwise count for this one.
    log->clear();
    EXPECT_EQ(checker.engineCheck(localProxy(), {"127.0.0.1"}), c.want);
    std::vector<std::string> lines;
    for (const auto& l : log->lines()) lines.push_back(l.line);
    // Comparing whole lists makes an extra line fail as well as a missing one.
    EXPECT_EQ(lines, c.logged);
    EXPECT_EQ(FakeEngine::released, c.released);
  }
}

TEST_F(CoreCheckerTest, RequestCarriesProxyDialHostsAndWholeSecondsWithOneZeroByte) {
  FakeEngine::reset("{}");
  // The fraction is cut off, not rounded: 40.9 must be sent as 40, where rounding would give 41.
  CoreChecker fractional(executor, 40.9, FakeEngine::functions(), logger);
  ASSERT_TRUE(fractional.engineCheck(localProxy(), {"127.0.0.1", "::1"}).has_value());
  ASSERT_EQ(FakeEngine::requests.size(), 1u);
  // The match is on exact text, so it also pins the alphabetical key order and the order of the
  // dial hosts.
  EXPECT_EQ(
      FakeEngine::requests[0],
      R"({"proxy":{"host":"127.0.0.1","kind":"socks5","password":"secret","port":1080,"username":"user"},)"
      R"("proxy_dial_hosts":["127.0.0.1","::1"],"timeout":40})");
}

TEST_F(CoreCheckerTest, UnencodableRequestNeverReachesTheEngine) {
  FakeEngine::reset("{}");
  ProxyConfig proxy = localProxy();
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this password cannot be written as
  // JSON text.
  proxy.password = "\xff\xfe";
  EXPECT_EQ(checker.engineCheck(proxy, {"127.0.0.1"}), std::unexpected(CheckError(RequestEncodingError{})));
  EXPECT_TRUE(FakeEngine::requests.empty());
}

TEST_F(CoreCheckerTest, UnresolvableHostNeverReachesTheEngine) {
  FakeEngine::reset("{}");
  ProxyConfig proxy = localProxy();
  // The 70-byte label is over the 63 bytes DNS allows, so the lookup fails whatever network the
  // machine has.
  proxy.host = std::string(70, 'a') + ".example";
  auto outcome = checker.resolveAndCheck(proxy);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<ResolveError>(outcome.error()));
  EXPECT_TRUE(FakeEngine::requests.empty());
}

// Runs the executor until `done`, giving the checker's threads time to post their results.
void runUntil(runtime::ManualExecutor& executor, const bool& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < limit) {
    executor.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Runs what is still queued after `done` was set, while the caller's locals that the coroutine
  // refers to exist.
  executor.runUntilIdle();
}

// The proxy is taken by value and so lives in the coroutine's frame, but `out` and `done` are
// references: the caller's variables must outlive the task.
runtime::Task<void> checkInto(ProxyChecker& checker, ProxyConfig proxy, std::optional<CheckOutcome>& out,
                              bool& done) {
  auto outcome = co_await checker.check(std::move(proxy));
  out = std::move(outcome);
  // Set after `out`, so a true flag means the outcome is there.
  done = true;
}

TEST_F(CoreCheckerTest, CheckRunsOffTheCallersThreadAndReportsOnTheExecutor) {
  FakeEngine::reset(R"({"udp":false})");
  std::optional<CheckOutcome> out;
  bool done = false;
  runtime::spawn(executor, checkInto(checker, localProxy(), out, done));
  runUntil(executor, done);
  ASSERT_TRUE(done);
  // A udp of false is a result of its own, distinct from a udp the reply leaves out.
  EXPECT_EQ(*out, CheckOutcome(ProxyCheckResult{{}, false}));
}

TEST_F(CoreCheckerTest, TwoChecksRunAtTheSameTime) {
  FakeEngine::reset("{}");
  // Must follow reset, which clears the flag.
  FakeEngine::gated = true;
  std::optional<CheckOutcome> first, second;
  bool firstDone = false, secondDone = false;
  runtime::spawn(executor, checkInto(checker, localProxy(), first, firstDone));
  runtime::spawn(executor, checkInto(checker, localProxy(), second, secondDone));
  executor.runUntilIdle();
  {
    // Both engine calls are inside the engine at once; a checker that ran them one after the
    // other would leave the second outside.
    std::unique_lock lock(FakeEngine::mutex);
    // The time limit turns a checker that runs its calls in sequence into a failure instead of a
    // hang: the count would stay at 1.
    ASSERT_TRUE(FakeEngine::changed.wait_for(lock, std::chrono::seconds(30),
                                             [] { return FakeEngine::waiting == 2; }));
    FakeEngine::gateOpen = true;
    FakeEngine::changed.notify_all();
  }
  // The two checks may end in either order, so each flag is waited for separately.
  runUntil(executor, firstDone);
  runUntil(executor, secondDone);
  EXPECT_TRUE(first->has_value());
  EXPECT_TRUE(second->has_value());
}

TEST_F(CoreCheckerTest, CancelledCallerStillWaitsForTheCheckAndGetsItsOutcome) {
  FakeEngine::reset(R"({"udp":true})");
  FakeEngine::gated = true;
  std::optional<CheckOutcome> out;
  bool done = false;
  auto handle = runtime::spawn(executor, checkInto(checker, localProxy(), out, done));
  executor.runUntilIdle();
  {
    std::unique_lock lock(FakeEngine::mutex);
    // Cancelling only after the call has arrived makes sure that the check is under way and not
    // merely queued.
    ASSERT_TRUE(FakeEngine::changed.wait_for(lock, std::chrono::seconds(30),
                                             [] { return FakeEngine::waiting == 1; }));
  }
  handle.cancel();
  // Gives the cancellation its chance to take effect while the gate is still shut; without this
  // pass the next expectation would prove nothing.
  executor.runUntilIdle();
  EXPECT_FALSE(done) << "the caller must not be let go before the check ends";
  {
    std::lock_guard lock(FakeEngine::mutex);
    FakeEngine::gateOpen = true;
    FakeEngine::changed.notify_all();
  }
  runUntil(executor, done);
  ASSERT_TRUE(out);
  // The outcome is the engine's own answer, not an error made from the cancellation.
  EXPECT_EQ(*out, CheckOutcome(ProxyCheckResult{.ip = std::nullopt, .udp = true}));
  std::lock_guard lock(FakeEngine::mutex);
  // The reply is released exactly once although its caller was cancelled.
  EXPECT_EQ(FakeEngine::released, 1);
}

TEST(CoreCheckerEngine, RealEngineRefusesAnOutOfRangePortAsAnInvalidResponse) {
  runtime::ManualExecutor executor;
  auto log = std::make_shared<logging::RecordingLog>();
  auto logger = std::make_shared<const logging::TrelkLogger>(
      logging::makeLogHandler("checker", logging::Level::debug, "net.example.app", log));
  CoreChecker checker(executor, 40, realEngine(), logger);
  ProxyConfig proxy = localProxy();
  // A port of 0 must come back as invalidResponse, which sets a refused request apart from a check
  // that ran and failed.
  proxy.port = 0;
  EXPECT_EQ(checker.resolveAndCheck(proxy),
            CheckOutcome(std::unexpected(CheckError(IPCheckError::invalidResponse))));
}

TEST(CoreCheckerEngine, RealEngineThroughADeadProxyFailsAll) {
  runtime::ManualExecutor executor;
  auto log = std::make_shared<logging::RecordingLog>();
  auto logger = std::make_shared<const logging::TrelkLogger>(
      logging::makeLogHandler("checker", logging::Level::debug, "net.example.app", log));
  // Port 1 on loopback: nothing listens there.
  CoreChecker checker(executor, 5, realEngine(), logger);
  ProxyConfig proxy = localProxy();
  proxy.port = 1;
  EXPECT_EQ(checker.resolveAndCheck(proxy),
            CheckOutcome(std::unexpected(CheckError(IPCheckError::allFailed))));
  // Asserted, not expected, because the next line indexes the first entry.
  ASSERT_EQ(log->lines().size(), 1u);
  // Only the prefix is compared, since the detail after it is the engine's wording.
  EXPECT_TRUE(log->lines()[0].line.starts_with("check failed: ip_check_failed: "));
}

}  // namespace
}  // namespace trelk::checker
