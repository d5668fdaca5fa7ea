/*
 * Drives the client side of the helper protocol against a scripted server and checks what its
 * callers see. The tests up to the destroyed connection work on a bare HelperConnection, and the
 * later ones on HelperVPNBackend, which opens and reuses such a connection itself. In both groups
 * the request reaches the scripted helper, its answer callback returns the lines to send back, and
 * the outcome arrives as a task on a ManualExecutor that the test runs by hand. Time-outs and
 * pings follow that executor's virtual clock, while the helper answers in real time, so a test
 * waits for requests or outcomes before it moves the clock.
 */
#include "vpn/helper_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/manual_executor.h"
#include "vpn/scripted_helper.h"

namespace trelk::vpn {
namespace {

using helper::Json;
using namespace std::chrono_literals;

std::string line(const Json& message) { return helper::encodeLine(message); }

// Answers hello with the identity, and the rest through `rest`.
ScriptedHelper::Answer helloThen(std::function<std::vector<std::string>(const helper::Message&)> rest) {
  // The lambda owns `rest`, so a test can pass a temporary. Dereferencing the id relies on the
  // message being a request, for which parseLine demands one.
  return [rest = std::move(rest)](const helper::Message& m) -> std::vector<std::string> {
    if (m.name == helper::op::hello)
      return {line(helper::okReply(*m.id, {{"protocol", 1}, {"identifier", "net.example.trelk.tunnel"}}))};
    return rest(m);
  };
}

// Returns no line at all, so a caller's wait ends by its time-out or by the end of the connection.
std::vector<std::string> silence(const helper::Message&) { return {}; }

std::vector<std::string> names(const std::vector<helper::Message>& requests) {
  std::vector<std::string> out;
  for (const auto& request : requests) out.push_back(request.name);
  return out;
}

// Fills each optional field that toJson can write. The same record serves as the helper's answer
// and as the expected result, so a field lost on the way shows up as a difference.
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

// Every handler of these tests counts its calls: a call is answered exactly once.
template <class T>
struct Outcome {
  // Empty until the first call. T is often itself a std::expected, so `*value` asks for success
  // and `**value` reaches the result.
  std::optional<T> value;
  int calls = 0;
  // The handler keeps a pointer to this object, so the Outcome must stay in place while a call can
  // still come.
  auto handler() {
    return [this](T result) {
      ++calls;
      // A second call would overwrite the value, which is why the tests also look at the count.
      value.emplace(std::move(result));
    };
  }
};

class HelperConnectionTest : public testing::Test {
 protected:
  std::unique_ptr<HelperConnection> open(HelperConnection::Options options) {
    // These tests take no events, so the event handler stays empty. The hello's outcome goes to
    // `opened`, a fixture member that outlives a connection held by the test body.
    return std::make_unique<HelperConnection>(main, std::move(options), HelperConnection::EventHandler{},
                                              opened.handler());
  }
  // Runs the executor until the outcome is in: the helper answers from its own thread.
  template <class T>
  void runUntilIn(const Outcome<T>& outcome) {
    // A wait that ends without an outcome is recorded as a failure here, yet the test body goes
    // on.
    EXPECT_TRUE(main.runUntil([&] { return outcome.calls > 0; }));
  }

  runtime::ManualExecutor main;
  Outcome<std::expected<void, NSError>> opened;
};

TEST_F(HelperConnectionTest, SaysHelloWithTheApplicationAndKeepsTheIdentity) {
  ScriptedHelper server(helloThen(silence));
  auto connection = open(server.options());
  // Checked before the executor has run: the outcome has to come as a task, so that the caller has
  // its connection pointer before its handler is called.
  EXPECT_EQ(opened.calls, 0) << "never inside the constructor";
  runUntilIn(opened);
  // The first half asks whether an outcome came, the second whether it is a success.
  ASSERT_TRUE(opened.value && *opened.value);
  EXPECT_EQ(connection->identity(), "net.example.trelk.tunnel");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& hello = requests[0].body;
  EXPECT_EQ(hello["op"], "hello");
  EXPECT_EQ(hello["protocol"], 1);
  EXPECT_EQ(hello["application"], "net.example.trelk");
  EXPECT_EQ(hello["appGroup"], "group.net.example.trelk");
}

TEST_F(HelperConnectionTest, NobodyListeningIsUnreachableForTheHelloAndEveryCall) {
  auto options = ScriptedHelper(helloThen(silence)).options();  // the server and its folder are gone
  auto connection = open(options);
  Outcome<HelperConnection::Reply> early;
  // Issued before the hello has failed, so this call is waiting when the connection turns out to
  // be unusable.
  connection->call(helper::op::loadAll, Json::object(), early.handler());
  main.runUntilIdle();
  ASSERT_EQ(opened.calls, 1);
  ASSERT_FALSE(*opened.value);
  EXPECT_EQ(opened.value->error().domain, helper::kHelperErrorDomain);
  EXPECT_EQ(opened.value->error().code, helper::helperErrorUnreachable);
  EXPECT_TRUE(connection->closed());

  // This call meets a connection that is already closed, the other path to the same error.
  Outcome<HelperConnection::Reply> late;
  connection->call(helper::op::loadAll, Json::object(), late.handler());
  EXPECT_EQ(late.calls, 0) << "answered on the executor, not inside the call";
  main.runUntilIdle();
  for (const auto* call : {&early, &late}) {
    ASSERT_EQ(call->calls, 1);
    // Both calls must give the very error the opening gave, so the cause is the same whichever
    // handler a caller looks at.
    EXPECT_EQ(call->value->error(), opened.value->error());
  }
}

TEST_F(HelperConnectionTest, ARefusedPeerGetsTheHelpersReasonAlsoForLaterCalls) {
  const helper::ErrorInfo refusal{std::string(helper::kHelperErrorDomain), helper::helperErrorNotPermitted,
                                  "user 1000 is not a member of the group trelk"};
  ScriptedHelper server(silence, {line(helper::errorReply(0, refusal)), ""});
  auto connection = open(server.options());
  runUntilIn(opened);
  // Domain, code and text are expected exactly as the helper sent them, not replaced by a general
  // unreachable error.
  const NSError expected{refusal.domain, refusal.code, refusal.message};
  ASSERT_FALSE(*opened.value);
  EXPECT_EQ(opened.value->error(), expected);
  Outcome<HelperConnection::Reply> later;
  // Made after the refusal has come in, so the connection has to have kept the reason to hand it
  // out again.
  connection->call(helper::op::loadAll, Json::object(), later.handler());
  main.runUntilIdle();
  ASSERT_EQ(later.calls, 1);
  EXPECT_EQ(later.value->error(), expected);
}

TEST_F(HelperConnectionTest, AnOverlongLineEndsTheConnectionAndFailsTheCall) {
  ScriptedHelper server(helloThen([](const helper::Message&) {
    // One byte over the limit and without a newline of its own. A LineReader gives up on such
    // input without waiting for the line to end, so the call fails at once instead of at its
    // time-out.
    return std::vector<std::string>{std::string(helper::kMaxMessageBytes + 1, 'x')};
  }));
  auto connection = open(server.options());
  Outcome<HelperConnection::Reply> reply;
  connection->call(helper::op::status, {{"identifier", "c1"}}, reply.handler());
  runUntilIn(reply);
  ASSERT_FALSE(*reply.value);
  EXPECT_EQ(reply.value->error().code, helper::helperErrorTooLarge);
  EXPECT_TRUE(connection->closed());
}

// The helper stays silent, at its hello or at a call: the executor goes on with other work, and the
// time-out comes as an outcome at the reply time-out of virtual time, not a moment before.
TEST_F(HelperConnectionTest, ASilentHelperNeverHoldsTheExecutorAndTimesOutInVirtualTime) {
  struct Case {
    const char* name;
    ScriptedHelper::Answer answer;
    // Selects what is awaited and expected below: with an answered hello the opening succeeds and
    // only the call times out, otherwise both fail.
    bool helloAnswered;
  };
  for (auto& c : {Case{"silent hello", silence, false}, Case{"silent call", helloThen(silence), true}}) {
    SCOPED_TRACE(c.name);
    ScriptedHelper server(c.answer);
    // Both cases share the fixture's `opened`, so the first case's count must be cleared before
    // the second connection reports to it.
    opened = {};
    auto connection = open(server.options());
    Outcome<HelperConnection::Reply> reply;
    connection->call(helper::op::status, {{"identifier", "c1"}}, reply.handler());
    // The number includes the hello. Waiting here in real time makes sure that the helper has been
    // asked before virtual time moves.
    server.waitForRequests(c.helloAnswered ? 2 : 1);
    if (c.helloAnswered) runUntilIn(opened);

    bool otherWork = false;
    // An ordinary task stands for the application's other work; it must run although an answer is
    // still outstanding.
    main.post([&] { otherWork = true; });
    main.runUntilIdle();
    EXPECT_TRUE(otherWork);
    // Stops one millisecond short of the limit and then adds the last one, which pins the time-out
    // to exactly replyTimeout.
    main.advanceBy(server.options().replyTimeout - 1ms);
    EXPECT_EQ(reply.calls, 0);
    EXPECT_EQ(opened.calls, c.helloAnswered ? 1 : 0);
    main.advanceBy(1ms);
    ASSERT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.value->error().code, helper::helperErrorTimedOut);
    ASSERT_EQ(opened.calls, 1);
    EXPECT_EQ(static_cast<bool>(*opened.value), c.helloAnswered);
    if (!c.helloAnswered) {
      EXPECT_EQ(opened.value->error().code, helper::helperErrorTimedOut);
      EXPECT_TRUE(connection->closed()) << "a connection without its hello serves nothing";
    }
  }
}

TEST_F(HelperConnectionTest, TheConnectionEndingMidCallFailsEveryWaitingCallOnce) {
  // The helper closes the connection at the second call, the first still unanswered.
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    // By now the load request has been received and left without a reply, so two calls are waiting
    // when the connection ends.
    if (m.name == helper::op::status) return {""};
    return {};
  }));
  auto connection = open(server.options());
  Outcome<HelperConnection::Reply> first;
  Outcome<HelperConnection::Reply> second;
  connection->call(helper::op::load, {{"identifier", "c1"}}, first.handler());
  connection->call(helper::op::status, {{"identifier", "c1"}}, second.handler());
  EXPECT_TRUE(main.runUntil([&] { return first.calls > 0 && second.calls > 0; }));
  for (const auto* call : {&first, &second}) {
    ASSERT_FALSE(*call->value);
    EXPECT_EQ(call->value->error().code, helper::helperErrorUnreachable);
  }
  EXPECT_TRUE(connection->closed());
  // Gives any timer left over from the two calls the chance to fire; a second outcome would raise
  // a count above one.
  main.advanceBy(server.options().replyTimeout * 2);
  EXPECT_EQ(first.calls, 1) << "no time-out after the end";
  EXPECT_EQ(second.calls, 1);
}

TEST_F(HelperConnectionTest, ALineLargerThanTheSocketBufferGoesOutInPartsAndWhole) {
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    // Answers with the length of the text it parsed, so the client can tell whether the whole blob
    // arrived without having it sent back.
    return {line(helper::okReply(*m.id, {{"size", m.body["blob"].get<std::string>().size()}}))};
  }));
  auto connection = open(server.options());
  // 3,145,728 bytes, meant to exceed what the socket takes in one write, so the rest has to follow
  // once there is room.
  const std::string blob(3 * 1024 * 1024, 'b');
  Outcome<HelperConnection::Reply> reply;
  connection->call(helper::op::save, {{"blob", blob}}, reply.handler());
  Outcome<HelperConnection::Reply> after;
  connection->call(helper::op::status, {{"blob", ""}}, after.handler());
  // Waits for the later call alone. The check after it then also demands that the large request
  // was answered first.
  EXPECT_TRUE(main.runUntil([&] { return after.calls > 0; }));
  ASSERT_EQ(reply.calls, 1);
  ASSERT_TRUE(*reply.value) << reply.value->error();
  EXPECT_EQ((**reply.value)["size"], blob.size());
  ASSERT_TRUE(*after.value);
  EXPECT_EQ((**after.value)["size"], 0) << "the next line follows the large one whole";
}

TEST_F(HelperConnectionTest, ADestroyedConnectionCallsNothingMore) {
  ScriptedHelper server(helloThen(silence));
  auto connection = open(server.options());
  Outcome<HelperConnection::Reply> reply;
  connection->call(helper::op::status, {{"identifier", "c1"}}, reply.handler());
  // Hello and call have both reached the helper, so the connection is destroyed with a call truly
  // outstanding.
  server.waitForRequests(2);
  connection.reset();
  // Runs whatever is still queued and passes the reply time-out, the two ways a late call to the
  // handler could come.
  main.advanceBy(server.options().replyTimeout * 2);
  EXPECT_EQ(reply.calls, 0);
}

class HelperVPNBackendTest : public testing::Test {
 protected:
  template <class T>
  void runUntilIn(const Outcome<T>& outcome) {
    EXPECT_TRUE(main.runUntil([&] { return outcome.calls > 0; }));
  }

  // Executor and notify centre belong to the fixture, so they outlive the back ends created in the
  // test bodies.
  runtime::ManualExecutor main;
  notify::NotifyCenter notify;
};

TEST_F(HelperVPNBackendTest, LoadsSavesAndRemovesThroughTheHelper) {
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    if (m.name == helper::op::loadAll) {
      return {line(helper::okReply(*m.id, {{"configurations", Json::array({stored().toJson()})}}))};
    }
    if (m.name == helper::op::save) {
      // Returns the record it was sent with another identifier and status. The caller must
      // therefore get the helper's version, not a copy of what it passed in.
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
  HelperVPNBackend backend(main, server.options(), notify);

  Outcome<std::expected<std::vector<ConfigurationRecord>, NSError>> all;
  backend.loadAll(all.handler());
  runUntilIn(all);
  ASSERT_TRUE(*all.value) << all.value->error();
  EXPECT_EQ(**all.value, std::vector<ConfigurationRecord>{stored()});

  auto fresh = stored();
  // Without identifier and status, toJson leaves both members out, as for a configuration that has
  // not been stored yet.
  fresh.identifier.reset();
  fresh.status.reset();
  Outcome<std::expected<ConfigurationRecord, NSError>> saved;
  backend.save(fresh, saved.handler());
  runUntilIn(saved);
  ASSERT_TRUE(*saved.value);
  EXPECT_EQ((*saved.value)->identifier, "c2");
  // The seven bytes {"a":1} travel as the tagged text eyJhIjoxfQ== and must come back as data;
  // untagged, they could not be told from a text value.
  EXPECT_EQ((*saved.value)->protocol, fresh.protocol) << "the provider configuration's data arrives as data";

  Outcome<std::expected<void, NSError>> removed;
  backend.remove("c9", removed.handler());
  runUntilIn(removed);
  ASSERT_FALSE(*removed.value);
  // The helper's error passes through unchanged, so callers can compare its domain and code
  // directly.
  EXPECT_EQ(removed.value->error(), (NSError{"NEVPNErrorDomain", 6, "no such configuration"}));
  // The single hello is the proof: a second connection would have introduced itself again.
  EXPECT_EQ(names(server.requests()), (std::vector<std::string>{"hello", "loadAll", "save", "remove"}))
      << "one connection for all";
}

TEST_F(HelperVPNBackendTest, StartGivesTheHelpersAnswerAndProviderRepliesComeBack) {
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    if (m.name == helper::op::start) {
      if (m.body["identifier"] == "c1") return {line(helper::okReply(*m.id))};
      return {line(helper::errorReply(*m.id, {"NEVPNErrorDomain", 1, "The VPN configuration is invalid."}))};
    }
    if (m.name == helper::op::providerMessage) {
      auto message = helper::base64Decode(m.body["message"].get<std::string>());
      // Reversing the bytes distinguishes a real answer from the request handed back: "ab" arrives
      // as YWI= and returns as YmE=, which is "ba".
      std::string echoed(message->begin(), message->end());
      return {line(helper::okReply(
          *m.id, {{"reply", helper::base64Encode(plist::Data(echoed.rbegin(), echoed.rend()))}}))};
    }
    return {};
  }));
  HelperVPNBackend backend(main, server.options(), notify);
  Outcome<std::expected<void, NSError>> started;
  Outcome<std::expected<void, NSError>> refused;
  backend.start("c1", started.handler());
  // Sent before the first start is answered. A reply names no operation, so its id is what leads
  // it to the right handler.
  backend.start("c2", refused.handler());
  EXPECT_TRUE(main.runUntil([&] { return started.calls > 0 && refused.calls > 0; }));
  EXPECT_TRUE(*started.value);
  ASSERT_FALSE(*refused.value);
  EXPECT_EQ(refused.value->error().code, 1);

  Outcome<std::expected<std::optional<plist::Data>, NSError>> reply;
  backend.sendProviderMessage("c1", plist::Data{'a', 'b'}, reply.handler());
  runUntilIn(reply);
  ASSERT_TRUE(*reply.value);
  EXPECT_EQ(**reply.value, (plist::Data{'b', 'a'}));
}

TEST_F(HelperVPNBackendTest, AProviderMessageThatCannotBeSentFailsAndOneWithoutAnswerGetsNone) {
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    return {line(helper::errorReply(*m.id, {"NEVPNErrorDomain", 3, "no session"}))};
  }));
  HelperVPNBackend backend(main, server.options(), notify);
  Outcome<std::expected<std::optional<plist::Data>, NSError>> unanswered;
  backend.sendProviderMessage("c1", plist::Data{'a'}, unanswered.handler());
  runUntilIn(unanswered);
  ASSERT_TRUE(*unanswered.value) << "the helper's error is no answer";
  // Three layers: an outcome came, it is a success, and its optional answer is empty.
  EXPECT_EQ(**unanswered.value, std::nullopt);

  // The scripted helper is a temporary that is gone when this statement ends, so the message below
  // finds nobody listening. That is a failure to send, unlike an error the helper itself replies
  // with.
  HelperVPNBackend nowhere(main, ScriptedHelper(silence).options(), notify);
  Outcome<std::expected<std::optional<plist::Data>, NSError>> unsent;
  nowhere.sendProviderMessage("c1", plist::Data{'a'}, unsent.handler());
  main.runUntilIdle();
  ASSERT_EQ(unsent.calls, 1);
  ASSERT_FALSE(*unsent.value);
  EXPECT_EQ(unsent.value->error().code, helper::helperErrorUnreachable);
}

TEST_F(HelperVPNBackendTest, EventsReachTheStatusListenerAndTheNotifyCentre) {
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    if (m.name == helper::op::providerMessage) {
      // One request brings three lines, with both events ahead of the reply, so the reply's
      // arrival shows that the events have been read.
      return {line(helper::statusEvent("c1", 2)),
              line(helper::notificationEvent("group.net.example.trelk.tunnel-log")),
              line(helper::okReply(*m.id))};
    }
    return {};
  }));
  HelperVPNBackend backend(main, server.options(), notify);
  std::vector<std::pair<std::string, std::int64_t>> statuses;
  backend.setStatusListener([&](const std::string& id, std::int64_t s) { statuses.emplace_back(id, s); });
  int token = -1;
  int posts = 0;
  notify.registerDispatch("group.net.example.trelk.tunnel-log", &token, main, [&](int) { ++posts; });

  // The scripted helper sends its events before the reply, on the same connection.
  Outcome<std::expected<std::optional<plist::Data>, NSError>> reply;
  backend.sendProviderMessage("c1", plist::Data{}, reply.handler());
  runUntilIn(reply);
  // Needs no further run of the executor: the status line came before the reply that ended the
  // wait.
  EXPECT_EQ(statuses, (std::vector<std::pair<std::string, std::int64_t>>{{"c1", 2}}));
  ASSERT_TRUE(*reply.value);
  EXPECT_EQ(**reply.value, std::nullopt) << "a reply without \"reply\" is no answer";
  // The notify centre hands the post to the executor as a task of its own, which may still be
  // queued when the reply is in.
  main.runUntilIdle();
  EXPECT_EQ(posts, 1);
}

// While the back end keeps its connection, it pings once nothing has been sent for a quarter of
// the helper's idle limit, on the executor's clock.
TEST_F(HelperVPNBackendTest, AQuietConnectionIsKeptOpenWithPings) {
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    // Serves loads and pings alike, so no request of this test runs into a time-out.
    return {line(helper::okReply(*m.id, {{"configurations", Json::array()}}))};
  }));
  HelperVPNBackend backend(main, server.options(), notify);
  const auto interval = std::chrono::milliseconds(helper::kIdleTimeout) / 4;
  Outcome<std::expected<std::vector<ConfigurationRecord>, NSError>> first;
  backend.loadAll(first.handler());
  runUntilIn(first);

  main.advanceBy(interval - 1ms);
  // Had a ping gone out already, it would come before this call's request.
  Outcome<std::expected<std::vector<ConfigurationRecord>, NSError>> second;
  backend.loadAll(second.handler());
  runUntilIn(second);
  EXPECT_EQ(names(server.requests()), (std::vector<std::string>{"hello", "loadAll", "loadAll"}));

  // With T for the interval, the loads go out at 0 and at T-1, so a ping counted from the second
  // is due at 2T-1. This step stops at 2T-2 and the next reaches it.
  main.advanceBy(interval - 1ms);
  main.advanceBy(1ms);
  // Moving the virtual clock does not wait for the helper's thread, so the test waits until the
  // request is recorded there.
  EXPECT_EQ(names(server.waitForRequests(4)),
            (std::vector<std::string>{"hello", "loadAll", "loadAll", "ping"}))
      << "counted from the last request";
  // A ping counts as something sent, so the next one follows a full interval later.
  main.advanceBy(interval);
  EXPECT_EQ(names(server.waitForRequests(5)),
            (std::vector<std::string>{"hello", "loadAll", "loadAll", "ping", "ping"}));
}

TEST_F(HelperVPNBackendTest, AfterTheConnectionEndsThePingsStopAndTheNextUseConnectsAgain) {
  // The helper leaves a load unanswered and ends the connection at a stop.
  ScriptedHelper server(helloThen([](const helper::Message& m) -> std::vector<std::string> {
    // Keeps the load waiting, so that it is the call the ending connection has to fail.
    if (m.name == helper::op::load) return {};
    if (m.name == helper::op::stop) return {""};
    return {line(helper::okReply(*m.id, {{"configurations", Json::array()}}))};
  }));
  HelperVPNBackend backend(main, server.options(), notify);
  Outcome<std::expected<ConfigurationRecord, NSError>> cut;
  backend.load("c1", cut.handler());
  backend.stop("c1");
  runUntilIn(cut);
  ASSERT_FALSE(*cut.value);
  EXPECT_EQ(cut.value->error().code, helper::helperErrorUnreachable);

  // Two idle limits are eight ping intervals, ample time for a timer that outlived its connection
  // to show itself.
  main.advanceBy(std::chrono::milliseconds(helper::kIdleTimeout) * 2);
  Outcome<std::expected<std::vector<ConfigurationRecord>, NSError>> again;
  backend.loadAll(again.handler());
  runUntilIn(again);
  EXPECT_TRUE(*again.value);
  // The second hello marks the new connection, opened by the load and not by the time that passed.
  EXPECT_EQ(names(server.requests()), (std::vector<std::string>{"hello", "load", "stop", "hello", "loadAll"}))
      << "no ping on the ended connection";
  EXPECT_EQ(cut.calls, 1);
}

}  // namespace
}  // namespace trelk::vpn
