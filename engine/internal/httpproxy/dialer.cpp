/*
 * Opens a TCP tunnel through an HTTP proxy with CONNECT and hands back the proxy connection as a
 * stream. DialTCP dials the proxy, adds TLS when it is configured, and passes the connection to
 * connect, which runs Exchange under a deadline guard and then judges the status code. Exchange
 * reads in blocks, so it may pick up tunnel bytes along with the reply head; BufferedConn delivers
 * those before it reads from the connection again.
 */
#include "httpproxy/dialer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "deadline/guard.h"
#include "httpproxy/wire.h"

namespace trelk::httpproxy {

namespace {

// The proxy connection with the bytes that arrived behind the CONNECT reply head: those are read
// first, then reads go to the connection. Everything else acts on the connection directly.
class BufferedConn final : public flow::StreamWrapper {
 public:
  // from is the index of the first tunnel byte, which is the size of the head. With a 39-byte head
  // followed by "early", buffered holds 44 bytes and reading starts at 39.
  BufferedConn(std::unique_ptr<flow::Stream> conn, std::vector<std::uint8_t> buffered, std::size_t from)
      : StreamWrapper(std::move(conn)), buffered_(std::move(buffered)), next_(from) {}

  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override {
    // Checked before the buffer, so that leftover bytes are not handed out after Close.
    if (closed_) co_return std::unexpected(flow::ClosedError());
    if (next_ < buffered_.size()) {
      // Buffered bytes are returned on their own, without waiting for the connection to add more.
      // A 2-byte buffer gets "early" as 2, 2 and 1 bytes.
      const std::size_t n = std::min(buffer.size(), buffered_.size() - next_);
      std::memcpy(buffer.data(), buffered_.data() + next_, n);
      next_ += n;
      if (next_ == buffered_.size()) buffered_ = {};  // drained: the memory goes back
      co_return n;
    }
    co_return co_await StreamWrapper::Read(buffer);
  }
  void Close() override {
    closed_ = true;
    StreamWrapper::Close();
  }

 private:
  std::vector<std::uint8_t> buffered_;
  std::size_t next_;
  bool closed_ = false;
};

struct Reply {
  int code = 0;
  std::string status;
  std::vector<std::uint8_t> bytes;  // everything read: the head, then maybe tunnel data
  // Bytes from this index on belong to the tunnel.
  std::size_t headSize = 0;
};

// Sends the request and reads the reply head, taking at most kReplyLimit bytes from the proxy.
asio::awaitable<flow::Result<Reply>> Exchange(flow::Stream& conn, const char* scheme, std::string request) {
  flow::Status sent = co_await conn.Write(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  // Wiped only after the awaited Write, which reads from this memory, and before the check, so
  // that a failed send is wiped too.
  OPENSSL_cleanse(request.data(), request.size());  // it may hold the login
  if (!sent) co_return std::unexpected(flow::Errorf("%s: could not send CONNECT: %w", scheme, sent.error()));

  Reply reply;
  ReplyHead head;
  for (;;) {
    const std::size_t have = reply.bytes.size();
    // Reached only while the head is incomplete. A head of exactly 16384 bytes is parsed and
    // leaves the loop before this check; one of 16385 fails here.
    if (have == kReplyLimit) {
      co_return std::unexpected(flow::Errorf("%s: the CONNECT reply is over %d bytes", scheme, kReplyLimit));
    }
    // Grows by one block or by the room left under the limit: with 14000 bytes held, 2384 more.
    // After the read the vector shrinks back to what really came.
    reply.bytes.resize(have + std::min(kReplyBlock, kReplyLimit - have));
    flow::Result<std::size_t> n = co_await conn.Read(std::span(reply.bytes).subspan(have));
    if (!n)
      co_return std::unexpected(flow::Errorf("%s: could not read the CONNECT reply: %w", scheme, n.error()));
    reply.bytes.resize(have + *n);
    // The parser gets everything read so far, not just the new part; false means that the head is
    // not complete yet.
    flow::Result<bool> done =
        head.Parse(std::string_view(reinterpret_cast<const char*>(reply.bytes.data()), reply.bytes.size()));
    if (!done)
      co_return std::unexpected(
          flow::Errorf("%s: could not read the CONNECT reply: %w", scheme, done.error()));
    if (*done) break;
  }
  reply.code = head.code();
  reply.status = head.status();
  reply.headSize = head.size();
  co_return reply;
}

}  // namespace

Dialer::Dialer(proxyaddr::DialFunc dial, std::string address, std::string username, std::string password,
               std::optional<TLS> tls)
    : dial_(std::move(dial)),
      address_(std::move(address)),
      username_(std::move(username)),
      password_(std::move(password)),
      tls_(std::move(tls)) {}

std::string Dialer::Description() const {
  if (!username_.empty()) return log::Sprintf("%s://%s@%s", scheme(), username_, address_);
  return log::Sprintf("%s://%s", scheme(), address_);
}

asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> Dialer::DialTCP(flow::Context ctx,
                                                                             flow::Target target) {
  flow::Result<proxyaddr::Connection> dialled = co_await dial_(ctx);
  if (!dialled) {
    co_return std::unexpected(
        flow::Errorf("%s: could not connect to the proxy: %w", scheme(), dialled.error()));
  }
  std::unique_ptr<flow::Stream> conn = std::move(dialled->stream);
  if (tls_) {
    // Under the caller's context alone: CONNECT's own bound does not cover the handshake.
    flow::Result<std::unique_ptr<tlsstream::TlsStream>> secured =
        co_await tlsstream::TlsStream::Connect(ctx, std::move(conn), *tls_->config, tls_->serverName);
    if (!secured) {
      co_return std::unexpected(
          flow::Errorf("https: TLS handshake with the proxy failed: %w", secured.error()));
    }
    conn = std::move(*secured);
  }
  co_return co_await connect(ctx, std::move(conn), target.String());
}

asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> Dialer::connect(
    flow::Context ctx, std::unique_ptr<flow::Stream> conn, const std::string& target) const {
  // Uses conn by reference, so it may be called only while conn has not been moved away; the moves
  // are in the last two returns.
  auto fail = [&](flow::Error error) -> flow::Result<std::unique_ptr<flow::Stream>> {
    conn->Close();
    return std::unexpected(std::move(error));
  };
  // Built before anything is written, so a target that cannot be put in the request costs only the
  // open connection.
  flow::Result<std::string> request = Request(target, username_, password_);
  if (!request) co_return fail(flow::Errorf("%s: could not send CONNECT: %w", scheme(), request.error()));

  // Covers the write and all reads of the reply together, not each one by itself. Both outcomes of
  // Exchange below pass through finish.
  flow::Result<deadline::Finish> finish = deadline::Guard(ctx, *conn, kConnectFallback);
  if (!finish) co_return fail(flow::Errorf("%s: could not send CONNECT: %w", scheme(), finish.error()));
  flow::Result<Reply> reply = co_await Exchange(*conn, scheme(), std::move(*request));
  if (reply) {
    // The context may have ended just as the reply came: the exchange still counts as failed.
    reply = (*finish)(std::move(reply));
    if (!reply)
      co_return fail(flow::Errorf("%s: could not read the CONNECT reply: %w", scheme(), reply.error()));
  } else {
    (void)(*finish)(flow::Status());
    // The result of finish is dropped here, as the error from Exchange already says what failed.
    co_return fail(reply.error());
  }

  // Any 2xx opens the tunnel, so 204 passes while 199 and 300 are refusals.
  if (reply->code < 200 || reply->code > 299) {
    co_return fail(flow::Errorf("%s: the proxy refused CONNECT: %s", scheme(), reply->status));
  }
  // With nothing behind the head the connection is returned as it is, without a wrapper.
  if (reply->headSize == reply->bytes.size()) co_return std::move(conn);
  co_return std::make_unique<BufferedConn>(std::move(conn), std::move(reply->bytes), reply->headSize);
}

// Fails without dialling the proxy.
asio::awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> Dialer::DialUDP(flow::Context) {
  co_return std::unexpected(flow::Errorf("an %s proxy does not carry UDP", scheme()));
}

}  // namespace trelk::httpproxy
