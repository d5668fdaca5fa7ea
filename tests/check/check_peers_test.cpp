// trelk's check entry through real proxies on loopback. The address services are stand-ins on
// loopback too, three over HTTPS with an authority made for this run (which also signs stunnel's
// certificate, so the service's TLS runs inside the proxy's), one over plain HTTP.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/eventfd.h>

#include <atomic>

#include "check.h"
#include "flow/clock.h"
#include "ipcheck/testing/proxies.h"
#include "ipcheck/testing/stand_ins.h"
#include "log/log.h"
#include "trelk.h"

namespace trelk {
namespace {

using ipcheck::testing::Eventually;
using ipcheck::testing::Reply;
using ipcheck::testing::StandIns;

const ipcheck::testing::ExitAddress kExit{"2001:DB8:0::7", "Amsterdam", "Netherlands", "NL", 52.3759, 4.8975};
// What the location stand-in's body gives, as the reply's "ip".
const std::string kLocationIP =
    R"({"address":"2001:db8::7","hostname":"exit.example.net","city":"Amsterdam","region":"North Holland",)"
    R"("country":"Netherlands","countryCode":"NL","postal":"1012","latitude":52.3759,"longitude":4.8975,)"
    R"("timezone":"Europe/Amsterdam","isp":"Example Net","asn":"AS64500"})";

using ipcheck::testing::TestProxies;
using Proxy = TestProxies::Kind;

class CheckPeersTest : public ipcheck::testing::CheckPeersSuite<kExit> {
 protected:
  static std::string Request(Proxy proxy, std::int64_t timeout = 0,
                             const char* password = TestProxies::kPassword) {
    return R"({"proxy":)" + proxies_->ProxyJSON(proxy, password) +
           R"(,"proxy_dial_hosts":["127.0.0.1"],"timeout":)" + std::to_string(timeout) + "}";
  }

  static bool CarriesUDP(Proxy proxy) { return TestProxies::CarriesUDP(proxy); }

  static std::string Check(const std::string& request) { return check(request, standIns_->Services()); }
};

const std::vector<Proxy> kProxies(std::begin(TestProxies::kAll), std::end(TestProxies::kAll));

TEST_F(CheckPeersTest, ReportsTheStandInsExitAddressAndUDPThroughEachProxy) {
  for (const Proxy proxy : kProxies) {
    SCOPED_TRACE(TestProxies::Name(proxy));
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
  EXPECT_EQ(Check(Request(TestProxies::kStunnel)), R"({"ip":{"address":"2001:db8::7"},"udp":false})");
  standIns_->SetReply(1, Reply(200, "\n"));
  EXPECT_EQ(Check(Request(TestProxies::kStunnel)), R"({"ip":{"address":"2001:db8::7"},"udp":false})");
  // Only the plain-HTTP status service is left.
  standIns_->SetReply(2, Reply(404, "none"));
  EXPECT_EQ(
      Check(Request(TestProxies::kDanted)),
      R"({"ip":{"address":"2001:DB8:0::7","city":"Amsterdam","region":"North Holland","country":"Netherlands",)"
      R"("countryCode":"NL","postal":"1012","timezone":"Europe/Amsterdam","isp":"Example Net",)"
      R"("organization":"Example Org","asn":"AS64500 Example Net"},"udp":true})");
}

TEST_F(CheckPeersTest, EveryServiceFailingGivesTheLastError) {
  for (std::size_t i = 0; i < StandIns::kCount; ++i) standIns_->SetReply(i, Reply(503, "busy"));
  EXPECT_EQ(Check(Request(TestProxies::kDanted)),
            R"({"udp":true,"error":"ip_check_failed","errorDetail":"status-stand-in: HTTP 503"})");
  EXPECT_EQ(Check(Request(TestProxies::kTinyproxy)),
            R"({"udp":false,"error":"ip_check_failed","errorDetail":"status-stand-in: HTTP 503"})");
}

TEST_F(CheckPeersTest, AWrongLoginFailsEveryService) {
  EXPECT_EQ(Check(Request(TestProxies::kTinyproxy, 0, "wrong")),
            R"({"udp":false,"error":"ip_check_failed","errorDetail":"GET )" + standIns_->Services()[3].URL +
                R"(: http: the proxy refused CONNECT: 401 Unauthorized"})");
}

TEST_F(CheckPeersTest, TheBudgetBoundsTheWholeCheck) {
  // A budget beyond the clock's range saturates instead of ending the check at once.
  EXPECT_EQ(Check(Request(TestProxies::kMicrosocks, std::numeric_limits<std::int64_t>::max())),
            R"({"ip":)" + kLocationIP + R"(,"udp":false})");
  // One second for silent services. The time moves on by that second once the first service
  // has the request and the UDP probe its verdict: the first attempt ends with the budget, and
  // the verdict stands.
  for (std::size_t i = 0; i < StandIns::kCount; ++i) standIns_->SetReply(i, std::nullopt);
  const std::size_t first = standIns_->Requests(0).size();
  const std::size_t second = standIns_->Requests(1).size();
  std::atomic<bool> probed{false};
  log::SetSink(1, [&](int, std::string_view text) {
    if (text == "check: UDP granted") probed = true;
  });
  std::string reply;
  {
    flow::VirtualTime time;
    std::thread checking([&] { reply = Check(Request(TestProxies::kDanted, 1)); });
    EXPECT_TRUE(Eventually([&] { return probed && standIns_->Requests(0).size() == first + 1; }));
    time.Advance(std::chrono::seconds(1));
    checking.join();
  }
  log::Reset();
  EXPECT_EQ(reply, R"({"udp":true,"error":"ip_check_failed","errorDetail":"GET )" +
                       standIns_->Services()[0].URL + R"(: context deadline exceeded"})");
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

TEST_F(CheckPeersTest, ChecksBesideARunningEngine) {
  // An engine over a descriptor that brings no packets, running until the checks are done; the
  // checks neither use nor disturb it.
  const int tun = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(tun, 0);
  const std::string config =
      R"({"proxy":)" + proxies_->ProxyJSON(TestProxies::kDanted) + R"(,"proxy_dial_hosts":["127.0.0.1"]})";
  char* reason = trelk_start(config.c_str(), tun);
  ASSERT_EQ(reason, nullptr) << reason;

  std::vector<std::string> replies(8);
  std::atomic<int> running{static_cast<int>(replies.size())};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] {
      replies[i] = Check(Request(kProxies[i % kProxies.size()]));
      --running;
    });
  }
  int statsRead = 0;
  while (running > 0 || statsRead == 0) {  // the engine keeps answering meanwhile
    char* stats = trelk_stats();
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats[0], '{');
    trelk_free(stats);
    ++statsRead;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : threads) t.join();
  trelk_stop();
  EXPECT_EQ(fcntl(tun, F_GETFD), -1) << "the engine closes its descriptor on stop";

  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Proxy proxy = kProxies[i % kProxies.size()];
    EXPECT_EQ(replies[i],
              R"({"ip":)" + kLocationIP + R"(,"udp":)" + (CarriesUDP(proxy) ? "true" : "false") + "}");
  }
}

}  // namespace
}  // namespace trelk
