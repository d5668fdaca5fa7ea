// A non-blocking counting limit of concurrent flows. Copies of a Limit share one count, so one
// limit can be handed to every package that admits flows.
#ifndef TRELK_SLOTS_LIMIT_H
#define TRELK_SLOTS_LIMIT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace trelk::slots {

namespace detail {
struct Count {
  explicit Count(std::int64_t c) : capacity(c) {}
  const std::int64_t capacity;
  std::atomic<std::int64_t> taken{0};
};
}  // namespace detail

// One taken place. It is given back exactly once: by Release or when the Place is destroyed,
// whichever comes first. Movable, not copyable.
class Place {
 public:
  Place(Place&& other) noexcept : count_(std::move(other.count_)) {}
  Place& operator=(Place&& other) noexcept;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { Release(); }

  void Release();

 private:
  friend class Limit;
  explicit Place(std::shared_ptr<detail::Count> count) : count_(std::move(count)) {}
  std::shared_ptr<detail::Count> count_;
};

class Limit {
 public:
  // A missing limit: admits nothing.
  Limit() = default;
  // capacity places, at least 0.
  explicit Limit(std::int64_t capacity)
      : count_(std::make_shared<detail::Count>(capacity < 0 ? 0 : capacity)) {}

  // Never waits: a place when one is free, otherwise nothing.
  std::optional<Place> TryTake() const;
  // True when every place is taken. Another task may take the last place right after.
  bool Full() const;
  std::int64_t Capacity() const { return count_ ? count_->capacity : 0; }
  // The places taken now.
  std::int64_t Taken() const { return count_ ? count_->taken.load(std::memory_order_relaxed) : 0; }

 private:
  std::shared_ptr<detail::Count> count_;
};

}  // namespace trelk::slots

#endif
