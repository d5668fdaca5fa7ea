// The real helper with the real engine: its socket in a folder made here, the tunnel inside a
// client namespace whose way out is a veth to a far namespace that holds the proxy's address.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trelk-tunneld/test_support.h"
#include "tunnel/tunnel_log.h"
#include "vpn/helper_protocol.h"

namespace {

namespace fs = std::filesystem;
namespace helper = trelk::vpn::helper;
using helper::Json;
using ::testing::HasSubstr;
using trelk::tunnel::TunnelLogEvent;

constexpr const char* kPassword = "Pa55-w0rd-tunneld";
constexpr const char* kProfile = "5E7D0000-0000-4000-8000-00000000A1A1";
constexpr const char* kApplication = "net.example.e2e";

// Runs argv to its end; its exit status, or -1.
int Execute(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Json IpJson(const std::vector<std::string>& argv) {
  std::string text;
  if (Execute(argv, &text) != 0 || text.empty()) return Json::array();
  return Json::parse(text, nullptr, false);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HasRoute(const Json& routes, const std::string& destination, const std::string& device) {
  for (const auto& route : routes)
    if (route.value("dst", "") == destination && route.value("dev", "") == device) return true;
  return false;
}

// Polls for a condition, at most about a minute: a bound, not a measurement.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

class TunneldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(getpid()) + std::to_string(counter++);
    client_ = "trelk-td-" + id + "-c";
    far_ = "trelk-td-" + id + "-f";
    const std::string veth = "td" + id + "c", vethFar = "td" + id + "f";
    veth_ = veth;
    char pattern[] = "/tmp/trelk-tunneld-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    made_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", client_},
        {"ip", "netns", "add", far_},
        {"ip", "link", "add", veth, "netns", client_, "type", "veth", "peer", "name", vethFar, "netns", far_},
        {"ip", "-n", client_, "link", "set", "lo", "up"},
        {"ip", "-n", client_, "link", "set", veth, "up"},
        {"ip", "-n", client_, "addr", "add", "10.79.0.2/24", "dev", veth},
        {"ip", "-n", client_, "route", "add", "default", "via", "10.79.0.1"},
        {"ip", "-n", far_, "link", "set", "lo", "up"},
        {"ip", "-n", far_, "link", "set", vethFar, "up"},
        {"ip", "-n", far_, "addr", "add", "10.79.0.1/24", "dev", vethFar},
        {"ip", "-n", far_, "addr", "add", "10.80.0.1/32", "dev", "lo"},
    };
    for (const auto& step : steps) ASSERT_EQ(Execute(step), 0) << step[3] << " " << step[4];
    fs::create_directories(ResolverFile().parent_path());
    std::ofstream(ResolverFile()) << previousResolver_;
    StartHelper();
  }

  void TearDown() override {
    if (helper_ > 0) {
      kill(helper_, SIGKILL);
      waitpid(helper_, nullptr, 0);
    }
    if (!made_) return;
    Execute({"ip", "netns", "del", client_});
    Execute({"ip", "netns", "del", far_});
    fs::remove_all(fs::path("/etc/netns") / client_);
    fs::remove_all(folder_);
  }

  void StartHelper() {
    const std::vector<std::string> argv = {TRELK_TUNNELD_BINARY,
                                           "--socket",
                                           Socket().string(),
                                           "--state",
                                           (folder_ / "state").string(),
                                           "--group",
                                           "root",
                                           "--netns",
                                           client_};
    helper_ = fork();
    if (helper_ == 0) {
      const int log = open(Log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(log, STDERR_FILENO);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    ASSERT_TRUE(Eventually([&] { return fs::exists(Socket()); })) << ReadFile(Log());
  }

  fs::path Socket() const { return folder_ / "tunneld.sock"; }
  fs::path Log() const { return folder_ / "tunneld.log"; }
  fs::path ResolverFile() const { return fs::path("/etc/netns") / client_ / "resolv.conf"; }
  Json Routes(const char* family) const {
    return IpJson({"ip", "-j", "-n", client_, family, "route", "show"});
  }
  Json RouteGet(const std::string& address) const {
    return IpJson({"ip", "-j", "-n", client_, "route", "get", address});
  }
  bool TunExists() const { return Execute({"ip", "-n", client_, "link", "show", "dev", "trelk0"}) == 0; }

  // Sends a request and gives its reply; events that come first are kept in events_.
  Json Ask(trelk::tunneld::testing::LineClient& client, std::string_view operation,
           Json arguments = Json::object()) {
    const std::uint64_t id = ++id_;
    EXPECT_TRUE(client.Write(helper::encodeLine(helper::request(id, operation, std::move(arguments)))));
    for (;;) {
      const auto line = client.ReadLine();
      if (!line) return Json();
      Json message = Json::parse(*line);
      if (message.contains("event")) {
        events_.push_back(std::move(message));
        continue;
      }
      return message;
    }
  }

  // Reads events until one says `status`; gives the statuses seen on the way, that one included.
  std::vector<int> StatusesUntil(trelk::tunneld::testing::LineClient& client, int status) {
    std::vector<int> seen;
    auto take = [&](const Json& event) {
      if (event.value("event", "") != "status") return false;
      seen.push_back(event.value("status", -1));
      return seen.back() == status;
    };
    while (!events_.empty()) {
      const Json event = events_.front();
      events_.erase(events_.begin());
      if (take(event)) return seen;
    }
    for (;;) {
      const auto line = client.ReadLine();
      if (!line) return seen;
      if (take(Json::parse(*line))) return seen;
    }
  }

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

  std::string Save(trelk::tunneld::testing::LineClient& client, const std::string& host, int port = 1080) {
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
    EXPECT_TRUE(reply.value("ok", false)) << reply;
    return reply.contains("configuration") ? reply["configuration"].value("identifier", "") : "";
  }

  void Greet(trelk::tunneld::testing::LineClient& client) {
    ASSERT_TRUE(client.connected());
    const Json hello = Ask(client, helper::op::hello,
                           {{"protocol", 1}, {"application", kApplication}, {"appGroup", "group.e2e"}});
    ASSERT_TRUE(hello.value("ok", false)) << hello;
  }

  void ExpectNothingLeft() const {
    EXPECT_FALSE(TunExists());
    for (const auto& route : Routes("-4"))
      EXPECT_NE(route.value("dst", ""), "10.80.0.1") << "a proxy route stayed";
    EXPECT_FALSE(HasRoute(Routes("-4"), "0.0.0.0/1", "trelk0"));
    EXPECT_EQ(RouteGet("10.80.0.1")[0].value("gateway", ""), "10.79.0.1");
    EXPECT_EQ(ReadFile(ResolverFile()), previousResolver_);
    EXPECT_FALSE(fs::exists(fs::path(ResolverFile()).concat(".trelk-saved")));
  }

  std::string client_, far_, veth_;
  fs::path folder_;
  bool made_ = false;
  pid_t helper_ = -1;
  std::uint64_t id_ = 0;
  std::vector<Json> events_;
  const std::string previousResolver_ = "nameserver 10.79.0.1\n";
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
  EXPECT_EQ(StatusesUntil(client, 3), (std::vector<int>{2, 3})) << ReadFile(Log());
  EXPECT_EQ(Ask(client, helper::op::status, {{"identifier", identifier}}).value("status", -1), 3);

  EXPECT_TRUE(TunExists());
  EXPECT_TRUE(HasRoute(Routes("-4"), "0.0.0.0/1", "trelk0"));
  EXPECT_TRUE(HasRoute(Routes("-4"), "128.0.0.0/1", "trelk0"));
  EXPECT_EQ(RouteGet("10.80.0.1")[0].value("dev", ""), veth_) << "the proxy stays outside the tunnel";
  EXPECT_EQ(RouteGet("192.0.2.1")[0].value("dev", ""), "trelk0");
  EXPECT_THAT(ReadFile(ResolverFile()), HasSubstr("nameserver 198.18.0.2\n"));

  // The start check runs beside the session; this proxy address has no proxy behind it, so the
  // check finds no exit address and the helper records none.
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(Log()).find("the start check of session") != std::string::npos;
  })) << ReadFile(Log());
  EXPECT_THAT(ReadFile(Log()), HasSubstr("failed"));
  const auto running = FetchLog(client, identifier);
  EXPECT_EQ(Types(running), std::vector<std::string>{"sessionStarted"});
  ASSERT_EQ(running.entries.size(), 1u);
  EXPECT_EQ(running.entries[0].seq, 1u);
  EXPECT_EQ(running.entries[0].event,
            TunnelLogEvent{TunnelLogEvent::SessionStarted{*trelk::values::Uuid::parse(kProfile)}});
  EXPECT_FALSE(running.hasGap);
  EXPECT_FALSE(running.wasReset);
  EXPECT_NE(std::find(events_.begin(), events_.end(), helper::notificationEvent("group.e2e.tunnel-log")),
            events_.end())
      << "every append posts the notification";

  ASSERT_TRUE(Ask(client, helper::op::stop, {{"identifier", identifier}}).value("ok", false));
  EXPECT_EQ(StatusesUntil(client, 1), (std::vector<int>{5, 1}));
  ExpectNothingLeft();

  const auto stopped = FetchLog(client, identifier);
  EXPECT_EQ(Types(stopped), (std::vector<std::string>{"sessionStarted", "stopped"}));
  ASSERT_EQ(stopped.entries.size(), 2u);
  EXPECT_EQ(stopped.entries[1].seq, 2u);
  EXPECT_EQ(stopped.entries[1].session, stopped.entries[0].session);
  EXPECT_EQ(stopped.entries[1].event, TunnelLogEvent{TunnelLogEvent::Stopped{1}});

  kill(helper_, SIGTERM);
  int status = 0;
  waitpid(helper_, &status, 0);
  helper_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(Log());
  EXPECT_FALSE(fs::exists(Socket()));
  EXPECT_THAT(ReadFile(Log()), ::testing::Not(HasSubstr(kPassword)));
  // The saved configuration, password and all, is root's alone.
  const fs::path saved = folder_ / "state" / "0" / (std::string(kApplication) + ".json");
  EXPECT_EQ(fs::status(saved).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TunneldTest, AFailedStartIsRecordedWithItsStageAndLeavesNothing) {
  ASSERT_EQ(Execute({"ip", "-n", client_, "tuntap", "add", "dev", "trelk0", "mode", "tun"}), 0);
  trelk::tunneld::testing::LineClient client(Socket());
  Greet(client);
  const std::string identifier = Save(client, "10.80.0.1");
  ASSERT_TRUE(Ask(client, helper::op::start, {{"identifier", identifier}}).value("ok", false));
  EXPECT_EQ(StatusesUntil(client, 1), (std::vector<int>{2, 1}));
  const auto log = FetchLog(client, identifier);
  ASSERT_EQ(log.entries.size(), 1u);
  const TunnelLogEvent failed{
      TunnelLogEvent::Failed{trelk::tunnel::FailureStage::settings,
                             "a device named trelk0 already exists (is another tunnel running?)"}};
  EXPECT_EQ(log.entries[0].event, failed);
  EXPECT_EQ(RouteGet("10.80.0.1")[0].value("gateway", ""), "10.79.0.1");
  EXPECT_EQ(ReadFile(ResolverFile()), previousResolver_);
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
  ExpectNothingLeft();
}

}  // namespace
