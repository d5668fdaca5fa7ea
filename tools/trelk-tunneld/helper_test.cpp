#include "trelk-tunneld/helper.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "trelk-tunneld/test_support.h"
#include "tunnel/tunnel_log.h"

namespace trelk::tunneld {
namespace {

namespace fs = std::filesystem;
namespace helper = vpn::helper;
using tunnel::TunnelLogEvent;
using tunnel::TunnelStatus;

// The application Greet names by default. The helper serves the extension called this plus
// ".tunnel", so Configuration builds its default bundle from it and can be started.
constexpr const char* kApplication = "net.example.app";

// Replies and events land in one list in the order they were sent, so a check can tell an answer
// from a push only by its content.
class RecordingClient final : public Client {
 public:
  void Send(const Json& message) override { sent.push_back(message); }
  void Close() override { closed = true; }

  // A null Json when nothing was sent yet. An event sent after a reply would hide that reply here,
  // which is why Ask compares the id.
  Json Last() const { return sent.empty() ? Json() : sent.back(); }
  // Picks the pushed messages by their "event" key, so the replies that came between them do not
  // disturb a comparison of the whole sequence.
  std::vector<Json> Events() const {
    std::vector<Json> events;
    for (const auto& message : sent)
      if (message.contains("event")) events.push_back(message);
    return events;
  }

  std::vector<Json> sent;
  bool closed = false;
};

// Stands in for the tunnel thread: the test plays its reports.
class RecordingTunnel final : public TunnelControl {
 public:
  // Only notes the call. No status follows by itself, so the helper regards this tunnel as on its
  // way up until the test reports something else.
  void Start(const values::Uuid& session, plist::Dictionary providerConfiguration) override {
    starts.push_back({session, std::move(providerConfiguration)});
  }
  void Stop(StopReason reason) override { stops.push_back(reason); }

  // The helper makes up the session's UUID itself, and this list is where the tests learn it.
  // Reports carrying another UUID are ignored.
  std::vector<std::pair<values::Uuid, plist::Dictionary>> starts;
  std::vector<StopReason> stops;
};

// Group 4242 is the AllowedGroup of SetUp and is what admits this peer; neither the uid nor the
// 100 would do so.
PeerIdentity User(uid_t uid) { return {1, uid, 100, {4242}}; }

// Carries no identifier, so saving it makes a new configuration rather than changing one. The two
// parameters produce the configurations that start refuses: one of another provider and one that
// is not enabled.
Json Configuration(const std::string& bundle = std::string(kApplication) + ".tunnel", bool enabled = true) {
  const std::string inner = "{\"profileID\":\"5E7D0000-0000-4000-8000-00000000A1A1\"}";
  helper::ProtocolRecord protocol;
  protocol.providerBundleIdentifier = bundle;
  protocol.serverAddress = "10.0.0.1:1080";
  protocol.providerConfiguration =
      plist::Dictionary{{"configuration", plist::Value::data(plist::Data(inner.begin(), inner.end()))}};
  helper::ConfigurationRecord record;
  record.localizedDescription = "Work";
  record.enabled = enabled;
  record.protocol = protocol;
  return record.toJson();
}

// A configuration that takes exactly `bytes` as stored once the helper gave it an identifier.
Json ConfigurationTaking(std::size_t bytes) {
  // The identifier is put in for measuring, because the stored form includes the one the helper
  // assigns. UUID texts have one length, so a random one stands for whichever comes later.
  auto record = *helper::ConfigurationRecord::fromJson(Configuration());
  record.identifier = values::Uuid::random().string();
  record.protocol->providerConfiguration->emplace("padding", plist::Value::text(""));
  // Measured with the padding present but empty, so that what is missing can be made up by letters
  // of one byte each: with a base of 400, asking for 1000 adds 600. `bytes` must not be below the
  // base, since the unsigned difference would wrap.
  const std::size_t base = StoredBytes(record);
  record.protocol->providerConfiguration->insert_or_assign(
      "padding", plist::Value::text(std::string(bytes - base, 'p')));
  EXPECT_EQ(StoredBytes(record), bytes);
  // Taken out again so that a save creates a configuration instead of looking for one with this
  // identifier.
  record.identifier.reset();
  return record.toJson();
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Store and helper are optionals because they can be built only once the folder exists, and so
// that a test can put a new helper on the same store.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trelk-helper-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array. A
    // failure here keeps the test body from running.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    store_.emplace(folder_);
    // The helper keeps references to the store and the tunnel, so the store must be in place
    // first.
    helper_.emplace(AllowedGroup{4242, "trelk-test"}, *store_, tunnel_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A connected client of `uid` that said hello.
  void Greet(RecordingClient& client, uid_t uid = 1000, std::optional<std::string> appGroup = "group.example",
             const std::string& application = kApplication) {
    // An ASSERT in here leaves only Greet; the calling test records the failure but runs on.
    ASSERT_TRUE(helper_->Connected(client, User(uid)));
    Json hello = helper::request(1, helper::op::hello, {{"protocol", 1}, {"application", application}});
    // Without an app group the client still receives status events but no tunnel-log
    // notifications.
    if (appGroup) hello["appGroup"] = *appGroup;
    helper_->Received(client, hello.dump());
    ASSERT_EQ(client.Last().value("ok", false), true) << client.Last();
  }

  // Sends one request and takes the last message as its answer, which holds because the helper
  // replies before Received returns. The id check catches an event or an older reply in that
  // place. The counter is shared by all clients of a test.
  Json Ask(RecordingClient& client, std::string_view operation, Json arguments = Json::object()) {
    helper_->Received(client, helper::request(++id_, operation, std::move(arguments)).dump());
    const Json reply = client.Last();
    EXPECT_EQ(reply.value("id", 0u), id_) << reply;
    return reply;
  }

  // Returns the identifier from the reply: a newly assigned one when the configuration had none,
  // the same one again for an update.
  std::string SaveOne(RecordingClient& client, Json configuration = Configuration()) {
    const Json reply = Ask(client, helper::op::save, {{"configuration", std::move(configuration)}});
    EXPECT_TRUE(reply.value("ok", false)) << reply;
    return reply["configuration"].value("identifier", "");
  }

  // Asks for the tunnel log the way an application does, as a provider message with base64 in both
  // directions. The request "{}" reads from the beginning, while {"after":n} leaves out the
  // records numbered up to n.
  tunnel::TunnelLogRead FetchLog(RecordingClient& client, const std::string& identifier,
                                 std::string request) {
    const Json reply = Ask(client, helper::op::providerMessage,
                           {{"identifier", identifier},
                            {"message", helper::base64Encode(plist::Data(request.begin(), request.end()))}});
    EXPECT_TRUE(reply.value("ok", false)) << reply;
    const auto bytes = helper::base64Decode(reply.value("reply", ""));
    EXPECT_TRUE(bytes) << reply;
    auto read = tunnel::TunnelLogRead::read(std::string(bytes->begin(), bytes->end()));
    EXPECT_TRUE(read) << read.error();
    return read.value_or(tunnel::TunnelLogRead{});
  }

  static std::int64_t Code(const Json& reply) { return reply["error"].value("code", -1); }

  fs::path folder_;
  std::optional<ConfigurationStore> store_;
  RecordingTunnel tunnel_;
  // Declared after the store and the tunnel it refers to, so it is destroyed before them.
  std::optional<Helper> helper_;
  // Greet's hello uses id 1, so the first Ask, which counts up before sending, uses 2.
  std::uint64_t id_ = 1;
};

// `id` is the one expected in the reply: the line's own when it could be read, otherwise 0.
struct BadLine {
  const char* name;
  bool greeted;
  std::string line;
  std::uint64_t id;
  std::int64_t code;
};

// A save line whose provider configuration nests `levels` dictionaries below its own: a text, so
// that making it never recurses.
std::string DeepSave(std::uint64_t id, std::size_t levels) {
  // The opening text leaves five braces open, which the last line closes, and each level opens two
  // more. With one level, k holds {"dictionary":{"k":{"text":"end"}}}.
  std::string line = "{\"id\":" + std::to_string(id) +
                     R"(,"op":"save","configuration":{"localizedDescription":"Deep","enabled":true,)"
                     R"("protocol":{"type":"tunnelProvider","providerConfiguration":{"dictionary":{"k":)";
  for (std::size_t i = 0; i < levels; ++i) line += R"({"dictionary":{"k":)";
  line += R"({"text":"end"})";
  for (std::size_t i = 0; i < levels; ++i) line += "}}";
  return line + "}}}}}";
}

class HelperBadLine : public HelperTest, public ::testing::WithParamInterface<BadLine> {};

// A bad line costs the client an error reply but not its connection, unlike an oversize line.
TEST_P(HelperBadLine, IsAnsweredWithTheErrorAndTheConnectionStays) {
  RecordingClient client;
  if (GetParam().greeted) {
    Greet(client);
  } else {
    ASSERT_TRUE(helper_->Connected(client, User(1000)));
  }
  helper_->Received(client, GetParam().line);
  const Json reply = client.Last();
  // The fallbacks 99 here and true below match no expectation, so a reply lacking either key fails
  // instead of passing by accident.
  EXPECT_EQ(reply.value("id", 99u), GetParam().id) << reply;
  EXPECT_EQ(reply.value("ok", true), false) << reply;
  EXPECT_EQ(reply["error"].value("domain", ""), helper::kHelperErrorDomain);
  EXPECT_EQ(Code(reply), GetParam().code) << reply;
  EXPECT_FALSE(client.closed);
}

// NotJson contains an id of 3 but is answered with 0, because nothing can be taken from a line
// that does not parse. AReplyInstead is valid JSON and gets its 4 back. Both deep saves also get
// their ids back, so even 20000 levels must end in an ordinary error reply rather than an
// exhausted stack.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperBadLine,
    ::testing::Values(
        BadLine{"NotJson", false, "{\"id\":3,", 0, helper::helperErrorBadRequest},
        BadLine{"NotAnObject", true, "[1,2]", 0, helper::helperErrorBadRequest},
        BadLine{"AReplyInstead", true, "{\"id\":4,\"ok\":true}", 4, helper::helperErrorBadRequest},
        BadLine{"BeforeHello", false, "{\"id\":3,\"op\":\"loadAll\"}", 3, helper::helperErrorNoHello},
        BadLine{"UnknownOperation", true, "{\"id\":4,\"op\":\"format\"}", 4,
                helper::helperErrorUnknownOperation},
        BadLine{"OtherProtocol", false, "{\"id\":5,\"op\":\"hello\",\"protocol\":2,\"application\":\"a\"}", 5,
                helper::helperErrorBadRequest},
        BadLine{"ApplicationThatIsAPath", false,
                "{\"id\":6,\"op\":\"hello\",\"protocol\":1,\"application\":\"../etc\"}", 6,
                helper::helperErrorBadRequest},
        BadLine{"SecondHello", true, "{\"id\":7,\"op\":\"hello\",\"protocol\":1,\"application\":\"a\"}", 7,
                helper::helperErrorBadRequest},
        BadLine{"IdentifierMissing", true, "{\"id\":8,\"op\":\"start\"}", 8, helper::helperErrorBadRequest},
        BadLine{"MessageNotBase64", true,
                "{\"id\":9,\"op\":\"providerMessage\",\"identifier\":\"x\",\"message\":\"*\"}", 9,
                helper::helperErrorBadRequest},
        BadLine{"SaveWithoutConfiguration", true, "{\"id\":10,\"op\":\"save\"}", 10,
                helper::helperErrorBadRequest},
        BadLine{"SaveNestingTooDeep", true, DeepSave(11, helper::kMaxPlistDepth), 11,
                helper::helperErrorBadRequest},
        BadLine{"SaveNestingFarTooDeep", true, DeepSave(12, 20000), 12, helper::helperErrorBadRequest}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the hello reply as a whole: the protocol number and the application's name with ".tunnel"
// added. Being connected does not count as greeted; only the hello does.
TEST_F(HelperTest, HelloNamesTheExtensionItServes) {
  RecordingClient client;
  ASSERT_TRUE(helper_->Connected(client, User(1000)));
  EXPECT_FALSE(helper_->Greeted(client));
  helper_->Received(
      client, helper::request(7, helper::op::hello, {{"protocol", 1}, {"application", kApplication}}).dump());
  EXPECT_EQ(client.Last(), helper::okReply(7, {{"protocol", 1}, {"identifier", "net.example.app.tunnel"}}));
  EXPECT_TRUE(helper_->Greeted(client));
}

TEST_F(HelperTest, APeerOutsideTheGroupIsRefusedAndClosed) {
  std::optional<testing::ForeignPeer> child;
  int fd = -1;
  int pair[2] = {-1, -1};
  // Root is always admitted, so when running as root the peer has to be a child with other ids;
  // its group 4243 is just beside the allowed 4242. Otherwise this process is its own peer, which
  // requires that its user is not in group 4242.
  if (geteuid() == 0) {
    child.emplace(65534, 65534, std::vector<gid_t>{4243});
    fd = child->fd();
  } else {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fd = pair[0];
  }
  ASSERT_GE(fd, 0);
  const auto peer = IdentifyPeer(fd);
  ASSERT_TRUE(peer) << peer.error();
  RecordingClient client;
  EXPECT_FALSE(helper_->Connected(client, *peer));
  ASSERT_EQ(client.sent.size(), 1u);
  // The id is 0 because the refusal answers no request; it is sent before the peer has said
  // anything.
  EXPECT_EQ(client.Last(),
            helper::errorReply(0, {std::string(helper::kHelperErrorDomain), helper::helperErrorNotPermitted,
                                   "only root and members of the group trelk-test may use the "
                                   "tunnel helper"}));
  EXPECT_TRUE(client.closed);
  // Even a well-formed hello must get no reply after the refusal, so Received has to put up with a
  // client the helper did not take in.
  helper_->Received(client,
                    helper::request(2, helper::op::hello, {{"protocol", 1}, {"application", "a"}}).dump());
  EXPECT_EQ(client.sent.size(), 1u) << "a refused peer is not answered again";
  // In the root branch both ends are still -1, so this closes only what socketpair opened.
  for (int end : pair)
    if (end >= 0) close(end);
}

// Root gets in by uid 0 alone, without any group. An admitted peer hears nothing until it speaks
// first.
TEST_F(HelperTest, RootAndGroupMembersAreServed) {
  RecordingClient root, member;
  EXPECT_TRUE(helper_->Connected(root, PeerIdentity{1, 0, 0, {}}));
  EXPECT_TRUE(helper_->Connected(member, User(1000)));
  EXPECT_TRUE(root.sent.empty());
}

TEST_F(HelperTest, AnOversizeLineClosesTheConnection) {
  for (const bool greeted : {false, true}) {
    RecordingClient client;
    if (greeted) {
      Greet(client);
    } else {
      ASSERT_TRUE(helper_->Connected(client, User(1000)));
    }
    // The bound is smaller or larger depending on the hello, and the helper words its message by
    // whether this client has greeted. The id is 0 because the line was never read to its end.
    const std::size_t limit = greeted ? helper::kMaxMessageBytes : helper::kMaxHelloBytes;
    helper_->TooLarge(client, limit);
    EXPECT_EQ(Code(client.Last()), helper::helperErrorTooLarge);
    EXPECT_EQ(client.Last()["error"].value("message", ""),
              (greeted ? "a message is longer than " : "a message before \"hello\" is longer than ") +
                  std::to_string(limit) + " bytes");
    EXPECT_EQ(client.Last().value("id", 1u), 0u);
    EXPECT_TRUE(client.closed);
  }
}

// Identifiers decide everything here: a save without one creates, a save with a known one updates
// in place, and an unknown one is refused as stale instead of being created.
TEST_F(HelperTest, SavesLoadsAndRemovesEachUsersConfigurations) {
  RecordingClient alice, bob;
  Greet(alice, 1000);
  Greet(bob, 1001);
  const std::string first = SaveOne(alice);
  const std::string second = SaveOne(alice);
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(values::Uuid::parse(first));

  const Json all = Ask(alice, helper::op::loadAll);
  ASSERT_EQ(all["configurations"].size(), 2u) << all;
  EXPECT_EQ(all["configurations"][0].value("identifier", ""), first);
  EXPECT_EQ(all["configurations"][0].value("status", 0), 1) << "a saved configuration is disconnected";
  EXPECT_EQ(all["configurations"][0]["protocol"], Configuration()["protocol"]);
  EXPECT_TRUE(Ask(bob, helper::op::loadAll)["configurations"].empty()) << "another user sees none of them";
  // Another user's identifier gets the same answer as one that does not exist.
  EXPECT_EQ(Code(Ask(bob, helper::op::load, {{"identifier", first}})), helper::vpnErrorConfigurationStale);

  Json changed = Configuration();
  changed["identifier"] = second;
  changed["localizedDescription"] = "Home";
  SaveOne(alice, changed);
  EXPECT_EQ(Ask(alice, helper::op::load, {{"identifier", second}})["configuration"].value(
                "localizedDescription", ""),
            "Home");
  changed["identifier"] = "5E7D0000-0000-4000-8000-000000000000";
  const Json stale = Ask(alice, helper::op::save, {{"configuration", changed}});
  EXPECT_EQ(stale["error"].value("domain", ""), helper::kVPNErrorDomain);
  EXPECT_EQ(Code(stale), helper::vpnErrorConfigurationStale);

  EXPECT_TRUE(Ask(alice, helper::op::remove, {{"identifier", first}}).value("ok", false));
  EXPECT_EQ(Code(Ask(alice, helper::op::remove, {{"identifier", first}})),
            helper::vpnErrorConfigurationStale);
  // Asking the status of an unknown identifier is no error: it is 0, while a saved configuration
  // with no tunnel has 1.
  EXPECT_EQ(Ask(alice, helper::op::status, {{"identifier", first}}).value("status", -1), 0);
  EXPECT_EQ(Ask(alice, helper::op::status, {{"identifier", second}}).value("status", -1), 1);
  EXPECT_EQ(Ask(alice, helper::op::loadAll)["configurations"].size(), 1u);
}

// These configurations are all accepted by save; it is start that judges whether they can run.
struct StartRefusal {
  const char* name;
  Json configuration;
  std::int64_t code;
};

class HelperStartRefusal : public HelperTest, public ::testing::WithParamInterface<StartRefusal> {};

// The errors are in the VPN domain, not the helper's own, because the request is well formed and
// only the configuration is at fault. The tunnel must not have been touched.
TEST_P(HelperStartRefusal, SaysWhyAtOnceAndStartsNothing) {
  RecordingClient client;
  Greet(client);
  const std::string identifier = SaveOne(client, GetParam().configuration);
  const Json reply = Ask(client, helper::op::start, {{"identifier", identifier}});
  EXPECT_EQ(reply["error"].value("domain", ""), helper::kVPNErrorDomain) << reply;
  EXPECT_EQ(Code(reply), GetParam().code) << reply;
  EXPECT_TRUE(tunnel_.starts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperStartRefusal,
    ::testing::Values(StartRefusal{"NotEnabled", Configuration(std::string(kApplication) + ".tunnel", false),
                                   helper::vpnErrorConfigurationDisabled},
                      StartRefusal{"AnotherProvider", Configuration("net.other.app.tunnel"),
                                   helper::vpnErrorConfigurationInvalid},
                      StartRefusal{"NoProtocol", Json{{"localizedDescription", "x"}, {"enabled", true}},
                                   helper::vpnErrorConfigurationInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperTest, StartsAndStopsTheTunnelAndTellsTheOwnersClients) {
  // `second` is the same user and application as `app` but names no app group; `otherUser` has the
  // same application under another uid and so must hear nothing.
  RecordingClient app, second, otherUser;
  Greet(app);
  Greet(second, 1000, std::nullopt);
  Greet(otherUser, 1001);
  const std::string identifier = SaveOne(app);
  EXPECT_EQ(Code(Ask(app, helper::op::start, {{"identifier", "unknown"}})),
            helper::vpnErrorConfigurationInvalid);

  EXPECT_TRUE(Ask(app, helper::op::start, {{"identifier", identifier}}).value("ok", false));
  ASSERT_EQ(tunnel_.starts.size(), 1u);
  const values::Uuid session = tunnel_.starts[0].first;
  EXPECT_EQ(tunnel_.starts[0].second,
            helper::ProtocolRecord::fromJson(Configuration()["protocol"])->providerConfiguration.value());
  // Starting the configuration that is already on its way up succeeds without a second Start, so a
  // client may repeat the request.
  EXPECT_TRUE(Ask(app, helper::op::start, {{"identifier", identifier}}).value("ok", false))
      << "already starting";
  EXPECT_EQ(tunnel_.starts.size(), 1u);
  // The machine has one tunnel, so a different configuration is refused while it is taken, even
  // for the same owner.
  const std::string another = SaveOne(app);
  EXPECT_EQ(Code(Ask(app, helper::op::start, {{"identifier", another}})), helper::vpnErrorConnectionFailed);

  helper_->TunnelStatusChanged(session, TunnelStatus::connecting);
  helper_->TunnelStatusChanged(session, TunnelStatus::on);
  // Were a foreign session's "off" accepted, the running tunnel would be forgotten and the status
  // below would not be 3.
  helper_->TunnelStatusChanged(values::Uuid::random(), TunnelStatus::off);  // no session of ours
  // Exactly two events, 2 for connecting and 3 for on: neither the start request nor the foreign
  // report may add one.
  const std::vector<Json> statuses{helper::statusEvent(identifier, 2), helper::statusEvent(identifier, 3)};
  EXPECT_EQ(app.Events(), statuses);
  EXPECT_EQ(second.Events(), statuses);
  EXPECT_TRUE(otherUser.Events().empty());
  EXPECT_EQ(Ask(app, helper::op::status, {{"identifier", identifier}}).value("status", -1), 3);

  helper_->TunnelRecorded(
      session,
      {TunnelLogEvent::SessionStarted{*values::Uuid::parse("5E7D0000-0000-4000-8000-00000000A1A1")}});
  EXPECT_EQ(app.Events().back(), helper::notificationEvent("group.example.tunnel-log"));
  EXPECT_EQ(second.Events().size(), 2u) << "no app group, no notification";
  EXPECT_TRUE(otherUser.Events().empty());

  // Stopping a configuration that is not running succeeds and does nothing.
  EXPECT_TRUE(Ask(app, helper::op::stop, {{"identifier", another}}).value("ok", false));
  EXPECT_TRUE(tunnel_.stops.empty()) << "another configuration's stop leaves the tunnel alone";
  EXPECT_TRUE(Ask(app, helper::op::stop, {{"identifier", identifier}}).value("ok", false));
  EXPECT_EQ(tunnel_.stops, std::vector<StopReason>{StopReason::requested});
  // On its way down the tunnel is still taken, and unlike on its way up, even the same
  // configuration cannot be started.
  helper_->TunnelStatusChanged(session, TunnelStatus::disconnecting);
  EXPECT_EQ(Code(Ask(app, helper::op::start, {{"identifier", identifier}})),
            helper::vpnErrorConnectionFailed);
  helper_->TunnelStatusChanged(session, TunnelStatus::off);
  // The record comes after "off", when there is no active tunnel any more, and must still reach
  // the owner's log through the remembered sessions.
  helper_->TunnelRecorded(session, {TunnelLogEvent::Stopped{1}});
  EXPECT_EQ(Ask(app, helper::op::status, {{"identifier", identifier}}).value("status", -1), 1);

  const auto log = FetchLog(app, identifier, "{}");
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TunnelLogEvent::SessionStarted>(log.entries[0].event.payload));
  EXPECT_EQ(log.entries[1].event, TunnelLogEvent{TunnelLogEvent::Stopped{1}});
  EXPECT_EQ(log.entries[1].session, session);
  // The two records are numbered 1 and 2, so asking after 1 leaves the second.
  EXPECT_EQ(FetchLog(app, identifier, "{\"after\":1}").entries.size(), 1u);
  EXPECT_TRUE(FetchLog(otherUser, SaveOne(otherUser), "{}").entries.empty())
      << "each user has a log of their own";

  EXPECT_TRUE(Ask(app, helper::op::start, {{"identifier", another}}).value("ok", false))
      << "the tunnel is free again";
}

// The message is proper base64 but holds a JSON array, which is no log request. The call succeeds
// and the reply simply lacks its "reply" key, whereas text that is not base64 is a bad request.
TEST_F(HelperTest, AProviderMessageThatIsNoLogRequestGetsNoAnswer) {
  RecordingClient client;
  Greet(client);
  const std::string identifier = SaveOne(client);
  const std::string text = "[1]";
  const Json reply = Ask(
      client, helper::op::providerMessage,
      {{"identifier", identifier}, {"message", helper::base64Encode(plist::Data(text.begin(), text.end()))}});
  EXPECT_TRUE(reply.value("ok", false)) << reply;
  EXPECT_FALSE(reply.contains("reply"));
}

TEST_F(HelperTest, RemovingOrDeactivatingStopsTheOwnersTunnel) {
  RecordingClient client;
  Greet(client);
  const std::string identifier = SaveOne(client);
  Ask(client, helper::op::start, {{"identifier", identifier}});
  Ask(client, helper::op::remove, {{"identifier", identifier}});
  EXPECT_EQ(tunnel_.stops, std::vector<StopReason>{StopReason::configurationRemoved});
  // Removing only asks the tunnel to stop; it stays taken until "off" is reported, and the next
  // start would be refused without this line.
  helper_->TunnelStatusChanged(tunnel_.starts[0].first, TunnelStatus::off);

  const std::string next = SaveOne(client);
  Ask(client, helper::op::start, {{"identifier", next}});
  ASSERT_EQ(tunnel_.starts.size(), 2u) << "the removed configuration's tunnel is over";
  // Puts something in the log before deactivating, so that the empty log at the end shows it was
  // cleared.
  helper_->TunnelRecorded(tunnel_.starts[1].first, {TunnelLogEvent::Stopped{9}});
  const Json deactivated = Ask(client, helper::op::deactivate);
  EXPECT_EQ(deactivated, helper::okReply(id_, {{"result", "done"}}));
  EXPECT_EQ(tunnel_.stops.back(), StopReason::deactivated);
  EXPECT_FALSE(fs::exists(store_->FileOf(1000, kApplication)));
  // The connection outlives the deactivation and can save again without a new hello.
  const std::string again = SaveOne(client);
  EXPECT_TRUE(FetchLog(client, again, "{}").entries.empty()) << "the log is forgotten too";
}

TEST_F(HelperTest, ASavePastWhatIsKeptIsRefusedAndLosesNothing) {
  RecordingClient client;
  Greet(client);
  // A full list of configurations of the largest size.
  std::vector<std::string> saved;
  // Reaches both bounds at once, the number of configurations and the size of each, which is also
  // the longest loadAll reply a client can be sent.
  for (std::size_t i = 0; i < helper::kMaxConfigurations; ++i)
    saved.push_back(SaveOne(client, ConfigurationTaking(helper::kMaxConfigurationBytes)));
  const Json full = Ask(client, helper::op::loadAll);
  ASSERT_EQ(full["configurations"].size(), helper::kMaxConfigurations);
  EXPECT_LT(helper::encodeLine(full).size(), helper::kMaxMessageBytes / 2)
      << "a full list loads in one reply with room to spare";
  // Kept to compare byte for byte after each refusal, so a save that wrote before checking would
  // be noticed.
  const std::string file = ReadFile(store_->FileOf(1000, kApplication));

  // The size was measured with an identifier of the same length, so naming a saved configuration
  // keeps it exactly one byte over.
  Json grownUpdate = ConfigurationTaking(helper::kMaxConfigurationBytes + 1);
  grownUpdate["identifier"] = saved.front();
  const std::string size = "at most " + std::to_string(helper::kMaxConfigurationBytes) + " bytes";
  const std::string count = "at most " + std::to_string(helper::kMaxConfigurations) + " configurations";
  // The first one is small and fails on the count alone. The grown update would not raise the
  // count and so must fail on its size. 5 << 19 is 2621440 bytes.
  const std::vector<std::pair<Json, std::string>> refusals{
      {Configuration(), count},
      {ConfigurationTaking(helper::kMaxConfigurationBytes + 1), size},
      {grownUpdate, size},
      // The 2.5 MB configuration of a line that fits the protocol.
      {ConfigurationTaking(5 << 19), size}};
  for (const auto& [configuration, bound] : refusals) {
    const Json reply = Ask(client, helper::op::save, {{"configuration", configuration}});
    ASSERT_FALSE(reply.value("ok", true)) << "saved past the bound: " << bound;
    EXPECT_EQ(reply["error"].value("domain", ""), helper::kHelperErrorDomain) << bound;
    EXPECT_EQ(Code(reply), helper::helperErrorTooLarge) << bound;
    EXPECT_THAT(reply["error"].value("message", ""), ::testing::HasSubstr(bound));
    EXPECT_EQ(ReadFile(store_->FileOf(1000, kApplication)), file) << bound;
    EXPECT_EQ(Ask(client, helper::op::loadAll)["configurations"], full["configurations"]) << bound;
  }

  // Within the bounds the list changes again: an update in place, and a new one after a remove.
  Json update = Configuration();
  // The list is still full, but an update replaces an entry and does not count as one more.
  update["identifier"] = saved.front();
  EXPECT_EQ(SaveOne(client, update), saved.front());
  ASSERT_TRUE(Ask(client, helper::op::remove, {{"identifier", saved.back()}}).value("ok", false));
  EXPECT_FALSE(SaveOne(client).empty());
}

// The bound counts a user's applications that have a list, not their connections: app0 greets a
// second time and may still add.
TEST_F(HelperTest, AUserKeepsConfigurationsForABoundedNumberOfApplications) {
  std::vector<std::unique_ptr<RecordingClient>> clients;
  auto as = [&](uid_t uid, const std::string& application) -> RecordingClient& {
    // Held by pointer because the helper knows a client by its address, which must not change when
    // the vector grows.
    clients.push_back(std::make_unique<RecordingClient>());
    Greet(*clients.back(), uid, std::nullopt, application);
    return *clients.back();
  };
  for (std::size_t i = 0; i < helper::kMaxApplications; ++i)
    SaveOne(as(1000, "net.example.app" + std::to_string(i)));
  const Json refused =
      Ask(as(1000, "net.example.one-more"), helper::op::save, {{"configuration", Configuration()}});
  ASSERT_FALSE(refused.value("ok", true)) << refused;
  EXPECT_EQ(Code(refused), helper::helperErrorTooLarge) << refused;
  EXPECT_THAT(refused["error"].value("message", ""),
              ::testing::HasSubstr("at most " + std::to_string(helper::kMaxApplications) + " applications"));
  EXPECT_FALSE(fs::exists(store_->FileOf(1000, "net.example.one-more")));
  EXPECT_FALSE(SaveOne(as(1000, "net.example.app0")).empty()) << "an application that has a list adds to it";
  EXPECT_FALSE(SaveOne(as(1001, "net.example.one-more")).empty()) << "another user has bounds of their own";
  // Deactivating deletes app3's list, and the place it frees goes to the application refused
  // before.
  const Json forgotten = Ask(as(1000, "net.example.app3"), helper::op::deactivate);
  EXPECT_TRUE(forgotten.value("ok", false)) << forgotten;
  EXPECT_FALSE(SaveOne(as(1000, "net.example.one-more")).empty()) << "a forgotten application makes room";
}

TEST_F(HelperTest, TheWholeTunnelLogFitsOneReplyWithRoomToSpare) {
  RecordingClient client;
  Greet(client);
  const std::string identifier = SaveOne(client);
  // 3 << 20 is 3145728 bytes, far more than a log entry may keep.
  const std::string host(3 << 20, 'h');
  const std::string reason = "could not resolve the proxy host \"" + host + "\": Name or service not known";
  // Failed starts naming a 3 MB host, then more records than the log has room for.
  for (int start = 0; start < 200; ++start) {
    ASSERT_TRUE(Ask(client, helper::op::start, {{"identifier", identifier}}).value("ok", false));
    const values::Uuid session = tunnel_.starts.back().first;
    // JSON writes the byte 0x01 as six characters, so 8000 of them take 48000, and base64 turns
    // those into 64000. Such reasons swell the most on the way into a reply.
    helper_->TunnelRecorded(session,
                            {TunnelLogEvent::Failed{tunnel::FailureStage::configuration,
                                                    start < 3 ? reason : std::string(8000, '\x01')}});
    // Frees the tunnel for the next round. Otherwise that start would count as already under way,
    // and starts.back() would still be this session.
    helper_->TunnelStatusChanged(session, TunnelStatus::off);
    if (start == 2) {
      const auto early = FetchLog(client, identifier, "{}");
      EXPECT_LT(helper::encodeLine(client.Last()).size(), 64u * 1024);
      ASSERT_EQ(early.entries.size(), 3u);
      for (const auto& entry : early.entries) {
        const auto& failed = std::get<TunnelLogEvent::Failed>(entry.event.payload);
        EXPECT_EQ(failed.stage, tunnel::FailureStage::configuration);
        EXPECT_TRUE(failed.reason.starts_with("could not resolve the proxy host \"hhh"))
            << failed.reason.substr(0, 64);
        // A long reason keeps its beginning and ends with a note of its full length, so a reader
        // sees that it was cut and by how much.
        EXPECT_TRUE(failed.reason.ends_with("… (cut from " + std::to_string(reason.size()) + " bytes)"))
            << failed.reason.substr(failed.reason.size() - 64);
      }
    }
  }
  const auto log = FetchLog(client, identifier, "{}");
  EXPECT_LT(helper::encodeLine(client.Last()).size(), helper::kMaxMessageBytes / 2);
  ASSERT_FALSE(log.entries.empty());
  // The 200 records were numbered 1 to 200, dropped ones included. The newest is kept, and the gap
  // flag tells a reader starting from the beginning that older ones are missing.
  EXPECT_EQ(log.entries.back().seq, 200u);
  EXPECT_TRUE(log.hasGap);
}

TEST_F(HelperTest, OnlyRecentSessionsAreRememberedForTheirRecords) {
  RecordingClient client;
  Greet(client);
  const std::string identifier = SaveOne(client);
  // One session more than the 64 the helper remembers, so the last start pushes out the first
  // session.
  for (int start = 0; start < 65; ++start) {
    ASSERT_TRUE(Ask(client, helper::op::start, {{"identifier", identifier}}).value("ok", false));
    helper_->TunnelStatusChanged(tunnel_.starts.back().first, TunnelStatus::off);
  }
  // A late record of each session: the oldest is forgotten, the 64 after it are not.
  for (const auto& [session, configuration] : tunnel_.starts)
    helper_->TunnelRecorded(session, {TunnelLogEvent::Stopped{1}});
  // The record of the forgotten session was dropped without an error, so the log begins with the
  // second session.
  const auto log = FetchLog(client, identifier, "{}");
  ASSERT_EQ(log.entries.size(), 64u);
  EXPECT_EQ(log.entries.front().session, tunnel_.starts[1].first);
  EXPECT_EQ(log.entries.back().session, tunnel_.starts.back().first);
}

TEST_F(HelperTest, ARestartedHelpersLogNumbersOnFromTheLastRecord) {
  RecordingClient client;
  Greet(client);
  const std::string identifier = SaveOne(client);
  // Plays a whole session with one record. It has to end with "off", or the next start would open
  // no new session.
  auto record = [&](int reason) {
    ASSERT_TRUE(Ask(client, helper::op::start, {{"identifier", identifier}}).value("ok", false));
    const values::Uuid session = tunnel_.starts.back().first;
    helper_->TunnelRecorded(session, {TunnelLogEvent::Stopped{reason}});
    helper_->TunnelStatusChanged(session, TunnelStatus::off);
  };
  for (int i = 1; i <= 3; ++i) record(i);
  ASSERT_EQ(FetchLog(client, identifier, "{}").entries.back().seq, 3u);

  // The same store, a new helper: what a restart leaves.
  helper_.emplace(AllowedGroup{4242, "trelk-test"}, *store_, tunnel_);
  // The new helper knows no connections, so the client begins again from an empty list and a
  // second hello.
  client = RecordingClient();
  Greet(client);
  // The records are gone but the last number, 3, was carried over by the store. A reader who
  // already has them up to 3 has missed nothing, so neither flag is set.
  const auto none = FetchLog(client, identifier, "{\"after\":3}");
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.hasGap);
  EXPECT_FALSE(none.wasReset);
  for (int i = 4; i <= 7; ++i) record(i);
  const auto after = FetchLog(client, identifier, "{\"after\":3}");
  std::vector<std::uint64_t> seqs;
  for (const auto& entry : after.entries) seqs.push_back(entry.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{4, 5, 6, 7})) << "every record of the new run";
  EXPECT_FALSE(after.hasGap);
  EXPECT_FALSE(after.wasReset);
  EXPECT_TRUE(FetchLog(client, identifier, "{}").hasGap) << "the earlier run's records are gone";
  // The last number given out is 7, so a reader claiming to have 8 must have it from a different
  // numbering and is told that the log was reset.
  EXPECT_TRUE(FetchLog(client, identifier, "{\"after\":8}").wasReset);
}

}  // namespace
}  // namespace trelk::tunneld
