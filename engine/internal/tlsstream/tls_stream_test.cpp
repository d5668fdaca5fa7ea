/*
 * Drives the TLS client stream against real TLS servers on loopback, with certificates made for
 * the run. Server and client are coroutines on one io_context: Serve queues the server side, then
 * Run executes the client body, which dials, connects and checks what it reads. Server-side
 * findings, such as the SNI received, are left in variables that the tests examine after Run
 * returns. Trust is narrowed to one authority before a client configuration is loaded, so
 * certificates from the other authority must be refused.
 */
#include "tlsstream/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <functional>
#include <string>

#include "flow/tcp_stream.h"
#include "flow/testing/loopback.h"
#include "tlsstream/testing/test_pki.h"

namespace trelk::tlsstream {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using flow::testing::Bytes;
using flow::testing::ReadAll;

// Lets a set number of bytes through, then ends the stream as if the peer had closed it.
class CutStream final : public flow::StreamWrapper {
 public:
  // The allowance is held by reference so that a test can change it while the stream is in use; it
  // must outlive the stream. An empty optional means no limit, and zero means the end has been
  // reached.
  CutStream(std::unique_ptr<flow::Stream> inner, std::optional<std::size_t>& allowance)
      : StreamWrapper(std::move(inner)), allowance_(allowance) {}
  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override {
    if (allowance_ && *allowance_ == 0) co_return std::unexpected(flow::EndOfStreamError());
    // Shortening the buffer keeps a read from passing the cut, so the subtraction below cannot
    // wrap. With 10 bytes allowed and a 4096-byte buffer, the inner read is offered 10; if 6
    // arrive, 4 remain for the next call.
    if (allowance_) buffer = buffer.first(std::min(buffer.size(), *allowance_));
    flow::Result<std::size_t> n = co_await StreamWrapper::Read(buffer);
    if (n && allowance_) *allowance_ -= *n;
    co_return n;
  }

 private:
  std::optional<std::size_t>& allowance_;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPki();
    ca_ = pki_->Authority("ca");
    // Its certificate carries the right name, localhost, but this authority is left out of
    // TrustOnly, so the issuer is the one thing wrong with it.
    pki_->Authority("stranger");
    byName_ = pki_->Server("ca", "localhost", "DNS:localhost");
    byAddress_ = pki_->Server("ca", "address", "IP:127.0.0.1,IP:::1");
    otherName_ = pki_->Server("ca", "other", "DNS:other.test");
    strangers_ = pki_->Server("stranger", "strangers", "DNS:localhost");
    // Must come before SetUp, where ClientConfig::New loads the trust store.
    pki_->TrustOnly(ca_);
  }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    flow::Result<std::shared_ptr<const ClientConfig>> config = ClientConfig::New();
    // A fatal failure here makes the test framework skip the test body, so no test dereferences an
    // empty config_.
    ASSERT_TRUE(config) << config.error().Message();
    config_ = *config;
  }

  void Run(const std::function<asio::awaitable<void>()>& body) { flow::testing::RunToEnd(io_, body); }

  // The connection can complete from the listening socket's backlog, so it does not matter whether
  // the server coroutine has reached its accept yet.
  asio::awaitable<std::unique_ptr<flow::Stream>> Dial() {
    tcp::socket socket(io_);
    co_await socket.async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
    co_return std::make_unique<flow::TcpStream>(std::move(socket));
  }

  // Serves one TLS connection with the key pair; session gets the stream after its handshake.
  using Session = std::function<asio::awaitable<void>(asio::ssl::stream<tcp::socket>&)>;
  // Serves a single connection, so a test calls this once per dial. Nothing runs until the
  // io_context does, by which time this call has returned; the key pair and session are therefore
  // captured by value.
  void Serve(const testing::KeyPair& pair, Session session) {
    asio::co_spawn(
        io_,
        [this, pair, session]() -> asio::awaitable<void> {
          asio::ssl::context c = testing::ServerContext(pair);
          asio::ssl::stream<tcp::socket> stream(co_await acceptor_.async_accept(asio::use_awaitable), c);
          std::error_code ec;
          co_await stream.async_handshake(asio::ssl::stream_base::server,
                                          asio::redirect_error(asio::use_awaitable, ec));
          // Read even when the handshake failed, since the cases with a refused certificate check
          // the SNI too. A null pointer becomes an empty string, which stays distinct from the
          // initial "(no handshake)".
          const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
          serverSNI_ = sni != nullptr ? sni : "";
          if (!ec) co_await session(stream);
        },
        asio::detached);
  }

  // Echoes until the client's closing alert, then says "bye" and closes properly.
  template <class S>
  static asio::awaitable<void> Echo(S& stream) {
    co_await flow::testing::Echo(stream);
    std::error_code ec;
    // Sent after the client has closed its writing side, so receiving it shows that the client can
    // still read after CloseWrite.
    co_await asio::async_write(stream, asio::buffer("bye", 3), asio::redirect_error(asio::use_awaitable, ec));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  static inline testing::TestPki* pki_;
  static inline testing::KeyPair ca_, byName_, byAddress_, otherName_, strangers_;
  asio::io_context io_;
  // Built from io_, which therefore has to be declared before it.
  tcp::acceptor acceptor_ = flow::testing::ListenOnLoopback(io_);
  std::shared_ptr<const ClientConfig> config_;
  std::string serverSNI_ = "(no handshake)";
};

TEST_F(TlsStreamTest, CarriesDataBothWaysAndHalfCloses) {
  Serve(byName_, [](auto& s) { return Echo(s); });
  Run([&]() -> asio::awaitable<void> {
    const flow::Context ctx = flow::Context::Background(io_.get_executor());
    auto tls = co_await TlsStream::Connect(ctx, co_await Dial(), *config_, "localhost");
    EXPECT_TRUE(tls) << tls.error().Message();
    // The fatal assertions use a plain return, which a coroutine does not allow, so the check is
    // followed by an explicit co_return.
    if (!tls) co_return;
    // More than fits in the socket buffers, so writing and reading must overlap.
    std::string big(3 << 20, '\0');
    // The second term shifts the pattern by one for each 4096-byte block: byte 0 is 0, while byte
    // 4096 is 28672 + 1, whose low byte is 1. Without it the data would repeat every 256 bytes and
    // a lost or swapped block could go unnoticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    auto write = [&]() -> asio::awaitable<flow::Status> { co_return co_await (*tls)->Write(Bytes(big)); };
    // Failures come back as values rather than exceptions, so neither side cancels the other and
    // both results are there to check.
    auto [sent, echoed] = co_await (write() && ReadAll(**tls, big.size()));
    EXPECT_TRUE(sent);
    // Compared as a boolean so that a failure prints the size received instead of 3 MB of data.
    EXPECT_TRUE(echoed.first == big) << echoed.first.size();
    EXPECT_TRUE(co_await (*tls)->CloseWrite());
    auto [rest, end] = co_await ReadAll(**tls);
    EXPECT_EQ(rest, "bye");
    EXPECT_TRUE(end.Is(flow::ErrorKind::kEndOfStream)) << end.Message();
    (*tls)->Close();
    std::uint8_t b[1];
    // Reading had already ended with kEndOfStream; after a local Close the error has to be kClosed
    // instead.
    flow::Result<std::size_t> n = co_await (*tls)->Read(b);
    EXPECT_TRUE(!n && n.error().Is(flow::ErrorKind::kClosed));
    flow::Status w = co_await (*tls)->Write(Bytes("x"));
    EXPECT_TRUE(!w && w.error().Is(flow::ErrorKind::kClosed));
  });
  EXPECT_EQ(serverSNI_, "localhost");
}

TEST_F(TlsStreamTest, VerifiesThePeerByNameOrAddress) {
  struct Case {
    const char* what;
    testing::KeyPair pair;
    const char* serverName;
    const char* error;  // a part of the failure's text; empty for success
    const char* sni;
  };
  // Each failing case has a single defect: a wrong name under the trusted authority, or the right
  // name under the unknown one. Dial connects to the same acceptor whatever the server name, so
  // "[::1]" tests verification and SNI, not an IPv6 connection.
  const std::vector<Case> cases = {
      {"name matches", byName_, "localhost", "", "localhost"},
      {"trailing dot", byName_, "localhost.", "", "localhost"},
      {"name of another host", otherName_, "localhost",
       "tls: certificate verification failed: hostname mismatch", "localhost"},
      {"unknown authority", strangers_, "localhost",
       "tls: certificate verification failed: unable to get local issuer certificate", "localhost"},
      {"address matches, no SNI", byAddress_, "127.0.0.1", "", ""},
      {"IPv6 address in brackets", byAddress_, "[::1]", "", ""},
      {"name where an address is needed", byName_, "127.0.0.1",
       "tls: certificate verification failed: IP address mismatch", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture lives through all the cases, so without this reset a server that never ran would
    // pass on the previous case's SNI.
    serverSNI_ = "(no handshake)";
    Serve(c.pair, [](auto& s) { return Echo(s); });
    Run([&]() -> asio::awaitable<void> {
      const flow::Context ctx = flow::Context::Background(io_.get_executor());
      auto tls = co_await TlsStream::Connect(ctx, co_await Dial(), *config_, c.serverName);
      if (*c.error == '\0') {
        EXPECT_TRUE(tls) << tls.error().Message();
        if (tls) {
          EXPECT_TRUE(co_await (*tls)->Write(Bytes("ping")));
          EXPECT_TRUE(co_await (*tls)->CloseWrite());
          auto [got, end] = co_await ReadAll(**tls);
          EXPECT_EQ(got, "pingbye");
        }
      } else {
        EXPECT_FALSE(tls);
        if (!tls) {
          EXPECT_EQ(tls.error().Message(), c.error);
        }
      }
    });
    EXPECT_EQ(serverSNI_, c.sni);
  }
}

TEST_F(TlsStreamTest, TheContextBoundsTheHandshake) {
  struct Case {
    const char* what;
    // A function rather than a ready context, so that the 50 ms start when the case's own
    // coroutine runs, not when the table is built.
    std::function<flow::Context(const flow::Context&)> derive;
    flow::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"deadline", [](const flow::Context& c) { return flow::Context::WithTimeout(c, 50ms); },
       flow::ErrorKind::kDeadlineExceeded},
      {"cancelled",
       [](const flow::Context& c) {
         flow::Context ctx = flow::Context::WithCancel(c);
         // Cancelled before Connect is called, which covers a context that has already ended,
         // while the deadline case ends during the wait for the server's reply.
         ctx.Cancel();
         return ctx;
       },
       flow::ErrorKind::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool peerSawClose = false;
    // A peer that accepts and never answers the client's hello.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tcp::socket peer = co_await acceptor_.async_accept(asio::use_awaitable);
          char buffer[4096];
          std::error_code ec;
          // Discards the client's hello and goes on until a read fails, which happens once the
          // client's side of the connection closes. A connection left open would keep this loop
          // waiting.
          while (!ec) {
            co_await peer.async_read_some(asio::buffer(buffer),
                                          asio::redirect_error(asio::use_awaitable, ec));
          }
          peerSawClose = true;
        },
        asio::detached);
    Run([&]() -> asio::awaitable<void> {
      const flow::Context ctx = c.derive(flow::Context::Background(io_.get_executor()));
      auto tls = co_await TlsStream::Connect(ctx, co_await Dial(), *config_, "localhost");
      EXPECT_FALSE(tls);
      if (!tls) {
        EXPECT_TRUE(tls.error().Is(c.kind)) << tls.error().Message();
      }
    });
    EXPECT_TRUE(peerSawClose);
  }
}

TEST_F(TlsStreamTest, RunsInsideAnotherTlsStream) {
  // The two layers present different certificates, localhost outside and other.test inside, so
  // each client handshake must verify against its own server name.
  Serve(byName_, [this](asio::ssl::stream<tcp::socket>& outer) -> asio::awaitable<void> {
    asio::ssl::context c = testing::ServerContext(otherName_);
    // The template argument is a reference: the inner stream borrows the outer one, which stays
    // alive in the coroutine that awaits this session.
    asio::ssl::stream<asio::ssl::stream<tcp::socket>&> inner(outer, c);
    co_await inner.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await Echo(inner);
  });
  Run([&]() -> asio::awaitable<void> {
    const flow::Context ctx = flow::Context::Background(io_.get_executor());
    auto outer = co_await TlsStream::Connect(ctx, co_await Dial(), *config_, "localhost");
    EXPECT_TRUE(outer) << outer.error().Message();
    if (!outer) co_return;
    // Ownership of the outer stream moves into the inner one, so it must not be used through outer
    // from here on.
    auto inner = co_await TlsStream::Connect(ctx, std::move(*outer), *config_, "other.test");
    EXPECT_TRUE(inner) << inner.error().Message();
    if (!inner) co_return;
    EXPECT_TRUE(co_await (*inner)->Write(Bytes("through two layers")));
    EXPECT_TRUE(co_await (*inner)->CloseWrite());
    auto [got, end] = co_await ReadAll(**inner);
    EXPECT_EQ(got, "through two layersbye");
  });
}

TEST_F(TlsStreamTest, AnEndInsideARecordIsAnErrorAnEndBetweenRecordsIsNot) {
  static constexpr std::string_view kText = "one record of data";
  struct Case {
    const char* what;
    std::optional<std::size_t> allowance;  // bytes the client still gets after its handshake
    const char* error;                     // empty: the text, then a clean end of stream
  };
  // Ten bytes cover the 5-byte TLS record header and 5 bytes of its body, fewer than the 18 bytes
  // of text alone, so the cut falls inside the record.
  const std::vector<Case> cases = {
      {"cut inside a record", 10, "tls: the connection ended inside a record"},
      {"closed after a record", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sends one record and then closes the connection without the closing alert.
    Serve(byName_, [&](asio::ssl::stream<tcp::socket>& s) -> asio::awaitable<void> {
      std::error_code ec;
      co_await asio::async_write(s, asio::buffer(kText), asio::redirect_error(asio::use_awaitable, ec));
      // Closing the TCP socket directly skips the TLS shutdown, so no closing alert goes out.
      s.lowest_layer().close();
    });
    Run([&]() -> asio::awaitable<void> {
      const flow::Context ctx = flow::Context::Background(io_.get_executor());
      // Declared before tls because CutStream refers to it, and left empty so that the handshake
      // passes unlimited.
      std::optional<std::size_t> allowance;
      auto tls = co_await TlsStream::Connect(ctx, std::make_unique<CutStream>(co_await Dial(), allowance),
                                             *config_, "localhost");
      EXPECT_TRUE(tls) << tls.error().Message();
      if (!tls) co_return;
      allowance = c.allowance;
      auto [got, end] = co_await ReadAll(**tls);
      if (*c.error == '\0') {
        EXPECT_EQ(got, kText);
        EXPECT_TRUE(end.Is(flow::ErrorKind::kEndOfStream)) << end.Message();
      } else {
        // A record is authenticated as a whole, so no part of a truncated one may reach the
        // reader.
        EXPECT_EQ(got, "");
        EXPECT_EQ(end.Message(), c.error);
      }
    });
  }
}

}  // namespace
}  // namespace trelk::tlsstream
