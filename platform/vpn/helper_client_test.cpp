#include "vpn/helper_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/manual_executor.h"
#include "vpn/scripted_helper.h"

namespace trelk::vpn {
namespace {

using helper::Json;

std::string line(const Json& message) { return helper::encodeLine(message); }

// Answers hello with the identity, and the rest through `rest`.
ScriptedHelper::Answer helloThen(std::function<std::vector<std::string>(const helper::Message&)> rest) {
  return [rest = std::move(rest)](const helper::Message& m) -> std::vector<std::string> {
    if (m.name == helper::op::hello)
      return {line(helper::okReply(*m.id, {{"protocol", 1}, {"identifier", "net.example.trelk.tunnel"}}))};
    return rest(m);
  };
}

template <class T>
T waitFor(std::future<T>& future) {
  // A bound against a hang, never a measure: the reader thread answers within milliseconds.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

ConfigurationRecord stored() {
  return ConfigurationRecord{
      .identifier = "c1",
      .localizedDescription = "Work",
      .enabled = true,
      .protocol =
          helper::ProtocolRecord{
              .tunnelProvider = true,
              .providerBundleIdentifier = "net.example.trelk.tunnel",
              .serverAddress = "p.example:1080",
              .providerConfiguration =
                  plist::Dictionary{{"configuration", plist::Value::data(std::string_view("{\"a\":1}"))}}},
      .status = 3};
}

TEST(HelperConnectionTest, SaysHelloWithTheApplicationAndKeepsTheIdentity) {
  ScriptedHelper server(helloThen([](const helper::Message&) { return std::vector<std::string>{}; }));
  auto connection = HelperConnection::open(server.options(), {});
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ((*connection)->identity(), "net.example.trelk.tunnel");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& hello = requests[0].body;
  EXPECT_EQ(hello["op"], "hello");
  EXPECT_EQ(hello["protocol"], 1);
  EXPECT_EQ(hello["application"], "net.example.trelk");
  EXPECT_EQ(hello["appGroup"], "group.net.example.trelk");
}

TEST(HelperConnectionTest, NobodyListeningIsUnreachable) {
  auto options =
      ScriptedHelper(helloThen([](const helper::Message&) { return std::vector<std::string>{}; })).options();
  auto connection = HelperConnection::open(options, {});  // the server and its folder are gone
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().domain, helper::kHelperErrorDomain);
  EXPECT_EQ(connection.error().code, helper::helperErrorUnreachable);
}

TEST(HelperConnectionTest, ARefusedPeerGetsTheHelpersReason) {
  const helper::ErrorInfo refusal{std::string(helper::kHelperErrorDomain), helper::helperErrorNotPermitted,
                                  "user 1000 is not a member of the group trelk"};
  ScriptedHelper server([](const helper::Message&) { return std::vector<std::string>{}; },
                        {line(helper::errorReply(0, refusal)), ""});
  auto connection = HelperConnection::open(server.options(), {});
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), (NSError{refusal.domain, refusal.code, refusal.message}));
}

TEST(HelperConnectionTest, AnOverlongLineEndsTheConnectionAndFailsTheCall) {
  ScriptedHelper server(helloThen([](const helper::Message&) {
    return std::vector<std::string>{std::string(helper::kMaxMessageBytes + 1, 'x')};
  }));
  auto connection = HelperConnection::open(server.options(), {});
  ASSERT_TRUE(connection);
  auto reply = (*connection)->callAndWait(helper::op::status, {{"identifier", "c1"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, helper::helperErrorTooLarge);
  EXPECT_TRUE((*connection)->closed());
}

class HelperVPNBackendTest : public testing::Test {
 protected:
  runtime::ManualExecutor main;
  notify::NotifyCenter notify;
};

TEST_F(HelperVPNBackendTest, LoadsSavesAndRemovesThroughTheHelper) {
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    if (m.name == helper::op::loadAll) {
      return {line(helper::okReply(*m.id, {{"configurations", Json::array({stored().toJson()})}}))};
    }
    if (m.name == helper::op::save) {
      auto record = *ConfigurationRecord::fromJson(m.body["configuration"]);
      record.identifier = "c2";
      record.status = 1;
      return {line(helper::okReply(*m.id, {{"configuration", record.toJson()}}))};
    }
    if (m.name == helper::op::remove) {
      return {line(helper::errorReply(*m.id, {"NEVPNErrorDomain", 6, "no such configuration"}))};
    }
    return {};
  }));
  HelperVPNBackend backend(server.options(), notify);

  std::promise<std::expected<std::vector<ConfigurationRecord>, NSError>> loaded;
  auto loadedFuture = loaded.get_future();
  backend.loadAll([&](auto result) { loaded.set_value(std::move(result)); });
  auto all = waitFor(loadedFuture);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, std::vector<ConfigurationRecord>{stored()});

  auto fresh = stored();
  fresh.identifier.reset();
  fresh.status.reset();
  std::promise<std::expected<ConfigurationRecord, NSError>> saved;
  auto savedFuture = saved.get_future();
  backend.save(fresh, [&](auto result) { saved.set_value(std::move(result)); });
  auto record = waitFor(savedFuture);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->identifier, "c2");
  EXPECT_EQ(record->protocol, fresh.protocol) << "the provider configuration's data arrives as data";

  std::promise<std::expected<void, NSError>> removed;
  auto removedFuture = removed.get_future();
  backend.remove("c9", [&](auto result) { removed.set_value(std::move(result)); });
  auto removal = waitFor(removedFuture);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error(), (NSError{"NEVPNErrorDomain", 6, "no such configuration"}));
}

TEST_F(HelperVPNBackendTest, StartWaitsForTheHelpersAnswerAndProviderRepliesComeBack) {
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    if (m.name == helper::op::start) {
      if (m.body["identifier"] == "c1") return {line(helper::okReply(*m.id))};
      return {line(helper::errorReply(*m.id, {"NEVPNErrorDomain", 1, "The VPN configuration is invalid."}))};
    }
    if (m.name == helper::op::providerMessage) {
      auto message = helper::base64Decode(m.body["message"].get<std::string>());
      std::string echoed(message->begin(), message->end());
      return {line(helper::okReply(
          *m.id, {{"reply", helper::base64Encode(plist::Data(echoed.rbegin(), echoed.rend()))}}))};
    }
    return {};
  }));
  HelperVPNBackend backend(server.options(), notify);
  EXPECT_TRUE(backend.start("c1"));
  auto refused = backend.start("c2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 1);

  std::promise<std::optional<plist::Data>> reply;
  auto replyFuture = reply.get_future();
  ASSERT_TRUE(backend.sendProviderMessage("c1", plist::Data{'a', 'b'},
                                          [&](auto r) { reply.set_value(std::move(r)); }));
  EXPECT_EQ(waitFor(replyFuture), (plist::Data{'b', 'a'}));
}

TEST_F(HelperVPNBackendTest, EventsReachTheStatusListenerAndTheNotifyCentre) {
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    if (m.name == helper::op::providerMessage) {
      return {line(helper::statusEvent("c1", 2)),
              line(helper::notificationEvent("group.net.example.trelk.tunnel-log")),
              line(helper::okReply(*m.id))};
    }
    return {};
  }));
  HelperVPNBackend backend(server.options(), notify);
  std::promise<std::pair<std::string, std::int64_t>> status;
  auto statusFuture = status.get_future();
  backend.setStatusListener([&](const std::string& id, std::int64_t s) { status.set_value({id, s}); });
  int token = -1;
  int posts = 0;
  notify.registerDispatch("group.net.example.trelk.tunnel-log", &token, main, [&](int) { ++posts; });

  // The scripted helper sends its events before the reply, on the same connection.
  std::promise<std::optional<plist::Data>> reply;
  auto replyFuture = reply.get_future();
  ASSERT_TRUE(
      backend.sendProviderMessage("c1", plist::Data{}, [&](auto r) { reply.set_value(std::move(r)); }));
  EXPECT_EQ(waitFor(statusFuture), (std::pair<std::string, std::int64_t>{"c1", 2}));
  EXPECT_EQ(waitFor(replyFuture), std::nullopt) << "a reply without \"reply\" is no answer";
  main.runUntilIdle();
  EXPECT_EQ(posts, 1);
}

}  // namespace
}  // namespace trelk::vpn
