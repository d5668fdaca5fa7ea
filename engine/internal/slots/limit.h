// A non-blocking counting limit of concurrent flows. Copies of a Limit share one count, so one
// limit can be handed to every package that admits flows. A limit may also carry a budget of the
// process's descriptors: each flow then takes the descriptors it holds beside its place, so that
// flows never take the ones the rest of the process needs.
#ifndef TRELK_SLOTS_LIMIT_H
#define TRELK_SLOTS_LIMIT_H

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace trelk::slots {

// What a flow holds of the process's descriptors: its connection to the proxy; for UDP through
// SOCKS5 the association's control connection and its datagram socket.
inline constexpr std::int64_t kStreamDescriptors = 1;
inline constexpr std::int64_t kDatagramDescriptors = 2;

// A descriptor budget that never refuses.
inline constexpr std::int64_t kUnboundedDescriptors = std::numeric_limits<std::int64_t>::max() / 2;

namespace detail {
struct Count {
  Count(std::int64_t c, std::int64_t d) : capacity(c), descriptors(d) {}
  const std::int64_t capacity;
  const std::int64_t descriptors;
  std::atomic<std::int64_t> taken{0};
  std::atomic<std::int64_t> held{0};  // descriptors
};
}  // namespace detail

// One taken place and the descriptors taken with it. They are given back exactly once: by
// Release or when the Place is destroyed, whichever comes first. Movable, not copyable.
class Place {
 public:
  Place(Place&& other) noexcept : count_(std::move(other.count_)), descriptors_(other.descriptors_) {}
  Place& operator=(Place&& other) noexcept;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { Release(); }

  void Release();

 private:
  friend class Limit;
  Place(std::shared_ptr<detail::Count> count, std::int64_t descriptors)
      : count_(std::move(count)), descriptors_(descriptors) {}
  std::shared_ptr<detail::Count> count_;
  std::int64_t descriptors_ = 0;
};

class Limit {
 public:
  // A missing limit: admits nothing.
  Limit() = default;
  // capacity places, at least 0; with a budget of `descriptors` (at least 0) shared by the flows.
  explicit Limit(std::int64_t capacity, std::int64_t descriptors = kUnboundedDescriptors)
      : count_(std::make_shared<detail::Count>(capacity < 0 ? 0 : capacity,
                                               descriptors < 0 ? 0 : descriptors)) {}

  // Never waits: a place and `descriptors` of the budget when both are free, otherwise nothing.
  std::optional<Place> TryTake(std::int64_t descriptors = 0) const;
  // True when every place is taken, or fewer than `descriptors` are left of the budget. Another
  // task may take the last of either right after.
  bool Full(std::int64_t descriptors = 0) const;
  std::int64_t Capacity() const { return count_ ? count_->capacity : 0; }
  // The places taken now.
  std::int64_t Taken() const { return count_ ? count_->taken.load(std::memory_order_relaxed) : 0; }
  // The descriptors of the budget taken now.
  std::int64_t Held() const { return count_ ? count_->held.load(std::memory_order_relaxed) : 0; }

 private:
  std::shared_ptr<detail::Count> count_;
};

// What the process's descriptor limit leaves for flows: its soft limit, less the descriptors open
// now and `reserve` kept for the rest of the process; at least 0.
std::int64_t DescriptorsForFlows(std::int64_t reserve);

}  // namespace trelk::slots

#endif
