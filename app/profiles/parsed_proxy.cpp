#include "profiles/parsed_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "values/text.h"

namespace trelk::profiles {
namespace {

namespace text = values::text;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string asciiLowercased(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

bool isAddressLiteral(int family, std::string_view host) {
  // inet_pton reads a C string: a text with a NUL inside must not be read as its prefix.
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string terminated(host);
  unsigned char buffer[16];
  return inet_pton(family, terminated.c_str(), buffer) == 1;
}

std::string join(const std::vector<std::string>& pieces, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += ':';
    out += pieces[i];
  }
  return out;
}

// Login before the first ":", password after it (further colons and "@" included).
void setCredentials(ParsedProxy& parsed, std::string_view credentials) {
  const auto colon = credentials.find(':');
  parsed.username = std::string(credentials.substr(0, colon));
  parsed.password =
      colon == std::string_view::npos ? std::string() : std::string(credentials.substr(colon + 1));
}

std::optional<ParsedProxy> hostPortPieces(const std::vector<std::string>& pieces) {
  if (pieces.size() != 2) return std::nullopt;
  return ParsedProxy::parseHostPort(pieces[0], pieces[1]);
}

}  // namespace

std::optional<std::int64_t> parseDecimalInteger(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, isAsciiDigit)) return std::nullopt;
  // from_chars takes a leading "-" but not "+", so a plus sign is read by leaving it out.
  const std::string_view number = s.front() == '+' ? digits : s;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<ParsedProxy> ParsedProxy::parse(std::string_view input) {
  const std::string trimmed = text::trimmingWhitespaceAndNewlines(input);
  if (trimmed.empty()) return std::nullopt;
  std::optional<ProxyKind> kind;
  std::string_view authority = trimmed;
  if (const auto separator = trimmed.find("://"); separator != std::string::npos) {
    kind = kindForScheme(std::string_view(trimmed).substr(0, separator));
    if (!kind) return std::nullopt;
    authority = std::string_view(trimmed).substr(separator + 3);
  }
  auto parsed = parseAuthority(authority);
  if (parsed) parsed->kind = kind;
  return parsed;
}

std::optional<ProxyKind> ParsedProxy::kindForScheme(std::string_view scheme) {
  const std::string lower = asciiLowercased(scheme);
  if (lower == "socks5" || lower == "socks5h" || lower == "socks") return ProxyKind::socks5;
  if (lower == "http") return ProxyKind::http;
  if (lower == "https") return ProxyKind::https;
  return std::nullopt;
}

std::optional<ParsedProxy> ParsedProxy::parseAuthority(std::string_view a) {
  const auto last = a.rfind('@');
  if (last == std::string_view::npos) return parseColonForm(a);
  for (const auto at : {last, a.find('@')}) {
    if (auto parsed = parseUserInfoForm(a.substr(0, at), a.substr(at + 1))) return parsed;
  }
  return std::nullopt;
}

std::optional<ParsedProxy> ParsedProxy::parseUserInfoForm(std::string_view beforeAt,
                                                          std::string_view afterAt) {
  std::string_view credentials;
  auto parsed = hostPortPieces(splitOutsideBrackets(afterAt, ':'));
  if (parsed) {
    credentials = beforeAt;
  } else if ((parsed = hostPortPieces(splitOutsideBrackets(beforeAt, ':')))) {
    credentials = afterAt;
  } else {
    return std::nullopt;
  }
  setCredentials(*parsed, credentials);
  return parsed;
}

std::optional<ParsedProxy> ParsedProxy::parseColonForm(std::string_view s) {
  const auto pieces = splitOutsideBrackets(s, ':');
  const std::size_t n = pieces.size();
  if (n == 2) return parseHostPort(pieces[0], pieces[1]);
  if (n < 4) return std::nullopt;
  if (auto parsed = parseHostPort(pieces[0], pieces[1])) {
    parsed->username = pieces[2];
    parsed->password = join(pieces, 3, n);
    return parsed;
  }
  if (auto parsed = parseHostPort(pieces[n - 2], pieces[n - 1])) {
    parsed->username = pieces[0];
    parsed->password = join(pieces, 1, n - 2);
    return parsed;
  }
  return std::nullopt;
}

std::optional<ParsedProxy> ParsedProxy::parseHostPort(std::string_view host, std::string_view portText) {
  const auto port = parseDecimalInteger(portText);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!isPlausibleHost(host)) return std::nullopt;
  return ParsedProxy{
      .kind = std::nullopt, .host = std::string(host), .port = *port, .username = {}, .password = {}};
}

bool ParsedProxy::isPlausibleHost(std::string_view host) {
  if (host.empty()) return false;
  if (isAddressLiteral(AF_INET, host) || isAddressLiteral(AF_INET6, host)) return true;
  if (asciiLowercased(host) == "localhost") return true;
  if (host.find('.') == std::string_view::npos) return false;
  return std::ranges::all_of(text::scalars(host), [](char32_t c) {
    return c == U'.' || c == U'-' || text::isLetterMarkOrNumber(c);
  });
}

std::vector<std::string> ParsedProxy::splitOutsideBrackets(std::string_view s, char separator) {
  std::vector<std::string> pieces;
  std::string current;
  int depth = 0;
  for (const char c : s) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == separator && depth == 0) {
      pieces.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  pieces.push_back(std::move(current));
  return pieces;
}

std::ostream& operator<<(std::ostream& out, const ParsedProxy& parsed) {
  out << "ParsedProxy(" << (parsed.kind ? rawValue(*parsed.kind) : "no kind") << ", host " << parsed.host
      << ", port " << parsed.port;
  if (!parsed.username.empty()) out << ", login " << text::firstCharacter(parsed.username) << "\u2026";
  if (!parsed.password.empty()) out << ", password set";
  return out << ")";
}

}  // namespace trelk::profiles
