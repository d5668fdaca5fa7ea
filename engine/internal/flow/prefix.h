// An IP prefix: an address and a bit count ("198.19.0.0/16", "fd12:3456:789b::/96").
#ifndef TRELK_FLOW_PREFIX_H
#define TRELK_FLOW_PREFIX_H

#include <asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "flow/error.h"

namespace trelk::flow {

struct Prefix {
  asio::ip::address Addr;  // as written: host bits are not cleared
  int Bits = 0;

  // "address/bits".
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

// Parses "address/bits" with a numeric address (no zone) and a decimal bit count of at most 32
// for IPv4 or 128 for IPv6.
Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace trelk::flow

#endif
