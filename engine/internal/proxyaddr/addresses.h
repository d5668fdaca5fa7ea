// The proxy's numeric addresses, tried in a fixed order: the one that answered last first, then
// the others in configuration order. Every attempt but the last is bounded, so one dead address
// costs a short wait rather than the caller's whole deadline.
#ifndef TRELK_PROXYADDR_ADDRESSES_H
#define TRELK_PROXYADDR_ADDRESSES_H

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flow/context.h"
#include "flow/error.h"
#include "flow/stream.h"

namespace trelk::proxyaddr {

// The bound of every attempt but the last.
inline constexpr flow::Duration kAttemptLimit = std::chrono::seconds(2);

// An open TCP connection to the proxy and the candidate text that answered.
struct Connection {
  std::unique_ptr<flow::Stream> stream;
  std::string candidate;
};

// How the proxy clients reach the proxy: Addresses::Dial, bound.
using DialFunc = std::function<asio::awaitable<flow::Result<Connection>>(flow::Context)>;

class Addresses {
 public:
  // candidates: "ip:port" texts (an IPv6 address in brackets, a zone allowed), at least one.
  // Fails with "the proxy has no address to dial" when the list is empty.
  static flow::Result<std::shared_ptr<Addresses>> New(std::vector<std::string> candidates,
                                                      flow::Duration attemptLimit = kAttemptLimit);

  // Connects to the first candidate that answers. Safe to call from many flows at once.
  asio::awaitable<flow::Result<Connection>> Dial(flow::Context ctx) const;

  // Dial as a function that keeps these addresses alive while it is held.
  static DialFunc Bind(std::shared_ptr<const Addresses> addresses);

  const std::vector<std::string>& Candidates() const { return candidates_; }
  // The index of the candidate that answered most recently (0 at first).
  std::int32_t Preferred() const { return preferred_.load(std::memory_order_relaxed); }

 private:
  Addresses(std::vector<std::string> candidates, flow::Duration attemptLimit)
      : candidates_(std::move(candidates)), attemptLimit_(attemptLimit) {}

  const std::vector<std::string> candidates_;
  const flow::Duration attemptLimit_;
  mutable std::atomic<std::int32_t> preferred_{0};
};

}  // namespace trelk::proxyaddr

#endif
