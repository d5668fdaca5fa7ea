/*
 * Writes the CONNECT request and reads the reply head piece by piece. Request passes the target
 * through HostValue, which converts and checks it, and adds the login through Base64, wiping the
 * intermediate copies. Parse cuts the reply into lines and hands each to line(), which checks it
 * and marks the end at the empty line. Progress is kept as offsets from the first byte of the
 * reply, so each call must pass the earlier bytes again with the new ones behind them.
 */
#include "httpproxy/wire.h"

#include <idn2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace trelk::httpproxy {

namespace {

// Where char is signed, bytes from 0x80 up are negative and would pass the comparison without the
// cast.
bool Ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The bytes a Host value may hold: a registered name, an IP literal in brackets, a port.
bool HostByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminator of its list, so a NUL byte has to be excluded separately.
  return std::strchr("-._~!$&'()*+,;=:[]%", c) != nullptr && c != '\0';
}

// The target with its name in the ASCII-compatible form.
flow::Result<std::string> HostValue(std::string_view target) {
  std::string host(target);
  if (!Ascii(target)) {
    // The last colon separates the port, which must not go through the conversion:
    // "bücher.example:443" is split into "bücher.example" and ":443", and the port is put back
    // afterwards. With no colon the whole text is the name.
    const std::size_t colon = target.rfind(':');
    const std::string name(target.substr(0, colon));
    char* ascii = nullptr;
    const int rc =
        idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(name.c_str()),
                       reinterpret_cast<std::uint8_t**>(&ascii), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
      return std::unexpected(flow::Errorf("the name %q has no ASCII form: %s", name, idn2_strerror(rc)));
    }
    host = ascii;
    idn2_free(ascii);
    if (colon != std::string_view::npos) host += target.substr(colon);
  }
  // Checked after the conversion, on the text that goes into the Host field. Spaces, CR and LF are
  // not in the set, so a value holding them can't start another header line.
  if (host.empty() || !std::all_of(host.begin(), host.end(), HostByte)) {
    return std::unexpected(flow::Errorf("%q is not a valid Host value", target));
  }
  return host;
}

std::string Base64(std::string_view text) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. "alice:s3cret" has 12 bytes, so 17 are reserved, n is 16, and the
  // resize drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A field name's bytes (a token).
bool TokenByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

}  // namespace

flow::Result<std::string> Request(std::string_view target, std::string_view username,
                                  std::string_view password) {
  flow::Result<std::string> host = HostValue(target);
  if (!host) return std::unexpected(host.error());
  std::string encoded;
  // An empty username means no login at all, and the password is then ignored.
  if (!username.empty()) {
    std::string login;
    // Reserved up front because a growing string would leave part of the login behind in the
    // buffer it frees.
    login.reserve(username.size() + 1 + password.size());
    login.append(username).append(":").append(password);
    encoded = Base64(login);
    // A plain memset just before the string dies could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(login.data(), login.size());
  }
  constexpr std::string_view kLine = "CONNECT ",
                             kVersion = " HTTP/1.1\r\nHost: ", kLogin = "Proxy-Authorization: Basic ";
  // One allocation of the final size, so no discarded buffer keeps a copy of the login.
  std::string request;
  // The 6 covers three CRLF pairs: after Host, after the login and the empty line. The sum must
  // keep up with the appends below.
  request.reserve(kLine.size() + target.size() + kVersion.size() + host->size() + kLogin.size() +
                  encoded.size() + 6);
  request.append(kLine).append(target).append(kVersion).append(*host).append("\r\n");
  if (!encoded.empty()) {
    request.append(kLogin).append(encoded).append("\r\n");
    OPENSSL_cleanse(encoded.data(), encoded.size());
  }
  request.append("\r\n");
  return request;
}

flow::Result<bool> ReplyHead::Parse(std::string_view bytes) {
  while (!done_) {
    // scanned_ falls behind once a line is found. If "HTTP/1.1 200 OK\r" came first, scanned_ is
    // 16; the line feed at 16 then moves next_ to 17, and the search goes on from there.
    const std::size_t from = std::max(next_, scanned_);
    const std::size_t end = bytes.find('\n', from);
    if (end == std::string_view::npos) {
      scanned_ = bytes.size();
      return false;
    }
    std::string_view text = bytes.substr(next_, end - next_);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Moved on before the line is judged, so that size() includes the empty line that ends the
    // head.
    next_ = end + 1;
    if (flow::Status ok = line(text); !ok) return std::unexpected(ok.error());
  }
  return true;
}

flow::Status ReplyHead::line(std::string_view text) {
  if (!statusSeen_) {
    // "HTTP/1.1 200 Connection established": version, code, the reason phrase (maybe empty).
    statusSeen_ = true;
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos)
      return std::unexpected(flow::Errorf("malformed status line %q", text));
    const std::string_view version = text.substr(0, space);
    if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9') {
      return std::unexpected(flow::Errorf("malformed HTTP version %q", version));
    }
    std::string_view status = text.substr(space + 1);
    // A status made of nothing but spaces gives npos, which min turns into its full length; the
    // code is then empty and refused below.
    status.remove_prefix(std::min(status.find_first_not_of(' '), status.size()));
    const std::string_view code = status.substr(0, status.find(' '));
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::unexpected(flow::Errorf("malformed status code %q", code));
    }
    code_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    // Copied, because text points into the caller's buffer.
    status_ = status;
    return {};
  }
  // Must come before the test for a folded line, since front() needs a line that is not empty.
  if (text.empty()) {
    done_ = true;
    return {};
  }
  // A folded continuation of the previous field is allowed; a field needs a name and a colon.
  if ((text.front() == ' ' || text.front() == '\t') && fieldSeen_) return {};
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), TokenByte)) {
    return std::unexpected(flow::Errorf("malformed header line %q", text));
  }
  fieldSeen_ = true;
  return {};
}

}  // namespace trelk::httpproxy
