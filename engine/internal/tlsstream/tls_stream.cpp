#include "tlsstream/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "deadline/guard.h"
#include "flow/target.h"

namespace trelk::tlsstream {

namespace {

// Ciphertext moves in pieces of one full record: 16 KiB of payload and the record's overhead.
constexpr std::size_t kRecordSpace = 16384 + 2048 + 5;
// Plaintext is encrypted and sent in pieces of this size, so a large write never piles up its
// whole ciphertext in memory.
constexpr std::size_t kWritePiece = 16384;

// The reason of the library's most recent error, or the fallback.
std::string Reason(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

}  // namespace

flow::Result<std::shared_ptr<const ClientConfig>> ClientConfig::New() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr)
    return std::unexpected(flow::Errorf("tls: could not set up the client: %s", Reason("no memory")));
  std::shared_ptr<const ClientConfig> config(new ClientConfig(ctx));
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return std::unexpected(
        flow::Errorf("tls: could not load the system's trust store: %s", Reason("unknown error")));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return config;
}

ClientConfig::~ClientConfig() { SSL_CTX_free(ctx_); }

struct TlsStream::State {
  State(std::unique_ptr<flow::Stream> s, const asio::any_io_executor& executor)
      : inner(std::move(s)), flushed(executor) {
    flushed.expires_at(asio::steady_timer::time_point::max());
  }
  ~State() {
    if (ssl != nullptr) SSL_free(ssl);  // frees both memory BIOs too
  }

  // The library's error after a failed call, as this stream's error.
  flow::Error Failure(int result) const {
    const int code = SSL_get_error(ssl, result);
    if (code == SSL_ERROR_SSL) {
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return flow::Errorf("tls: certificate verification failed: %s",
                            X509_verify_cert_error_string(verify));
      }
      return flow::Errorf("tls: %s", Reason("protocol error"));
    }
    return flow::Errorf("tls: %s", Reason("internal error"));
  }

  // Sends every byte of ciphertext the library has produced. One flush runs at a time; a caller
  // that finds one running waits for it and then sends what is left, so the bytes of every
  // write are on their way when it returns.
  asio::awaitable<flow::Status> Flush() {
    while (flushing) {
      std::error_code ignored;
      co_await flushed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    flushing = true;
    flow::Status result;
    while (result && BIO_ctrl_pending(wbio) > 0) {
      const int n = BIO_read(wbio, out.data(), static_cast<int>(out.size()));
      if (n <= 0) break;
      result = co_await inner->Write(std::span<const std::uint8_t>(out.data(), static_cast<std::size_t>(n)));
    }
    flushing = false;
    flushed.cancel();  // wakes the waiters
    co_return result;
  }

  // Moves one piece of ciphertext from the inner stream into the library.
  asio::awaitable<flow::Status> Fill() {
    flow::Result<std::size_t> n = co_await inner->Read(in);
    if (!n) co_return std::unexpected(std::move(n).error());
    BIO_write(rbio, in.data(), static_cast<int>(*n));
    co_return flow::Status();
  }

  std::unique_ptr<flow::Stream> inner;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // ciphertext from the peer, for the library to read
  BIO* wbio = nullptr;  // ciphertext from the library, for the peer
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kRecordSpace);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kRecordSpace);
  asio::steady_timer flushed;  // cancelled whenever a flush ends
  bool flushing = false;
  bool closed = false;
};

namespace {

// Binds the connection to the server name: host names by name and SNI, IP literals by address.
flow::Status SetPeer(SSL* ssl, std::string_view serverName) {
  std::string name(serverName);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty())
    return std::unexpected(flow::Error("tls: no server name to verify the certificate against"));
  if (flow::ParseAddr(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return std::unexpected(flow::Errorf("tls: the server address %q cannot be verified", name));
    }
    return {};
  }
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return std::unexpected(flow::Errorf("tls: the server name %q cannot be verified", name));
  }
  return {};
}

asio::awaitable<flow::Status> Handshake(TlsStream::State& s) {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(s.ssl);
    if (r == 1) co_return co_await s.Flush();
    if (SSL_get_error(s.ssl, r) != SSL_ERROR_WANT_READ) {
      flow::Error failure = s.Failure(r);
      (void)co_await s.Flush();  // the alert that tells the peer why, best effort
      co_return std::unexpected(failure);
    }
    if (flow::Status sent = co_await s.Flush(); !sent) co_return sent;
    if (flow::Status got = co_await s.Fill(); !got) {
      if (got.error().Is(flow::ErrorKind::kEndOfStream)) {
        co_return std::unexpected(flow::Error("tls: the peer closed the connection during the handshake"));
      }
      co_return got;
    }
  }
}

}  // namespace

asio::awaitable<flow::Result<std::unique_ptr<TlsStream>>> TlsStream::Connect(
    flow::Context ctx, std::unique_ptr<flow::Stream> inner, const ClientConfig& config,
    std::string_view serverName) {
  auto s = std::make_shared<State>(std::move(inner), co_await asio::this_coro::executor);
  auto fail = [&](flow::Error error) -> flow::Result<std::unique_ptr<TlsStream>> {
    s->inner->Close();
    return std::unexpected(std::move(error));
  };
  ERR_clear_error();
  s->ssl = SSL_new(config.native());
  if (s->ssl == nullptr)
    co_return fail(flow::Errorf("tls: could not set up the connection: %s", Reason("no memory")));
  s->rbio = BIO_new(BIO_s_mem());
  s->wbio = BIO_new(BIO_s_mem());
  if (s->rbio == nullptr || s->wbio == nullptr) {
    BIO_free(s->rbio);  // either may be null, which BIO_free ignores
    BIO_free(s->wbio);
    co_return fail(flow::Errorf("tls: could not set up the connection: %s", Reason("no memory")));
  }
  SSL_set_bio(s->ssl, s->rbio, s->wbio);  // the SSL owns both from here
  SSL_set_connect_state(s->ssl);
  if (flow::Status peer = SetPeer(s->ssl, serverName); !peer) co_return fail(peer.error());

  // The context's end breaks off a blocked read or write of the handshake at once; without a
  // deadline of its own the handshake has none either.
  if (std::optional<flow::Error> err = ctx.Err()) co_return fail(*err);
  flow::Watch watch =
      ctx.AfterEnd([stream = s->inner.get()] { (void)stream->SetDeadline(deadline::kLongPast); });
  flow::Status done = co_await Handshake(*s);
  const bool ended = !watch.Stop();
  (void)s->inner->SetDeadline(std::nullopt);
  if (ended) {
    if (std::optional<flow::Error> err = ctx.Err()) co_return fail(*err);
  }
  if (!done) co_return fail(done.error());
  co_return std::unique_ptr<TlsStream>(new TlsStream(std::move(s)));
}

TlsStream::~TlsStream() { Close(); }

asio::awaitable<flow::Result<std::size_t>> TlsStream::Read(std::span<std::uint8_t> buffer) {
  const std::shared_ptr<State> s = state_;
  for (;;) {
    if (s->closed) co_return std::unexpected(flow::ClosedError());
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(s->ssl, buffer.data(), buffer.size(), &n);
    // Reading may have produced an answer for the peer (a key update, an alert).
    const bool answer = BIO_ctrl_pending(s->wbio) > 0;
    if (r == 1) {
      if (answer) {
        if (flow::Status sent = co_await s->Flush(); !sent) co_return std::unexpected(sent.error());
      }
      co_return n;
    }
    const int code = SSL_get_error(s->ssl, r);
    if (code == SSL_ERROR_ZERO_RETURN) co_return std::unexpected(flow::EndOfStreamError());
    if (code != SSL_ERROR_WANT_READ) {
      flow::Error failure = s->Failure(r);
      if (answer) (void)co_await s->Flush();
      co_return std::unexpected(failure);
    }
    if (answer) {
      if (flow::Status sent = co_await s->Flush(); !sent) co_return std::unexpected(sent.error());
    }
    if (flow::Status got = co_await s->Fill(); !got) {
      if (got.error().Is(flow::ErrorKind::kEndOfStream) && SSL_has_pending(s->ssl) == 1) {
        co_return std::unexpected(flow::Error("tls: the connection ended inside a record"));
      }
      co_return std::unexpected(s->closed ? flow::ClosedError() : got.error());
    }
  }
}

asio::awaitable<flow::Status> TlsStream::Write(std::span<const std::uint8_t> data) {
  const std::shared_ptr<State> s = state_;
  if (s->closed) co_return std::unexpected(flow::ClosedError());
  do {
    const std::span<const std::uint8_t> piece = data.first(std::min(data.size(), kWritePiece));
    ERR_clear_error();
    std::size_t written = 0;
    if (!piece.empty() && SSL_write_ex(s->ssl, piece.data(), piece.size(), &written) != 1) {
      co_return std::unexpected(s->Failure(0));
    }
    if (flow::Status sent = co_await s->Flush(); !sent) {
      co_return std::unexpected(s->closed ? flow::ClosedError() : sent.error());
    }
    data = data.subspan(piece.size());
  } while (!data.empty());
  co_return flow::Status();
}

asio::awaitable<flow::Status> TlsStream::CloseWrite() {
  const std::shared_ptr<State> s = state_;
  if (s->closed) co_return std::unexpected(flow::ClosedError());
  ERR_clear_error();
  if (SSL_shutdown(s->ssl) < 0) co_return std::unexpected(s->Failure(-1));
  co_return co_await s->Flush();
}

void TlsStream::Close() {
  if (state_->closed) return;
  state_->closed = true;
  state_->inner->Close();
}

flow::Status TlsStream::SetReadDeadline(std::optional<flow::TimePoint> deadline) {
  if (state_->closed) return std::unexpected(flow::ClosedError());
  return state_->inner->SetReadDeadline(deadline);
}

flow::Status TlsStream::SetWriteDeadline(std::optional<flow::TimePoint> deadline) {
  if (state_->closed) return std::unexpected(flow::ClosedError());
  return state_->inner->SetWriteDeadline(deadline);
}

}  // namespace trelk::tlsstream
