// A Stream over a connected TCP socket, with read and write deadlines.
#ifndef TRELK_FLOW_TCP_STREAM_H
#define TRELK_FLOW_TCP_STREAM_H

#include <asio/ip/tcp.hpp>
#include <memory>

#include "flow/stream.h"

namespace trelk::flow {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  // Closes the socket; operations still pending fail with kClosed.
  ~TcpStream() override;

  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override;
  asio::awaitable<Status> Write(std::span<const std::uint8_t> data) override;
  // One receive into the pieces of what the socket holds, without blocking.
  Result<std::size_t> ReadNow(std::span<const std::span<std::uint8_t>> pieces) override;
  // One send of the pieces that the socket takes without blocking.
  Result<std::size_t> WriteNow(std::span<const std::span<const std::uint8_t>> pieces) override;
  asio::awaitable<Status> CloseWrite() override;
  // From the bytes the socket holds: one ioctl, then none while what it said it held lasts.
  bool ReadReady() const override;
  void Close() override;
  Status SetReadDeadline(std::optional<TimePoint> deadline) override;
  Status SetWriteDeadline(std::optional<TimePoint> deadline) override;

  asio::ip::tcp::socket& socket();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with pending operations and timer handlers
};

}  // namespace trelk::flow

#endif
