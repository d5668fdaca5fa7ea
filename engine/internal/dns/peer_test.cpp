// The server between real peers on loopback: dig asks it over UDP and TCP, and what it forwards
// reaches a dnsmasq through an upstream that dials directly instead of through a proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <thread>

#include "dns/server.h"
#include "flow/io_deadline.h"
#include "flow/tcp_stream.h"

// posix_spawnp takes the environment as an argument. Child passes this one on, so dnsmasq starts
// with the same variables as the test itself.
extern char** environ;

namespace trelk::dns {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;

// The shell's exit status is the whole answer, 0 when `command -v` finds the tool, so both output
// streams are thrown away. The tool name goes into the command unquoted and has to be one plain
// word.
bool onPath(const char* tool) {
  std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// An address of our own on loopback, so runs beside each other never share a port.
asio::ip::address_v4 loopbackOfThisRun(uint8_t last) {
  unsigned pid = static_cast<unsigned>(getpid());
  return asio::ip::address_v4(
      {127, static_cast<uint8_t>(100 + pid % 100), static_cast<uint8_t>(pid / 100 % 250), last});
}

// Called before a dial or send of the direct upstream leaves the process. ADD_FAILURE marks the
// test as failed without ending it, which suits a coroutine on the io thread, and the error handed
// back stops the connection or datagram itself.
flow::Status loopbackOnly(const asio::ip::address& a) {
  if (!a.is_loopback()) {
    ADD_FAILURE() << "a test reached out of loopback: " << a.to_string();
    return std::unexpected(flow::Error("not loopback"));
  }
  return {};
}

// Reads one datagram under a deadline from any UDP socket.
awaitable<flow::Result<std::pair<size_t, udp::endpoint>>> receive(udp::socket& s, flow::IoDeadline& d,
                                                                  std::span<uint8_t> buffer) {
  // A deadline already in the past is reported before a read starts, even when a datagram is
  // waiting.
  if (d.Expired()) co_return std::unexpected(flow::TimeoutError());
  udp::endpoint from;
  asio::error_code ec;
  size_t n = co_await s.async_receive_from(
      asio::buffer(buffer.data(), buffer.size()), from,
      asio::bind_cancellation_slot(d.Begin(), asio::redirect_error(use_awaitable, ec)));
  // Asked before ec, because a read cancelled by the deadline also leaves an error in ec. In the
  // other order the caller would see a cancelled operation, and the server, which tells a timeout
  // from other errors, would end a flow it should keep waiting on.
  if (d.End()) co_return std::unexpected(flow::TimeoutError());
  if (ec) co_return std::unexpected(flow::Error(ec));
  co_return std::pair{n, from};
}

// One UDP session of the upstream, on an IPv4 socket of its own. The socket is not bound here, so
// the system picks its port at the first send.
class DirectSession : public flow::PacketSession {
 public:
  explicit DirectSession(const asio::any_io_executor& ex) : socket_(ex, udp::v4()), deadline_(ex) {}
  awaitable<flow::Status> WriteTo(std::span<const uint8_t> payload, flow::Target target) override {
    // The target has to carry an address: it is dereferenced here without a test, and a target
    // known by name only has no place in this session.
    if (auto ok = loopbackOnly(*target.Addr); !ok) co_return ok;
    asio::error_code ec;
    co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()),
                                   udp::endpoint(*target.Addr, target.Port),
                                   asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(flow::Error(ec));
    co_return flow::Status{};
  }
  awaitable<flow::Result<flow::Datagram>> ReadFrom(std::span<uint8_t> buffer) override {
    auto got = co_await receive(socket_, deadline_, buffer);
    if (!got) co_return std::unexpected(got.error());
    co_return flow::Datagram{got->first, got->second};
  }
  flow::Status SetReadDeadline(std::optional<flow::TimePoint> d) override {
    deadline_.Set(d);
    return {};
  }
  void Close() override {
    // The deadline is stopped before its socket goes away. The close takes an error code so that
    // it does not throw, as the server calls Close from a destructor.
    deadline_.Stop();
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  udp::socket socket_;
  flow::IoDeadline deadline_;
};

struct DirectUpstream : flow::Upstream {
  std::string Description() const override { return "direct"; }
  // Always true, so the server tries UDP first for queries that came over UDP, and does not
  // withhold HTTP/3 for want of a UDP path.
  bool MayCarryUDP() const override { return true; }
  awaitable<flow::Result<std::unique_ptr<flow::Stream>>> DialTCP(flow::Context ctx,
                                                                 flow::Target target) override {
    if (auto ok = loopbackOnly(*target.Addr); !ok) co_return std::unexpected(ok.error());
    tcp::socket s(ctx.Executor());
    asio::error_code ec;
    co_await s.async_connect(tcp::endpoint(*target.Addr, target.Port),
                             asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(flow::Error(ec));
    co_return std::make_unique<flow::TcpStream>(std::move(s));
  }
  awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> DialUDP(flow::Context ctx) override {
    co_return std::make_unique<DirectSession>(ctx.Executor());
  }
};

// The server's UDP socket taken as one flow: every datagram is answered to its own source.
class SocketFlow : public PacketConn {
 public:
  // The socket is borrowed and has to outlive the flow. The deadline runs on the socket's own
  // executor.
  SocketFlow(udp::socket& s) : socket_(s), deadline_(s.get_executor()) {}
  awaitable<flow::Result<Packet>> ReadFrom(std::span<uint8_t> buffer) override {
    auto got = co_await receive(socket_, deadline_, buffer);
    if (!got) co_return std::unexpected(got.error());
    co_return Packet{got->first, got->second};
  }
  awaitable<flow::Status> WriteTo(std::span<const uint8_t> payload, udp::endpoint to) override {
    asio::error_code ec;
    co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()), to,
                                   asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(flow::Error(ec));
    co_return flow::Status{};
  }
  flow::Status SetReadDeadline(std::optional<flow::TimePoint> d) override {
    deadline_.Set(d);
    return {};
  }

 private:
  udp::socket& socket_;
  flow::IoDeadline deadline_;
};

// A process of the test, stopped at the end.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> args) {
    // The pointers lead into the strings of args, which is why args is taken by value and stays
    // untouched until the spawn returns. The null pointer at the end is how the new process finds
    // the end of its arguments.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp returns the error number itself. After a failure the content of pid is not
    // specified, so it is set back to -1 for the destructor and for the check in SetUp.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Child() {
    // More than a shortcut: kill with -1 would signal every process this user may signal, and with
    // 0 the test's own process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Waits until the process is really gone and reaps it. The test that drops the resolver midway
    // relies on this: after the reset nothing can answer on that address.
    waitpid(pid, nullptr, 0);
  }
};

// Returns what the command writes to its standard output, and blocks until that output is closed.
// The exit status is dropped, so an empty string stands for no output as well as for a command
// that could not be started.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Each test gets a dnsmasq at `far`, port 53, and the server under test at `server`, with one port
// number for UDP and TCP. A single thread runs io, so the server's coroutines never run at the
// same moment, while the test body blocks in dig on the main thread.
class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp here and the test body does not run, but TearDown still does, with no
    // thread started.
    if (!onPath("dig") || !onPath("dnsmasq")) GTEST_SKIP() << "dig and dnsmasq are needed (scripts/setup)";
    far = loopbackOfThisRun(53);
    // No configuration file, resolv.conf or hosts file is read, so the answers depend on these
    // arguments and not on the machine, and dnsmasq has no further server to ask.
    std::vector<std::string> args = {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--bind-interfaces", "--listen-address=" + far.to_string(),
                                     "--port=53", "--address=/site.test/10.9.8.7",
                                     "--mx-host=mail.test,mx.mail.test,10",
                                     // HTTPS records: priority 1, target the root, alpn "h3" "h2", and "h2".
                                     "--dns-rr=secure.test,65,00010000010006026833026832",
                                     "--dns-rr=h2.test,65,0001000001000302683"
                                     "2",
                                     "--local-ttl=60", "--log-facility=/dev/null"};
    // Twelve texts of 100 bytes: more than a UDP answer of 1232 bytes holds.
    for (char c = 'a'; c < 'a' + 12; ++c) args.push_back("--txt-record=big.test," + std::string(100, c));
    resolverProcess = std::make_unique<Child>(args);
    ASSERT_GT(resolverProcess->pid, 0);

    server = loopbackOfThisRun(1);
    // Port 0 lets the system choose. The acceptor then takes the same number for TCP, since dig
    // turns to the same port when a UDP answer is truncated.
    udpSocket = std::make_unique<udp::socket>(io, udp::endpoint(server, 0));
    port = udpSocket->local_endpoint().port();
    acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(server, port));
    pool = fakeip::Mapper::New(flow::ParsePrefix("198.19.0.0/16").value(),
                               flow::ParsePrefix("fd12:3456:789b::/96").value(), 8192, 0)
               .value();
    // `server` is in the listen list and is also the destination given for each flow, so queries
    // are forwarded to the default resolver, here dnsmasq. The empty last argument leaves the
    // waits at their defaults, 5 s in all and 2 s for UDP.
    resolver = Resolver::New(std::make_shared<DirectUpstream>(),
                             [this](std::string_view n) { return pool->Addresses(n); }, true,
                             slots::Limit(200), {}, {server}, flow::Target::OfAddr(far, 53), {});
    asio::co_spawn(io, serveUDP(), asio::detached);
    asio::co_spawn(io, serveTCP(), asio::detached);
    // Started after both coroutines are spawned: run returns at once when io has no work.
    thread = std::thread([this] { io.run(); });
    // dnsmasq is ready once it answers.
    for (int i = 0; i < 50 && run(dig("site.test A", far)).find("10.9.8.7") == std::string::npos; ++i)
      usleep(100000);
  }

  void TearDown() override {
    io.stop();
    // Joined before the members are destroyed, as the coroutines on that thread use them. The
    // thread is not joinable when SetUp skipped or failed early.
    if (thread.joinable()) thread.join();
  }

  awaitable<void> serveUDP() {
    SocketFlow flow(*udpSocket);
    // ServePacket returns once the socket has been quiet, 5 s at first and 250 ms after a query,
    // and the next round takes the same socket as a new flow.
    for (;;) co_await resolver->ServePacket(flow, server);
  }
  awaitable<void> serveTCP() {
    for (;;) {
      asio::error_code ec;
      tcp::socket s = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      // Each connection runs as its own coroutine, so one that stays open does not hold up the
      // next accept.
      asio::co_spawn(io, serveOne(std::make_unique<flow::TcpStream>(std::move(s))), asio::detached);
    }
  }
  // The coroutine owns the stream. ServeStream returns only when its forwards have ended, so none
  // of them still uses the stream when it is closed and freed.
  awaitable<void> serveOne(std::unique_ptr<flow::TcpStream> conn) {
    co_await resolver->ServeStream(*conn, server);
    conn->Close();
  }

  // dnsmasq is asked on dig's default port 53, the server on the port chosen in SetUp. One try
  // makes a lost answer show instead of being retried, and +short leaves just the record data,
  // which the tests compare whole. `extra` comes after +short so that it can undo it.
  std::string dig(const std::string& question, asio::ip::address_v4 at, std::string extra = "") {
    return "dig @" + at.to_string() + (at == server ? " -p " + std::to_string(port) : "") +
           " +tries=1 +time=5 +short " + extra + " " + question;
  }

  // Declared first and so destroyed last, after the sockets and the acceptor that refer to it.
  asio::io_context io;
  asio::ip::address_v4 far, server;
  uint16_t port = 0;
  std::unique_ptr<Child> resolverProcess;
  std::unique_ptr<udp::socket> udpSocket;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<fakeip::Mapper> pool;
  std::shared_ptr<Resolver> resolver;
  std::thread thread;
};

// The addresses come from the pool, and the second round over TCP has to get the same ones, as a
// name keeps its pair. SVCB is answered empty on the spot, and MX shows that a type the server
// does not answer itself reaches dnsmasq.
TEST_F(Peers, DigGetsFakeAnswersAndForwardedOnesOverUDPAndTCP) {
  struct Case {
    std::string question, want;
  };
  for (std::string transport : {"+notcp", "+tcp"}) {
    for (const Case& c : std::vector<Case>{
             {"site.test A", "198.19.0.1\n"},
             {"site.test AAAA", "fd12:3456:789b::1\n"},
             {"Site.Test. HTTPS", ""},
             {"site.test SVCB", ""},
             {"mail.test MX", "10 mx.mail.test.\n"},
         }) {
      EXPECT_EQ(run(dig(c.question, server, transport)), c.want) << transport << " " << c.question;
    }
  }
}

// The first round over UDP fetches the records and the TCP round can already use the kept ones.
// The last question waits out the 2 s for UDP before TCP is tried, and still ends inside dig's 5
// s.
TEST_F(Peers, HTTPSAnswersSayWhatTheResolversRecordSaysAndAreKept) {
  struct Case {
    std::string question, want;
  };
  const std::vector<Case> cases = {
      {"secure.test HTTPS", "1 . alpn=\"h3,h2\"\n"},
      {"H2.test HTTPS", "1 . alpn=\"h2\"\n"},
      // dnsmasq refuses the type for a name it holds other data of: no record either.
      {"site.test HTTPS", ""},
  };
  for (std::string transport : {"+notcp", "+tcp"}) {
    for (const Case& c : cases)
      EXPECT_EQ(run(dig(c.question, server, transport)), c.want) << transport << " " << c.question;
  }
  // Kept for the records' time: answered with the resolver gone.
  resolverProcess.reset();
  EXPECT_EQ(run(dig("secure.test HTTPS", server)), cases[0].want);
  // Asked above as H2.test, so this also shows that a kept record is found whatever the case of
  // the name.
  EXPECT_EQ(run(dig("h2.test HTTPS", server)), cases[1].want);
  // Not kept and the resolver gone: no record, within dig's one try of 5 s.
  EXPECT_EQ(run(dig("new.test HTTPS", server)), "");
}

// Each TXT record takes at least 113 bytes, 12 of fixed fields and a compressed name plus a length
// byte and 100 of text, so twelve take 1356 and cannot fit 1232.
TEST_F(Peers, ALongAnswerReachesAUDPClientThroughTheTruncatedForm) {
  // Over UDP dnsmasq cuts the answer for dig's 1232 bytes; dig asks again over TCP.
  std::string out = run(dig("big.test TXT", server, "+notcp"));
  for (char c = 'a'; c < 'a' + 12; ++c) EXPECT_NE(out.find(std::string(100, c)), std::string::npos) << c;
  // +ignore keeps dig from going on to TCP, so the truncated answer itself is printed. +noshort
  // and +comments bring back the header line that lists the flags.
  std::string cut = run(dig("big.test TXT", server, "+notcp +ignore +noshort +comments"));
  EXPECT_NE(cut.find(" tc"), std::string::npos) << cut;
}

}  // namespace
}  // namespace trelk::dns
