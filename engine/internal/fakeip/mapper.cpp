/*
 * Binds names to slots and turns a slot into one IPv4 and one IPv6 address by adding the same
 * offset, slot + first_ + 1, to both prefix bases. New checks its input before the constructor
 * allocates the tables. Addresses goes from name to slot through byName_, Lookup from address to
 * slot through indexOf, and both then move the slot to the recent end of a ring linked by index.
 * The tables and the ring are used under mu_; the prefixes, bases and segment start are const, so
 * the address arithmetic needs no lock.
 */
#include "fakeip/mapper.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>

#include "flow/target.h"

namespace trelk::fakeip {
namespace {

int hostBits(const flow::Prefix& p) { return (p.Addr.is_v4() ? 32 : 128) - p.Bits; }

// The address as 16 bytes (IPv4 in the first four) and its length.
std::pair<std::array<uint8_t, 16>, int> bytesOf(const asio::ip::address& a) {
  std::array<uint8_t, 16> out{};
  if (a.is_v4()) {
    auto v = a.to_v4().to_bytes();
    std::copy(v.begin(), v.end(), out.begin());
    return {out, 4};
  }
  auto v = a.to_v6().to_bytes();
  std::copy(v.begin(), v.end(), out.begin());
  return {out, 16};
}

// The part of byte number `byte` that a prefix of `bits` bits covers. For /45, bytes 0 to 4 give
// 0xff, byte 5 has 5 bits left and gives 0xf8, and later bytes clamp to 0 bits and give 0.
uint8_t keepMask(int bits, int byte) {
  return static_cast<uint8_t>(0xff << (8 - std::clamp(bits - byte * 8, 0, 8)));
}

flow::Prefix masked(const flow::Prefix& p) {
  auto [b, len] = bytesOf(p.Addr);
  for (int i = 0; i < len; ++i) b[i] &= keepMask(p.Bits, i);
  if (len == 4) return {asio::ip::address_v4({b[0], b[1], b[2], b[3]}), p.Bits};
  asio::ip::address_v6::bytes_type b6;
  std::copy(b.begin(), b.end(), b6.begin());
  return {asio::ip::address_v6(b6), p.Bits};
}

// Whether the address lies in the prefix (whose host bits are clear); never for the other family.
bool contains(const flow::Prefix& p, const asio::ip::address& a) {
  if (a.is_v4() != p.Addr.is_v4()) return false;
  auto [x, len] = bytesOf(a);
  auto [base, _] = bytesOf(p.Addr);
  for (int i = 0; i < len; ++i)
    if ((x[i] & keepMask(p.Bits, i)) != base[i]) return false;
  return true;
}

// Addresses a prefix holds: 2^h for h host bits, capped at 2^32 - 1 since only the last 32 bits
// of an address vary.
uint64_t capacity(const flow::Prefix& p) {
  // The cap also keeps the shift defined: an IPv6 /0 has 128 host bits, more than a uint64_t can
  // be shifted by.
  int h = hostBits(p);
  return h >= 32 ? (uint64_t{1} << 32) - 1 : uint64_t{1} << h;
}

uint32_t last32(const asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  return uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | uint32_t{b[15]};
}

// What the slot tables take per slot, the name texts counted at their empty size.
constexpr uint64_t bytesPerSlot = sizeof(std::string) + 2 * sizeof(uint32_t) + sizeof(int64_t);

// Memory the tables may take: half of the machine's physical memory, so that a mistyped size
// fails the start instead of driving the machine out of memory.
uint64_t memoryBudget() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 for a value it cannot tell; the budget is then 1 GiB.
  if (pages <= 0 || pageSize <= 0) return uint64_t{1} << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2;
}

std::unexpected<flow::Error> fail(std::string text) { return std::unexpected(flow::Error(std::move(text))); }

}  // namespace

uint32_t Segments(const flow::Prefix& v4, const flow::Prefix& v6, uint32_t size) {
  if (size == 0) return 0;
  // A /16 and a /96 with size 8192 give (65536 - 1) / 8192 = 7; the 8191 addresses left at the end
  // belong to no segment.
  return static_cast<uint32_t>((std::min(capacity(v4), capacity(v6)) - 1) / size);
}

flow::Result<std::unique_ptr<Mapper>> Mapper::New(const flow::Prefix& v4, const flow::Prefix& v6,
                                                  uint32_t size, uint32_t generation, Clock now) {
  if (!v4.Addr.is_v4()) return fail("fake-IP pool: " + v4.String() + " is not an IPv4 prefix");
  if (v6.Addr.is_v4()) return fail("fake-IP pool: " + v6.String() + " is not an IPv6 prefix");
  if (size == 0) return fail("fake-IP pool: the pool size must be at least 1");
  // Room for the base and `size` more addresses in both prefixes means Segments gives at least 1,
  // so the remainder taken below never divides by 0.
  for (const flow::Prefix* p : {&v4, &v6})
    if (capacity(*p) - 1 < size)
      return fail("fake-IP pool: " + p->String() + " cannot hold " + std::to_string(size) + " addresses");
  uint64_t need = (uint64_t{size} + 1) * bytesPerSlot;
  if (need > memoryBudget())
    return fail("fake-IP pool: " + std::to_string(size) + " names need " + std::to_string(need >> 20) +
                " MiB of tables, more than this machine can spare");
  if (!now) now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
  // With 7 segments of 8192, generation 8 gives 8192 * 1. The product fits in 32 bits because a
  // whole segment still follows it inside the prefix.
  uint32_t first = size * (generation % Segments(v4, v6, size));
  try {
    return std::unique_ptr<Mapper>(new Mapper(v4, v6, size, first, std::move(now)));
  } catch (const std::bad_alloc&) {
    return fail("fake-IP pool: not enough memory for " + std::to_string(size) + " names");
  }
}

// Members are initialised in the order the class declares them, and the list relies on it: the
// bases read the masked prefixes, and epoch_ calls now_.
Mapper::Mapper(const flow::Prefix& v4, const flow::Prefix& v6, uint32_t size, uint32_t first, Clock now)
    : v4Prefix_(masked(v4)),
      v6Prefix_(masked(v6)),
      v4Base_(v4Prefix_.Addr.to_v4().to_uint()),
      v6Base_(v6Prefix_.Addr.to_v6()),
      size_(size),
      first_(first),
      names_(size),
      older_(size_t{size} + 1),
      newer_(size_t{size} + 1),
      touched_(size),
      now_(std::move(now)),
      epoch_(now_()) {
  byName_.reserve(size / 8);
  // An empty ring: the sentinel is its own neighbour on both sides.
  older_[size] = newer_[size] = size;
}

int64_t Mapper::sinceEpoch() const { return (now_() - epoch_).count(); }

std::optional<Pair> Mapper::Addresses(std::string_view name) {
  std::string key = flow::NormalizeName(name);

  std::lock_guard lock(mu_);
  // Read under the lock, so that with a monotonic clock the times in touched_ never fall along the
  // ring from oldest to newest.
  int64_t t = sinceEpoch();
  uint32_t slot;
  if (auto it = byName_.find(key); it != byName_.end()) {
    slot = it->second;
  } else {
    if (fresh_ < size_) {
      // A slot never used is not in the ring yet; linking it here lets touch treat all alike.
      slot = fresh_++;
      linkNewest(slot);
    } else {
      // The oldest slot decides for all: if it has been idle for less than ten minutes, so have
      // the others. Exactly ten minutes is enough.
      slot = newer_[size_];
      if (t - touched_[slot] < reuseAfter.count()) return std::nullopt;
      // Must come before names_[slot] changes, since that text is the key to erase. Left in the
      // map, the old name would still lead to this slot and share the new name's addresses.
      byName_.erase(names_[slot]);
      names_[slot].clear();
    }
    names_[slot] = key;
    byName_.emplace(std::move(key), slot);
  }
  touch(slot, t);
  return addressesOf(slot);
}

std::optional<std::string> Mapper::Lookup(const asio::ip::address& addr) {
  auto slot = indexOf(addr);
  if (!slot) return std::nullopt;
  std::lock_guard lock(mu_);
  // A slot of the segment that was never bound has an empty name.
  if (names_[*slot].empty()) return std::nullopt;
  touch(*slot, sinceEpoch());
  return names_[*slot];
}

bool Mapper::Contains(const asio::ip::address& addr) const {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return contains(v4Prefix_, asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()));
  return contains(v4Prefix_, addr) || contains(v6Prefix_, addr);
}

std::optional<uint32_t> Mapper::indexOf(const asio::ip::address& addr) const {
  uint64_t d;
  if (addr.is_v4() || addr.to_v6().is_v4_mapped()) {
    uint32_t a = addr.is_v4() ? addr.to_v4().to_uint()
                              : asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_uint();
    // Below the base the unsigned difference would wrap around to a large number.
    if (a < v4Base_) return std::nullopt;
    d = a - v4Base_;
  } else {
    auto a = addr.to_v6().to_bytes();
    auto base = v6Base_.to_bytes();
    // A prefix shorter than /96 contains addresses that differ from the base here; they are fake
    // but belong to no slot.
    if (!std::equal(a.begin(), a.begin() + 12, base.begin())) return std::nullopt;
    uint32_t tail = last32(addr.to_v6()), baseTail = last32(v6Base_);
    if (tail < baseTail) return std::nullopt;
    d = tail - baseTail;
  }
  if (d <= first_ || d > uint64_t{first_} + size_) return std::nullopt;
  return static_cast<uint32_t>(d - first_ - 1);
}

Pair Mapper::addressesOf(uint32_t slot) const {
  uint32_t offset = slot + first_ + 1;
  auto b = v6Base_.to_bytes();
  // Cannot carry out of the last 32 bits: the host bits of the base are clear and the offset is
  // below the prefix's capacity.
  uint32_t tail = last32(v6Base_) + offset;
  b[12] = static_cast<unsigned char>(tail >> 24);
  b[13] = static_cast<unsigned char>(tail >> 16);
  b[14] = static_cast<unsigned char>(tail >> 8);
  b[15] = static_cast<unsigned char>(tail);
  return {asio::ip::address_v4(v4Base_ + offset), asio::ip::address_v6(b)};
}

// The slot must already be linked, as its neighbours are joined before it is linked again. With
// slots 0 and 1 in use, oldest first, touching 0 makes newer_[size_] 1 and older_[size_] 0.
void Mapper::touch(uint32_t slot, int64_t t) {
  touched_[slot] = t;
  older_[newer_[slot]] = older_[slot];
  newer_[older_[slot]] = newer_[slot];
  linkNewest(slot);
}

// Puts the slot between the present newest and the sentinel. It overwrites the slot's own links
// without mending its old neighbours, so a linked slot has to be taken out first.
void Mapper::linkNewest(uint32_t slot) {
  uint32_t last = older_[size_];
  older_[slot] = last;
  newer_[slot] = size_;
  newer_[last] = slot;
  older_[size_] = slot;
}

}  // namespace trelk::fakeip
