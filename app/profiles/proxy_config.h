#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trelk::profiles {

// The protocol spoken to the user's proxy. The raw value is the only external form.
enum class ProxyKind { socks5, http, https };

// In picker order.
inline constexpr std::array<ProxyKind, 3> allProxyKinds{ProxyKind::socks5, ProxyKind::http, ProxyKind::https};

std::string_view rawValue(ProxyKind kind);
// Exactly "socks5", "http" or "https", case-sensitively; anything else gives none.
std::optional<ProxyKind> proxyKindFromRaw(std::string_view raw);
// "SOCKS5", "HTTP", "HTTPS": fixed texts, not localized.
std::string_view displayLabel(ProxyKind kind);
std::ostream& operator<<(std::ostream& out, ProxyKind kind);

// Why ProxyConfig::validated() refused a value.
class ProxyConfigError {
 public:
  enum class Reason { invalidPort, emptyHost, passwordWithoutUsername };

  static ProxyConfigError invalidPort(std::int64_t port) {
    return ProxyConfigError(Reason::invalidPort, port);
  }
  static ProxyConfigError emptyHost() { return ProxyConfigError(Reason::emptyHost, 0); }
  static ProxyConfigError passwordWithoutUsername() {
    return ProxyConfigError(Reason::passwordWithoutUsername, 0);
  }

  Reason reason() const { return reason_; }
  // The offending port; meaningful for invalidPort only.
  std::int64_t port() const { return port_; }
  // The user-facing text.
  std::string description() const;

  friend bool operator==(const ProxyConfigError& a, const ProxyConfigError& b) {
    return a.reason_ == b.reason_ && (a.reason_ != Reason::invalidPort || a.port_ == b.port_);
  }

 private:
  ProxyConfigError(Reason reason, std::int64_t port) : reason_(reason), port_(port) {}

  Reason reason_;
  std::int64_t port_;
};

std::ostream& operator<<(std::ostream& out, const ProxyConfigError& error);

// One proxy endpoint. Nothing is enforced on construction; validity is decided by validated() alone.
struct ProxyConfig {
  ProxyKind kind = ProxyKind::socks5;
  std::string host;  // host name or IP literal, without brackets
  std::int64_t port = 0;
  std::string username;  // empty when the proxy takes no login
  std::string password;  // empty when none

  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;

  // Host and login trimmed of white space and line breaks; the password is never trimmed.
  ProxyConfig normalized() const;
  // The normalized value, or the first reason it cannot be used: empty host, port outside 1 to 65535,
  // password without login, tested in that order.
  std::expected<ProxyConfig, ProxyConfigError> validated() const;

  // 64 lower-case hex digits of SHA-256 over the normalized value's compact sorted-key JSON. The
  // tunnel side computes the same bytes, so the text hashed must stay exactly as written here.
  std::string fingerprint() const;

  // kind://login:password@host:port with the password in clear. Never log it.
  std::string urlString() const;
  // kind://l…@host:port: the login cut to its first character, no password. The only form for logs.
  std::string redactedDescription() const;
  // A login as redactedDescription shows it, "l…@".
  static std::string redactedLogin(std::string_view username);

  // All five keys, the password included (this is the stored and tunnel form).
  nlohmann::json toJson() const;
  // All five keys required with their types; an unknown kind makes the value unreadable.
  static std::optional<ProxyConfig> fromJson(const nlohmann::json& value);
};

// Writes the redacted form: a proxy printed anywhere never shows its password.
std::ostream& operator<<(std::ostream& out, const ProxyConfig& config);

}  // namespace trelk::profiles
