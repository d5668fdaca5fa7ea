#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "engine.h"
#include "ipcheck/services.h"
#include "trelk.h"

namespace trelk {
namespace {

const char* const kValid =
    R"({"proxy":{"kind":"socks5","host":"","port":1080},"proxy_dial_hosts":["127.0.0.1"]})";

// Takes ownership of a returned text.
std::string Take(char* text) {
  if (text == nullptr) return "<NULL>";
  std::string copy(text);
  trelk_free(text);
  return copy;
}

int NewDescriptor() {
  const int fd = eventfd(0, EFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

bool IsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

struct Line {
  int level;
  std::string text;
  bool operator==(const Line&) const = default;
};
std::mutex linesMutex;
std::vector<Line> lines;
void Collect(int level, const char* message) {
  std::lock_guard lock(linesMutex);
  lines.push_back({level, message});
}
std::vector<Line> Lines() {
  std::lock_guard lock(linesMutex);
  return lines;
}

class CInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    trelk_set_log_sink(&Collect, 0);
  }
  void TearDown() override {
    trelk_stop();
    trelk_set_log_sink(nullptr, 0);
  }
};

TEST_F(CInterfaceTest, VersionIsANewTextEachTime) {
  char* a = trelk_version();
  char* b = trelk_version();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, "trelk-proxy-core");
  EXPECT_STREQ(b, "trelk-proxy-core");
  trelk_free(a);
  trelk_free(b);
  trelk_free(nullptr);
}

TEST_F(CInterfaceTest, FailedStartsCloseTheDescriptor) {
  struct Case {
    const char* config;  // nullptr stands for NULL
    std::string reason;
    bool logged;  // "start failed: %v" at error level
  };
  const Case cases[] = {
      {nullptr,
       "could not parse config: invalid JSON at byte 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal",
       false},
      {"",
       "could not parse config: invalid JSON at byte 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal",
       false},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"]} {})",
       "could not parse config: unexpected data after the JSON value", false},
      {R"({"nope":1})",
       "could not parse config: invalid configuration at byte 7: an unknown key in the top-level object "
       "(expected "
       "\"mtu\", \"proxy\", \"proxy_dial_hosts\", \"ipv6\", \"fake_ipv4\", \"fake_ipv6\", "
       "\"fake_pool_size\", "
       "\"fake_generation\", \"dns_listen\", \"tcp_sndbuf\", \"tcp_rcvbuf\", \"max_conns\", \"gomemlimit\", "
       "\"gc_percent\" or \"trace_udp\")",
       false},
      {"{}", "the proxy port is out of range: 0", true},
      {"null", "the proxy port is out of range: 0", true},
      {R"({"ipv6":"ON"})", "IPv6 mode \"ON\" is neither \"on\" nor \"off\"", true},
      {R"({"proxy":{"kind":"SOCKS5","port":1080},"proxy_dial_hosts":["127.0.0.1"]})",
       "unknown proxy type: \"SOCKS5\"", true},
      {R"({"proxy":{"kind":"socks5","port":1080}})", "the proxy has no address to dial", true},
      {R"({"proxy":{"kind":"https","port":443},"proxy_dial_hosts":["127.0.0.1"]})",
       "https: the proxy host is required to verify its certificate", true},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["localhost"]})",
       "the proxy address to dial is not an IP (\"localhost\"): \"localhost\" is not an IP address", true},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],"fake_ipv4":"10.0.0.0/40"})",
       "fake-IP v4 pool: \"10.0.0.0/40\" is not a prefix: the bit count \"40\" is not a number from 0 to 32",
       true},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],"fake_ipv6":"x/96"})",
       "fake-IP v6 pool: \"x/96\" is not a prefix: \"x\" is not an IP address", true},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],"dns_listen":["dns"]})",
       "resolver address: \"dns\" is not an IP address", true},
      {R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],"max_conns":-1})",
       "max_conns is -1, but the connection limit needs a size of 0 or more", true},
  };
  for (const Case& c : cases) {
    lines.clear();
    const int fd = NewDescriptor();
    EXPECT_EQ(Take(trelk_start(c.config, fd)), c.reason) << (c.config ? c.config : "NULL");
    EXPECT_TRUE(IsClosed(fd)) << c.reason;
    EXPECT_EQ(Take(trelk_stats()), "<NULL>");
    const std::vector<Line> want =
        c.logged ? std::vector<Line>{{2, "start failed: " + c.reason}} : std::vector<Line>{};
    EXPECT_EQ(Lines(), want) << c.reason;
  }
}

TEST_F(CInterfaceTest, PasswordOfABrokenConfigurationReachesNoTextOrLine) {
  const int fd = NewDescriptor();
  const std::string reason =
      Take(trelk_start(R"({"proxy":{"kind":"socks5","port":1080,"password":"hunter2}})", fd));
  EXPECT_EQ(reason.find("hunter2"), std::string::npos) << reason;
  EXPECT_TRUE(IsClosed(fd));
  for (const Line& line : Lines()) EXPECT_EQ(line.text.find("hunter2"), std::string::npos);
}

TEST_F(CInterfaceTest, SecondStartIsRefusedAndLeavesTheRunningEngine) {
  const int first = NewDescriptor();
  ASSERT_EQ(Take(trelk_start(kValid, first)), "<NULL>");
  const int second = NewDescriptor();
  EXPECT_EQ(Take(trelk_start(kValid, second)), "core is already running");
  EXPECT_TRUE(IsClosed(second));
  EXPECT_FALSE(IsClosed(first));
  EXPECT_EQ(Take(trelk_stats()), "{}");
  EXPECT_TRUE(Lines().empty());
  trelk_stop();
  EXPECT_TRUE(IsClosed(first));
  EXPECT_EQ(Lines(), (std::vector<Line>{{1, "stack stopped"}}));
  EXPECT_EQ(Take(trelk_stats()), "<NULL>");
}

TEST_F(CInterfaceTest, StopWithoutEngineDoesNothing) {
  trelk_stop();
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(Take(trelk_stats()), "<NULL>");
}

TEST_F(CInterfaceTest, StartStopStartBuildsAFreshEngine) {
  for (int round = 0; round < 3; ++round) {
    const int fd = NewDescriptor();
    ASSERT_EQ(Take(trelk_start(kValid, fd)), "<NULL>") << round;
    EXPECT_EQ(Take(trelk_stats()), "{}");
    trelk_stop();
    EXPECT_TRUE(IsClosed(fd));
  }
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(CInterfaceTest, MemorySettingsStayAfterAFailedStart) {
  const int fd = NewDescriptor();
  EXPECT_EQ(Take(trelk_start(R"({"gomemlimit":1234,"gc_percent":7})", fd)),
            "the proxy port is out of range: 0");
  EXPECT_EQ(memorySettings().softLimit, 1234);
  EXPECT_EQ(memorySettings().gcPercent, 7);
  EXPECT_EQ(Take(trelk_start("{}", NewDescriptor())), "the proxy port is out of range: 0");
  EXPECT_EQ(memorySettings().softLimit, 33554432);  // the default of the later start
  EXPECT_EQ(memorySettings().gcPercent, 20);
}

TEST_F(CInterfaceTest, StatsDuringStopAndStartCycles) {
  std::atomic<bool> done = false;
  std::atomic<int> seen = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        char* stats = trelk_stats();
        if (stats != nullptr) {
          EXPECT_STREQ(stats, "{}");
          ++seen;
        }
        trelk_free(stats);
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    const int fd = NewDescriptor();
    ASSERT_EQ(Take(trelk_start(kValid, fd)), "<NULL>");
    std::this_thread::yield();
    trelk_stop();
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(Take(trelk_stats()), "<NULL>");
}

TEST_F(CInterfaceTest, SinkMinimumLevels) {
  struct Case {
    int minLevel;
    std::vector<Line> want;
  };
  const Case cases[] = {
      {-5, {{1, "stack stopped"}, {2, "start failed: the proxy port is out of range: 0"}}},
      {1, {{1, "stack stopped"}, {2, "start failed: the proxy port is out of range: 0"}}},
      {2, {{2, "start failed: the proxy port is out of range: 0"}}},
      {3, {}},
  };
  for (const Case& c : cases) {
    trelk_set_log_sink(&Collect, c.minLevel);
    lines.clear();
    ASSERT_EQ(Take(trelk_start(kValid, NewDescriptor())), "<NULL>");
    trelk_stop();
    EXPECT_EQ(Take(trelk_start("{}", NewDescriptor())), "the proxy port is out of range: 0");
    EXPECT_EQ(Lines(), c.want) << c.minLevel;
  }
  trelk_set_log_sink(nullptr, 0);  // back to standard error: the sink hears nothing more
  lines.clear();
  EXPECT_EQ(Take(trelk_start("{}", NewDescriptor())), "the proxy port is out of range: 0");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CInterfaceTest, CheckReplies) {
  struct Case {
    const char* request;
    std::string reply;
  };
  const Case cases[] = {
      {nullptr, R"({"error":"invalid_config","errorDetail":"config is required"})"},
      {R"({"proxy":{},"x":1})",
       R"j({"error":"invalid_config","errorDetail":"invalid configuration at byte 15: an unknown key in the )j"
       R"j(top-level object (expected \"proxy\", \"proxy_dial_hosts\" or \"timeout\")"})j"},
      {R"({} [])", R"({"error":"invalid_config","errorDetail":"unexpected data after the JSON value"})"},
      {R"({"timeout":5})", R"({"error":"invalid_proxy","errorDetail":"the proxy port is out of range: 0"})"},
      {R"({"proxy":{"kind":"https","port":443},"proxy_dial_hosts":["127.0.0.1"]})",
       R"({"error":"invalid_proxy","errorDetail":"https: the proxy host is required to verify its certificate"})"},
      {R"({"proxy":{"kind":"gopher","port":70},"proxy_dial_hosts":["127.0.0.1"]})",
       R"({"error":"invalid_proxy","errorDetail":"unknown proxy type: \"gopher\""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Take(trelk_check(c.request)), c.reply) << (c.request ? c.request : "NULL");
  }
}

TEST_F(CInterfaceTest, ChecksThroughADeadProxyFailFromManyThreadsAtOnce) {
  // A bound port that nobody listens on: no service is reached, each is tried and fails.
  asio::io_context io;
  asio::ip::tcp::socket dead(io);
  dead.open(asio::ip::tcp::v4());
  dead.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(dead.local_endpoint().port());
  const std::string lastURL = ipcheck::DefaultServices().back().URL;
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"proxy":{"kind":"socks5","port":)" + port + R"(},"proxy_dial_hosts":["127.0.0.1"],"timeout":-1})",
       R"({"udp":false,"error":"ip_check_failed","errorDetail":"GET )" + lastURL +
           R"(: socks5: could not connect to the proxy: dial tcp 127.0.0.1:)" + port +
           R"(: Connection refused"})"},
      {R"({"proxy":{"kind":"http","port":)" + port + R"(},"proxy_dial_hosts":["127.0.0.1"]})",
       R"({"udp":false,"error":"ip_check_failed","errorDetail":"GET )" + lastURL +
           R"(: http: could not connect to the proxy: dial tcp 127.0.0.1:)" + port +
           R"(: Connection refused"})"},
  };
  std::vector<std::string> replies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = Take(trelk_check(cases[i % cases.size()].request.c_str())); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], cases[i % cases.size()].reply);
}

TEST_F(CInterfaceTest, CheckNeedsNoEngineAndLeavesOneAlone) {
  const int fd = NewDescriptor();
  ASSERT_EQ(Take(trelk_start(kValid, fd)), "<NULL>");
  EXPECT_EQ(Take(trelk_check(nullptr)), R"({"error":"invalid_config","errorDetail":"config is required"})");
  EXPECT_FALSE(IsClosed(fd));
  EXPECT_EQ(Take(trelk_stats()), "{}");
}

}  // namespace
}  // namespace trelk
