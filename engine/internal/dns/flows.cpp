#include "dns/flows.h"

#include <asio/post.hpp>

namespace trelk::dns {

FlowTable::FlowTable(size_t capacity) : places_(std::make_shared<Places>(capacity)) {}

std::shared_ptr<FlowTable::Entry> FlowTable::Take(asio::any_io_executor executor,
                                                  std::function<void()> stop) {
  auto entry = std::make_shared<Entry>(places_, std::move(executor), std::move(stop));
  // Dropped after the lock: it may be the last hold of an entry, whose destructor takes the lock.
  std::shared_ptr<Entry> waiting;
  std::lock_guard lock(places_->mu);
  auto& entries = places_->entries;
  if (entries.size() >= places_->capacity) {
    auto oldest = entries.begin();
    for (; oldest != entries.end(); ++oldest) {
      waiting = oldest->alive.lock();
      // An entry already dropped is leaving: its place is free.
      if (!waiting || waiting->OnlyWaits()) break;
    }
    if (oldest == entries.end()) return nullptr;
    oldest->entry->listed_ = false;
    if (waiting) {
      waiting->stopped_.store(true, std::memory_order_relaxed);
      // On the flow's own executor, where its entry is dropped too: the flow is found alive or
      // not at all.
      asio::post(waiting->executor_, [weak = std::weak_ptr<Entry>(waiting)] {
        if (auto alive = weak.lock()) alive->stop_();
      });
    }
    entries.erase(oldest);
  }
  entry->at_ = entries.insert(entries.end(), Listed{entry.get(), entry});
  entry->listed_ = true;
  return entry;
}

void FlowTable::Places::Leave(Entry& entry) {
  std::lock_guard lock(mu);
  if (entry.listed_) entries.erase(entry.at_);
  entry.listed_ = false;
}

}  // namespace trelk::dns
