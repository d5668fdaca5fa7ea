#include "trelk-tunneld/server.h"

#include "trelk-tunneld/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace trelk::tunneld {
namespace {

namespace fs = std::filesystem;
namespace helper = vpn::helper;

class NoTunnel final : public TunnelControl {
 public:
  void Start(const values::Uuid&, plist::Dictionary) override {}
  void Stop(StopReason) override {}
};

// Stands in for the tunnel thread: a stop is reported on the helper's thread, as the real one
// reports it.
class StoppingTunnel final : public TunnelControl {
 public:
  explicit StoppingTunnel(asio::io_context& io) : io_(io) {}
  void Attach(Helper& helper) { helper_ = &helper; }

  void Start(const values::Uuid& session, plist::Dictionary) override { session_ = session; }
  void Stop(StopReason) override {
    asio::post(io_, [this] { helper_->TunnelStatusChanged(session_, tunnel::TunnelStatus::disconnecting); });
  }

 private:
  asio::io_context& io_;
  Helper* helper_ = nullptr;
  values::Uuid session_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trelk-server-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    store_.emplace(folder_ / "state");
    helper_.emplace(AllowedGroup{getegid(), "test"}, *store_, tunnel_);
    tunnel_.Attach(*helper_);
    socket_ = folder_ / "tunneld.sock";
    auto serving = Serve(io_, *helper_, {socket_, getegid()});
    ASSERT_TRUE(serving) << serving.error();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    fs::remove_all(folder_);
  }

  fs::path folder_, socket_;
  asio::io_context io_{1};
  std::optional<ConfigurationStore> store_;
  StoppingTunnel tunnel_{io_};
  std::optional<Helper> helper_;
  std::thread thread_;
};

helper::Json Ask(testing::LineClient& client, std::uint64_t id, std::string_view operation,
                 helper::Json arguments = helper::Json::object()) {
  if (!client.Write(helper::encodeLine(helper::request(id, operation, std::move(arguments))))) return {};
  return helper::Json::parse(client.ReadLine().value_or("null"));
}

helper::Json TunnelConfiguration() {
  helper::ProtocolRecord protocol;
  protocol.providerBundleIdentifier = "net.example.app.tunnel";
  protocol.providerConfiguration = plist::Dictionary{{"configuration", plist::Value::data(plist::Data{1})}};
  helper::ConfigurationRecord record;
  record.enabled = true;
  record.protocol = protocol;
  return record.toJson();
}

TEST_F(ServerTest, AClientCutOffInTheMiddleOfABroadcastLeavesTheOthersServed) {
  testing::LineClient hog(socket_), other(socket_);
  const helper::Json hello{{"protocol", 1}, {"application", "net.example.app"}};
  ASSERT_TRUE(Ask(hog, 1, helper::op::hello, hello).value("ok", false));
  ASSERT_TRUE(Ask(other, 1, helper::op::hello, hello).value("ok", false));
  const helper::Json saved = Ask(hog, 2, helper::op::save, {{"configuration", TunnelConfiguration()}});
  const std::string identifier = saved["configuration"].value("identifier", "");
  ASSERT_TRUE(Ask(hog, 3, helper::op::start, {{"identifier", identifier}}).value("ok", false));

  // Replies to unknown operations, which grow with the name, that the hog never reads. The first is
  // longer than a socket holds, so all of them stay counted; with the stop's reply they leave one
  // byte less room than the stop's event takes, which the helper sends while it goes through its
  // clients.
  const auto probe = Ask(other, 10, "x");
  ASSERT_EQ(probe["error"].value("code", 0), helper::helperErrorUnknownOperation);
  const std::size_t withoutName = probe.dump().size();  // the line's "\n" for the name's "x"
  const std::size_t event = helper::encodeLine(helper::statusEvent(identifier, 5)).size();
  const std::size_t stopReply = helper::encodeLine(helper::okReply(20)).size();
  const std::size_t replies = kMaxPendingBytes + 1 - event - stopReply;
  for (std::uint64_t id = 10; id < 16; ++id) {
    const std::size_t reply = id < 15 ? replies / 6 : replies - 5 * (replies / 6);
    ASSERT_TRUE(hog.Write(helper::encodeLine(helper::request(id, std::string(reply - withoutName, 'o')))));
  }
  ASSERT_TRUE(
      hog.Write(helper::encodeLine(helper::request(20, helper::op::stop, {{"identifier", identifier}}))));

  EXPECT_EQ(helper::Json::parse(other.ReadLine().value_or("null")), helper::statusEvent(identifier, 5));
  while (hog.ReadBytes(1 << 20).size() == 1 << 20) {
  }
  EXPECT_TRUE(hog.Ends()) << "the hog is cut off before all of its replies went out";
  testing::LineClient later(socket_);
  EXPECT_TRUE(Ask(later, 1, helper::op::hello, hello).value("ok", false));
}

TEST_F(ServerTest, TheSocketIsForItsGroupOnly) {
  struct stat info {};
  ASSERT_EQ(stat(socket_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  EXPECT_EQ(info.st_gid, getegid());
}

TEST_F(ServerTest, AnswersALineThatArrivesInPieces) {
  testing::LineClient client(socket_);
  ASSERT_TRUE(client.connected());
  const std::string hello = helper::encodeLine(
      helper::request(5, helper::op::hello, {{"protocol", 1}, {"application", "net.example.app"}}));
  ASSERT_TRUE(client.Write(hello.substr(0, 10)));
  ASSERT_TRUE(client.Write(hello.substr(10) + helper::encodeLine(helper::request(6, helper::op::loadAll))));
  EXPECT_EQ(helper::Json::parse(client.ReadLine().value_or("null")),
            helper::okReply(5, {{"protocol", 1}, {"identifier", "net.example.app.tunnel"}}));
  EXPECT_EQ(helper::Json::parse(client.ReadLine().value_or("null")),
            helper::okReply(6, {{"configurations", helper::Json::array()}}));
}

// Before its hello a peer may send only short lines; after it, lines up to the protocol's limit.
TEST_F(ServerTest, AnOversizeLineIsRefusedAndTheConnectionCloses) {
  struct Case {
    bool greeted;
    std::size_t limit;
    const char* message;
  };
  for (const Case& c :
       {Case{false, helper::kMaxHelloBytes, "a message before \"hello\" is longer than 4096 bytes"},
        Case{true, helper::kMaxMessageBytes, "a message is longer than 4194304 bytes"}}) {
    SCOPED_TRACE(c.message);
    testing::LineClient client(socket_);
    ASSERT_TRUE(client.connected());
    if (c.greeted) {
      ASSERT_TRUE(Ask(client, 1, helper::op::hello, {{"protocol", 1}, {"application", "net.example.app"}})
                      .value("ok", false));
    }
    // A line exactly at the limit, its "\n" included, is read and answered.
    const std::string request = helper::encodeLine(helper::request(2, "x"));
    const std::string padded =
        request.substr(0, request.size() - 2) + std::string(c.limit - request.size(), ' ') + "}\n";
    ASSERT_EQ(padded.size(), c.limit);
    ASSERT_TRUE(client.Write(padded));
    const auto answered = helper::Json::parse(client.ReadLine().value_or("null"));
    EXPECT_EQ(answered.value("id", 0u), 2u) << answered;
    EXPECT_EQ(answered["error"].value("code", 0),
              c.greeted ? helper::helperErrorUnknownOperation : helper::helperErrorNoHello);
    // The helper stops reading at the limit, so the tail of this write may never be taken.
    client.Write(std::string(c.limit + 1, 'x'));
    const auto reply = client.ReadLine();
    ASSERT_TRUE(reply);
    const auto parsed = helper::Json::parse(*reply);
    EXPECT_EQ(parsed.value("id", 1u), 0u);
    EXPECT_EQ(parsed["error"].value("code", 0), helper::helperErrorTooLarge);
    EXPECT_EQ(parsed["error"].value("message", ""), c.message);
    EXPECT_FALSE(client.ReadLine()) << "the connection closes after the refusal";
  }
}

TEST(ServerSocket, AnotherKindOfFileAtThePathIsLeftAlone) {
  char pattern[] = "/tmp/trelk-server-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const fs::path path = folder / "tunneld.sock";
  std::ofstream(path) << "keep";
  asio::io_context io;
  ConfigurationStore store(folder);
  NoTunnel tunnel;
  Helper helper(AllowedGroup{getegid(), "test"}, store, tunnel);
  const auto serving = Serve(io, helper, {path, getegid()});
  ASSERT_FALSE(serving);
  EXPECT_EQ(serving.error(), path.string() + " exists and is not a socket");
  EXPECT_TRUE(fs::exists(path));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace trelk::tunneld
