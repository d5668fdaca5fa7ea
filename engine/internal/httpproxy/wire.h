// The CONNECT exchange on the wire: the request, written in one piece, and the reply head.
#ifndef TRELK_HTTPPROXY_WIRE_H
#define TRELK_HTTPPROXY_WIRE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "flow/error.h"

namespace trelk::httpproxy {

// The request for the target text ("name:443", "[2001:db8::1]:443"): the request line, the Host
// field (a name that is not plain ASCII in its ASCII-compatible form), Proxy-Authorization when
// username is not empty, the empty line. Fails when the target is no valid Host value.
flow::Result<std::string> Request(std::string_view target, std::string_view username,
                                  std::string_view password);

// Parses an HTTP/1.x response head as it arrives: the status line, then header fields up to the
// empty line. The body framing is not looked at; everything behind the head is the tunnel's.
class ReplyHead {
 public:
  // Parses the complete lines in bytes, which holds everything read so far from the first byte
  // on. True once the head is complete; an error when it is malformed.
  flow::Result<bool> Parse(std::string_view bytes);

  // Once complete: the status code, the status as received ("407 Proxy Authentication
  // Required"), and the length of the head with its empty line.
  int code() const { return code_; }
  const std::string& status() const { return status_; }
  std::size_t size() const { return next_; }

 private:
  flow::Status line(std::string_view text);

  std::size_t next_ = 0;     // where the first line not parsed yet begins
  std::size_t scanned_ = 0;  // how far the search for that line's end got
  bool statusSeen_ = false;
  bool fieldSeen_ = false;
  bool done_ = false;
  int code_ = 0;
  std::string status_;
};

}  // namespace trelk::httpproxy

#endif
