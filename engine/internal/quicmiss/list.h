#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trelk::quicmiss {

// A monotonic reading; only differences between readings matter.
using Clock = std::function<std::chrono::nanoseconds()>;

// Remembers for a short time the names to which QUIC got no replies through the proxy. At most
// 256 names are held: a newer name pushes the oldest out, so memory stays bounded however many
// names fail. Names are normalised (one trailing dot dropped, lower case). Safe for concurrent use.
class List {
 public:
  static constexpr size_t capacity = 256;
  static constexpr std::chrono::nanoseconds defaultTTL = std::chrono::minutes(2);

  // A ttl of zero means the default of two minutes; without a clock the steady clock is used.
  explicit List(std::chrono::nanoseconds ttl = {}, Clock now = {});

  // What a watch of a name runs when the name is newly listed.
  using Listed = std::function<void()>;
  // Held while a flow to a name waits to learn that QUIC to it gets nowhere; dropping it ends the
  // watch. The list must outlive it.
  class Watch {
   public:
    Watch(Watch&& other) noexcept
        : list_(std::exchange(other.list_, nullptr)), name_(std::move(other.name_)), id_(other.id_) {}
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class List;
    Watch(List* list, std::string name, uint64_t id) : list_(list), name_(std::move(name)), id_(id) {}
    List* list_;
    std::string name_;
    uint64_t id_;
  };

  // Lists the name for one lifetime. False when it was already listed and not expired; the
  // entry then keeps its expiry. Newly listed, it runs the name's watches, after the list's lock
  // is let go.
  bool Note(std::string_view name);
  // Runs `listed` each time the name is newly listed while the watch is held, on the thread that
  // notes it; it must not wait.
  [[nodiscard]] Watch OnListed(std::string_view name, Listed listed);
  // Whether the name is listed and not expired.
  bool Has(std::string_view name);
  std::chrono::nanoseconds TTL() const { return ttl_; }

  List(const List&) = delete;
  List& operator=(const List&) = delete;

 private:
  struct Miss {
    std::string name;
    int64_t until = 0;
  };

  int64_t now() const;
  // Note's work under the lock, on a normalised name.
  bool note(std::string key);
  void expire(int64_t now);
  void pop();

  const std::chrono::nanoseconds ttl_;
  const Clock now_;
  std::mutex mu_;
  std::array<Miss, capacity> queue_;  // oldest at head_, ordered by until
  size_t head_ = 0;
  size_t count_ = 0;
  std::optional<std::unordered_map<std::string, int64_t>> index_;  // name to its newest until
  struct Watcher {
    uint64_t id;
    Listed listed;
  };
  std::unordered_multimap<std::string, Watcher> watchers_;  // by name; one per flow that waits
  uint64_t nextWatch_ = 0;
};

}  // namespace trelk::quicmiss
