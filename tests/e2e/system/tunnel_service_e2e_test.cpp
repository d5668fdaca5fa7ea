// The application's tunnel service over the real helper: the VPN configuration saved through the
// helper's socket, the tunnel it runs with the real engine in a client namespace, danted beyond it,
// and the tunnel log fetched on the helper's notification.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/system_tunnel_service.h"
#include "tunnel_world.h"
#include "vpn/network_extension.h"

namespace trelk::tunnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both tests save their configuration under this one ID and compare log entries with it. The
// dereference relies on the literal being a well-formed UUID.
const values::Uuid kProfile = *values::Uuid::parse("6A1B2C3D-0000-4000-8000-0000000000E2");

// (Plain statements: g++ 12 miscompiles an await inside a loop condition.)
runtime::Task<void> collect(runtime::Stream<TunnelStatus> stream,
                            std::shared_ptr<std::vector<TunnelStatus>> into) {
  while (true) {
    // An empty result means the stream has ended and finishes the task. Until then each status is
    // appended in order of arrival, repeats included, so the tests can compare whole histories.
    auto status = co_await stream.next();
    if (!status) co_return;
    into->push_back(*status);
  }
}

runtime::Task<void> count(runtime::Stream<LogUpdate> stream, std::shared_ptr<int> into) {
  while (true) {
    auto update = co_await stream.next();
    if (!update) co_return;
    ++*into;
  }
}

// Keeps the log's order and gives an entry without a type an empty string, so the result has as
// many elements as the log has entries and its size can be waited for.
std::vector<std::string> Types(const TunnelLogRead& read) {
  std::vector<std::string> types;
  for (const auto& entry : read.entries) types.push_back(entry.toJson().value("type", ""));
  return types;
}

class TunnelServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = e2e::MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
    // A fatal failure here, like the skip above, keeps the test body from running, so the tests
    // may use app_ without checking that it was filled.
    ASSERT_EQ(world_.Start(), "");
    app_.emplace(world_.helper->Socket());
    // Subscribed before a test calls load(), so the recorded history can begin with unavailable.
    // The two tasks advance while a test runs the loop.
    runtime::spawn(app_->loop, collect(std::move(app_->service->statuses()), statuses_));
    runtime::spawn(app_->loop, count(std::move(app_->service->logUpdates()), logUpdates_));
  }

  // Looks at the last status delivered to the collector, not at currentStatus(). Once it holds,
  // the history up to that status is in statuses_ too; before the first delivery it is false.
  bool StatusIs(TunnelStatus status) const { return !statuses_->empty() && statuses_->back() == status; }

  // The helper's whole log, asked through the saved configuration's session: the service itself asks
  // only while a session is under way.
  std::optional<TunnelLogRead> AskHelperForTheLog() {
    // LoadSaved runs the loop, as does the wait below, so this must not be called from inside a
    // RunUntil condition.
    const auto saved = app_->LoadSaved();
    if (!saved) return std::nullopt;
    auto session = std::dynamic_pointer_cast<vpn::NETunnelProviderSession>(saved->connection());
    if (!session) return std::nullopt;
    using Reply = std::expected<std::optional<plist::Data>, NSError>;
    // The outer optional tells whether a reply came at all, the expected whether it is an error,
    // the inner optional whether it carries data. It is shared with the handler, which may still
    // be called after the wait has given up.
    auto reply = std::make_shared<std::optional<Reply>>();
    const std::string request = TunnelLogMessage::Request{}.encode();
    session->sendProviderMessage(plist::Data(request.begin(), request.end()),
                                 [reply](Reply data) { *reply = std::move(data); });
    if (!e2e::RunUntil(app_->loop, [&] { return reply->has_value(); })) return std::nullopt;
    const Reply& answer = **reply;
    // An error and a reply without data both end as nullopt, as do a timeout and unreadable bytes;
    // callers can't tell these cases apart.
    if (!answer || !*answer) return std::nullopt;
    const plist::Data& bytes = **answer;
    auto read =
        TunnelLogRead::read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!read) return std::nullopt;
    return *read;
  }

  // Declared first, gone last: the helper is stopped and the namespaces removed once the
  // application's side has ended.
  e2e::TunnelWorld world_;
  // Optional because it needs the helper's socket, which exists only after world_.Start() has
  // succeeded.
  std::optional<e2e::ApplicationTunnel> app_;
  // Shared with the spawned collector: this member goes before app_ and its loop, so the task
  // needs its own hold on the vector.
  std::shared_ptr<std::vector<TunnelStatus>> statuses_ = std::make_shared<std::vector<TunnelStatus>>();
  std::shared_ptr<int> logUpdates_ = std::make_shared<int>(0);
};

TEST_F(TunnelServiceE2E, SavesStartsReportsAndStopsTheTunnelAndLeavesNothingBehind) {
  // Await wraps the outcome once more: the outer optional is empty when the call did not end in
  // time, the inner value tells success or error. Hence the two assertions in a row.
  const auto loaded = e2e::Await(app_->loop, app_->service->load());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(*loaded) << loaded->error();
  EXPECT_EQ(app_->service->currentStatus(), TunnelStatus::unavailable) << "nothing is saved yet";

  const TunnelConfiguration configuration{kProfile, world_.Proxy()};
  const auto saved = e2e::Await(app_->loop, app_->service->saveConfiguration(configuration, "Far side"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(*saved) << saved->error();
  EXPECT_EQ(app_->service->storedConfiguration(), configuration) << "read back from the helper";
  EXPECT_EQ(app_->service->currentStatus(), TunnelStatus::off);

  const auto accepted = e2e::Await(app_->loop, app_->service->start());
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(*accepted) << accepted->error();
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] { return StatusIs(TunnelStatus::on); })) << world_.helper->Log();
  // The whole history is compared, so a repeated or additional status fails as well. The off that
  // currentStatus() gave after saving is not expected among the delivered ones.
  EXPECT_EQ(*statuses_, (std::vector{TunnelStatus::unavailable, TunnelStatus::connecting, TunnelStatus::on}));

  const auto& network = world_.network;
  EXPECT_TRUE(network.TunExists());
  EXPECT_TRUE(e2e::HasRoute(network.Routes("-4"), "0.0.0.0/1", "trelk0"));
  EXPECT_TRUE(e2e::HasRoute(network.Routes("-4"), "128.0.0.0/1", "trelk0"));
  // If the proxy's address were routed into trelk0, the engine's own connection to the proxy would
  // come back to the engine.
  EXPECT_EQ(network.RouteGet(e2e::TunnelNamespaces::kProxyAddress)[0].value("dev", ""), network.veth())
      << "the proxy stays outside the tunnel";
  EXPECT_EQ(network.RouteGet(e2e::TunnelWorld::kWebAddress)[0].value("dev", ""), "trelk0");
  EXPECT_THAT(e2e::ReadFile(network.ResolverFile()), HasSubstr("nameserver 198.18.0.2\n"));
  world_.ExpectThePageThroughTheProxy();

  // The helper announces its records; the service fetches them into its mirror and tells the model.
  // The start check runs beside the session, through the proxy to the address service's stand-in.
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] {
    // Waits for at least two entries; the exact comparison below then also catches a surplus one.
    return Types(app_->service->readLog(std::nullopt)).size() >= 2;
  })) << world_.helper->Log();
  const TunnelLogRead running = app_->service->readLog(std::nullopt);
  ASSERT_EQ(Types(running), (std::vector<std::string>{"sessionStarted", "startCheck"}))
      << world_.helper->Log();
  EXPECT_EQ(running.entries[0].event, TunnelLogEvent{TunnelLogEvent::SessionStarted{kProfile}});
  // std::get throws for another alternative; the assertion on the types above has already
  // established that entry 1 is a start check.
  const auto& started = std::get<TunnelLogEvent::StartCheck>(running.entries[1].event.payload);
  EXPECT_EQ(started.profileID, kProfile);
  EXPECT_EQ(started.proxyFingerprint, configuration.config.fingerprint());
  EXPECT_EQ(started.check.info.address, e2e::FarProxy::kExternalAddress) << "the proxy's own way out";
  EXPECT_EQ(started.check.info.city, e2e::TunnelWorld::kExitCity);
  EXPECT_EQ(started.check.info.country, e2e::TunnelWorld::kExitCountry);
  const auto asked = world_.addressService->Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].host, e2e::TunnelWorld::StatusServiceHost());
  EXPECT_EQ(asked[0].path, "/json");
  EXPECT_GE(*logUpdates_, 1);

  // Returns nothing to await; the end of the session is seen from the status stream.
  app_->service->stop();
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] { return StatusIs(TunnelStatus::off); })) << world_.helper->Log();
  EXPECT_EQ(*statuses_, (std::vector{TunnelStatus::unavailable, TunnelStatus::connecting, TunnelStatus::on,
                                     TunnelStatus::disconnecting, TunnelStatus::off}));
  network.ExpectNothingLeft();

  // The session is over, so the closing record is read from the helper directly and not from the
  // service's mirror.
  const auto log = AskHelperForTheLog();
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(Types(*log), (std::vector<std::string>{"sessionStarted", "startCheck", "stopped"}));
  // The comparison above doesn't end the test on a mismatch, so this guards back() and front()
  // below.
  ASSERT_FALSE(log->entries.empty());
  EXPECT_EQ(log->entries.back().event, TunnelLogEvent{TunnelLogEvent::Stopped{1}}) << "stopped as asked";
  EXPECT_EQ(log->entries.back().session, log->entries.front().session);

  // Looked at last, so that both the application's and the helper's lines cover the start, the
  // check and the stop.
  EXPECT_THAT(app_->Lines(), Not(HasSubstr(world_.proxy.password())));
  EXPECT_THAT(world_.helper->Log(), Not(HasSubstr(world_.proxy.password())));
}

// A start check that ends after its session has nothing to say of the next one: its outcome is
// dropped, and the next session's own check is recorded.
TEST_F(TunnelServiceE2E, TheOutcomeOfAStartCheckThatOutlivedItsSessionIsDropped) {
  const auto loaded = e2e::Await(app_->loop, app_->service->load());
  ASSERT_TRUE(loaded.has_value() && *loaded);
  const TunnelConfiguration configuration{kProfile, world_.Proxy()};
  const auto saved = e2e::Await(app_->loop, app_->service->saveConfiguration(configuration, "Far side"));
  ASSERT_TRUE(saved.has_value() && *saved);

  // Must come before start(), or the check could be answered while its session still runs.
  world_.HoldAnswers();
  const auto accepted = e2e::Await(app_->loop, app_->service->start());
  ASSERT_TRUE(accepted.has_value() && *accepted);
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] { return StatusIs(TunnelStatus::on); })) << world_.helper->Log();
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] { return world_.AnswerWaits(); })) << world_.helper->Log();
  app_->service->stop();
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] { return StatusIs(TunnelStatus::off); })) << world_.helper->Log();
  // Released only after off. From here on answers are no longer held, so the second session's
  // check gets its answer without delay.
  world_.ReleaseAnswers();
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] {
    return world_.helper->Log().find("ended after its session; its outcome is dropped") != std::string::npos;
  })) << world_.helper->Log();
  ASSERT_EQ(world_.addressService->Requests().size(), 1u) << "the check was answered";

  const auto again = e2e::Await(app_->loop, app_->service->start());
  ASSERT_TRUE(again.has_value() && *again);
  // Asked again and again: each ask runs the application's loop itself.
  std::optional<TunnelLogRead> log;
  // At most 599 pauses of 100 ms, about a minute besides the asks themselves. A failed ask leaves
  // log empty and is simply repeated. Four entries are two starts, one stop and one check.
  for (int tries = 0; tries < 600 && (!log || Types(*log).size() < 4); ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = AskHelperForTheLog();
  }
  ASSERT_TRUE(log.has_value()) << world_.helper->Log();
  // A check recorded for the first session would add another startCheck to this list.
  EXPECT_EQ(Types(*log),
            (std::vector<std::string>{"sessionStarted", "stopped", "sessionStarted", "startCheck"}));
  // Entry 2 is the second sessionStarted; sharing its session shows that the recorded check is not
  // the late one.
  EXPECT_EQ(log->entries.back().session, log->entries[2].session);
  app_->service->stop();
  ASSERT_TRUE(e2e::RunUntil(app_->loop, [&] { return StatusIs(TunnelStatus::off); })) << world_.helper->Log();
}

}  // namespace
}  // namespace trelk::tunnel
