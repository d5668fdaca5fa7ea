#include "slots/limit.h"

namespace trelk::slots {

Place& Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Release();
    count_ = std::move(other.count_);
  }
  return *this;
}

void Place::Release() {
  if (!count_) return;
  count_->taken.fetch_sub(1, std::memory_order_acq_rel);
  count_.reset();
}

std::optional<Place> Limit::TryTake() const {
  if (!count_) return std::nullopt;
  std::int64_t taken = count_->taken.load(std::memory_order_relaxed);
  do {
    if (taken >= count_->capacity) return std::nullopt;
  } while (!count_->taken.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel,
                                                std::memory_order_relaxed));
  return Place(count_);
}

bool Limit::Full() const {
  return !count_ || count_->taken.load(std::memory_order_acquire) >= count_->capacity;
}

}  // namespace trelk::slots
