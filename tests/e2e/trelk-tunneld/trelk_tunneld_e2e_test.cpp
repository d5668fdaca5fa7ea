// The real helper with the real engine: its socket in a folder made here, the tunnel inside a
// client namespace whose way out is a veth to a far namespace that holds the proxy's address.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "trelk-tunneld/packet_tunnel.h"
#include "trelk-tunneld/test_support.h"
#include "tunnel/tunnel_log.h"
#include "tunnel_fixture.h"
#include "vpn/helper_protocol.h"

namespace {

namespace fs = std::filesystem;
namespace helper = trelk::vpn::helper;
using helper::Json;
using ::testing::HasSubstr;
using trelk::e2e::Execute;
using trelk::e2e::HasRoute;
using trelk::e2e::ReadFile;
using trelk::tunnel::TunnelLogEvent;

// The first test searches the helper's whole log for this text, so it has to be a string that
// would not turn up there by chance.
constexpr const char* kPassword = "Pa55-w0rd-tunneld";
constexpr const char* kProfile = "5E7D0000-0000-4000-8000-00000000A1A1";
constexpr const char* kApplication = "net.example.e2e";

// Each test gets its own folder, pair of namespaces and running helper. The tests talk to the
// helper only over its socket, and judge it by its replies, its events, its log and the state of
// the client namespace.
class TunneldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so no test reaches helper_ while it is
    // still empty.
    if (const auto missing = trelk::e2e::MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_EQ(network_.Make(), "");
    // The helper is started in the client namespace, so Make has to succeed first.
    helper_.emplace(folder_.path(), network_.client());
    ASSERT_TRUE(helper_->Serving()) << helper_->Log();
  }

  // Reads helper_ without a check, so it is valid only once SetUp or a restart has filled it.
  fs::path Socket() const { return helper_->Socket(); }

  // Sends a request and gives its reply; events that come first are kept in events_.
  Json Ask(trelk::tunneld::testing::LineClient& client, std::string_view operation,
           Json arguments = Json::object()) {
    // The number rises before each request, so the first one is 1 and no two requests of a test
    // share an id, even over different clients.
    return trelk::tunneld::testing::Ask(client, ++id_, operation, std::move(arguments), events_);
  }

  // Reads events until one says `status`; gives the statuses seen on the way, that one included.
  std::vector<int> StatusesUntil(trelk::tunneld::testing::LineClient& client, int status) {
    std::vector<int> seen;
    // Events of other kinds are consumed and lost here. A status event without a number counts as
    // -1, which no caller waits for.
    auto take = [&](const Json& event) {
      if (event.value("event", "") != "status") return false;
      seen.push_back(event.value("status", -1));
      return seen.back() == status;
    };
    // Events set aside by Ask arrived before anything still unread on the socket, so they are
    // taken first. Reading the socket first would mix up the order, or wait for a status that has
    // already come.
    while (!events_.empty()) {
      const Json event = events_.front();
      // Removed before it is judged, so a match leaves only the later events for the next call.
      events_.erase(events_.begin());
      if (take(event)) return seen;
    }
    for (;;) {
      const auto line = client.ReadLine();
      if (!line) return seen;
      if (take(Json::parse(*line))) return seen;
    }
  }

  // The log request travels as bytes inside a provider message: encoded, put in base64 for the
  // JSON, and the reply unpacked the same way back. A reply that cannot be decoded or read gives
  // an empty result, so callers check the number of entries before they index them.
  trelk::tunnel::TunnelLogRead FetchLog(trelk::tunneld::testing::LineClient& client,
                                        const std::string& identifier) {
    const std::string request = trelk::tunnel::TunnelLogMessage::Request{}.encode();
    const Json reply =
        Ask(client, helper::op::providerMessage,
            {{"identifier", identifier},
             {"message", helper::base64Encode(trelk::plist::Data(request.begin(), request.end()))}});
    const auto bytes = helper::base64Decode(reply.value("reply", ""));
    if (!bytes) return {};
    return trelk::tunnel::TunnelLogRead::read(std::string(bytes->begin(), bytes->end()))
        .value_or(trelk::tunnel::TunnelLogRead{});
  }

  // Returns the identifier the helper gave the configuration, which later requests need, or an
  // empty string when the reply has none. The port is passed on unchecked: a save with port 0 is
  // expected to succeed and only its start to fail.
  std::string Save(trelk::tunneld::testing::LineClient& client, const std::string& host, int port = 1080) {
    // The proxy settings are dumped to JSON text and stored as one data value, so the outer record
    // carries them as plain bytes.
    const std::string inner = Json{
        {"profileID", kProfile},
        {"config",
         {{"kind", "socks5"},
          {"host", host},
          {"port", port},
          {"username", "user1"},
          {"password",
           kPassword}}}}.dump();
    helper::ProtocolRecord protocol;
    protocol.providerBundleIdentifier = std::string(kApplication) + ".tunnel";
    protocol.serverAddress = host + ":" + std::to_string(port);
    protocol.providerConfiguration = trelk::plist::Dictionary{
        {"configuration", trelk::plist::Value::data(trelk::plist::Data(inner.begin(), inner.end()))}};
    helper::ConfigurationRecord record;
    record.localizedDescription = "Work";
    record.enabled = true;
    record.protocol = protocol;
    const Json reply = Ask(client, helper::op::save, {{"configuration", record.toJson()}});
    // An ASSERT returns void and cannot stand in a function that gives a string, so a refused save
    // is noted and the function goes on.
    EXPECT_TRUE(reply.value("ok", false)) << reply;
    return reply.contains("configuration") ? reply["configuration"].value("identifier", "") : "";
  }

  // A failed ASSERT leaves only this function; the test itself carries on. The appGroup sent here
  // is the prefix of the notification the first test looks for, "group.e2e.tunnel-log".
  void Greet(trelk::tunneld::testing::LineClient& client) {
    ASSERT_TRUE(client.connected());
    const Json hello = Ask(client, helper::op::hello,
                           {{"protocol", 1}, {"application", kApplication}, {"appGroup", "group.e2e"}});
    ASSERT_TRUE(hello.value("ok", false)) << hello;
  }

  // Members are destroyed in reverse order, so helper_ goes before the namespaces and the folder
  // it was started with. Keep it declared after both.
  trelk::testpeers::TempDir folder_;
  trelk::e2e::TunnelNamespaces network_{"td"};
  std::optional<trelk::e2e::TunneldProcess> helper_;
  std::uint64_t id_ = 0;
  std::vector<Json> events_;
};

std::vector<std::string> Types(const trelk::tunnel::TunnelLogRead& read) {
  std::vector<std::string> types;
  for (const auto& entry : read.entries) types.push_back(entry.toJson().value("type", ""));
  return types;
}

TEST_F(TunneldTest, StartsTheTunnelReportsItAndUndoesEverythingOnStop) {
  trelk::tunneld::testing::LineClient client(Socket());
  Greet(client);
  const std::string identifier = Save(client, "10.80.0.1");
  ASSERT_FALSE(identifier.empty());

  const Json started = Ask(client, helper::op::start, {{"identifier", identifier}});
  ASSERT_TRUE(started.value("ok", false)) << started;
  // The exact sequence matters: 2 on the way up, then 3 once the tunnel is on, with nothing
  // between or repeated.
  EXPECT_EQ(StatusesUntil(client, 3), (std::vector<int>{2, 3})) << helper_->Log();
  EXPECT_EQ(Ask(client, helper::op::status, {{"identifier", identifier}}).value("status", -1), 3);

  EXPECT_TRUE(network_.TunExists());
  EXPECT_TRUE(HasRoute(network_.Routes("-4"), "0.0.0.0/1", "trelk0"));
  EXPECT_TRUE(HasRoute(network_.Routes("-4"), "128.0.0.0/1", "trelk0"));
  EXPECT_EQ(network_.RouteGet("10.80.0.1")[0].value("dev", ""), network_.veth())
      << "the proxy stays outside the tunnel";
  EXPECT_EQ(network_.RouteGet("192.0.2.1")[0].value("dev", ""), "trelk0");
  EXPECT_THAT(ReadFile(network_.ResolverFile()), HasSubstr("nameserver 198.18.0.2\n"));

  // The start check runs beside the session; this proxy address has no proxy behind it, so the
  // check finds no exit address and the helper records none.
  ASSERT_TRUE(trelk::e2e::Eventually([&] {
    return helper_->Log().find("the start check of session") != std::string::npos;
  })) << helper_->Log();
  EXPECT_THAT(helper_->Log(), HasSubstr("failed"));
  const auto running = FetchLog(client, identifier);
  EXPECT_EQ(Types(running), std::vector<std::string>{"sessionStarted"});
  // The check above lets the test go on after a mismatch; this one stops it before entries[0] is
  // read from an empty list.
  ASSERT_EQ(running.entries.size(), 1u);
  EXPECT_EQ(running.entries[0].seq, 1u);
  EXPECT_EQ(running.entries[0].event,
            TunnelLogEvent{TunnelLogEvent::SessionStarted{*trelk::values::Uuid::parse(kProfile)}});
  EXPECT_FALSE(running.hasGap);
  EXPECT_FALSE(running.wasReset);
  // StatusesUntil dropped everything up to status 3, so a notification found here was set aside by
  // one of the later Ask calls.
  EXPECT_NE(std::find(events_.begin(), events_.end(), helper::notificationEvent("group.e2e.tunnel-log")),
            events_.end())
      << "every append posts the notification";

  ASSERT_TRUE(Ask(client, helper::op::stop, {{"identifier", identifier}}).value("ok", false));
  EXPECT_EQ(StatusesUntil(client, 1), (std::vector<int>{5, 1}));
  // The helper is still running here, so the stop itself must have undone the changes, not the end
  // of the process.
  network_.ExpectNothingLeft();

  const auto stopped = FetchLog(client, identifier);
  EXPECT_EQ(Types(stopped), (std::vector<std::string>{"sessionStarted", "stopped"}));
  ASSERT_EQ(stopped.entries.size(), 2u);
  EXPECT_EQ(stopped.entries[1].seq, 2u);
  // Both records must carry the same session, which ties the stop to its start.
  EXPECT_EQ(stopped.entries[1].session, stopped.entries[0].session);
  EXPECT_EQ(stopped.entries[1].event, TunnelLogEvent{TunnelLogEvent::Stopped{1}});

  EXPECT_EQ(helper_->Stop(), 0) << helper_->Log();
  EXPECT_FALSE(fs::exists(Socket()));
  EXPECT_THAT(helper_->Log(), ::testing::Not(HasSubstr(kPassword)));
  // The engine's lines show the proxy's login cut, as the helper's own do.
  EXPECT_THAT(helper_->Log(),
              HasSubstr("engine info: stack is up: mtu=1500 upstream=socks5://u\u2026@10.80.0.1:1080"));
  // The engine's line keeps just the first letter of "user1" and an ellipsis, so the full name
  // must be nowhere in the log.
  EXPECT_THAT(helper_->Log(), ::testing::Not(HasSubstr("user1")));
  // The saved configuration, password and all, is root's alone.
  const fs::path saved = helper_->State() / "0" / (std::string(kApplication) + ".json");
  // Compared for equality, so any further bit, such as read for the group, fails the test.
  EXPECT_EQ(fs::status(saved).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TunneldTest, AFailedStartIsRecordedWithItsStageAndLeavesNothing) {
  // Takes the tunnel's device name before the helper needs it, which makes the start fail at the
  // settings stage.
  ASSERT_EQ(Execute({"ip", "-n", network_.client(), "tuntap", "add", "dev", "trelk0", "mode", "tun"}), 0);
  trelk::tunneld::testing::LineClient client(Socket());
  Greet(client);
  const std::string identifier = Save(client, "10.80.0.1");
  // An ok reply means only that the start was accepted. The failure arrives later, as status 2
  // followed by 1.
  ASSERT_TRUE(Ask(client, helper::op::start, {{"identifier", identifier}}).value("ok", false));
  EXPECT_EQ(StatusesUntil(client, 1), (std::vector<int>{2, 1}));
  const auto log = FetchLog(client, identifier);
  // One record in all: a session that never came up has a failure but no sessionStarted before it.
  ASSERT_EQ(log.entries.size(), 1u);
  const TunnelLogEvent failed{
      TunnelLogEvent::Failed{trelk::tunnel::FailureStage::settings,
                             "a device named trelk0 already exists (is another tunnel running?)"}};
  EXPECT_EQ(log.entries[0].event, failed);
  EXPECT_EQ(network_.RouteGet("10.80.0.1")[0].value("gateway", ""), "10.79.0.1");
  EXPECT_EQ(ReadFile(network_.ResolverFile()), trelk::e2e::TunnelNamespaces::kResolver);
}

TEST_F(TunneldTest, AProxyPortOutOfRangeFailsAtTheConfiguration) {
  trelk::tunneld::testing::LineClient client(Socket());
  Greet(client);
  const std::string identifier = Save(client, "10.80.0.1", 0);
  ASSERT_TRUE(Ask(client, helper::op::start, {{"identifier", identifier}}).value("ok", false));
  EXPECT_EQ(StatusesUntil(client, 1), (std::vector<int>{2, 1}));
  const auto log = FetchLog(client, identifier);
  ASSERT_EQ(log.entries.size(), 1u);
  const TunnelLogEvent failed{TunnelLogEvent::Failed{trelk::tunnel::FailureStage::configuration,
                                                     "Port 0 is outside the range 1–65535"}};
  EXPECT_EQ(log.entries[0].event, failed);
  network_.ExpectNothingLeft();
}

// A member that starts and stops its tunnel in a loop, through a proxy that takes connections and
// never answers, so every start check runs to its time-out: a few checks run at once, the others
// are left out, and the helper stays about as small as it began.
TEST_F(TunneldTest, StartAndStopCyclesKeepTheHelperSmall) {
  // SetUp's helper was started before `released` existed, so it is stopped and a new one started
  // while that object lives.
  ASSERT_EQ(helper_->Stop(), 0);
  const trelk::e2e::AllocatorWithoutQuarantine released;
  helper_.emplace(folder_.path(), network_.client());
  ASSERT_TRUE(helper_->Serving()) << helper_->Log();
  // Connections wait in its queue, never taken.
  auto silent = trelk::e2e::ListenIn(network_.far(), trelk::e2e::TunnelNamespaces::kProxyAddress, 1080, 4096);
  ASSERT_TRUE(silent.has_value()) << silent.error();

  trelk::tunneld::testing::LineClient client(Socket());
  Greet(client);
  const std::string identifier = Save(client, trelk::e2e::TunnelNamespaces::kProxyAddress);
  const pid_t pid = helper_->pid();
  // Measured after the greeting and the save, so what they cost is not counted against the cycles.
  const auto before = trelk::e2e::MemoryOf(pid);
  constexpr int kCycles = 300;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(Ask(client, helper::op::start, {{"identifier", identifier}}).value("ok", false)) << cycle;
    ASSERT_THAT(StatusesUntil(client, 3), ::testing::ElementsAre(2, 3)) << cycle << helper_->Log();
    ASSERT_TRUE(Ask(client, helper::op::stop, {{"identifier", identifier}}).value("ok", false)) << cycle;
    ASSERT_THAT(StatusesUntil(client, 1), ::testing::ElementsAre(5, 1)) << cycle << helper_->Log();
    // A bound of liveness: a start never waits for the checks of earlier sessions.
    ASSERT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10)) << "cycle " << cycle;
  }
  const auto after = trelk::e2e::MemoryOf(pid);
  // Taken while checks may still hang on the silent proxy, so their threads are allowed for, with
  // two to spare. Without a cap, 300 cycles could leave far more.
  EXPECT_LE(after.threads, before.threads + trelk::tunneld::kMaxStartChecks + 2)
      << helper_->Log().substr(0, 4000);
  // 48 << 20 is 48 MiB. Over 300 cycles that is about 164 KiB each, so a larger steady leak per
  // cycle fails here.
  EXPECT_LE(after.resident, before.resident + (std::size_t{48} << 20))
      << (after.resident - before.resident) / (1 << 20) << " MiB more than at the start";
  const std::string log = helper_->Log();
  // Shows that the cap was really reached; otherwise the bounds above could hold merely because
  // the checks ended quickly.
  EXPECT_THAT(log,
              HasSubstr("goes without a start check: the checks of " +
                        std::to_string(trelk::tunneld::kMaxStartChecks) + " earlier sessions still run"));
  close(*silent);
  // The checks that ran end (their proxy is gone), and their threads with them.
  ASSERT_TRUE(trelk::e2e::Eventually([&] { return trelk::e2e::MemoryOf(pid).threads <= before.threads; }))
      << trelk::e2e::MemoryOf(pid).threads << " threads";
  network_.ExpectNothingLeft();
}

}  // namespace
