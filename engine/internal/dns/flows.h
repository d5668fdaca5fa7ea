#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace trelk::dns {

// The places of the DNS flows being served. A resolver's client that opens a flow per lookup
// leaves each flow waiting a moment for a further query after its answer; when every place is
// taken, a new flow takes the place of the oldest flow that has answered all its queries and only
// waits, and that flow is told to stop reading. Safe for concurrent use: flows may run on several
// executors, and a flow is told to stop on its own. Entries may outlive the table.
class FlowTable {
 public:
  class Entry;

  explicit FlowTable(size_t capacity);

  // A place for a new flow, or null when every place serves a query still in flight. `stop` is
  // run on `executor` when another flow takes the place over; it must make the flow's pending
  // read end at once. The place is given back when the entry is dropped.
  std::shared_ptr<Entry> Take(asio::any_io_executor executor, std::function<void()> stop);

 private:
  // A listed entry: `alive` fails once its flow has dropped it, while its destructor still waits to
  // leave.
  struct Listed {
    Entry* entry;
    std::weak_ptr<Entry> alive;
  };
  struct Places {
    explicit Places(size_t c) : capacity(c) {}
    void Leave(Entry& entry);

    const size_t capacity;
    std::mutex mu;
    std::list<Listed> entries;  // oldest first
  };

  std::shared_ptr<Places> places_;
};

// One served flow's place.
class FlowTable::Entry {
 public:
  Entry(std::shared_ptr<Places> places, asio::any_io_executor executor, std::function<void()> stop)
      : places_(std::move(places)), executor_(std::move(executor)), stop_(std::move(stop)) {}
  ~Entry() { places_->Leave(*this); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // The flow has read a query: from now on it only waits once nothing is in flight.
  void Queried() { queried_.store(true, std::memory_order_relaxed); }
  // A query of the flow is forwarded, and its answer has gone.
  void Begin() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
  void End() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }
  // Whether another flow has taken this one's place: it reads only what has already arrived.
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  friend class FlowTable;
  bool OnlyWaits() const {
    return queried_.load(std::memory_order_relaxed) && inFlight_.load(std::memory_order_relaxed) == 0;
  }

  const std::shared_ptr<Places> places_;
  const asio::any_io_executor executor_;
  const std::function<void()> stop_;
  std::atomic<bool> queried_{false}, stopped_{false};
  std::atomic<int> inFlight_{0};
  bool listed_ = false;  // under the table's lock
  std::list<Listed>::iterator at_;
};

}  // namespace trelk::dns
