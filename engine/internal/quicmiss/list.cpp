/*
 * Keeps a bounded, expiring set of names in a ring ordered by expiry, with a hash index for
 * lookups, and runs callbacks when a name is newly added. Note and Has both drop expired entries
 * from the front of the ring before they consult the index. The ring, the index and the watchers
 * are guarded by mu_, which expire, pop and note expect to be held.
 */
#include "quicmiss/list.h"

#include "flow/target.h"

namespace trelk::quicmiss {

List::List(std::chrono::nanoseconds ttl, Clock now)
    : ttl_(ttl == ttl.zero() ? defaultTTL : ttl),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now().time_since_epoch(); }) {}

int64_t List::now() const { return now_().count(); }

void List::expire(int64_t now) {
  while (count_ > 0 && queue_[head_].until <= now) pop();
}

void List::pop() {
  Miss& oldest = queue_[head_];
  // index_ is set whenever the ring holds an entry, as note creates it before adding the first.
  // Comparing the expiry spares an index entry that belongs to a later listing.
  if (auto it = index_->find(oldest.name); it != index_->end() && it->second == oldest.until)
    index_->erase(it);
  oldest = Miss{};
  head_ = (head_ + 1) % capacity;
  --count_;
}

bool List::Note(std::string_view name) {
  std::vector<Listed> run;
  std::string key = flow::NormalizeName(name);
  {
    std::lock_guard lock(mu_);
    // Looked up before key is moved away; note leaves watchers_ alone, so the range stays valid.
    auto [first, last] = watchers_.equal_range(key);
    if (!note(std::move(key))) return false;
    for (auto it = first; it != last; ++it) run.push_back(it->second.listed);
  }
  // Runs copies without mu_, so a callback may use the list or drop a Watch without deadlocking.
  for (const Listed& listed : run) listed();
  return true;
}

List::Watch List::OnListed(std::string_view name, Listed listed) {
  std::string key = flow::NormalizeName(name);
  std::lock_guard lock(mu_);
  const uint64_t id = nextWatch_++;
  watchers_.emplace(key, Watcher{id, std::move(listed)});
  return {this, std::move(key), id};
}

List::Watch::~Watch() {
  // A moved-from Watch has no list; the watch now belongs to its successor.
  if (list_ == nullptr) return;
  std::lock_guard lock(list_->mu_);
  auto [first, last] = list_->watchers_.equal_range(name_);
  for (auto it = first; it != last; ++it) {
    if (it->second.id == id_) {
      list_->watchers_.erase(it);
      return;
    }
  }
}

bool List::note(std::string key) {
  int64_t t = now();
  expire(t);
  if (index_) {
    if (auto it = index_->find(key); it != index_->end() && it->second > t) return false;
  } else {
    index_.emplace();
    index_->reserve(capacity);
  }
  if (count_ == capacity) pop();
  int64_t until = t + ttl_.count();
  (*index_)[key] = until;
  // With head_ = 250 and count_ = 10 the entry goes to slot 260 % 256 = 4. Since ttl_ is the same
  // for every entry, appending keeps the ring ordered by expiry.
  queue_[(head_ + count_) % capacity] = Miss{std::move(key), until};
  ++count_;
  return true;
}

bool List::Has(std::string_view name) {
  std::string key = flow::NormalizeName(name);
  std::lock_guard lock(mu_);
  int64_t t = now();
  expire(t);
  if (!index_) return false;
  auto it = index_->find(key);
  return it != index_->end() && it->second > t;
}

}  // namespace trelk::quicmiss
