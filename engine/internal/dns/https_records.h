#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dns/message.h"

namespace trelk::dns {

// What a name's own resolver says of the name's HTTPS record: whether it has one, and the
// protocols its record lists (alpn), in the record's order.
struct HTTPSRecord {
  bool exists = false;
  std::vector<std::string> alpn;

  friend bool operator==(const HTTPSRecord&, const HTTPSRecord&) = default;
};

// A resolver's answer to an HTTPS query: the record and how long it may be kept, or nothing when
// the answer does not parse or reports a failure (an answer code other than no error or no such
// name). Of several service records the most preferred counts; an alias to another name counts
// as a record that lists no protocol. With no record, an authority's SOA gives the time to keep
// the absence; without one, 30 s.
struct HTTPSAnswer {
  HTTPSRecord record;
  std::chrono::seconds ttl{};
};
std::optional<HTTPSAnswer> ReadHTTPSAnswer(std::span<const uint8_t> answer);

// The alpn value of a service record: each protocol identifier preceded by its length.
std::vector<uint8_t> ALPNValue(const std::vector<std::string>& protocols);

// The resolvers' HTTPS answers by name (normalised), each for its time to live. At most
// `capacity` names are held: a new one pushes out the one kept longest ago. Safe for concurrent
// use.
class HTTPSRecords {
 public:
  static constexpr size_t capacity = 1024;
  // A monotonic reading; only differences between readings matter.
  using Clock = std::function<std::chrono::nanoseconds()>;

  // Without a clock the steady clock is used.
  explicit HTTPSRecords(Clock now = {});

  std::optional<HTTPSRecord> Find(std::string_view name);
  // A time to live of zero keeps nothing.
  void Keep(std::string_view name, HTTPSRecord record, std::chrono::seconds ttl);

  HTTPSRecords(const HTTPSRecords&) = delete;
  HTTPSRecords& operator=(const HTTPSRecords&) = delete;

 private:
  struct Kept {
    HTTPSRecord record;
    std::chrono::nanoseconds until;
    std::list<std::string>::iterator age;
  };

  const Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Kept> names_;
  std::list<std::string> order_;  // kept longest ago first
};

}  // namespace trelk::dns
