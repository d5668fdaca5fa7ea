// The check's HTTP client: one GET per connection, opened through the proxy's DialTCP, with TLS
// verified against the system's trust store for "https". Connections are never reused and
// redirects are never followed (a redirect is the response). The reply head is bounded; of the
// body at most a fixed number of bytes is read and the rest is ignored.
#ifndef TRELK_IPCHECK_HTTP_CLIENT_H
#define TRELK_IPCHECK_HTTP_CLIENT_H

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "flow/context.h"
#include "flow/error.h"
#include "flow/upstream.h"
#include "tlsstream/tls_stream.h"

namespace trelk::ipcheck {

// The most of a body that is read, and the most that the reply's head (or a chunked body's
// trailer) may take.
inline constexpr std::size_t kBodyLimit = 16384;
inline constexpr std::size_t kHeadLimit = 32768;
// The bound of a request whose context has no deadline of its own.
inline constexpr flow::Duration kRequestFallback = std::chrono::seconds(10);
// The User-Agent header of every request.
inline constexpr std::string_view kUserAgent = "trelk-proxy-core";

struct URL {
  bool tls = false;        // "https" rather than "http"
  std::string host;        // a name or an address; an IPv6 address without its brackets
  std::uint16_t port = 0;  // 443 or 80 unless the URL names one
  std::string path;        // with the query; "/" at least

  // "http://host[:port][/path]" or "https://..."; a user part or a fragment is refused.
  static flow::Result<URL> Parse(std::string_view text);
  // The Host header's value: the host (an IPv6 one in brackets), with the port when it is not
  // the scheme's own.
  std::string Authority() const;
};

// What a reply's head says about it.
struct ReplyHead {
  int status = 0;
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;  // the final transfer coding is chunked
  bool hasBody = true;   // false for 1xx, 204 and 304
};

// Parses a reply head: the status line and the header lines, each without its line break, and
// no empty line.
flow::Result<ReplyHead> ParseReplyHead(std::string_view head);

struct Response {
  int status = 0;
  std::string body;  // at most the body limit
};

class HTTPClient {
 public:
  // trust: for "https" URLs; without it they fail.
  HTTPClient(std::shared_ptr<flow::Upstream> upstream, std::shared_ptr<const tlsstream::ClientConfig> trust,
             std::size_t bodyLimit = kBodyLimit)
      : upstream_(std::move(upstream)), trust_(std::move(trust)), bodyLimit_(bodyLimit) {}

  // Sends one GET and reads the reply under ctx. Failures up to the end of the reply head name
  // the method and the URL ("GET https://host/json: ..."); a failure while reading the body is
  // returned as it is. Informational replies (1xx but 101) are skipped.
  asio::awaitable<flow::Result<Response>> Get(flow::Context ctx, std::string_view url) const;

 private:
  const std::shared_ptr<flow::Upstream> upstream_;
  const std::shared_ptr<const tlsstream::ClientConfig> trust_;
  const std::size_t bodyLimit_;
};

// The check's client for the upstream, with the system's trust store.
flow::Result<HTTPClient> httpClientFor(std::shared_ptr<flow::Upstream> upstream);

}  // namespace trelk::ipcheck

#endif
