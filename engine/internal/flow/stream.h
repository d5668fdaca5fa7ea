// The byte stream that every connection of the engine offers: the stack's TCP adapters, the
// connection to the proxy, a TLS layer over it, the streams that the proxy clients hand out.
//
// Operations follow one thread: a stream belongs to the executor that runs its coroutines. At
// most one Read and one Write may be pending at a time. They end by their own completion, by a
// deadline or by Close; Asio's coroutine cancellation does not reach them.
#ifndef TRELK_FLOW_STREAM_H
#define TRELK_FLOW_STREAM_H

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "flow/context.h"
#include "flow/error.h"

namespace trelk::flow {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into buffer (not empty). Fails with kEndOfStream when the peer ended
  // its stream cleanly, a time-out (IsTimeout) past the read deadline, kClosed after Close.
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buffer) = 0;
  // Writes all of data, or fails (a time-out past the write deadline, kClosed after Close).
  virtual asio::awaitable<Status> Write(std::span<const std::uint8_t> data) = 0;
  // Writes all of data when the caller has more at hand and writes again at once: the stream may
  // hold it back to send with what follows, until a Write or CloseWrite. By default a Write.
  virtual asio::awaitable<Status> WriteMore(std::span<const std::uint8_t> data) { return Write(data); }
  // Whether a Read would return at once with bytes already received (a hint; false when the
  // stream cannot tell).
  virtual bool ReadReady() const { return false; }
  // Lending: the bytes already received, as up to two views, for a caller that passes them on
  // without a copy, then Consumes what it used (as a Read of those bytes would). Empty when none
  // wait or the stream does not lend. The views hold until the next call on the stream.
  virtual std::array<std::span<const std::uint8_t>, 2> Received() { return {}; }
  virtual void Consume(std::size_t /*bytes*/) {}
  // The same the other way: room for bytes to send, as up to two views to fill, then Commit the
  // first `bytes` filled in (as a Write or, with `more`, a WriteMore of them would). Empty when
  // the stream does not lend or a Write would wait. The views hold until the next call.
  virtual std::array<std::span<std::uint8_t>, 2> Room() { return {}; }
  virtual void Commit(std::size_t /*bytes*/, bool /*more*/) {}
  // Whether Received and Room lend the stream's own buffers, so that what relays its bytes needs
  // no buffer of its own past the first bytes of a burst.
  virtual bool Lends() const { return false; }
  // Reads into the pieces what has arrived, without waiting, while no Read is pending: the bytes
  // read, 0 when none are there, the stream has ended or cannot tell. Fails like Read.
  virtual Result<std::size_t> ReadNow(std::span<const std::span<std::uint8_t>> /*pieces*/) { return 0; }
  // Writes what the stream takes of the pieces at once, without waiting, while no Write is
  // pending: the bytes taken, 0 when it would have to wait or cannot tell. Fails like Write.
  virtual Result<std::size_t> WriteNow(std::span<const std::span<const std::uint8_t>> /*pieces*/) {
    return 0;
  }
  // Ends the sending side while reading goes on; a stream that cannot half-close closes whole.
  virtual asio::awaitable<Status> CloseWrite() = 0;
  // Closes both directions; pending and later operations fail with kClosed. Closing twice is
  // harmless.
  virtual void Close() = 0;

  // A deadline applies to the pending operation too: one in the past fails it at once. nullopt
  // clears the deadline. Fails with kClosed after Close.
  virtual Status SetReadDeadline(std::optional<TimePoint> deadline) = 0;
  virtual Status SetWriteDeadline(std::optional<TimePoint> deadline) = 0;
  Status SetDeadline(std::optional<TimePoint> deadline) {
    if (Status s = SetReadDeadline(deadline); !s) return s;
    return SetWriteDeadline(deadline);
  }
};

// A stream that hands every operation to an inner one, for wrappers that change only some of them.
class StreamWrapper : public Stream {
 public:
  explicit StreamWrapper(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override {
    return inner_->Read(buffer);
  }
  asio::awaitable<Status> Write(std::span<const std::uint8_t> data) override { return inner_->Write(data); }
  asio::awaitable<Status> WriteMore(std::span<const std::uint8_t> data) override {
    return inner_->WriteMore(data);
  }
  bool ReadReady() const override { return inner_->ReadReady(); }
  // Lending and reading at once are not handed on: a wrapper that changes reads would be passed by.
  Result<std::size_t> WriteNow(std::span<const std::span<const std::uint8_t>> pieces) override {
    return inner_->WriteNow(pieces);
  }
  asio::awaitable<Status> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  Status SetReadDeadline(std::optional<TimePoint> deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  Status SetWriteDeadline(std::optional<TimePoint> deadline) override {
    return inner_->SetWriteDeadline(deadline);
  }

 private:
  std::unique_ptr<Stream> inner_;
};

// Reads exactly buffer.size() bytes. The stream's error ends it, part-way or not (kEndOfStream
// when the peer ends its stream first).
asio::awaitable<Status> ReadFull(Stream& stream, std::span<std::uint8_t> buffer);

}  // namespace trelk::flow

#endif
