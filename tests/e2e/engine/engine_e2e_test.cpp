// The engine end to end through its C interface: it runs in this process over a real tun in a
// client namespace, danted (with and without a login), dnsmasq, nginx and the servers beyond them
// in the far namespace. Clients in the client namespace (dig, curl, headless Chromium) find the
// servers by name through the engine's DNS answers, as a user's programs do.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/responses.h"
#include "dns/server.h"
#include "engine.h"
#include "peers.h"
#include "tlsstream/testing/test_pki.h"
#include "trelk-tunnel/resolver_file.h"
#include "trelk-tunnel/tun_setup.h"
#include "trelk.h"
#include "tunnel_fixture.h"

namespace trelk::e2e {
namespace {

using ::testing::HasSubstr;

// Beyond the proxy, on the far side's loopback.
constexpr const char* kWebAddress = "10.82.0.4";
constexpr const char* kBulkAddress = "10.82.0.5";
constexpr const char* kEchoAddress = "10.82.0.6";
constexpr const char* kResolverAddress = "10.82.0.53";
constexpr std::uint16_t kSourcePort = 9000;  // sends the number of bytes asked for
constexpr std::uint16_t kSinkPort = 9001;    // checks what it gets and says so
constexpr std::uint16_t kEchoPort = 9002;
constexpr std::uint16_t kOpenProxyPort = 1081;  // danted without a login
constexpr std::uint16_t kDeadProxyPort = 1099;  // nothing listens
constexpr const char* kOpenProxyExternal = "10.81.0.2";

// The byte at `offset` of every bulk transfer, so each end checks what it got on its own.
std::uint8_t PatternAt(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 7 + (offset >> 13));
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A TCP connection made inside a namespace, with bounded waits so a lost transfer fails the test.
class Connection {
 public:
  Connection(const std::string& netns, const std::string& address, std::uint16_t port) {
    InNamespace(netns, [&] {
      socklen_t length = 0;
      const sockaddr_storage to = SocketAddress(address, port, &length);
      fd_ = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval wait{60, 0};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        error_ = errno;
        close(fd_);
        fd_ = -1;
      }
    });
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Reads to the peer's end; what came.
  std::string ReadToEnd() const {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// A TCP server on the far side: every connection is served on a thread of its own.
class FarServer {
 public:
  using Serve = std::function<void(int fd)>;
  FarServer(const std::string& netns, const std::string& address, std::uint16_t port, Serve serve)
      : serve_(std::move(serve)), wake_(eventfd(0, EFD_CLOEXEC)) {
    listener_ = ListenIn(netns, address, port, 1024).value_or(-1);
    if (listener_ >= 0) thread_ = std::thread([this] { Accept(); });
  }
  ~FarServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : connections_) t.join();
    if (listener_ >= 0) close(listener_);
    close(wake_);
  }
  bool ok() const { return listener_ >= 0; }
  int accepted() const { return accepted_.load(); }

 private:
  void Accept() {
    for (;;) {
      pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents != 0) return;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      timeval wait{60, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      connections_.emplace_back([this, fd] {
        serve_(fd);
        close(fd);
      });
    }
  }

  Serve serve_;
  int listener_ = -1;
  int wake_;
  std::atomic<int> accepted_{0};
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// Reads an 8-byte size, then sends that many pattern bytes and closes.
void ServeSource(int fd) {
  std::uint64_t size = 0;
  if (read(fd, &size, sizeof size) != sizeof size) return;
  std::vector<std::uint8_t> block(65536);
  for (std::uint64_t sent = 0; sent < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
    for (std::size_t i = 0; i < n; ++i) block[i] = PatternAt(sent + i);
    if (!WriteAll(fd, block.data(), n)) return;
    sent += n;
  }
}

// Checks every byte up to the client's end, then answers "<count> ok" or where it went wrong.
void ServeSink(int fd) {
  std::vector<std::uint8_t> block(65536);
  std::uint64_t got = 0;
  std::string verdict;
  for (ssize_t n; (n = read(fd, block.data(), block.size())) > 0;) {
    for (ssize_t i = 0; i < n && verdict.empty(); ++i) {
      if (block[static_cast<std::size_t>(i)] != PatternAt(got + static_cast<std::uint64_t>(i)))
        verdict = "wrong byte at " + std::to_string(got + static_cast<std::uint64_t>(i));
    }
    got += static_cast<std::uint64_t>(n);
  }
  if (verdict.empty()) verdict = std::to_string(got) + " ok";
  WriteAll(fd, verdict.data(), verdict.size());
}

void ServeEcho(int fd) {
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    if (!WriteAll(fd, buffer, static_cast<std::size_t>(n))) return;
  }
}

// Records whatever reaches an address: stands where the built-in resolver must never be asked.
class Sentinel {
 public:
  Sentinel(const std::string& netns, const std::string& address)
      : tcp_(netns, address, 53, [this](int) { ++contacts_; }) {
    InNamespace(netns, [&] {
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      socklen_t length = 0;
      const sockaddr_storage at = SocketAddress(address, 53, &length);
      if (bind(udp_, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
        close(udp_);
        udp_ = -1;
      }
    });
  }
  ~Sentinel() {
    if (udp_ >= 0) close(udp_);
  }
  bool ok() const { return tcp_.ok() && udp_ >= 0; }
  // Connections and datagrams that arrived so far.
  int Contacts() {
    char byte;
    while (recv(udp_, &byte, 1, 0) >= 0) ++contacts_;
    return contacts_.load() + tcp_.accepted();
  }

 private:
  std::atomic<int> contacts_{0};
  FarServer tcp_;
  int udp_ = -1;
};

// dig from the client namespace; its short answer.
std::string Dig(const std::string& netns, const std::vector<std::string>& query) {
  std::vector<std::string> arguments = {"+time=3", "+tries=2"};
  arguments.insert(arguments.end(), query.begin(), query.end());
  return DigShort(netns, arguments);
}

int CurlIn(const std::string& netns, const std::string& family, const std::string& url, std::string* body) {
  return Execute({"ip", "netns", "exec", netns, "curl", family, "--silent", "--show-error", "--noproxy", "*",
                  "--max-time", "30", url},
                 body);
}

struct EngineSettings {
  std::uint16_t port = FarProxy::kPort;
  std::string username, password;
  bool ipv6 = true;
  int maxConns = 0;  // the default
};

class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = MissingPrivileges(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_EQ(network_.Make(), "");
    for (const char* address : {kWebAddress, kBulkAddress, kEchoAddress, kResolverAddress})
      ASSERT_TRUE(network_.AddFarAddress(address));
    ASSERT_EQ(Execute({"ip", "-n", network_.far(), "addr", "add", "fd82::4/128", "dev", "lo", "nodad"}), 0);
    network_.SetFarHosts(
        {{"web.test", kWebAddress}, {"bulk.test", kBulkAddress}, {"echo.test", kEchoAddress}});
    ClearEngineLog();
    trelk_set_log_sink(CollectEngineLog, 0);
  }

  void TearDown() override {
    trelk_stop();
    trelk_set_log_sink(nullptr, 0);
    setDefaultResolverForTests(std::nullopt);
    if (resolver_) (void)resolver_->Restore();
    if (setup_) setup_->Remove();
  }

  // Brings the tun up in the client namespace and starts the engine over it there, so that its
  // connections to the proxy leave from that namespace.
  void StartEngine(const EngineSettings& settings) {
    tunsetup::TunnelNetwork tunnel;
    tunnel.ipv6 = settings.ipv6;
    Json dnsListen = Json::array();
    for (const tunsetup::IpAddress& address : tunnel.DnsAddresses()) dnsListen.push_back(address.ToString());
    const Json config = {
        {"proxy",
         {{"kind", "socks5"},
          {"host", ""},
          {"port", settings.port},
          {"username", settings.username},
          {"password", settings.password}}},
        {"proxy_dial_hosts", {TunnelNamespaces::kProxyAddress}},
        {"ipv6", settings.ipv6 ? "on" : "off"},
        {"dns_listen", dnsListen},
        {"max_conns", settings.maxConns},
    };
    std::string failure;
    InNamespace(network_.client(), [&] {
      auto made = tunsetup::TunnelSetup::Create(
          tunnel, {*tunsetup::IpAddress::Parse(TunnelNamespaces::kProxyAddress)});
      if (!made) {
        failure = made.error();
        return;
      }
      setup_.emplace(std::move(*made));
      const std::vector<int> queues = setup_->TakeDescriptors();
      char* reason =
          trelk_start_queues(config.dump().c_str(), queues.data(), static_cast<int>(queues.size()));
      if (reason != nullptr) failure = reason;
      trelk_free(reason);
    });
    ASSERT_EQ(failure, "") << EngineLog();
    auto resolver = tunsetup::ResolverFile::Replace(network_.ResolverFile(), tunnel.DnsAddresses());
    ASSERT_TRUE(resolver) << resolver.error();
    resolver_.emplace(std::move(*resolver));
  }

  // danted without a login on kOpenProxyPort.
  void StartOpenProxy() {
    ASSERT_TRUE(network_.AddFarAddress(kOpenProxyExternal));
    const std::string conf = dir_.path() + "/danted-open.conf";
    testpeers::WriteConfig("danted-far-open.conf", conf,
                           {{"INTERNAL", TunnelNamespaces::kProxyAddress},
                            {"PORT", std::to_string(kOpenProxyPort)},
                            {"EXTERNAL", kOpenProxyExternal}});
    openProxy_.emplace(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", network_.far(), "/usr/sbin/danted", "-f",
                                 conf, "-p", dir_.path() + "/danted-open.pid"},
        dir_.path() + "/danted-open.log");
    ASSERT_TRUE(Eventually([&] {
                  return !openProxy_->Running() ||
                         Connection(network_.far(), TunnelNamespaces::kProxyAddress, kOpenProxyPort).ok();
                }) &&
                openProxy_->Running())
        << ReadFile(dir_.path() + "/danted-open.log");
  }

  // dnsmasq on the far side as the engine's resolver, with one TXT record, forwarded.test, and two
  // HTTPS records (priority 1, target the root): secure.test's with alpn "h3" "h2", h2.test's
  // with "h2".
  void StartResolver() {
    resolverProcess_.emplace(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", network_.far(), "/usr/sbin/dnsmasq",
                                 "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", std::string("--listen-address=") + kResolverAddress,
                                 "--port=53", "--txt-record=forwarded.test,far side",
                                 "--dns-rr=secure.test,65,00010000010006026833026832",
                                 "--dns-rr=h2.test,65,00010000010003026832", "--local-ttl=60",
                                 "--pid-file=" + dir_.path() + "/dnsmasq.pid"},
        dir_.path() + "/dnsmasq.log");
    ASSERT_TRUE(Eventually([&] {
                  std::string out;
                  Execute({"ip", "netns", "exec", network_.far(), "dig", "+short", "+time=1", "+tries=1",
                           std::string("@") + kResolverAddress, "forwarded.test", "TXT"},
                          &out);
                  return out.find("far side") != std::string::npos || !resolverProcess_->Running();
                }) &&
                resolverProcess_->Running())
        << ReadFile(dir_.path() + "/dnsmasq.log");
    setDefaultResolverForTests(flow::Target::OfAddr(asio::ip::make_address(kResolverAddress), 53));
  }

  Json Stats() const {
    char* text = trelk_stats();
    if (text == nullptr) return Json::object();
    Json stats = Json::parse(text, nullptr, false);
    trelk_free(text);
    return stats;
  }
  std::int64_t Stat(const char* key) const { return Stats().value(key, std::int64_t{-1}); }

  TunnelNamespaces network_{"eng"};
  testpeers::TempDir dir_;
  std::optional<testpeers::Process> openProxy_;
  std::optional<testpeers::Process> resolverProcess_;
  std::optional<tunsetup::TunnelSetup> setup_;
  std::optional<tunsetup::ResolverFile> resolver_;
};

struct ProxyCase {
  const char* name;
  bool login;
};

void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class CurlThroughDanted : public EngineE2E, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(CurlThroughDanted, ByNameOverIPv4AndIPv6AndByAddress) {
  HttpServer web(network_.far(), kWebAddress, 80,
                 [](const HttpRequest& r) { return "far side for " + r.host; });
  ASSERT_EQ(web.error(), "");
  FarProxy danted(network_, dir_.path());
  EngineSettings settings;
  std::string external = FarProxy::kExternalAddress;
  if (GetParam().login) {
    ASSERT_EQ(danted.Start(), "");
    settings.username = danted.username();
    settings.password = danted.password();
  } else {
    StartOpenProxy();
    settings.port = kOpenProxyPort;
    external = kOpenProxyExternal;
  }
  StartEngine(settings);

  // By name over both families (fake addresses), and by the server's own IPv4 address.
  const std::pair<std::string, std::string> fetches[] = {
      {"-4", "web.test"}, {"-6", "web.test"}, {"-4", kWebAddress}};
  for (const auto& [family, host] : fetches) {
    std::string body;
    EXPECT_EQ(CurlIn(network_.client(), family, "http://" + host + "/", &body), 0)
        << family << " " << host << body << EngineLog();
    EXPECT_EQ(body, "far side for " + host) << family;
  }
  const std::vector<HttpRequest> requests = web.Requests();
  ASSERT_EQ(requests.size(), std::size(fetches));
  for (const HttpRequest& request : requests) EXPECT_EQ(request.peer, external) << "came through the proxy";
  EXPECT_EQ(Stat("tcp_opened"), 3);
  EXPECT_EQ(Stat("tcp_failed"), 0);
  EXPECT_GE(Stat("dns_served"), 2);
  if (GetParam().login) {
    EXPECT_THAT(EngineLog(), ::testing::Not(HasSubstr(danted.password())));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CurlThroughDanted,
                         ::testing::Values(ProxyCase{"WithLogin", true}, ProxyCase{"WithoutLogin", false}),
                         [](const ::testing::TestParamInfo<ProxyCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(EngineE2E, LargeDownloadAndUploadArriveIntact) {
  constexpr std::uint64_t kSize = 64 << 20;
  FarServer source(network_.far(), kBulkAddress, kSourcePort, ServeSource);
  FarServer sink(network_.far(), kBulkAddress, kSinkPort, ServeSink);
  ASSERT_TRUE(source.ok() && sink.ok());
  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  StartEngine({FarProxy::kPort, danted.username(), danted.password()});

  // The download by name (a fake address), the upload by the server's own address.
  const std::string fake = Dig(network_.client(), {"bulk.test", "A"});
  ASSERT_THAT(fake, ::testing::StartsWith("198.19.")) << EngineLog();
  Connection download(network_.client(), fake, kSourcePort);
  ASSERT_TRUE(download.ok()) << strerror(download.error());
  ASSERT_TRUE(WriteAll(download.fd(), &kSize, sizeof kSize));
  std::vector<std::uint8_t> block(65536);
  std::uint64_t got = 0;
  std::optional<std::uint64_t> wrong;
  // The statistics, read while the bytes flow, keep moving.
  const std::int64_t sentBefore = Stat("tx_packets");
  std::int64_t sentHalfway = -1;
  for (ssize_t n; (n = read(download.fd(), block.data(), block.size())) > 0;
       got += static_cast<std::uint64_t>(n)) {
    if (sentHalfway < 0 && got >= kSize / 2) sentHalfway = Stat("tx_packets");
    for (ssize_t i = 0; i < n && !wrong; ++i) {
      if (block[static_cast<std::size_t>(i)] != PatternAt(got + static_cast<std::uint64_t>(i)))
        wrong = got + static_cast<std::uint64_t>(i);
    }
  }
  EXPECT_EQ(got, kSize) << EngineLog();
  EXPECT_FALSE(wrong) << "wrong byte at " << *wrong;
  EXPECT_GT(sentHalfway, sentBefore);
  EXPECT_GT(Stat("tx_packets"), sentHalfway);

  Connection upload(network_.client(), kBulkAddress, kSinkPort);
  ASSERT_TRUE(upload.ok()) << strerror(upload.error());
  for (std::uint64_t sent = 0; sent < kSize; sent += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = PatternAt(sent + i);
    ASSERT_TRUE(WriteAll(upload.fd(), block.data(), block.size())) << "after " << sent;
  }
  ASSERT_EQ(shutdown(upload.fd(), SHUT_WR), 0);
  EXPECT_EQ(upload.ReadToEnd(), std::to_string(kSize) + " ok") << EngineLog();
  EXPECT_EQ(Stat("tcp_opened"), 2);
}

TEST_F(EngineE2E, AProxyThatIsDownClosesTheClientAndCountsTheFailure) {
  FarServer echo(network_.far(), kEchoAddress, kEchoPort, ServeEcho);
  ASSERT_TRUE(echo.ok());
  StartEngine({kDeadProxyPort, "", ""});
  // The engine takes the connection before it dials the proxy; the failed dial then ends it.
  Connection client(network_.client(), kEchoAddress, kEchoPort);
  ASSERT_TRUE(client.ok()) << strerror(client.error());
  EXPECT_EQ(client.ReadToEnd(), "");
  EXPECT_TRUE(Eventually([&] { return Stat("tcp_failed") == 1; })) << EngineLog();
  EXPECT_EQ(Stat("tcp_opened"), 0);
  EXPECT_EQ(echo.accepted(), 0);
}

TEST_F(EngineE2E, WithOneConnectionAllowedASecondIsRefusedUntilTheFirstEnds) {
  FarServer echo(network_.far(), kEchoAddress, kEchoPort, ServeEcho);
  ASSERT_TRUE(echo.ok());
  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  StartEngine({FarProxy::kPort, danted.username(), danted.password(), true, 1});

  Connection first(network_.client(), kEchoAddress, kEchoPort);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(WriteAll(first.fd(), "a", 1));
  char back = 0;
  ASSERT_EQ(read(first.fd(), &back, 1), 1) << EngineLog();
  EXPECT_EQ(back, 'a');

  Connection second(network_.client(), kEchoAddress, kEchoPort);
  EXPECT_FALSE(second.ok()) << "a reset instead of a handshake";
  EXPECT_EQ(second.error(), ECONNREFUSED);
  EXPECT_EQ(Stat("tcp_refused"), 1);
  EXPECT_THAT(EngineLog(), HasSubstr("2 tcp 10.82.0.6:9002 refused: concurrent connection limit reached"));

  first.Close();
  EXPECT_TRUE(Eventually([&] {
    Connection again(network_.client(), kEchoAddress, kEchoPort);
    if (!again.ok() || !WriteAll(again.fd(), "b", 1)) return false;
    char echoed = 0;
    return read(again.fd(), &echoed, 1) == 1 && echoed == 'b';
  })) << EngineLog();
  EXPECT_EQ(Stat("tcp_opened"), 2);
}

// A desktop's worth of flows at once, with the connection limit the tunnel programs give the
// engine (4096, which their configuration test holds): every one is carried, none refused, and a
// query forwarded to the resolver, which takes a place of that limit too, still answers while all
// of them are open.
TEST_F(EngineE2E, AThousandFlowsAtOnceAreCarriedAndAForwardedQueryStillAnswers) {
  constexpr int kFlows = 1000;
  // This process holds each flow's client socket, the engine's socket to the proxy and the far
  // server's.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = 3 * kFlows + 256;
  if (files.rlim_max < needed) GTEST_SKIP() << "the descriptor limit is below " << needed;
  files.rlim_cur = std::max(files.rlim_cur, needed);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  StartResolver();
  FarServer echo(network_.far(), kEchoAddress, kEchoPort, ServeEcho);
  ASSERT_TRUE(echo.ok());
  // Without a login: a thousand checks of a password against the system's account at once would
  // outlast the engine's dial time-out on a busy machine.
  StartOpenProxy();
  StartEngine({kOpenProxyPort, "", "", true, 4096});

  std::vector<std::unique_ptr<Connection>> flows;
  for (int i = 0; i < kFlows; ++i) {
    flows.push_back(std::make_unique<Connection>(network_.client(), kEchoAddress, kEchoPort));
    ASSERT_TRUE(flows.back()->ok()) << "flow " << i << ": " << strerror(flows.back()->error()) << EngineLog();
  }
  for (int i = 0; i < kFlows; ++i) {
    const std::string text = "flow " + std::to_string(i) + ";";
    ASSERT_TRUE(WriteAll(flows[i]->fd(), text.data(), text.size()));
  }
  for (int i = 0; i < kFlows; ++i) {
    const std::string text = "flow " + std::to_string(i) + ";";
    std::string back(text.size(), '\0');
    std::size_t got = 0;
    for (ssize_t n;
         got < back.size() && (n = read(flows[i]->fd(), back.data() + got, back.size() - got)) > 0;)
      got += static_cast<std::size_t>(n);
    ASSERT_EQ(back, text) << EngineLog();
  }
  // Forwarding dials the proxy, which is still busy with the thousand: on a loaded two-processor
  // machine under ThreadSanitizer the answer outlasted dig's usual three seconds. There the engine
  // also falls behind the thousand flows' packets, and the kernel drops what no longer fits the
  // tun's queue, now and then this query too: the retry is answered.
  EXPECT_EQ(Dig(network_.client(), {"+notcp", "+time=10", "@198.18.0.2", "forwarded.test", "TXT"}),
            "\"far side\"")
      << EngineLog();
  EXPECT_EQ(Stat("tcp_refused"), 0);
  EXPECT_EQ(Stat("tcp_opened"), kFlows);
  EXPECT_EQ(echo.accepted(), kFlows);
  // The flows were spread over every shard and each stayed on its own.
  const std::vector<std::int64_t> shards = ShardFlows(Stats());
  EXPECT_EQ(shards.size(), tunsetup::QueueCount(0));
  for (std::size_t i = 0; i < shards.size(); ++i) EXPECT_GT(shards[i], 0) << "shard " << i;
  EXPECT_EQ(Stat("tcp_unknown_segments"), 0);
}

// Connections opened at once from many threads, which the kernel spreads over the tun's queues,
// meet one connection limit: exactly as many as it allows are relayed, every other one refused.
TEST_F(EngineE2E, ABurstOnEveryShardMeetsTheLimitExactly) {
  constexpr int kLimit = 24;
  constexpr int kBurst = 96;
  FarServer echo(network_.far(), kEchoAddress, kEchoPort, ServeEcho);
  ASSERT_TRUE(echo.ok());
  StartOpenProxy();
  StartEngine({kOpenProxyPort, "", "", true, kLimit});

  std::vector<std::unique_ptr<Connection>> flows(kBurst);
  std::vector<int> echoed(kBurst, 0);  // written from the clients' threads, one element each
  {
    std::barrier start(kBurst);
    std::vector<std::thread> clients;
    for (int i = 0; i < kBurst; ++i) {
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        flows[i] = std::make_unique<Connection>(network_.client(), kEchoAddress, kEchoPort);
        char back = 0;
        echoed[i] = flows[i]->ok() && WriteAll(flows[i]->fd(), "x", 1) &&
                    read(flows[i]->fd(), &back, 1) == 1 && back == 'x';
      });
    }
    for (std::thread& client : clients) client.join();
  }
  // Every relayed flow is still open here, holding its place.
  EXPECT_EQ(std::count(echoed.begin(), echoed.end(), 1), kLimit) << EngineLog();
  EXPECT_EQ(Stat("tcp_opened"), kLimit);
  EXPECT_EQ(Stat("tcp_refused"), kBurst - kLimit);
  EXPECT_EQ(echo.accepted(), kLimit);
  const std::vector<std::int64_t> shards = ShardFlows(Stats());
  if (shards.size() > 1) {
    EXPECT_GT(std::count_if(shards.begin(), shards.end(), [](std::int64_t n) { return n > 0; }), 1);
  }
}

// Names answered by the DNS server on the shard of each query's flow, then connected to by their
// fake addresses on whichever shard the connection's flow falls to.
TEST_F(EngineE2E, NamesAnsweredOnOneShardAreReachedFromAnother) {
  FarServer echo(network_.far(), kEchoAddress, kEchoPort, ServeEcho);
  ASSERT_TRUE(echo.ok());
  std::map<std::string, std::string> hosts;
  for (int i = 0; i < 16; ++i) hosts["echo" + std::to_string(i) + ".test"] = kEchoAddress;
  network_.SetFarHosts(hosts);
  StartOpenProxy();
  StartEngine({kOpenProxyPort, "", ""});
  for (const auto& [name, address] : hosts) {
    const std::string fake = Dig(network_.client(), {name, "A"});
    ASSERT_THAT(fake, ::testing::StartsWith("198.19.")) << name << EngineLog();
    Connection flow(network_.client(), fake, kEchoPort);
    ASSERT_TRUE(flow.ok()) << name << ": " << strerror(flow.error());
    ASSERT_TRUE(WriteAll(flow.fd(), name.data(), name.size()));
    std::string back(name.size(), '\0');
    std::size_t got = 0;
    for (ssize_t n; got < back.size() && (n = read(flow.fd(), back.data() + got, back.size() - got)) > 0;)
      got += static_cast<std::size_t>(n);
    EXPECT_EQ(back, name) << EngineLog();
  }
  EXPECT_EQ(Stat("tcp_opened"), static_cast<std::int64_t>(hosts.size()));
  EXPECT_EQ(Stat("fake_missed"), 0);
}

// A stop while bulk downloads run on every shard returns promptly, and only then is the tun gone.
TEST_F(EngineE2E, AStopWhileFlowsRunOnEveryShardIsPrompt) {
  constexpr int kFlows = 64;
  // Sends until the connection fails, as the stop makes it do (with no signal for that).
  FarServer source(network_.far(), kBulkAddress, kSourcePort, [](int fd) {
    std::vector<std::uint8_t> block(65536, 's');
    while (send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  ASSERT_TRUE(source.ok());
  StartOpenProxy();
  StartEngine({kOpenProxyPort, "", ""});
  std::vector<std::unique_ptr<Connection>> flows;
  for (int i = 0; i < kFlows; ++i) {
    flows.push_back(std::make_unique<Connection>(network_.client(), kBulkAddress, kSourcePort));
    ASSERT_TRUE(flows.back()->ok()) << strerror(flows.back()->error());
  }
  std::atomic<bool> stopping{false};
  std::vector<std::thread> readers;
  for (const auto& flow : flows) {
    readers.emplace_back([&stopping, fd = flow->fd()] {
      std::vector<std::uint8_t> block(65536);
      while (!stopping && read(fd, block.data(), block.size()) > 0) {
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return Stat("tcp_opened") == kFlows && Stat("tx_packets") > 100 * kFlows; }))
      << EngineLog();
  const std::vector<std::int64_t> shards = ShardFlows(Stats());
  const auto started = std::chrono::steady_clock::now();
  trelk_stop();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(5));
  for (std::size_t i = 0; i < shards.size(); ++i) EXPECT_GT(shards[i], 0) << "shard " << i;
  bool gone = false;
  InNamespace(network_.client(), [&] { gone = if_nametoindex("trelk0") == 0; });
  EXPECT_TRUE(gone) << "every queue is closed";
  stopping = true;
  for (const auto& flow : flows) shutdown(flow->fd(), SHUT_RDWR);
  for (std::thread& reader : readers) reader.join();
}

// A program that resolves names one after another opens a DNS flow per lookup, each from a new
// socket, as glibc's resolver does: every lookup is answered on its first try, even once the
// flows still waiting for a further query after their answer hold every place.
TEST_F(EngineE2E, LookupsFromNewSocketsBackToBackAreAllAnswered) {
  constexpr int kLookups = 2000;
  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  StartEngine({FarProxy::kPort, danted.username(), danted.password()});
  int unanswered = 0;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(InNamespace(network_.client(), [&] {
    socklen_t length = 0;
    const sockaddr_storage server = SocketAddress("198.18.0.2", 53, &length);
    for (int i = 0; i < kLookups; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto query = dns::BuildQuery("files.test", dns::TypeA);
      bool answered = false;
      if (fd >= 0 && query &&
          sendto(fd, query->data(), query->size(), 0, reinterpret_cast<const sockaddr*>(&server), length) >
              0) {
        // One try, with a bound far below a resolver's own time-out of 5 s.
        pollfd ready{fd, POLLIN, 0};
        std::uint8_t answer[512];
        answered = poll(&ready, 1, 2000) == 1 && recv(fd, answer, sizeof answer, 0) >= 2 &&
                   answer[0] == (*query)[0] && answer[1] == (*query)[1];
      }
      if (fd >= 0) close(fd);
      if (!answered) ++unanswered;
    }
  }));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(unanswered, 0) << "in " << took.count() << " ms\n" << EngineLog();
  EXPECT_EQ(Stat("dns_dropped"), 0);
  EXPECT_EQ(Stat("dns_served"), kLookups);
}

// The base64 SHA-256 of a certificate's public key, as Chromium takes a key to trust.
std::string PublicKeyHash(const std::string& certificate) {
  FILE* file = std::fopen(certificate.c_str(), "r");
  if (file == nullptr) return "";
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (length <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  unsigned char text[4 * SHA256_DIGEST_LENGTH / 3 + 4];
  const int written = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(written));
}

// Headless Chromium with its default settings and a new profile, run in a namespace: the page's
// document once loaded and how long the browser ran, start-up included. `trusted` is the key of
// the test's server certificate, which the browser takes from no other site.
struct PageLoad {
  int status = -1;
  std::string document;
  std::chrono::milliseconds took{};
};
PageLoad LoadPage(const std::string& netns, const std::string& profile, const std::string& trusted,
                  const std::string& url) {
  std::vector<std::string> argv = {
      "ip", "netns", "exec", netns, "chromium", "--headless", "--disable-gpu", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + profile, "--ignore-certificate-errors-spki-list=" + trusted,
      // A bound, after which the document is dumped as it stands.
      "--timeout=60000", "--dump-dom", url};
  // Its sandbox refuses to run as root.
  if (geteuid() == 0) argv.insert(argv.begin() + 5, "--no-sandbox");
  PageLoad load;
  const auto began = std::chrono::steady_clock::now();
  load.status = Execute(argv, &load.document);
  load.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  return load;
}

// Whether every address in the namespace has passed duplicate address detection: a browser takes
// its end (for the link-local address of a new link) as a change of network and fails the loads
// under way with ERR_NETWORK_CHANGED.
bool AddressesSettled(const std::string& netns) {
  for (const Json& link : IpJson({"ip", "-n", netns, "-j", "addr"}))
    for (const Json& address : link.value("addr_info", Json::array()))
      if (address.value("tentative", false)) return false;
  return true;
}

// How many of a page's scripts ran: each adds one mark.
int Marks(const std::string& document) {
  int count = 0;
  for (std::size_t at = 0; (at = document.find("class=\"ran\"", at)) != std::string::npos; ++at) ++count;
  return count;
}

// A browser through the tunnel, as a user browses: a plain-HTTP page of a name without an HTTPS
// record, with scripts from four more names, loads over plain HTTP; HTTPS pages of names whose
// resolver has a record load over TLS, one offering only HTTP/2, the other HTTP/3 too, which
// the far side does not serve (its port 443 refuses UDP), so QUIC gets nowhere and the browser
// falls back. Each loads in seconds, as it does without the tunnel.
TEST_F(EngineE2E, ChromiumLoadsPlainAndSecurePagesThroughTheTunnel) {
  for (const char* program : {"/usr/bin/chromium", "/usr/sbin/nginx"})
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is needed (scripts/setup)";
  const std::map<std::string, std::string> plain = {{"page.test", "10.82.0.10"},
                                                    {"a1.test", "10.82.0.11"},
                                                    {"a2.test", "10.82.0.12"},
                                                    {"a3.test", "10.82.0.13"},
                                                    {"a4.test", "10.82.0.14"}};
  const std::map<std::string, std::string> secure = {{"secure.test", "10.82.0.20"},
                                                     {"h2.test", "10.82.0.21"}};
  std::map<std::string, std::string> hosts = plain;
  hosts.insert(secure.begin(), secure.end());
  for (const auto& [name, address] : hosts) ASSERT_TRUE(network_.AddFarAddress(address));
  network_.SetFarHosts(hosts);

  tlsstream::testing::TestPki pki;
  pki.Authority("authority");
  const auto server = pki.Server("authority", "secure", "DNS:secure.test,DNS:h2.test");
  const std::string trusted = PublicKeyHash(server.cert);
  ASSERT_FALSE(trusted.empty());

  const std::string www = dir_.path() + "/www";
  std::filesystem::create_directories(www);
  std::string page = "<!DOCTYPE html><html><head><title>plain</title></head><body><p>plain page</p>\n";
  constexpr int kScripts = 20;
  for (int i = 0; i < kScripts; ++i)
    page += "<script src=\"http://a" + std::to_string(i % 4 + 1) + ".test/mark.js?" + std::to_string(i) +
            "\"></script>\n";
  page += "</body></html>\n";
  std::ofstream(www + "/index.html") << page;
  std::ofstream(www + "/secure.html")
      << "<!DOCTYPE html><html><head><title>secure</title></head><body><p>secure page</p>"
         "<script src=\"/mark.js\"></script></body></html>\n";
  std::ofstream(www + "/mark.js")
      << "document.body.insertAdjacentHTML('beforeend', '<b class=\"ran\"></b>');\n";
  std::string listenPlain, listenSecure;
  for (const auto& [name, address] : plain) listenPlain += "    listen " + address + ":80;\n";
  for (const auto& [name, address] : secure) listenSecure += "    listen " + address + ":443 ssl http2;\n";
  const std::string conf = dir_.path() + "/nginx.conf";
  testpeers::WriteConfig("nginx-far.conf", conf,
                         {{"DIR", dir_.path()},
                          {"PLAIN", listenPlain},
                          {"SECURE", listenSecure},
                          {"CERT", server.cert},
                          {"KEY", server.key}});
  testpeers::Process nginx({"/usr/sbin/ip", "netns", "exec", network_.far(), "/usr/sbin/nginx", "-c", conf,
                            "-e", dir_.path() + "/nginx-error.log"},
                           dir_.path() + "/nginx.out");
  ASSERT_TRUE(
      Eventually([&] { return !nginx.Running() || Connection(network_.far(), "10.82.0.21", 443).ok(); }) &&
      nginx.Running())
      << ReadFile(dir_.path() + "/nginx.out") << ReadFile(dir_.path() + "/nginx-error.log");

  // Without the tunnel, from the far side itself: what the pages take there.
  ASSERT_TRUE(Eventually([&] { return AddressesSettled(network_.far()); }));
  const PageLoad direct =
      LoadPage(network_.far(), dir_.path() + "/direct", trusted, "https://h2.test/secure.html");
  ASSERT_EQ(Marks(direct.document), 1) << direct.document;

  StartResolver();
  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  StartEngine({FarProxy::kPort, danted.username(), danted.password()});
  ASSERT_TRUE(Eventually([&] { return AddressesSettled(network_.client()); }));
  struct Case {
    std::string url;
    int marks;
  };
  const std::vector<Case> pages = {{"http://page.test/", kScripts},
                                   {"https://h2.test/secure.html", 1},
                                   {"https://secure.test/secure.html", 1}};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Case& c = pages[i];
    const PageLoad load =
        LoadPage(network_.client(), dir_.path() + "/profile-" + std::to_string(i), trusted, c.url);
    EXPECT_EQ(load.status, 0) << c.url;
    EXPECT_EQ(Marks(load.document), c.marks) << c.url << "\n" << load.document << EngineLog();
    // A liveness bound: a client left waiting for QUIC waits tens of seconds per connection.
    EXPECT_LT(load.took, direct.took + std::chrono::seconds(10))
        << c.url << " took " << load.took.count() << " ms, " << direct.took.count()
        << " ms without the tunnel";
  }
  // The plain page and its scripts were asked for over HTTP/1.1 (nginx serves HTTPS over HTTP/2
  // here), the secure pages over HTTP/2.
  const std::string access = ReadFile(dir_.path() + "/nginx-access.log");
  EXPECT_THAT(access, HasSubstr("\"GET / HTTP/1.1\""));
  EXPECT_THAT(access, HasSubstr("\"GET /mark.js?19 HTTP/1.1\""));
  EXPECT_THAT(access, HasSubstr("\"GET /secure.html HTTP/2.0\""));
}

// Sockets open in this process: the engine's, and those of the far servers the test runs here.
int OpenSockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with("socket:")) ++count;
  }
  return count;
}

TEST_F(EngineE2E, OnceEveryFlowHasEndedNoSocketIsLeftOpen) {
  FarServer echo(network_.far(), kEchoAddress, kEchoPort, ServeEcho);
  ASSERT_TRUE(echo.ok());
  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  StartEngine({FarProxy::kPort, danted.username(), danted.password()});
  const int before = OpenSockets();

  constexpr int kFlows = 8;
  {
    std::deque<Connection> flows;  // connections stay where they are made
    for (int i = 0; i < kFlows; ++i) {
      flows.emplace_back(network_.client(), kEchoAddress, kEchoPort);
      ASSERT_TRUE(flows.back().ok()) << strerror(flows.back().error());
    }
    for (Connection& flow : flows) {
      ASSERT_TRUE(WriteAll(flow.fd(), "x", 1));
      char back = 0;
      ASSERT_EQ(read(flow.fd(), &back, 1), 1) << EngineLog();
    }
    // The count sees the relays' sockets to the proxy while the flows are open.
    EXPECT_GE(OpenSockets(), before + kFlows);
    // Half of them end from the client's side first, the others by a full close.
    for (int i = 0; i < kFlows; ++i) {
      if (i % 2 == 0) {
        ASSERT_EQ(shutdown(flows[static_cast<std::size_t>(i)].fd(), SHUT_WR), 0);
        EXPECT_EQ(flows[static_cast<std::size_t>(i)].ReadToEnd(), "");
      }
    }
  }
  EXPECT_EQ(Stat("tcp_opened"), kFlows);
  // Every relay's socket to the proxy, and the far server's ends, are closed again.
  EXPECT_TRUE(Eventually([&] { return OpenSockets() == before; }))
      << OpenSockets() << " sockets open, " << before << " before the flows\n"
      << EngineLog();
}

TEST_F(EngineE2E, DigAtTheEngineGetsTheLocalAnswersOverUDPAndTCP) {
  StartResolver();
  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  StartEngine({FarProxy::kPort, danted.username(), danted.password()});
  std::map<std::string, std::string> first;  // what UDP answered, by type
  for (const std::string transport : {"+notcp", "+tcp"}) {
    const std::string a = Dig(network_.client(), {transport, "@198.18.0.2", "web.test", "A"});
    EXPECT_THAT(a, ::testing::StartsWith("198.19.")) << transport << EngineLog();
    const std::string aaaa = Dig(network_.client(), {transport, "@198.18.0.2", "web.test", "AAAA"});
    EXPECT_THAT(aaaa, ::testing::StartsWith("fd12:3456:789b::")) << transport;
    // An HTTPS record only where the name's resolver has one.
    EXPECT_EQ(Dig(network_.client(), {transport, "@198.18.0.2", "web.test", "HTTPS"}), "") << transport;
    EXPECT_EQ(Dig(network_.client(), {transport, "@198.18.0.2", "secure.test", "HTTPS"}),
              "1 . alpn=\"h3,h2\"")
        << transport;
    if (first.empty()) {
      first = {{"A", a}, {"AAAA", aaaa}};
    } else {
      EXPECT_EQ(a, first["A"]) << "one name, one address";
      EXPECT_EQ(aaaa, first["AAAA"]);
    }
  }
  EXPECT_EQ(Stat("dns_served"), 8);
}

TEST_F(EngineE2E, WithoutIPv6AddressQueriesForItAreEmpty) {
  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  StartEngine({FarProxy::kPort, danted.username(), danted.password(), false});
  EXPECT_EQ(Dig(network_.client(), {"web.test", "AAAA"}), "");
  EXPECT_THAT(Dig(network_.client(), {"web.test", "A"}), ::testing::StartsWith("198.19.")) << EngineLog();
  std::string body;
  EXPECT_NE(CurlIn(network_.client(), "-6", "http://web.test/", &body), 0) << body;
}

TEST_F(EngineE2E, OtherQueriesGoThroughTheProxyToTheResolver) {
  // The built-in resolver's address exists on the far side only to notice a query that reaches it.
  const flow::Target builtIn = dns::DefaultResolver();
  ASSERT_TRUE(network_.AddFarAddress(builtIn.Addr->to_string()));
  Sentinel sentinel(network_.far(), builtIn.Addr->to_string());
  ASSERT_TRUE(sentinel.ok());
  StartResolver();

  FarProxy danted(network_, dir_.path());
  ASSERT_EQ(danted.Start(), "");
  StartEngine({FarProxy::kPort, danted.username(), danted.password()});
  EXPECT_THAT(EngineLog(), HasSubstr("forwarding everything else to 10.82.0.53:53 through the proxy"));

  // Sent to the engine's own address: forwarded to the resolver; sent to the resolver's address:
  // forwarded there. Both over UDP and over TCP.
  for (const std::string& server : {std::string("@198.18.0.2"), std::string("@") + kResolverAddress}) {
    for (const std::string transport : {"+notcp", "+tcp"}) {
      EXPECT_EQ(Dig(network_.client(), {transport, server, "forwarded.test", "TXT"}), "\"far side\"")
          << server << " " << transport << EngineLog() << danted.Log();
    }
  }
  EXPECT_EQ(sentinel.Contacts(), 0) << "the built-in resolver was asked";
}

}  // namespace
}  // namespace trelk::e2e
