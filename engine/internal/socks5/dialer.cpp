/*
 * Opens TCP streams and UDP packet sessions through a SOCKS5 proxy. Both dial methods get a
 * connection from dial_, then run the greeting, the login if chosen and one request under a
 * deadline guard. DialTCP hands that same connection on as the stream, while DialUDP opens a
 * socket to the announced relay and gives the Session both. A refused UDP ASSOCIATE shuts
 * refused_, which makes DialUDP fail before dialing until the gate opens again; ProbeUDP runs the
 * same exchange without touching the gate.
 */
#include "socks5/dialer.h"

#include <array>
#include <cstring>

#include "deadline/guard.h"
#include "flow/target.h"
#include "log/log.h"
#include "socks5/relay.h"
#include "socks5/session.h"
#include "socks5/wire.h"

namespace trelk::socks5 {
namespace {

using flow::Errorf;
using flow::Result;
using flow::Status;

// Username/password sub-negotiation: one message out, two bytes back.
asio::awaitable<Status> authenticate(flow::Stream& conn, const std::string& username,
                                     const std::string& password) {
  // Each length travels in a single byte, so 256 would go out as 0 and the proxy would misread
  // what follows. The check comes before any byte of this message is written.
  if (username.size() > kMaxName || password.size() > kMaxName) {
    co_return std::unexpected(flow::Error("login or password is longer than 255 bytes"));
  }
  std::vector<std::uint8_t> message;
  // The exact final size: the version, two length bytes and both texts, for example 3 + 5 + 2 = 10
  // for "alice" and "pw". The vector therefore does not move the credentials to a new block while
  // it grows.
  message.reserve(3 + username.size() + password.size());
  message.push_back(kLoginVersion);
  message.push_back(static_cast<std::uint8_t>(username.size()));
  message.insert(message.end(), username.begin(), username.end());
  message.push_back(static_cast<std::uint8_t>(password.size()));
  message.insert(message.end(), password.begin(), password.end());
  Status sent = co_await conn.Write(message);
  // The message holds the password: it leaves no copy behind in freed memory.
  std::memset(message.data(), 0, message.size());
  if (!sent) co_return std::unexpected(Errorf("sending credentials: %w", sent.error()));
  std::array<std::uint8_t, 2> reply;
  if (Status got = co_await flow::ReadFull(conn, reply); !got) {
    co_return std::unexpected(Errorf("credentials reply: %w", got.error()));
  }
  // Only the second byte decides. The first is not examined, so {9, 0} counts as success just as
  // {1, 0} does.
  if (reply[1] != 0x00) co_return std::unexpected(flow::Error("the proxy rejected the login or password"));
  co_return Status();
}

// The greeting: the methods offered, the one the proxy chose, and its sub-negotiation.
asio::awaitable<Status> handshake(flow::Stream& conn, const std::string& username,
                                  const std::string& password) {
  // The version, the number of methods, then the methods. With a login, the method without one
  // stays on offer, so a proxy that asks for no credentials still accepts the greeting.
  static constexpr std::uint8_t kPlain[] = {kVersion, 1, kMethodNone};
  static constexpr std::uint8_t kWithLogin[] = {kVersion, 2, kMethodLogin, kMethodNone};
  // The username alone decides: a password with an empty username offers no login.
  const std::span<const std::uint8_t> greeting =
      username.empty() ? std::span<const std::uint8_t>(kPlain) : std::span<const std::uint8_t>(kWithLogin);
  if (Status sent = co_await conn.Write(greeting); !sent) {
    co_return std::unexpected(Errorf("greeting: %w", sent.error()));
  }
  std::array<std::uint8_t, 2> reply;
  if (Status got = co_await flow::ReadFull(conn, reply); !got) {
    co_return std::unexpected(Errorf("greeting reply: %w", got.error()));
  }
  if (reply[0] != kVersion)
    co_return std::unexpected(Errorf("the proxy replied with version %d instead of 5", reply[0]));
  switch (reply[1]) {
    case kMethodNone:
      co_return Status();
    case kMethodLogin:
      // Followed even when no login was offered: the proxy then gets empty credentials.
      co_return co_await authenticate(conn, username, password);
    case kMethodRefused:
      co_return std::unexpected(flow::Error("the proxy rejected every offered authentication method"));
    default:
      co_return std::unexpected(
          Errorf("the proxy chose an unsupported authentication method 0x%02x", reply[1]));
  }
}

// The bound address after a reply's first four bytes: address and port in one read, a name's
// length byte first.
asio::awaitable<Result<flow::Target>> readAddress(flow::Stream& conn, std::uint8_t type) {
  // Room for the longest case, a name of 255 bytes and two port bytes. An IPv4 address uses 6 of
  // them with its port, an IPv6 address 18.
  std::array<std::uint8_t, kMaxName + 2> buffer;
  std::size_t length;
  switch (type) {
    case kTypeIPv4:
      length = 4;
      break;
    case kTypeIPv6:
      length = 16;
      break;
    case kTypeName: {
      std::uint8_t n;
      // The length byte has to be read by itself, since it tells how much may be read next. A
      // length of 0 leaves just the two port bytes to read.
      if (Status got = co_await flow::ReadFull(conn, {&n, 1}); !got) co_return std::unexpected(got.error());
      length = n;
      break;
    }
    default:
      co_return std::unexpected(Errorf("unknown address type 0x%02x", type));
  }
  // Asks for exactly the address and port. After a CONNECT reply the target's first bytes may
  // already be waiting, and reading one byte too many would take it from the stream handed to the
  // caller.
  if (Status got = co_await flow::ReadFull(conn, std::span(buffer).first(length + 2)); !got) {
    co_return std::unexpected(got.error());
  }
  // The port comes high byte first: the bytes 1 and 187 give 1 << 8 | 187 = 443.
  const std::uint16_t port = static_cast<std::uint16_t>(buffer[length] << 8 | buffer[length + 1]);
  if (type == kTypeName)
    co_return flow::Target::OfName(std::string(buffer.begin(), buffer.begin() + length), port);
  if (type == kTypeIPv4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), buffer.data(), bytes.size());
    co_return flow::Target::OfAddr(asio::ip::address_v4(bytes), port);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), buffer.data(), bytes.size());
  co_return flow::Target::OfAddr(Unmap(asio::ip::address_v6(bytes)), port);
}

// One request and its reply; the bound address of the reply.
asio::awaitable<Result<flow::Target>> request(flow::Stream& conn, std::uint8_t command,
                                              const flow::Target& target) {
  const std::string_view name = CommandName(command);
  std::array<std::uint8_t, 3 + kMaxAddress> message{kVersion, command, 0x00};
  // AppendAddress fills the array behind the three fixed bytes and returns how much it used, so
  // only that part of the array is sent. An IPv4 target makes a request of 3 + 7 = 10 bytes.
  const std::size_t length = 3 + AppendAddress(std::span(message).subspan(3), target);
  if (Status sent = co_await conn.Write(std::span(message).first(length)); !sent) {
    co_return std::unexpected(Errorf("%s request: %w", name, sent.error()));
  }
  std::array<std::uint8_t, 4> head;  // version, reply code, reserved, address type
  if (Status got = co_await flow::ReadFull(conn, head); !got) {
    // A hang-up before the four bytes are complete counts as an answer of no. For UDP ASSOCIATE
    // the error gets the refusal kind, which makes DialUDP shut its gate; for CONNECT it has no
    // special kind. A hang-up later, inside the bound address, is reported as an ordinary read
    // error.
    if (got.error().Kind() == flow::ErrorKind::kEndOfStream) {
      const flow::ErrorKind kind =
          command == kCommandAssociate ? flow::ErrorKind::kRefusedUDP : flow::ErrorKind::kNone;
      co_return std::unexpected(
          flow::Error(kind, log::Sprintf("the proxy closed the connection instead of answering %s", name)));
    }
    co_return std::unexpected(Errorf("%s reply: %w", name, got.error()));
  }
  // The version and the reserved byte are not examined. On a refusal the address that may follow
  // stays unread, which does no harm because the callers close the connection after an error.
  if (const std::uint8_t code = head[1]; code != 0x00) {
    const flow::ErrorKind kind =
        command == kCommandAssociate ? flow::ErrorKind::kRefusedUDP : flow::ErrorKind::kNone;
    co_return std::unexpected(flow::Error(
        kind, log::Sprintf("the proxy refused %s (code 0x%02x: %s)", name, code, ReplyText(code))));
  }
  Result<flow::Target> bound = co_await readAddress(conn, head[3]);
  if (!bound) co_return std::unexpected(Errorf("%s reply: %w", name, bound.error()));
  co_return bound;
}

asio::awaitable<Status> requestConnect(flow::Stream& conn, const flow::Target& target) {
  // Checked here because the name's length must fit in one byte and the request is built in an
  // array of fixed size. The greeting has already been exchanged, but no byte of the request goes
  // out.
  if (target.Name.size() > kMaxName)
    co_return std::unexpected(Errorf("the name is longer than 255 bytes: %q", target.Name));
  // The bound address itself is dropped. It still has to be read in full, or its bytes would
  // appear at the start of the caller's stream.
  Result<flow::Target> bound = co_await request(conn, kCommandConnect, target);
  if (!bound) co_return std::unexpected(std::move(bound).error());
  co_return Status();
}

asio::awaitable<Result<asio::ip::udp::endpoint>> requestAssociate(flow::Stream& conn) {
  // The client's own address is not known before the first datagram: 0.0.0.0 port 0.
  const flow::Target any = flow::Target::OfAddr(asio::ip::address_v4::any(), 0);
  Result<flow::Target> bound = co_await request(conn, kCommandAssociate, any);
  if (!bound) co_return std::unexpected(std::move(bound).error());
  // Using a name would need a lookup, which this client does not do. The proxy did grant the
  // request, so the error is not of the refusal kind and the UDP gate stays open.
  if (bound->IsName()) {
    co_return std::unexpected(
        Errorf("the proxy returned the relay as a domain name %q, which is unsupported", bound->Name));
  }
  co_return asio::ip::udp::endpoint(*bound->Addr, bound->Port);
}

// Runs a handshake step between the guard and its finish.
template <class T, class F>
asio::awaitable<T> guarded(const flow::Context& ctx, flow::Stream& conn, F step) {
  // Set before the first byte is exchanged, so a silent proxy cannot hold the handshake for ever.
  // If the guard cannot be set, step does not run.
  flow::Result<deadline::Finish> finish = deadline::Guard(ctx, conn, kHandshakeFallback);
  if (!finish) co_return std::unexpected(std::move(finish).error());
  // step is held by value in this frame while its coroutine runs. That matters because a coroutine
  // made from a lambda reads its captures through the lambda object. The result then passes
  // through finish, which returns the final one.
  T result = co_await step();
  co_return (*finish)(std::move(result));
}

}  // namespace

Dialer::Dialer(proxyaddr::DialFunc dial, std::string address, std::string username, std::string password,
               std::chrono::nanoseconds refusalTTL, cooldown::Gate::Now now)
    : dial_(std::move(dial)),
      address_(std::move(address)),
      username_(std::move(username)),
      password_(std::move(password)),
      refused_(refusalTTL, now) {}

std::string Dialer::Description() const {
  if (!username_.empty()) return log::Sprintf("socks5://%s@%s", username_, address_);
  return log::Sprintf("socks5://%s", address_);
}

bool Dialer::MayCarryUDP() const { return !refused_.IsShut(); }

asio::awaitable<Status> Dialer::connect(flow::Context ctx, flow::Stream& conn,
                                        const flow::Target& target) const {
  co_return co_await guarded<Status>(ctx, conn, [&]() -> asio::awaitable<Status> {
    if (Status greeted = co_await handshake(conn, username_, password_); !greeted) co_return greeted;
    co_return co_await requestConnect(conn, target);
  });
}

asio::awaitable<Result<asio::ip::udp::endpoint>> Dialer::associate(flow::Context ctx,
                                                                   flow::Stream& conn) const {
  co_return co_await guarded<Result<asio::ip::udp::endpoint>>(
      ctx, conn, [&]() -> asio::awaitable<Result<asio::ip::udp::endpoint>> {
        if (Status greeted = co_await handshake(conn, username_, password_); !greeted) {
          co_return std::unexpected(std::move(greeted).error());
        }
        co_return co_await requestAssociate(conn);
      });
}

void Dialer::noteRefusal(const flow::Error& error) {
  refused_.Shut();
  log::Infof("the proxy refused UDP ASSOCIATE (%v): dropping UDP for %s", error, refused_.TTL());
}

asio::awaitable<Result<std::unique_ptr<flow::Stream>>> Dialer::DialTCP(flow::Context ctx,
                                                                       flow::Target target) {
  Result<proxyaddr::Connection> conn = co_await dial_(ctx);
  if (!conn) co_return std::unexpected(Errorf("socks5: could not connect to the proxy: %w", conn.error()));
  // The handshake's error already names the step that failed, and the prefix is put before it, as
  // in "socks5: CONNECT reply: i/o timeout".
  if (Status connected = co_await connect(ctx, *conn->stream, target); !connected) {
    conn->stream->Close();
    co_return std::unexpected(Errorf("socks5: %w", connected.error()));
  }
  co_return std::move(conn->stream);
}

asio::awaitable<Result<std::unique_ptr<flow::PacketSession>>> Dialer::DialUDP(flow::Context ctx) {
  // Asked before dial_, so a recent refusal costs no connection. The error has the same kind as a
  // fresh refusal, so callers can treat both alike.
  if (refused_.IsShut()) {
    co_return std::unexpected(
        flow::Error(flow::ErrorKind::kRefusedUDP, "the proxy refused UDP ASSOCIATE recently"));
  }
  Result<proxyaddr::Connection> conn = co_await dial_(ctx);
  if (!conn) co_return std::unexpected(Errorf("udp: could not connect to the proxy: %w", conn.error()));
  // The proxy's own IP is needed by ResolveRelay below, so a candidate that does not parse is
  // turned down before an association is requested.
  const Result<flow::AddrPort> proxy = flow::ParseAddrPort(conn->candidate);
  if (!proxy) {
    conn->stream->Close();
    co_return std::unexpected(
        Errorf("udp: the proxy address is not IP:port (%q): %w", conn->candidate, proxy.error()));
  }
  Result<asio::ip::udp::endpoint> bound = co_await associate(ctx, *conn->stream);
  if (!bound) {
    conn->stream->Close();
    // Only an error of the refusal kind shuts the gate. A rejected login, for instance, says
    // nothing about UDP and leaves the next call free to try.
    if (flow::RefusedUDP(bound.error())) noteRefusal(bound.error());
    co_return std::unexpected(Errorf("udp: %w", bound.error()));
  }
  const asio::ip::udp::endpoint relay = ResolveRelay(*bound, {proxy->Addr, proxy->Port});

  asio::ip::udp::socket socket(ctx.Executor());
  std::error_code ec;
  // The protocol is taken from the relay, not from the proxy, so a proxy reached over IPv4 may
  // announce an IPv6 relay.
  socket.open(relay.protocol(), ec);
  // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other senders are
  // not delivered, and a relay without a route can fail here rather than at the first write.
  if (!ec) socket.connect(relay, ec);
  if (ec) {
    conn->stream->Close();
    co_return std::unexpected(Errorf("udp: could not open a socket to relay %s: %w", relay, flow::Error(ec)));
  }
  // The larger buffers are a wish: the session works with smaller ones, so a failure is logged and
  // the dial goes on.
  if (socket.set_option(asio::socket_base::receive_buffer_size(kRelayBuffer), ec); ec) {
    log::Debugf("udp: could not enlarge the read buffer: %v", ec);
  }
  if (socket.set_option(asio::socket_base::send_buffer_size(kRelayBuffer), ec); ec) {
    log::Debugf("udp: could not enlarge the write buffer: %v", ec);
  }
  // The Session takes the control connection too, because the association ends when that
  // connection closes.
  co_return std::make_unique<Session>(std::move(socket), std::move(conn->stream));
}

asio::awaitable<std::optional<bool>> Dialer::ProbeUDP(flow::Context ctx, flow::Duration perAttempt) {
  const flow::Context attempt = flow::Context::WithTimeout(ctx, perAttempt);
  bool granted = false;
  // One context bounds both the dial and the handshake, so together they get perAttempt, not each
  // of them.
  if (Result<proxyaddr::Connection> conn = co_await dial_(attempt)) {
    granted = (co_await associate(attempt, *conn->stream)).has_value();
    conn->stream->Close();
  }
  // Asked last, after the connection is closed. Once the caller's own context has ended, a false
  // may merely be the result of that, so no answer is given, not even a granted one. When just the
  // attempt timed out, ctx is not done and the answer is false.
  if (ctx.Done()) co_return std::nullopt;
  co_return granted;
}

}  // namespace trelk::socks5
