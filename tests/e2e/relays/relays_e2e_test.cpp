// The engine's relays end to end: the engine runs in this process with its tun in a client
// namespace, the proxies and the servers beyond them in the far namespace. Clients in the client
// namespace reach the servers by name through the engine's DNS answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "tlsstream/testing/test_pki.h"
#include "trelk-tunnel/resolver_file.h"
#include "trelk-tunnel/tun_setup.h"
#include "trelk-tunnel/tunnel_config.h"
#include "trelk.h"
#include "tunnel_fixture.h"

namespace trelk::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kEngineDNS = "198.18.0.2";
// Servers beyond the proxies, on the far side's loopback, known there by name.
constexpr const char* kEchoAddress = "10.82.0.2";
constexpr const char* kSilentAddress = "10.82.0.3";
constexpr const char* kWebAddress = "10.82.0.4";
constexpr std::uint16_t kEchoPort = 7777;

sockaddr_in SocketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

bool IsIPv4(const std::string& text) {
  in_addr parsed{};
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// Whether address:port accepts a TCP connection from inside the namespace.
bool AcceptsIn(const std::string& netns, const std::string& address, std::uint16_t port) {
  bool accepted = false;
  InNamespace(netns, [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = SocketAddress(address, port);
    accepted = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    close(fd);
  });
  return accepted;
}

// A UDP socket made inside a namespace; it stays there whichever thread uses it.
class UdpSocket {
 public:
  UdpSocket(const std::string& netns, const std::string& address = "", std::uint16_t port = 0) {
    InNamespace(netns, [&] {
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (!address.empty()) {
        const sockaddr_in at = SocketAddress(address, port);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
          close(fd_);
          fd_ = -1;
        }
      }
    });
  }
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  bool SendTo(const std::string& address, std::uint16_t port, const std::string& payload) const {
    const sockaddr_in to = SocketAddress(address, port);
    return sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(payload.size());
  }
  // One datagram, waiting at most `wait`; nothing when none came.
  std::optional<std::string> Receive(std::chrono::milliseconds wait) const {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[65536];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  int fd_ = -1;
};

// Answers every datagram with itself, in the far namespace.
class UdpEcho {
 public:
  UdpEcho(const std::string& netns, const std::string& address, std::uint16_t port)
      : socket_(netns, address, port), wake_(eventfd(0, EFD_CLOEXEC)) {
    if (socket_.fd() >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~UdpEcho() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    close(wake_);
  }
  bool ok() const { return socket_.fd() >= 0; }

 private:
  void Serve() {
    for (;;) {
      pollfd waits[2] = {{socket_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) return;
      char buffer[65536];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got =
          recvfrom(socket_.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got > 0)
        sendto(socket_.fd(), buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }

  UdpSocket socket_;
  int wake_;
  std::thread thread_;
};

// dig against the engine's DNS server from the client namespace; the short answer.
std::string Dig(const std::string& netns, const std::string& name, const std::string& type) {
  return DigShort(netns, {"+time=2", "+tries=3", std::string("@") + kEngineDNS, name, type});
}

// curl from the client namespace; its exit status, with what it printed on either stream.
int CurlThrough(const std::string& netns, const std::string& url, std::string* output) {
  return Execute(
      {"ip", "netns", "exec", netns, "curl", "--silent", "--noproxy", "*", "--max-time", "20", url}, output);
}

// The namespaces with the engine running over a tun in the client one, its DNS server as the
// client's resolver, and the far side's servers known by name there.
class RelaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_EQ(network_.Make(), "");
    for (const char* address : {kEchoAddress, kSilentAddress, kWebAddress})
      ASSERT_TRUE(network_.AddFarAddress(address));
    network_.SetFarHosts(
        {{"echo.test", kEchoAddress}, {"quic.test", kSilentAddress}, {"web.test", kWebAddress}});
    ClearEngineLog();
    trelk_set_log_sink(CollectEngineLog, 0);
  }

  void TearDown() override {
    if (started_) trelk_stop();
    trelk_set_log_sink(nullptr, 0);
    if (resolver_) (void)resolver_->Restore();
    if (setup_) setup_->Remove();
  }

  // Brings the tunnel up in the client namespace and starts the engine there for the proxy.
  void StartEngine(const profiles::ProxyConfig& proxy) {
    std::string failure;
    tunsetup::TunnelNetwork tunnel;
    tunnel.ipv6 = false;
    InNamespace(network_.client(), [&] {
      auto made = tunsetup::TunnelSetup::Create(
          tunnel, {*tunsetup::IpAddress::Parse(TunnelNamespaces::kProxyAddress)});
      if (!made) {
        failure = made.error();
        return;
      }
      setup_.emplace(std::move(*made));
      // The engine's thread starts here, so its connections to the proxy leave from this namespace.
      if (auto started = tunnelconfig::StartEngine(proxy, tunnel, *setup_); !started)
        failure = started.error();
    });
    ASSERT_EQ(failure, "");
    started_ = true;
    auto resolver = tunsetup::ResolverFile::Replace(network_.ResolverFile(), tunnel.DnsAddresses());
    ASSERT_TRUE(resolver) << resolver.error();
    resolver_.emplace(std::move(*resolver));
  }

  Json Stats() const {
    char* text = trelk_stats();
    if (text == nullptr) return Json::object();
    Json stats = Json::parse(text, nullptr, false);
    trelk_free(text);
    return stats;
  }
  std::int64_t Stat(const char* key) const {
    const Json stats = Stats();
    return stats.is_object() ? stats.value(key, std::int64_t{-1}) : -1;
  }

  // Starts a program in the far namespace and waits until it accepts on address:port.
  testpeers::Process& StartFar(std::vector<std::string> argv, const std::string& log,
                               const std::string& address, std::uint16_t port) {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", network_.far()});
    testpeers::Process& process =
        *far_.emplace_back(std::make_unique<testpeers::Process>(argv, dir_.path() + "/" + log));
    EXPECT_TRUE(Eventually([&] { return !process.Running() || AcceptsIn(network_.far(), address, port); }) &&
                process.Running())
        << argv[4] << " did not start:\n"
        << ReadFile(dir_.path() + "/" + log);
    return process;
  }

  // tinyproxy in the far namespace with one login, listening on address:port for `allow`.
  void StartTinyproxy(const std::string& address, std::uint16_t port, const std::string& allow) {
    const std::string conf = dir_.path() + "/tinyproxy.conf";
    testpeers::WriteConfig("tinyproxy-far.conf", conf,
                           {{"PORT", std::to_string(port)},
                            {"LISTEN", address},
                            {"ALLOW", allow},
                            {"USER", kUser},
                            {"PASSWORD", kPassword},
                            {"DIR", dir_.path()}});
    StartFar({"/usr/bin/tinyproxy", "-d", "-c", conf}, "tinyproxy.out", address, port);
  }

  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "Pa55-w0rd-of-the-relay";

  TunnelNamespaces network_{"ur"};
  testpeers::TempDir dir_;
  std::vector<std::unique_ptr<testpeers::Process>> far_;
  std::optional<tunsetup::TunnelSetup> setup_;
  std::optional<tunsetup::ResolverFile> resolver_;
  bool started_ = false;
};

// Datagrams written one per call, and many in one call.
TEST_F(RelaysTest, UdpEchoAnswersThroughDanted) {
  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  UdpEcho echo(network_.far(), kEchoAddress, kEchoPort);
  ASSERT_TRUE(echo.ok());
  StartEngine({profiles::ProxyKind::socks5, TunnelNamespaces::kProxyAddress, FarProxy::kPort,
               danted.username(), danted.password()});

  const std::string fake = Dig(network_.client(), "echo.test", "A");
  ASSERT_TRUE(IsIPv4(fake)) << fake << EngineLog();
  UdpSocket client(network_.client());
  std::optional<std::string> reply;
  // The first datagram may go out before the association is up; a client would send again too.
  for (int attempt = 0; attempt < 5 && !reply; ++attempt) {
    ASSERT_TRUE(client.SendTo(fake, kEchoPort, "ping " + std::to_string(attempt)));
    reply = client.Receive(2s);
  }
  ASSERT_TRUE(reply) << EngineLog() << danted.Log();
  EXPECT_THAT(*reply, ::testing::StartsWith("ping "));
  EXPECT_EQ(Stat("udp_opened"), 1);
  EXPECT_GE(Stat("udp_sent"), 1);
  EXPECT_GE(Stat("udp_recv"), 1);
  EXPECT_EQ(Stat("udp_dropped"), 0);
  while (client.Receive(200ms)) {  // answers to the earlier attempts
  }

  // A sender that writes many datagrams in one call (UDP_SEGMENT, as QUIC stacks do) reaches the
  // tun's UDP segmentation offload as one packet; each datagram goes through on its own.
  const int segment = 600;
  ASSERT_EQ(setsockopt(client.fd(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
  const std::int64_t sent = Stat("udp_sent");
  ASSERT_TRUE(
      client.SendTo(fake, kEchoPort, std::string(600, 'a') + std::string(600, 'b') + std::string(300, 'c')));
  std::vector<std::string> echoed;
  while (auto next = client.Receive(2s)) echoed.push_back(*next);
  EXPECT_THAT(echoed, ::testing::UnorderedElementsAre(std::string(600, 'a'), std::string(600, 'b'),
                                                      std::string(300, 'c')))
      << EngineLog();
  EXPECT_EQ(Stat("udp_sent") - sent, 3);
  EXPECT_EQ(Stat("udp_dropped"), 0);
}

// Many UDP flows at once, which the kernel spreads over the tun's queues: each is relayed by the
// engine's shard on its queue and gets its own answers.
TEST_F(RelaysTest, UdpFlowsOnEveryShardGetTheirAnswers) {
  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  UdpEcho echo(network_.far(), kEchoAddress, kEchoPort);
  ASSERT_TRUE(echo.ok());
  StartEngine({profiles::ProxyKind::socks5, TunnelNamespaces::kProxyAddress, FarProxy::kPort,
               danted.username(), danted.password()});
  const std::string fake = Dig(network_.client(), "echo.test", "A");
  ASSERT_TRUE(IsIPv4(fake)) << fake << EngineLog();

  constexpr int kFlows = 32;
  std::vector<std::unique_ptr<UdpSocket>> clients;
  for (int i = 0; i < kFlows; ++i) clients.push_back(std::make_unique<UdpSocket>(network_.client()));
  std::vector<std::optional<std::string>> replies(kFlows);
  // A first datagram may go out before its association is up; each flow sends again until answered.
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (int i = 0; i < kFlows; ++i) {
      if (!replies[i]) {
        ASSERT_TRUE(clients[i]->SendTo(fake, kEchoPort, "flow " + std::to_string(i)));
      }
    }
    for (int i = 0; i < kFlows; ++i) {
      if (!replies[i]) replies[i] = clients[i]->Receive(attempt == 0 ? 2s : 500ms);
    }
  }
  for (int i = 0; i < kFlows; ++i) EXPECT_EQ(replies[i], "flow " + std::to_string(i)) << EngineLog();
  EXPECT_EQ(Stat("udp_opened"), kFlows);
  EXPECT_EQ(Stat("udp_dropped"), 0);
  const std::vector<std::int64_t> shards = ShardFlows(Stats());
  EXPECT_EQ(shards.size(), tunsetup::QueueCount(0));
  if (shards.size() > 1) {
    EXPECT_GT(std::count_if(shards.begin(), shards.end(), [](std::int64_t n) { return n > 0; }), 1);
  }
}

TEST_F(RelaysTest, MicrosocksRefusesUdpAndTheGateHolds) {
  StartFar({"/usr/bin/microsocks", "-i", TunnelNamespaces::kProxyAddress, "-p", "1080"}, "microsocks.log",
           TunnelNamespaces::kProxyAddress, 1080);
  StartEngine({profiles::ProxyKind::socks5, TunnelNamespaces::kProxyAddress, 1080, "", ""});

  // The first flow asks the proxy, which refuses: the flow is dropped and the gate shuts.
  UdpSocket first(network_.client());
  ASSERT_TRUE(first.SendTo(kEchoAddress, kEchoPort, "first"));
  ASSERT_TRUE(Eventually([&] { return Stat("udp_dropped") == 1; })) << EngineLog();
  EXPECT_THAT(EngineLog(), HasSubstr("the proxy refused UDP ASSOCIATE"));
  EXPECT_EQ(Stat("udp_refused"), 0);

  // While it is shut, routing refuses new flows without asking the proxy again.
  for (int i = 1; i <= 2; ++i) {
    UdpSocket next(network_.client());
    ASSERT_TRUE(next.SendTo(kEchoAddress, kEchoPort, "next"));
    ASSERT_TRUE(Eventually([&] { return Stat("udp_refused") == i; })) << EngineLog();
  }
  EXPECT_EQ(Stat("udp_dropped"), 1);
  EXPECT_EQ(Stat("udp_opened"), 0);
}

// QUIC to a name whose far side refuses UDP to port 443 (danted then ends the association) or
// drops it: the client's socket sees the error soon, falls back as a browser does, and the next
// QUIC flow to the name is refused by routing at once.
struct QuicCase {
  const char* name;
  bool drops;                      // a socket on the far side takes the datagrams and never answers
  std::chrono::milliseconds told;  // by when the client sees the error, from its first datagram
};

void PrintTo(const QuicCase& c, std::ostream* out) { *out << c.name; }

class QuicThatGetsNowhereTest : public RelaysTest, public ::testing::WithParamInterface<QuicCase> {};

// Sends QUIC-sized datagrams on a connected socket every 50 ms, as a client retrying its first
// packet, until the socket reports an error; how long that took, or nothing within `limit`.
// `sent` counts the datagrams that went out.
std::optional<std::chrono::milliseconds> UntilRefused(const UdpSocket& quic, const std::string& fake,
                                                      std::chrono::milliseconds limit, int* sent = nullptr) {
  const sockaddr_in to = SocketAddress(fake, 443);
  if (connect(quic.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  const std::string initial(1200, '\xc3');
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < limit) {
    const ssize_t n = send(quic.fd(), initial.data(), initial.size(), 0);
    if (n < 0 && errno == ECONNREFUSED) break;
    if (n > 0 && sent != nullptr) ++*sent;
    pollfd ready{quic.fd(), POLLIN, 0};
    char byte;
    if (poll(&ready, 1, 50) == 1 && recv(quic.fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED)
      break;
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (took >= limit) return std::nullopt;
  return took;
}

TEST_P(QuicThatGetsNowhereTest, IsRefusedToTheClientAtOnceAndListed) {
  const QuicCase& c = GetParam();
  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  StartEngine({profiles::ProxyKind::socks5, TunnelNamespaces::kProxyAddress, FarProxy::kPort,
               danted.username(), danted.password()});
  const std::string fake = Dig(network_.client(), "quic.test", "A");
  ASSERT_TRUE(IsIPv4(fake)) << fake << EngineLog();
  std::optional<UdpSocket> blackHole;
  if (c.drops) {
    blackHole.emplace(network_.far(), kSilentAddress, 443);
    ASSERT_GE(blackHole->fd(), 0);
  }

  UdpSocket quic(network_.client());
  const std::optional<std::chrono::milliseconds> took = UntilRefused(quic, fake, 10s);
  ASSERT_TRUE(took) << "the client was never told\n" << EngineLog() << danted.Log();
  EXPECT_LT(*took, c.told) << EngineLog();
  EXPECT_THAT(EngineLog(),
              HasSubstr("udp quic.test:443: QUIC gets no replies through the proxy, refusing it and "
                        "not offering HTTP/3 for quic.test for 2m0s"));
  EXPECT_EQ(Stat("udp_recv"), 0);

  // The next QUIC flow to the name is refused by routing, and told at once too. Each datagram is
  // a flow of its own once the one before was refused: on a loaded machine the client may send
  // again before the error reaches its socket.
  UdpSocket again(network_.client());
  int sent = 0;
  EXPECT_TRUE(UntilRefused(again, fake, 1s, &sent)) << EngineLog();
  EXPECT_GE(sent, 1);
  EXPECT_TRUE(Eventually([&] { return Stat("quic_refused") == sent; })) << sent << EngineLog();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicThatGetsNowhereTest,
    ::testing::Values(QuicCase{"FarSideRefuses", false, 1s},
                      // Listed after 2 s without a reply, looked for every second; then told.
                      QuicCase{"FarSideDrops", true, 4s}),
    [](const ::testing::TestParamInfo<QuicCase>& info) { return std::string(info.param.name); });

struct LoginCase {
  const char* name;
  const char* password;
  bool admitted;
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class HttpProxyLoginTest : public RelaysTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(HttpProxyLoginTest, CurlGoesThroughTinyproxyWithBasicAuthorization) {
  const LoginCase& c = GetParam();
  HttpServer web(network_.far(), kWebAddress, 80,
                 [](const HttpRequest& r) { return "far side for " + r.host; });
  ASSERT_EQ(web.error(), "");
  StartTinyproxy(TunnelNamespaces::kProxyAddress, 8888, TunnelNamespaces::kClientAddress);
  StartEngine({profiles::ProxyKind::http, TunnelNamespaces::kProxyAddress, 8888, kUser, c.password});

  std::string output;
  const int status = CurlThrough(network_.client(), "http://web.test/", &output);
  if (c.admitted) {
    EXPECT_EQ(status, 0) << output << EngineLog();
    EXPECT_EQ(output, "far side for web.test");
    EXPECT_EQ(Stat("tcp_opened"), 1);
  } else {
    EXPECT_NE(status, 0) << output;
    EXPECT_TRUE(web.Requests().empty());
    // tinyproxy answers a wrong login with 401.
    EXPECT_TRUE(Eventually([] {
      return EngineLog().find("tcp web.test:80: http: the proxy refused CONNECT: 401 Unauthorized") !=
             std::string::npos;
    })) << EngineLog();
    EXPECT_EQ(Stat("tcp_failed"), 1);
  }
  EXPECT_THAT(EngineLog(), ::testing::Not(HasSubstr(kPassword)));
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpProxyLoginTest,
                         ::testing::Values(LoginCase{"RightPassword", "Pa55-w0rd-of-the-relay", true},
                                           LoginCase{"WrongPassword", "not-the-password", false}),
                         [](const ::testing::TestParamInfo<LoginCase>& info) {
                           return std::string(info.param.name);
                         });

struct CertificateCase {
  const char* name;
  const char* altNames;  // of the proxy's certificate
  bool admitted;
};

void PrintTo(const CertificateCase& c, std::ostream* out) { *out << c.name; }

class HttpsProxyTest : public RelaysTest, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(HttpsProxyTest, CurlGoesThroughStunnelOnlyWithTheProxysCertificate) {
  const CertificateCase& c = GetParam();
  tlsstream::testing::TestPki pki;
  const tlsstream::testing::KeyPair authority = pki.Authority("relays-ca");
  const tlsstream::testing::KeyPair server = pki.Server("relays-ca", "proxy", c.altNames);
  pki.TrustOnly(authority);

  HttpServer web(network_.far(), kWebAddress, 80,
                 [](const HttpRequest& r) { return "far side for " + r.host; });
  ASSERT_EQ(web.error(), "");
  StartTinyproxy("127.0.0.1", 8888, "127.0.0.1");
  const std::string conf = dir_.path() + "/stunnel.conf";
  testpeers::WriteConfig("stunnel-far.conf", conf,
                         {{"LISTEN", TunnelNamespaces::kProxyAddress},
                          {"PORT", "8443"},
                          {"BACKEND", "8888"},
                          {"CERT", server.cert},
                          {"KEY", server.key}});
  StartFar({"/usr/bin/stunnel4", conf}, "stunnel.log", TunnelNamespaces::kProxyAddress, 8443);
  StartEngine({profiles::ProxyKind::https, TunnelNamespaces::kProxyAddress, 8443, kUser, kPassword});

  std::string output;
  const int status = CurlThrough(network_.client(), "http://web.test/", &output);
  if (c.admitted) {
    EXPECT_EQ(status, 0) << output << EngineLog();
    EXPECT_EQ(output, "far side for web.test");
  } else {
    EXPECT_NE(status, 0) << output;
    EXPECT_TRUE(web.Requests().empty());
    EXPECT_TRUE(Eventually([] {
      return EngineLog().find("tcp web.test:80: https: TLS handshake with the proxy failed") !=
             std::string::npos;
    })) << EngineLog();
    EXPECT_EQ(Stat("tcp_failed"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsProxyTest,
    ::testing::Values(CertificateCase{"ForTheProxysAddress", "IP:10.80.0.1", true},
                      CertificateCase{"ForAnotherName", "DNS:other.test,IP:10.80.0.9", false}),
    [](const ::testing::TestParamInfo<CertificateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trelk::e2e
