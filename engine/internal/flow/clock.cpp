#include "flow/clock.h"

#include <asio/post.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace trelk::flow {
namespace detail {

class VirtualClock {
 public:
  explicit VirtualClock(TimePoint start) : now_(start) {}

  TimePoint Now() {
    std::lock_guard lock(mu_);
    return now_;
  }

  // 0 when the instant has come: fn is handed to the executor at once.
  std::uint64_t Add(const asio::any_io_executor& executor, TimePoint at, std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (at <= now_) {
      lock.unlock();
      asio::post(executor, std::move(fn));
      return 0;
    }
    const std::uint64_t id = ++lastId_;
    waits_.emplace(std::pair(at, id), Pending{executor, std::move(fn)});
    return id;
  }

  void Remove(TimePoint at, std::uint64_t id) {
    std::lock_guard lock(mu_);
    waits_.erase(std::pair(at, id));
  }

  // Hands the due waits on under the lock: a wait's timer, and with it its executor's context,
  // cannot go away before (the timer's end takes the lock too), while the first of them may
  // already end the run that owns the others.
  void Advance(Duration by) {
    std::lock_guard lock(mu_);
    now_ += by;
    while (!waits_.empty() && waits_.begin()->first.first <= now_) {
      Pending& p = waits_.begin()->second;
      asio::post(p.executor, std::move(p.fn));
      waits_.erase(waits_.begin());
    }
  }

 private:
  struct Pending {
    asio::any_io_executor executor;
    std::function<void()> fn;
  };

  std::mutex mu_;
  TimePoint now_;
  std::map<std::pair<TimePoint, std::uint64_t>, Pending> waits_;  // by instant, then by age
  std::uint64_t lastId_ = 0;
};

namespace {

// The pointer tells at the cost of one load whether a test holds virtual time; the shared
// handle, under the lock, keeps the clock alive for whoever uses it.
std::atomic<VirtualClock*> installed{nullptr};
std::mutex installMu;
std::shared_ptr<VirtualClock> installedClock;

}  // namespace

std::shared_ptr<VirtualClock> CurrentVirtualClock() {
  if (installed.load(std::memory_order_acquire) == nullptr) return nullptr;
  std::lock_guard lock(installMu);
  return installedClock;
}

}  // namespace detail

TimePoint Now() {
  if (std::shared_ptr<detail::VirtualClock> clock = detail::CurrentVirtualClock()) return clock->Now();
  return Clock::now();
}

void DeadlineTimer::Cancel() {
  timer_.cancel();
  DropVirtual();
}

void DeadlineTimer::DropVirtual() {
  if (virtualId_ == 0) return;
  if (std::shared_ptr<detail::VirtualClock> clock = virtual_.lock()) clock->Remove(virtualAt_, virtualId_);
  virtual_.reset();
  virtualId_ = 0;
}

void DeadlineTimer::WaitVirtual(std::shared_ptr<detail::VirtualClock> clock, TimePoint at,
                                std::function<void()> fn) {
  virtualId_ = clock->Add(timer_.get_executor(), at, std::move(fn));
  if (virtualId_ == 0) return;
  virtual_ = clock;
  virtualAt_ = at;
}

VirtualTime::VirtualTime() : clock_(std::make_shared<detail::VirtualClock>(Clock::now())) {
  std::lock_guard lock(detail::installMu);
  detail::installedClock = clock_;
  detail::installed.store(clock_.get(), std::memory_order_release);
}

VirtualTime::~VirtualTime() {
  std::lock_guard lock(detail::installMu);
  detail::installed.store(nullptr, std::memory_order_release);
  detail::installedClock.reset();
}

void VirtualTime::Advance(Duration by) { clock_->Advance(by); }

}  // namespace trelk::flow
