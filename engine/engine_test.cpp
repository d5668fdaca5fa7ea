// A started engine on a real tun in a namespace of its own answers DNS from the namespace with
// fake addresses, over UDP and TCP. Needs root and /dev/net/tun; skipped otherwise.
#include "engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dns/message.h"
#include "dns/testing.h"
#include "netstack/testing/tun_namespace.h"
#include "trelk.h"

namespace trelk {
namespace {

using Bytes = std::vector<uint8_t>;

// A NULL text becomes a marker string, so the NULL of a successful trelk_start can be compared
// like any other text and a failure prints its reason.
std::string Take(char* text) {
  if (text == nullptr) return "<NULL>";
  std::string copy(text);
  trelk_free(text);
  return copy;
}

sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

class EngineOverTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netstack::testing::TunNamespace::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<netstack::testing::TunNamespace>("trelkdns");
    ASSERT_EQ(ns_->Create(1500), "");
  }
  // Runs after a skipped or failed SetUp too, when no engine was started; trelk_stop then has
  // nothing to stop.
  void TearDown() override { trelk_stop(); }

  void Start(const std::string& ipv6) {
    const std::string config = R"({"proxy":{"kind":"socks5","port":1080},"proxy_dial_hosts":["127.0.0.1"],)"
                               R"("dns_listen":["198.18.0.53"],"ipv6":")" +
                               ipv6 + R"("})";
    // The engine closes the descriptor it is given, on failure as well as on stop, so it gets a
    // duplicate: ns_ keeps its own, and a test can start a second engine on the same tun.
    ASSERT_EQ(Take(trelk_start(config.c_str(), dup(ns_->Tun()))), "<NULL>");
  }

  int Socket(int type) {
    const int fd = ns_->Socket(AF_INET, type);
    timeval tv{20, 0};  // a lost answer fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // One query over UDP, its answer parsed.
  dns::Message AskUDP(const Bytes& query) {
    const int fd = Socket(SOCK_DGRAM);
    const sockaddr_in to = Address("198.18.0.53", 53);
    EXPECT_EQ(sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(query.size()));
    Bytes answer(4096);
    const ssize_t n = recv(fd, answer.data(), answer.size(), 0);
    close(fd);
    EXPECT_GT(n, 0) << strerror(errno);
    // recv returns -1 on a timeout or error, which as a size would be huge, so a failed read
    // becomes an empty answer. The function returns a value, which rules out gtest's ASSERT
    // macros, so it carries on and hands back a default message for bytes that do not parse.
    answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return dns::Parse(answer).value_or(dns::Message{});
  }

  // One query over TCP in its length-prefixed frame, its answer parsed.
  dns::Message AskTCP(const Bytes& query) {
    const int fd = Socket(SOCK_STREAM);
    const sockaddr_in to = Address("198.18.0.53", 53);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << strerror(errno);
    // The length goes high byte first: a query of 300 bytes gets the prefix 1, 44.
    Bytes frame{static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
    frame.insert(frame.end(), query.begin(), query.end());
    EXPECT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    Bytes answer;
    uint8_t buffer[4096];
    // TCP may deliver the answer in pieces, so reading goes on until the prefix and as many bytes
    // as it states are there: a prefix of 0, 45 ends the loop at 47 bytes. A closed connection, an
    // error or the receive timeout ends it sooner.
    for (ssize_t n; (answer.size() < 2 || answer.size() < 2 + (std::size_t{answer[0]} << 8 | answer[1])) &&
                    (n = read(fd, buffer, sizeof buffer)) > 0;) {
      answer.insert(answer.end(), buffer, buffer + n);
    }
    close(fd);
    if (answer.size() < 2) return {};
    return dns::Parse(std::span(answer).subspan(2)).value_or(dns::Message{});
  }

  std::unique_ptr<netstack::testing::TunNamespace> ns_;
};

// Compares the upper 16 bits, which for an address starting 198.19 are 198 * 256 + 19 = 50707. A
// record that holds no IPv4 address does not match.
bool InFakeV4(const dns::Resource& r) {
  const auto* a = std::get_if<asio::ip::address_v4>(&r.data);
  return a != nullptr && (a->to_uint() >> 16) == ((198u << 8) | 19u);  // 198.19.0.0/16
}

TEST_F(EngineOverTun, AnswersNamesWithFakeAddressesOverUDPAndTCP) {
  Start("on");
  const dns::Message overUDP = AskUDP(dns::testing::Query("site.test", dns::TypeA));
  ASSERT_EQ(overUDP.answers.size(), 1u);
  EXPECT_TRUE(InFakeV4(overUDP.answers[0]));
  const dns::Message overTCP = AskTCP(dns::testing::Query("site.test", dns::TypeA));
  ASSERT_EQ(overTCP.answers.size(), 1u);
  EXPECT_EQ(overTCP.answers[0].data, overUDP.answers[0].data) << "one name, one address";
  const dns::Message v6 = AskUDP(dns::testing::Query("site.test", dns::TypeAAAA));
  ASSERT_EQ(v6.answers.size(), 1u);
  EXPECT_NE(std::get_if<asio::ip::address_v6>(&v6.answers[0].data), nullptr);
  // Two queries went over UDP and one over TCP, and one counter takes them all, hence 3.
  const std::string stats = Take(trelk_stats());
  EXPECT_NE(stats.find("\"dns_served\":3"), std::string::npos) << stats;
}

TEST_F(EngineOverTun, WithoutIPv6AAAAIsAnsweredEmpty) {
  Start("off");
  const dns::Message v6 = AskUDP(dns::testing::Query("site.test", dns::TypeAAAA));
  EXPECT_TRUE(v6.header.response);
  EXPECT_TRUE(v6.answers.empty());
  const dns::Message v4 = AskTCP(dns::testing::Query("site.test", dns::TypeA));
  EXPECT_EQ(v4.answers.size(), 1u);
}

TEST_F(EngineOverTun, ANewStartCountsFromZeroWhileTheRunTimeCountsOn) {
  Start("on");
  ASSERT_EQ(AskUDP(dns::testing::Query("site.test", dns::TypeA)).answers.size(), 1u);
  const nlohmann::json first = nlohmann::json::parse(Take(trelk_stats()));
  EXPECT_EQ(first["dns_served"], 1);
  EXPECT_GT(first["rx_packets"], 0);
  trelk_stop();
  Start("on");
  const nlohmann::json second = nlohmann::json::parse(Take(trelk_stats()));
  // Nothing is asked of the second engine before its figures are read, so a count above 0 would
  // have been carried over from the first.
  for (const char* key : {"dns_served", "rx_packets", "tx_packets", "tun_writes"})
    EXPECT_EQ(second[key], 0) << key;
  // This figure belongs to the process, not to an engine: it survives the stop and is exactly one
  // higher after the second start.
  EXPECT_EQ(second["core_collections"], first["core_collections"].get<std::int64_t>() + 1);
}

}  // namespace
}  // namespace trelk
