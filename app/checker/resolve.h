// Resolution of a proxy's host to the numeric addresses that the engine dials; the engine itself
// never resolves a name.
#ifndef TRELK_CHECKER_RESOLVE_H
#define TRELK_CHECKER_RESOLVE_H

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace trelk::checker {

// Numeric address texts in the system resolver's order, each at most once.
struct ResolvedHost {
  std::vector<std::string> all;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;

  friend bool operator==(const ResolvedHost&, const ResolvedHost&) = default;
};

struct ResolveError {
  std::string host;
  std::string reason;

  // "Could not resolve the proxy address <host>: <reason>"
  std::string description() const;

  friend bool operator==(const ResolveError&, const ResolveError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ResolveError& e) { return out << e.description(); }
};

// Blocks while the system resolver works: never call it on the main thread. A host holding a NUL
// byte is refused rather than resolved as the shorter name before it.
std::expected<ResolvedHost, ResolveError> resolveProxyHost(std::string_view host);

}  // namespace trelk::checker

#endif
