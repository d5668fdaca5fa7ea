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

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trelk-server-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    store_.emplace(folder_ / "state");
    helper_.emplace(AllowedGroup{getegid(), "test"}, *store_, tunnel_);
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
  NoTunnel tunnel_;
  std::optional<Helper> helper_;
  std::thread thread_;
};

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

TEST_F(ServerTest, AnOversizeLineIsRefusedAndTheConnectionCloses) {
  testing::LineClient client(socket_);
  ASSERT_TRUE(client.connected());
  // The helper stops reading at the limit, so the tail of this write may never be taken.
  client.Write(std::string(helper::kMaxMessageBytes + 1, 'x'));
  const auto reply = client.ReadLine();
  ASSERT_TRUE(reply);
  const auto parsed = helper::Json::parse(*reply);
  EXPECT_EQ(parsed.value("id", 1u), 0u);
  EXPECT_EQ(parsed["error"].value("code", 0), helper::helperErrorTooLarge);
  EXPECT_FALSE(client.ReadLine()) << "the connection closes after the refusal";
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
