// The application's check client end to end: CoreChecker resolves the proxy's host, has the
// engine's check run through a real proxy on loopback, and decodes its reply. The engine's check
// asks stand-ins of the address services in place of the built-in ones.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "checker/core_checker.h"
#include "checker/testing/stand_in_engine.h"
#include "ipcheck/testing/proxies.h"
#include "ipcheck/testing/stand_ins.h"
#include "logging/recording_log.h"
#include "runtime/manual_executor.h"

namespace trelk::checker {
namespace {

using ipcheck::testing::StandIns;
using ipcheck::testing::TestProxies;
using profiles::ProxyConfig;
using profiles::ProxyKind;

const ipcheck::testing::ExitAddress kExit{"198.51.100.23", "Lisbon", "Portugal", "PT", 38.7223, -9.1393};

class CoreCheckerPeersTest : public ipcheck::testing::CheckPeersSuite<kExit> {
 protected:
  static void SetUpTestSuite() {
    CheckPeersSuite::SetUpTestSuite();
    services_ = new std::vector<ipcheck::Service>(standIns_->Services());
    testing::standInServices = services_;
  }
  static void TearDownTestSuite() {
    testing::standInServices = nullptr;
    delete services_;
    CheckPeersSuite::TearDownTestSuite();
  }

  static ProxyConfig Proxy(TestProxies::Kind kind, const std::string& host) {
    switch (kind) {
      case TestProxies::kDanted:
      case TestProxies::kMicrosocks:
        // The two SOCKS5 proxies are used without a user name and password.
        return {ProxyKind::socks5, host, proxies_->port(kind), "", ""};
      case TestProxies::kTinyproxy:
        return {ProxyKind::http, host, proxies_->port(kind), TestProxies::kUser, TestProxies::kPassword};
      case TestProxies::kStunnel:
        break;
    }
    // Reached for kStunnel, which leaves the switch by its break.
    return {ProxyKind::https, host, proxies_->port(kind), TestProxies::kUser, TestProxies::kPassword};
  }

  // One check through the checker's own thread, its outcome back on the executor.
  std::optional<CheckOutcome> Check(const ProxyConfig& proxy) {
    std::optional<CheckOutcome> out;
    bool done = false;
    // The task and its continuation run on the manual executor, so they advance only while the
    // loop below drives it.
    runtime::spawn(executor_, Into(checker_, proxy, out, done));
    // Longer than the checker's budget of 40 seconds, so a slow check can report its own failure
    // before the test gives up.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < limit) {
      // The outcome arrives from the checker's thread at a moment the executor cannot foresee, so
      // it is polled, with a short sleep between rounds.
      executor_.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done);
    return out;
  }

  // Carries the awaited outcome into the locals of Check, which the task holds by reference. The
  // proxy is taken by value, so the task has its own copy across the suspension.
  static runtime::Task<void> Into(ProxyChecker& checker, ProxyConfig proxy, std::optional<CheckOutcome>& out,
                                  bool& done) {
    out = co_await checker.check(std::move(proxy));
    // Set after the outcome is stored, so a true flag means that `out` is filled.
    done = true;
  }

  static inline std::vector<ipcheck::Service>* services_;
  runtime::ManualExecutor executor_;
  std::shared_ptr<logging::RecordingLog> log_ = std::make_shared<logging::RecordingLog>();
  // Declared after the executor and the log because its initialiser uses both, and members are
  // built in order of declaration.
  CoreChecker checker_{executor_, 40, testing::standInEngine(),
                       std::make_shared<const logging::TrelkLogger>(logging::makeLogHandler(
                           "checker", logging::Level::debug, "net.example.app", log_))};
};

TEST_F(CoreCheckerPeersTest, ReportsTheExitAddressThroughEachProxy) {
  // The expected record mixes the address, place and coordinates of kExit with fixed texts for the
  // remaining fields.
  profiles::IPInfoResult location;
  location.address = kExit.address;
  location.hostname = "exit.example.net";
  location.city = kExit.city;
  location.region = "North Holland";
  location.country = kExit.country;
  location.countryCode = kExit.countryCode;
  location.postal = "1012";
  location.latitude = kExit.latitude;
  location.longitude = kExit.longitude;
  location.timezone = "Europe/Amsterdam";
  location.isp = "Example Net";
  location.asn = "AS64500";
  struct Case {
    TestProxies::Kind kind;
    std::string host;  // resolved by the checker, never by the engine
  };
  // One case for each proxy kind (SOCKS5, HTTP, HTTPS), with both a host name and a numeric
  // address among the hosts.
  const std::vector<Case> cases = {
      {TestProxies::kDanted, "localhost"},
      {TestProxies::kTinyproxy, "127.0.0.1"},
      {TestProxies::kStunnel, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TestProxies::Name(c.kind));
    const std::optional<CheckOutcome> outcome = Check(Proxy(c.kind, c.host));
    ASSERT_TRUE(outcome && outcome->has_value());
    // UDP support depends on the proxy, so the expected flag is asked of its kind.
    EXPECT_EQ(**outcome, (profiles::ProxyCheckResult{location, TestProxies::CarriesUDP(c.kind)}));
  }
}

TEST_F(CoreCheckerPeersTest, AllServicesFailingIsAllFailed) {
  // Every service has to fail, since one usable answer could still give an exit address.
  for (std::size_t i = 0; i < StandIns::kCount; ++i)
    standIns_->SetReply(i, ipcheck::testing::Reply(503, "busy"));
  const std::optional<CheckOutcome> outcome = Check(Proxy(TestProxies::kDanted, "127.0.0.1"));
  ASSERT_TRUE(outcome && !outcome->has_value());
  ASSERT_TRUE(std::holds_alternative<profiles::IPCheckError>(outcome->error()));
  EXPECT_EQ(std::get<profiles::IPCheckError>(outcome->error()), profiles::IPCheckError::allFailed);
  ASSERT_EQ(log_->lines().size(), 1u);
  EXPECT_EQ(log_->lines()[0].line, "check failed: ip_check_failed: status-stand-in: HTTP 503");
}

}  // namespace
}  // namespace trelk::checker
