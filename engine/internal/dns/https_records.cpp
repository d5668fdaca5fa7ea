/*
 * Turns a DNS reply into what it says about a name's HTTPS record, present or absent, with the
 * time that holds, and keeps such findings by normalized name until they expire. In the store,
 * names_ finds an entry and order_ lists the same keys by when they were kept; both change
 * together under mu_, and each entry holds its place in the list.
 */
#include "dns/https_records.h"

#include <algorithm>
#include <limits>

#include "flow/target.h"

namespace trelk::dns {
namespace {

constexpr uint16_t typeSOA = 6;
constexpr uint16_t keyALPN = 1;
constexpr uint8_t rcodeNameError = 3;
constexpr std::chrono::seconds absenceWithoutSOA{30};

std::vector<std::string> protocols(const SVCB& service) {
  std::vector<std::string> out;
  for (const SVCParam& p : service.params) {
    if (p.key != keyALPN) continue;
    // Each protocol is a length byte and its text: 2, 'h', '2' gives "h2" and moves on to offset
    // 3. A zero length or one that runs past the end discards the whole list, protocols already
    // read included.
    for (size_t at = 0; at < p.value.size();) {
      const size_t length = p.value[at];
      if (length == 0 || at + 1 + length > p.value.size()) return {};
      out.emplace_back(p.value.begin() + static_cast<std::ptrdiff_t>(at + 1),
                       p.value.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
      at += 1 + length;
    }
  }
  return out;
}

// The MINIMUM field closes an SOA record's data, whatever its names' compression.
std::optional<uint32_t> soaMinimum(const Resource& soa) {
  const auto* raw = std::get_if<Raw>(&soa.data);
  // Two names of at least one byte each and five 32-bit fields make 22 bytes the least an SOA can
  // have.
  if (raw == nullptr || raw->bytes.size() < 22) return std::nullopt;
  const auto& b = raw->bytes;
  const size_t at = b.size() - 4;
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

std::optional<HTTPSAnswer> ReadHTTPSAnswer(std::span<const uint8_t> wire) {
  auto m = Parse(wire);
  if (!m || !m->header.response) return std::nullopt;
  if (m->header.rcode != RCodeSuccess && m->header.rcode != rcodeNameError) return std::nullopt;
  HTTPSAnswer out;
  // The answer section holds the name's own records, those reached through an alias included.
  const SVCB* best = nullptr;
  bool alias = false;
  uint32_t ttl = std::numeric_limits<uint32_t>::max();
  for (const Resource& r : m->answers) {
    // Taken over all answers, aliases included, since the result holds only as long as its
    // shortest-lived link.
    ttl = std::min(ttl, r.ttl);
    const auto* service = std::get_if<SVCB>(&r.data);
    if (r.type != TypeHTTPS || r.klass != ClassIN || service == nullptr) continue;
    if (service->priority == 0) {
      // An alias to the root says the service does not exist.
      alias = alias || service->target != ".";
    } else if (best == nullptr || service->priority < best->priority) {
      best = service;
    }
  }
  if (best != nullptr || alias) {
    out.record.exists = true;
    if (best != nullptr) out.record.alpn = protocols(*best);
    out.ttl = std::chrono::seconds(ttl);
    return out;
  }
  out.ttl = absenceWithoutSOA;
  for (const Resource& r : m->authorities) {
    if (r.type != typeSOA) continue;
    // The lower of the two limits the absence: a TTL of 3600 with a minimum of 300 gives 300s. An
    // unreadable minimum leaves the TTL alone.
    out.ttl = std::chrono::seconds(std::min(r.ttl, soaMinimum(r).value_or(r.ttl)));
    break;
  }
  return out;
}

std::vector<uint8_t> ALPNValue(const std::vector<std::string>& protocols) {
  std::vector<uint8_t> out;
  for (const std::string& p : protocols) {
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

HTTPSRecords::HTTPSRecords(Clock now)
    : now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now().time_since_epoch(); }) {}

std::optional<HTTPSRecord> HTTPSRecords::Find(std::string_view name) {
  const std::string key = flow::NormalizeName(name);
  std::lock_guard lock(mu_);
  auto it = names_.find(key);
  if (it == names_.end()) return std::nullopt;
  if (it->second.until <= now_()) {
    order_.erase(it->second.age);
    names_.erase(it);
    return std::nullopt;
  }
  return it->second.record;
}

void HTTPSRecords::Keep(std::string_view name, HTTPSRecord record, std::chrono::seconds ttl) {
  if (ttl <= ttl.zero()) return;
  std::string key = flow::NormalizeName(name);
  std::lock_guard lock(mu_);
  const std::chrono::nanoseconds until = now_() + ttl;
  // Removing an earlier entry first moves the name to the newest place and keeps a full store from
  // dropping another name for it.
  if (auto it = names_.find(key); it != names_.end()) {
    order_.erase(it->second.age);
    names_.erase(it);
  }
  if (names_.size() >= capacity) {
    // The victim is the entry kept longest ago, not the next to expire, and Find does not renew
    // its place. The map goes first because the key is read from the list.
    names_.erase(order_.front());
    order_.pop_front();
  }
  auto age = order_.insert(order_.end(), key);
  names_.emplace(std::move(key), Kept{std::move(record), until, age});
}

}  // namespace trelk::dns
