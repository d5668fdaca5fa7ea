#include "trelk-tunneld/server.h"

#include "peers.h"
#include "trelk-tunneld/no_tunnel.h"
#include "trelk-tunneld/test_support.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace trelk::tunneld {
namespace {

namespace fs = std::filesystem;
namespace helper = vpn::helper;

using testing::NoTunnel;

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

// Makes every accept of the calling thread fail as it does when the process has no descriptor
// left, while the process keeps its descriptors (the sanitizers need some of their own).
bool AcceptsFailForWantOfDescriptors() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_accept, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_accept4, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A connection that the helper cannot accept waits while the tries are spaced out: the helper's
// thread stays all but idle and the failure is logged once.
TEST(ServerAcceptFailing, TriesArePacedAndLoggedOnce) {
  char pattern[] = "/tmp/trelk-server-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  asio::io_context io{1};
  ConfigurationStore store(folder / "state");
  NoTunnel tunnel;
  Helper helper(AllowedGroup{getegid(), "test"}, store, tunnel);
  ASSERT_TRUE(Serve(io, helper, {folder / "tunneld.sock", getegid()}));
  ::testing::internal::CaptureStderr();
  bool filtered = false;
  std::thread thread([&] {
    filtered = AcceptsFailForWantOfDescriptors();
    if (filtered) io.run();
  });
  testing::LineClient waiting(folder / "tunneld.sock");  // in the backlog, never taken
  const double before = testpeers::ProcessorSeconds(getpid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double busy = testpeers::ProcessorSeconds(getpid()) - before;
  io.stop();
  thread.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  fs::remove_all(folder);
  ASSERT_TRUE(filtered) << "the thread's accepts could not be made to fail";
  EXPECT_TRUE(waiting.connected());
  EXPECT_LT(busy, 0.5) << "the accept loop spins";
  const auto failures = testpeers::LinesWith(log, "could not accept");
  ASSERT_EQ(failures.size(), 1u) << log;
  EXPECT_NE(failures[0].find("Too many open files"), std::string::npos) << failures[0];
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
