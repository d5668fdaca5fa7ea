/*
 * Fills a buffer by looping over short reads.
 */
#include "flow/stream.h"

namespace trelk::flow {

asio::awaitable<Status> ReadFull(Stream& stream, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  // An empty buffer skips the loop, as Read must not be given one.
  while (got < buffer.size()) {
    Result<std::size_t> n = co_await stream.Read(buffer.subspan(got));
    if (!n) co_return std::unexpected(std::move(n).error());
    got += *n;
  }
  co_return Status();
}

}  // namespace trelk::flow
