#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "flow/error.h"
#include "flow/prefix.h"

namespace trelk::fakeip {

// A monotonic reading; only differences between readings matter.
using Clock = std::function<std::chrono::nanoseconds()>;

// The fake IPv4 and IPv6 address bound to one name.
struct Pair {
  asio::ip::address_v4 v4;
  asio::ip::address_v6 v6;
};

// How many segments of `size` slots the smaller of the two prefixes holds, leaving out the base
// address; 0 when size is 0.
uint32_t Segments(const flow::Prefix& v4, const flow::Prefix& v6, uint32_t size);

// Hands out substitute addresses for names: a fixed table of `size` slots, each owning one address
// in each prefix, reused least recently used first once idle for ten minutes. The generation picks
// the segment of the prefixes this run uses, so addresses from an earlier run are recognised as
// fake but unknown. Every operation is constant time; the tables are allocated once.
class Mapper {
 public:
  static constexpr std::chrono::nanoseconds reuseAfter = std::chrono::minutes(10);

  // Fails when a prefix has the wrong family, a prefix cannot hold `size` addresses besides its
  // base, the size is 0, or the tables would not fit in memory. Without a clock the steady clock
  // is used.
  static flow::Result<std::unique_ptr<Mapper>> New(const flow::Prefix& v4, const flow::Prefix& v6,
                                                   uint32_t size, uint32_t generation, Clock now = {});

  // The addresses of a name (normalised first), binding it to a slot when it has none; nothing
  // when every slot is bound and none has been idle long enough to be reused.
  std::optional<Pair> Addresses(std::string_view name);
  // The name bound to an address of this run's segment; refreshes the slot.
  std::optional<std::string> Lookup(const asio::ip::address& addr);
  // Whether the address lies in either prefix, whatever the segment.
  bool Contains(const asio::ip::address& addr) const;

  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

 private:
  Mapper(const flow::Prefix& v4, const flow::Prefix& v6, uint32_t size, uint32_t first, Clock now);

  std::optional<uint32_t> indexOf(const asio::ip::address& addr) const;
  Pair addressesOf(uint32_t slot) const;
  // Records the use and moves a slot of the ring to its most recent end.
  void touch(uint32_t slot, int64_t t);
  void linkNewest(uint32_t slot);
  int64_t sinceEpoch() const;

  std::mutex mu_;
  const flow::Prefix v4Prefix_, v6Prefix_;  // host bits cleared
  const uint32_t v4Base_;                   // the IPv4 base as a number
  const asio::ip::address_v6 v6Base_;       // its last 32 bits vary
  const uint32_t size_;
  const uint32_t first_;
  std::unordered_map<std::string, uint32_t> byName_;
  std::vector<std::string> names_;
  uint32_t fresh_ = 0;
  // Recency ring over the slots in use; index size_ is the sentinel, newer_[size_] the least
  // recently used slot and older_[size_] the most recently used.
  std::vector<uint32_t> older_, newer_;
  std::vector<int64_t> touched_;  // nanoseconds since epoch_
  const Clock now_;
  const std::chrono::nanoseconds epoch_;
};

}  // namespace trelk::fakeip
