// Fixed-size buffers kept for reuse, so steady traffic allocates nothing per flow once warm.
#ifndef TRELK_TUNNEL_BUFFER_POOL_H
#define TRELK_TUNNEL_BUFFER_POOL_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "membudget/budget.h"

namespace trelk::tunnel {

// A charged pool takes every buffer it makes from the memory budget, and a buffer gives its
// bytes back when it is freed, wherever that happens (a flow's task torn down with the engine
// included); Take gives none when the budget has no room. An uncharged pool (the buffers a flow
// cannot move without) always gives one. Either way a buffer given back while the budget is tight
// is freed at once instead of kept, so the memory goes where it is short. The pool keeps at most
// kKept free buffers: enough for the flows that start and end all the time, while what a burst of
// many flows took goes back once they end instead of waiting in the pool for a burst to come, and
// Shed lets go of the kept ones too once nothing uses the pool. Without a budget nothing is charged.
template <class Buffer>
class Pool {
 public:
  enum class Charge { kCharged, kUncharged };
  static constexpr std::size_t kKept = 32;

  // Frees a buffer and gives back its charge, if it has one.
  struct Free {
    std::shared_ptr<membudget::Budget> charged_to;
    void operator()(Buffer* buffer) const {
      delete buffer;
      if (charged_to != nullptr) charged_to->Give(sizeof(Buffer));
    }
  };
  using Lease = std::unique_ptr<Buffer, Free>;

  Pool() = default;
  Pool(std::shared_ptr<membudget::Budget> budget, Charge charge)
      : budget_(std::move(budget)), charged_(budget_ != nullptr && charge == Charge::kCharged) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A buffer is filled before it is read: it is made without being zeroed (16 KiB of stores each).
  Lease Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        Lease buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    if (!charged_) return Lease(new Buffer, Free{});
    if (!budget_->TryTake(sizeof(Buffer))) return Lease(nullptr, Free{});
    return Lease(new Buffer, Free{budget_});
  }

  // Whether Take would likely give a buffer now (a hint, one atomic load).
  bool MayTake() const { return !charged_ || budget_->HasRoom(sizeof(Buffer)); }
  // Whether the budget is short, so that a buffer held without need had better go back.
  bool Tight() const { return budget_ != nullptr && budget_->Tight(); }

  void Give(Lease buffer) {
    if (Tight()) return;  // freed here
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }

  // Frees the buffers kept for reuse.
  void Shed() {
    std::vector<Lease> kept;
    std::lock_guard lock(mutex_);
    kept.swap(free_);
  }

 private:
  const std::shared_ptr<membudget::Budget> budget_;
  const bool charged_ = false;
  std::mutex mutex_;
  std::vector<Lease> free_;
};

}  // namespace trelk::tunnel

#endif
