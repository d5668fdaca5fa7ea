// A TLS client over any of the engine's streams: the TLS layer of an HTTPS proxy over its TCP
// connection, and the TLS of a request sent through such a proxy inside that layer.
//
// The record layer runs in memory (OpenSSL with two memory BIOs); the ciphertext goes in and out
// through the inner stream's awaitable Read and Write, so the inner stream may be anything that
// implements flow::Stream, a TlsStream included.
//
//   auto trust = tlsstream::ClientConfig::New();          // once; shared by many connections
//   auto tls = co_await tlsstream::TlsStream::Connect(ctx, std::move(conn), *trust, "proxy.example");
//
// The peer's certificate is always verified against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR apply): a host name must match the certificate's names and goes out as SNI; an IP
// literal must match one of its IP addresses and sends no SNI.
#ifndef TRELK_TLSSTREAM_TLS_STREAM_H
#define TRELK_TLSSTREAM_TLS_STREAM_H

#include <memory>
#include <string>
#include <string_view>

#include "flow/context.h"
#include "flow/error.h"
#include "flow/stream.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace trelk::tlsstream {

// The client side's shared settings: the trust store, peer verification on, renegotiation
// refused, everything else the library's defaults. Safe to use from many threads at once.
class ClientConfig {
 public:
  // Loads the system's trust store.
  static flow::Result<std::shared_ptr<const ClientConfig>> New();
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  explicit ClientConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class TlsStream final : public flow::Stream {
 public:
  // Runs the client handshake over inner for serverName (a host name or an IP literal, an IPv6
  // one with or without brackets). The context's end breaks it off with the context's error; the
  // inner stream's deadlines are cleared afterwards. On failure the inner stream is closed.
  static asio::awaitable<flow::Result<std::unique_ptr<TlsStream>>> Connect(
      flow::Context ctx, std::unique_ptr<flow::Stream> inner, const ClientConfig& config,
      std::string_view serverName);
  // Closes the inner stream.
  ~TlsStream() override;

  // kEndOfStream when the peer sent its closing alert, or when the inner stream ended between
  // two records; an inner stream that ends inside a record is an error.
  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override;
  asio::awaitable<flow::Status> Write(std::span<const std::uint8_t> data) override;
  // Sends the closing alert; reading goes on until the peer closes too.
  asio::awaitable<flow::Status> CloseWrite() override;
  // Closes the inner stream at once (no closing alert).
  void Close() override;
  // Deadlines are the inner stream's.
  flow::Status SetReadDeadline(std::optional<flow::TimePoint> deadline) override;
  flow::Status SetWriteDeadline(std::optional<flow::TimePoint> deadline) override;

  struct State;

 private:
  explicit TlsStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // shared with pending operations, which may outlive the stream
};

}  // namespace trelk::tlsstream

#endif
