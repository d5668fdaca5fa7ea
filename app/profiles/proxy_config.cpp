/*
 * Checks, prints, fingerprints and serialises proxy settings. Validation and the fingerprint both
 * work on a trimmed copy from normalized(), while the text forms and the JSON use the fields as
 * they stand. The full and the redacted address share one builder and differ only in the login
 * part passed to it. Reading JSON checks types and the kind but not the rules of validated(), so a
 * config that was read can still fail validation.
 */
#include "profiles/proxy_config.h"

#include <string>

#include "values/json_read.h"
#include "values/localized.h"
#include "values/sha256.h"
#include "values/text.h"

namespace trelk::profiles {
namespace {

namespace json = values::json;
namespace text = values::text;

// The JSON string form the fingerprint hashes: quotation mark, reverse solidus and solidus escaped,
// the five short control escapes, \u00xx for other controls, everything else as its UTF-8 bytes.
void appendFingerprintString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    // char may be signed, and a UTF-8 byte such as 0xC3 would then be negative, pass the test for
    // c < 0x20 and index hex out of range.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The result is hashed, so each byte counts: keys in alphabetical order, no spaces, the port as a
// bare number. Any change to the order or the escaping changes the fingerprint of an unchanged
// proxy.
std::string fingerprintText(const ProxyConfig& n) {
  std::string out = "{\"host\":";
  appendFingerprintString(out, n.host);
  out += ",\"kind\":";
  appendFingerprintString(out, rawValue(n.kind));
  out += ",\"password\":";
  appendFingerprintString(out, n.password);
  out += ",\"port\":";
  out += std::to_string(n.port);
  out += ",\"username\":";
  appendFingerprintString(out, n.username);
  out.push_back('}');
  return out;
}

// Both text forms: step 2 (the login part) is the only difference between them.
std::string urlForm(const ProxyConfig& c, std::string_view loginPart) {
  std::string out(rawValue(c.kind));
  out += "://";
  out += loginPart;
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: ::1 with port 1080 gives [::1]:1080.
  if (c.host.find(':') != std::string::npos) {
    out += '[';
    out += c.host;
    out += ']';
  } else {
    out += c.host;
  }
  out += ':';
  out += std::to_string(c.port);
  return out;
}

}  // namespace

std::string_view rawValue(ProxyKind kind) {
  // Without a default label the compiler can warn when a new kind has no case; the return after
  // the switch serves values that match none.
  switch (kind) {
    case ProxyKind::socks5:
      return "socks5";
    case ProxyKind::http:
      return "http";
    case ProxyKind::https:
      return "https";
  }
  return "socks5";
}

// Searches through rawValue instead of keeping a second table, so the two directions cannot
// disagree. The match is exact: "SOCKS5" gives nullopt.
std::optional<ProxyKind> proxyKindFromRaw(std::string_view raw) {
  for (const auto kind : allProxyKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

// For display only; proxyKindFromRaw does not accept these upper-case labels.
std::string_view displayLabel(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::socks5:
      return "SOCKS5";
    case ProxyKind::http:
      return "HTTP";
    case ProxyKind::https:
      return "HTTPS";
  }
  return "SOCKS5";
}

std::ostream& operator<<(std::ostream& out, ProxyKind kind) { return out << rawValue(kind); }

std::string ProxyConfigError::description() const {
  switch (reason_) {
    case Reason::invalidPort:
      // One text with the port as its argument, so a translation can move the number.
      return values::arguments(values::localized("ProxyConfigError",
                                                 "Port %1 is outside the range 1\u2013"
                                                 "65535"),
                               {std::to_string(port_)});
    case Reason::emptyHost:
      return values::localized("ProxyConfigError", "Enter the proxy address");
    case Reason::passwordWithoutUsername:
      return values::localized("ProxyConfigError", "Password is set without a login");
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const ProxyConfigError& error) {
  return out << error.description();
}

// The password is copied untouched, so spaces around it count as part of it.
ProxyConfig ProxyConfig::normalized() const {
  ProxyConfig n = *this;
  n.host = text::trimmingWhitespaceAndNewlines(host);
  n.username = text::trimmingWhitespaceAndNewlines(username);
  return n;
}

// Returns the trimmed copy, which is what callers should keep. The order decides which error is
// reported: a blank host with port 0 gives emptyHost. Because trimming comes first, a username
// made only of spaces counts as missing, and with a password set it is refused.
std::expected<ProxyConfig, ProxyConfigError> ProxyConfig::validated() const {
  ProxyConfig n = normalized();
  if (n.host.empty()) return std::unexpected(ProxyConfigError::emptyHost());
  // Both ends are allowed: 1 and 65535 pass, 0 and 65536 do not.
  if (n.port < 1 || n.port > 65535) return std::unexpected(ProxyConfigError::invalidPort(n.port));
  if (n.username.empty() && !n.password.empty()) {
    return std::unexpected(ProxyConfigError::passwordWithoutUsername());
  }
  return n;
}

// Hosts that differ only in surrounding spaces give the same fingerprint. Nothing is validated
// here, so an invalid config has one too.
std::string ProxyConfig::fingerprint() const { return values::sha256Hex(fingerprintText(normalized())); }

std::string ProxyConfig::urlString() const {
  std::string login;
  // Without a username the password is left out as well; with "user1" and no password the login
  // part is "user1@".
  if (!username.empty()) {
    login = username;
    if (!password.empty()) {
      login += ':';
      login += password;
    }
    login += '@';
  }
  return urlForm(*this, login);
}

std::string ProxyConfig::redactedDescription() const {
  std::string login;
  if (!username.empty()) login = redactedLogin(username);
  return urlForm(*this, login);
}

std::string ProxyConfig::redactedLogin(std::string_view username) {
  // The ellipsis is the same for each login, so neither its length nor the presence of a password
  // shows.
  return text::firstCharacter(username) + "\u2026@";
}

nlohmann::json ProxyConfig::toJson() const {
  return nlohmann::json{{"kind", rawValue(kind)},
                        {"host", host},
                        {"port", port},
                        {"username", username},
                        {"password", password}};
}

std::optional<ProxyConfig> ProxyConfig::fromJson(const nlohmann::json& value) {
  return json::decode(value, [](const json::Json& object) {
    const auto kind = proxyKindFromRaw(json::requireString(object, "kind"));
    // Thrown inside the decode callback, so an unknown kind ends as nullopt like a missing or
    // mistyped field.
    if (!kind) throw json::Unreadable("unknown proxy kind");
    return ProxyConfig{.kind = *kind,
                       .host = json::requireString(object, "host"),
                       .port = json::requireInt64(object, "port"),
                       .username = json::requireString(object, "username"),
                       .password = json::requireString(object, "password")};
  });
}

std::ostream& operator<<(std::ostream& out, const ProxyConfig& config) {
  return out << config.redactedDescription();
}

}  // namespace trelk::profiles
