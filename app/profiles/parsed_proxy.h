#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/proxy_config.h"

namespace trelk::profiles {

// A decimal integer: an optional "+" or "-", then one or more ASCII digits and nothing else, within the
// signed 64-bit range. No trimming.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// A proxy address as people paste it: "socks5://user:pass@host:port", "user:pass@host:port",
// "host:port@user:pass", "host:port:user:pass", "user:pass:host:port" or "host:port". No percent-decoding
// is done and nothing may follow the port.
struct ParsedProxy {
  std::optional<ProxyKind> kind;  // set only when the text began with a known scheme
  std::string host;               // brackets removed
  std::int64_t port = 0;          // always within 1 to 65535
  std::string username;
  std::string password;

  friend bool operator==(const ParsedProxy&, const ParsedProxy&) = default;

  static std::optional<ParsedProxy> parse(std::string_view text);

  // The steps of parse, each pure.
  static std::optional<ProxyKind> kindForScheme(std::string_view scheme);
  static std::optional<ParsedProxy> parseAuthority(std::string_view authority);
  static std::optional<ParsedProxy> parseUserInfoForm(std::string_view beforeAt, std::string_view afterAt);
  static std::optional<ParsedProxy> parseColonForm(std::string_view text);
  // Host (brackets removed) and port, when the port is a number in 1 to 65535 and the host plausible.
  static std::optional<ParsedProxy> parseHostPort(std::string_view host, std::string_view port);
  static bool isPlausibleHost(std::string_view host);
  // Splits at every separator outside square brackets; always at least one piece.
  static std::vector<std::string> splitOutsideBrackets(std::string_view text, char separator);
};

// Shows the login cut to its first character and never the password.
std::ostream& operator<<(std::ostream& out, const ParsedProxy& parsed);

}  // namespace trelk::profiles
