// trelk's check entry through real proxies on loopback. The address services are stand-ins on
// loopback too, three over HTTPS with an authority made for this run (which also signs stunnel's
// certificate, so the service's TLS runs inside the proxy's), one over plain HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "check.h"
#include "ipcheck/testing/stand_ins.h"
#include "peers.h"

namespace trelk {
namespace {

using ipcheck::testing::Reply;
using ipcheck::testing::StandIns;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Pa55-w0rd-of-the-check";

const ipcheck::testing::ExitAddress kExit{"2001:DB8:0::7", "Amsterdam", "Netherlands", "NL", 52.3759, 4.8975};
// What the location stand-in's body gives, as the reply's "ip".
const std::string kLocationIP =
    R"({"address":"2001:db8::7","hostname":"exit.example.net","city":"Amsterdam","region":"North Holland",)"
    R"("country":"Netherlands","countryCode":"NL","postal":"1012","latitude":52.3759,"longitude":4.8975,)"
    R"("timezone":"Europe/Amsterdam","isp":"Example Net","asn":"AS64500"})";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

enum class Proxy { kDanted, kMicrosocks, kTinyproxy, kStunnel };

class CheckPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standIns_ = new StandIns();
    setenv("SSL_CERT_FILE", standIns_->authority().c_str(), 1);
    const tlsstream::testing::KeyPair proxyCert = standIns_->Certificate("proxy", "DNS:localhost");
    dir_ = new testpeers::TempDir();
    const std::string dir = dir_->path();

    ports_[0] = testpeers::FreePort();
    testpeers::WriteConfig(
        "danted.conf", dir + "/danted.conf",
        {{"PORT", std::to_string(ports_[0])},
         {"METHOD", "none"},
         {"USERS", geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody" : ""}});
    peers_.push_back(new testpeers::Process(
        {"/usr/sbin/danted", "-f", dir + "/danted.conf", "-p", dir + "/danted.pid"}, dir + "/danted.log"));

    ports_[1] = testpeers::FreePort();
    peers_.push_back(
        new testpeers::Process({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(ports_[1])},
                               dir + "/microsocks.log"));

    ports_[2] = testpeers::FreePort();
    testpeers::WriteConfig(
        "tinyproxy.conf", dir + "/tinyproxy.conf",
        {{"PORT", std::to_string(ports_[2])}, {"USER", kUser}, {"PASSWORD", kPassword}, {"DIR", dir}});
    peers_.push_back(new testpeers::Process({"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
                                            dir + "/tinyproxy.out"));

    ports_[3] = testpeers::FreePort();
    testpeers::WriteConfig("stunnel.conf", dir + "/stunnel.conf",
                           {{"PORT", std::to_string(ports_[3])},
                            {"BACKEND", std::to_string(ports_[2])},
                            {"CERT", proxyCert.cert},
                            {"KEY", proxyCert.key}});
    peers_.push_back(
        new testpeers::Process({"/usr/bin/stunnel4", dir + "/stunnel.conf"}, dir + "/stunnel.log"));

    ready_ = true;
    for (std::size_t i = 0; i < peers_.size(); ++i)
      ready_ = ready_ && testpeers::WaitForTCP(*peers_[i], ports_[i]);
  }

  static void TearDownTestSuite() {
    for (testpeers::Process* p : peers_) delete p;
    peers_.clear();
    delete dir_;
    delete standIns_;
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << "a proxy did not start; see " << dir_->path() << "\n"
                        << ReadFile(dir_->path() + "/danted.log");
    standIns_->Answer(kExit);
  }

  static std::string Request(Proxy proxy, std::int64_t timeout = 0, const char* password = kPassword) {
    const std::string port = std::to_string(ports_[static_cast<int>(proxy)]);
    std::string config;
    switch (proxy) {
      case Proxy::kDanted:
      case Proxy::kMicrosocks:
        config = R"({"kind":"socks5","port":)" + port + "}";
        break;
      case Proxy::kTinyproxy:
        config = R"({"kind":"http","port":)" + port + R"(,"username":")" + kUser + R"(","password":")" +
                 password + R"("})";
        break;
      case Proxy::kStunnel:
        config = R"({"kind":"https","host":"localhost","port":)" + port + R"(,"username":")" + kUser +
                 R"(","password":")" + password + R"("})";
        break;
    }
    return R"({"proxy":)" + config + R"(,"proxy_dial_hosts":["127.0.0.1"],"timeout":)" +
           std::to_string(timeout) + "}";
  }

  static bool CarriesUDP(Proxy proxy) { return proxy == Proxy::kDanted; }

  static std::string Check(const std::string& request) { return check(request, standIns_->Services()); }

  static inline StandIns* standIns_;
  static inline testpeers::TempDir* dir_;
  static inline std::vector<testpeers::Process*> peers_;
  static inline std::uint16_t ports_[4];
  static inline bool ready_ = false;
};

const std::vector<Proxy> kProxies = {Proxy::kDanted, Proxy::kMicrosocks, Proxy::kTinyproxy, Proxy::kStunnel};

TEST_F(CheckPeersTest, ReportsTheStandInsExitAddressAndUDPThroughEachProxy) {
  for (const Proxy proxy : kProxies) {
    SCOPED_TRACE(static_cast<int>(proxy));
    const std::size_t before = standIns_->Requests(0).size();
    EXPECT_EQ(Check(Request(proxy)),
              R"({"ip":)" + kLocationIP + R"(,"udp":)" + (CarriesUDP(proxy) ? "true" : "false") + "}");
    const std::vector<std::string> requests = standIns_->Requests(0);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(requests.back().starts_with("GET /json HTTP/1.1\r\nHost: localhost:")) << requests.back();
  }
}

TEST_F(CheckPeersTest, LaterServicesAnswerThroughTheProxy) {
  // The location service fails, the two text services over TLS inside the proxy's TLS answer.
  standIns_->SetReply(0, Reply(503, "busy"));
  EXPECT_EQ(Check(Request(Proxy::kStunnel)), R"({"ip":{"address":"2001:db8::7"},"udp":false})");
  standIns_->SetReply(1, Reply(200, "\n"));
  EXPECT_EQ(Check(Request(Proxy::kStunnel)), R"({"ip":{"address":"2001:db8::7"},"udp":false})");
  // Only the plain-HTTP status service is left.
  standIns_->SetReply(2, Reply(404, "none"));
  EXPECT_EQ(
      Check(Request(Proxy::kDanted)),
      R"({"ip":{"address":"2001:DB8:0::7","city":"Amsterdam","region":"North Holland","country":"Netherlands",)"
      R"("countryCode":"NL","postal":"1012","timezone":"Europe/Amsterdam","isp":"Example Net",)"
      R"("organization":"Example Org","asn":"AS64500 Example Net"},"udp":true})");
}

TEST_F(CheckPeersTest, EveryServiceFailingGivesTheLastError) {
  for (std::size_t i = 0; i < StandIns::kCount; ++i) standIns_->SetReply(i, Reply(503, "busy"));
  EXPECT_EQ(Check(Request(Proxy::kDanted)),
            R"({"udp":true,"error":"ip_check_failed","errorDetail":"status-stand-in: HTTP 503"})");
  EXPECT_EQ(Check(Request(Proxy::kTinyproxy)),
            R"({"udp":false,"error":"ip_check_failed","errorDetail":"status-stand-in: HTTP 503"})");
}

TEST_F(CheckPeersTest, AWrongLoginFailsEveryService) {
  EXPECT_EQ(Check(Request(Proxy::kTinyproxy, 0, "wrong")),
            R"({"udp":false,"error":"ip_check_failed","errorDetail":"GET )" + standIns_->Services()[3].URL +
                R"(: http: the proxy refused CONNECT: 401 Unauthorized"})");
}

TEST_F(CheckPeersTest, TheBudgetBoundsTheWholeCheck) {
  // A budget beyond the clock's range saturates instead of ending the check at once.
  EXPECT_EQ(Check(Request(Proxy::kMicrosocks, std::numeric_limits<std::int64_t>::max())),
            R"({"ip":)" + kLocationIP + R"(,"udp":false})");
  // One second for silent services: the first attempt ends with the budget, the UDP probe has
  // its verdict already.
  for (std::size_t i = 0; i < StandIns::kCount; ++i) standIns_->SetReply(i, std::nullopt);
  const std::size_t second = standIns_->Requests(1).size();
  EXPECT_EQ(Check(Request(Proxy::kDanted, 1)),
            R"({"udp":true,"error":"ip_check_failed","errorDetail":"GET )" + standIns_->Services()[0].URL +
                R"(: context deadline exceeded"})");
  EXPECT_EQ(standIns_->Requests(1).size(), second);
}

TEST_F(CheckPeersTest, ChecksOnManyThreadsAtOnce) {
  std::vector<std::string> replies(12);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = Check(Request(kProxies[i % kProxies.size()])); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Proxy proxy = kProxies[i % kProxies.size()];
    EXPECT_EQ(replies[i],
              R"({"ip":)" + kLocationIP + R"(,"udp":)" + (CarriesUDP(proxy) ? "true" : "false") + "}");
  }
}

}  // namespace
}  // namespace trelk
