// Fixed-size buffers kept for reuse, so steady traffic allocates nothing per flow once warm.
#ifndef TRELK_TUNNEL_BUFFER_POOL_H
#define TRELK_TUNNEL_BUFFER_POOL_H

#include <memory>
#include <mutex>
#include <vector>

#include "membudget/budget.h"

namespace trelk::tunnel {

// A charged pool takes every buffer it makes, and every one it keeps free, from the memory
// budget: Take gives none when the budget has no room. An uncharged pool (the buffers a flow
// cannot move without) always gives one. Either way a buffer given back while the budget is tight
// is freed at once instead of kept, so the memory goes where it is short. Without a budget the
// pool keeps every buffer and charges nothing.
template <class Buffer>
class Pool {
 public:
  enum class Charge { kCharged, kUncharged };

  Pool() = default;
  Pool(std::shared_ptr<membudget::Budget> budget, Charge charge)
      : budget_(std::move(budget)), charged_(budget_ != nullptr && charge == Charge::kCharged) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    if (charged_) budget_->Give(free_.size() * sizeof(Buffer));
  }

  std::unique_ptr<Buffer> Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Buffer> buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    if (charged_ && !budget_->TryTake(sizeof(Buffer))) return nullptr;
    return std::make_unique<Buffer>();
  }

  // Whether Take would likely give a buffer now (a hint, one atomic load).
  bool MayTake() const { return !charged_ || budget_->HasRoom(sizeof(Buffer)); }

  void Give(std::unique_ptr<Buffer> buffer) {
    if (budget_ != nullptr && budget_->Tight()) {
      buffer.reset();
      if (charged_) budget_->Give(sizeof(Buffer));
      return;
    }
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  const std::shared_ptr<membudget::Budget> budget_;
  const bool charged_ = false;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

}  // namespace trelk::tunnel

#endif
