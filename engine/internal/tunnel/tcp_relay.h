// Carries one accepted TCP connection to its target through the proxy: bytes both ways through
// pooled buffers, an end of stream passed on as a half-close, and a direction left open after
// the other ended cleanly given a time-out between reads.
#ifndef TRELK_TUNNEL_TCP_RELAY_H
#define TRELK_TUNNEL_TCP_RELAY_H

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "flow/stream.h"
#include "flow/target.h"
#include "flow/upstream.h"
#include "membudget/budget.h"
#include "slots/limit.h"
#include "tunnel/buffer_pool.h"

namespace trelk::tunnel {

inline constexpr std::size_t kRelayBufferSize = 16384;
using RelayBuffer = std::array<std::uint8_t, kRelayBufferSize>;

// What a direction copies through while the memory budget has no relay buffer for it.
inline constexpr std::size_t kSmallRelayBufferSize = 4096;
using SmallRelayBuffer = std::array<std::uint8_t, kSmallRelayBufferSize>;

using BufferPool = Pool<RelayBuffer>;

struct Transferred {
  std::int64_t up = 0;    // client to proxy
  std::int64_t down = 0;  // proxy to client
};

class TcpRelay {
 public:
  static constexpr flow::Duration kDialTimeout = std::chrono::seconds(10);
  static constexpr flow::Duration kHalfCloseTimeout = std::chrono::seconds(60);

  // The relay buffers are charged to `budget`; none: no bound.
  explicit TcpRelay(flow::Upstream& dialer, std::shared_ptr<membudget::Budget> budget = nullptr,
                    flow::Duration half_close_timeout = kHalfCloseTimeout)
      : dialer_(dialer),
        half_close_timeout_(half_close_timeout),
        pool_(std::move(budget), BufferPool::Charge::kCharged) {}

  // Relays the client connection to the target and returns when it is over, giving the place
  // back before it returns. The caller closes the client connection.
  asio::awaitable<void> Serve(flow::Stream& client, flow::Target target, std::optional<slots::Place> place);
  // Copies both ways until both directions have ended. The last relay to end frees the buffers
  // kept for the next ones: what a load took goes back once it is over.
  asio::awaitable<Transferred> Relay(flow::Stream& client, flow::Stream& proxy);

  std::int64_t Opened() const { return opened_.load(); }
  std::int64_t Failed() const { return failed_.load(); }

 private:
  flow::Upstream& dialer_;
  const flow::Duration half_close_timeout_;
  std::atomic<std::int64_t> opened_{0};
  std::atomic<std::int64_t> failed_{0};
  std::int64_t relaying_ = 0;  // on the relays' thread
  BufferPool pool_;
};

}  // namespace trelk::tunnel

#endif
