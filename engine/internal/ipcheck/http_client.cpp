/*
 * Performs a single HTTP/1.1 GET over a stream dialled through an upstream and returns the status
 * and a body cut off at a limit. The URL is parsed into a dial target, the connection is wrapped
 * in TLS for https, and a deadline guard then covers the request and the reply. One buffered
 * reader serves both head and body, so body bytes that arrive along with the head are kept. The
 * parsed head decides how the body is delimited. Redirects are returned like any other status, and
 * the connection is closed after one exchange.
 */
#include "ipcheck/http_client.h"

#include <charconv>

#include "deadline/guard.h"
#include "flow/target.h"
#include "log/format.h"

namespace trelk::ipcheck {
namespace {

using flow::Error;
using flow::Errorf;

constexpr std::size_t kReadBlock = 4096;
// The most a chunk-size line may take.
constexpr std::size_t kChunkLineLimit = 1024;

// Changes ASCII letters alone, whatever the locale, which is enough for comparing header names and
// codings.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips spaces and tabs at both ends; the result points into the argument, and blank input gives
// an empty view.
std::string_view TrimSpace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool Visible(std::string_view text) {
  for (const char c : text) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // count as a control character. Bytes from 0x80 up pass, and so does an empty text, which
    // callers must rule out themselves.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Buffered reading of a reply: lines of the head, then blocks of the body.
class Reader {
 public:
  explicit Reader(flow::Stream& stream) : stream_(stream) {}

  // The next line without its line break (a line feed, with or without a carriage return
  // before it). It and its break count against allowance, which it must not exceed.
  // limit: the whole allowance, named in the error.
  asio::awaitable<flow::Result<std::string>> Line(std::size_t& allowance, std::size_t limit,
                                                  std::string_view what) {
    // How much of the unread part is known to hold no line feed, so that a line arriving in small
    // pieces is not searched from its start each time.
    std::size_t searched = 0;
    for (;;) {
      const std::size_t lf = buffer_.find('\n', start_ + searched);
      if (lf != std::string::npos) {
        const std::size_t taken = lf + 1 - start_;
        // The break counts too: with an allowance of 1024, a line of 1023 bytes and its line feed
        // fit, one byte more does not.
        if (taken > allowance) break;
        allowance -= taken;
        std::string line = buffer_.substr(start_, lf - start_);
        start_ = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      searched = buffer_.size() - start_;
      // Even if the very next byte were the line feed, the line would exceed the allowance.
      // Stopping here keeps a peer that sends no line break from growing the buffer without bound.
      if (searched >= allowance) break;
      if (flow::Status s = co_await Fill(); !s) {
        if (s.error().Is(flow::ErrorKind::kEndOfStream)) {
          co_return std::unexpected(Errorf("the connection ended inside the %s", what));
        }
        co_return std::unexpected(s.error());
      }
    }
    co_return std::unexpected(Errorf("the %s is larger than %d bytes", what, limit));
  }

  // Up to max bytes (at least one); kEndOfStream when the peer has ended its stream.
  asio::awaitable<flow::Result<std::string_view>> Some(std::size_t max) {
    if (start_ == buffer_.size()) {
      if (flow::Status s = co_await Fill(); !s) co_return std::unexpected(s.error());
    }
    // The view points into the buffer and holds until the next read, so callers append it to their
    // own string first.
    const std::string_view out = std::string_view(buffer_).substr(start_, max);
    start_ += out.size();
    co_return out;
  }

 private:
  asio::awaitable<flow::Status> Fill() {
    // Space is reclaimed once everything is taken; unread bytes stay in place and new ones go
    // behind them.
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    std::uint8_t block[kReadBlock];
    flow::Result<std::size_t> n = co_await stream_.Read(block);
    if (!n) co_return std::unexpected(n.error());
    buffer_.append(reinterpret_cast<const char*>(block), *n);
    co_return flow::Status();
  }

  flow::Stream& stream_;
  std::string buffer_;
  std::size_t start_ = 0;  // the first byte not yet taken
};

// Reads exactly n more bytes of a body into body, or fails.
asio::awaitable<flow::Status> Take(Reader& reader, std::string& body, std::uint64_t n) {
  // With n at zero it succeeds without touching the stream, so an empty body does not wait for the
  // peer.
  while (n > 0) {
    flow::Result<std::string_view> got = co_await reader.Some(static_cast<std::size_t>(n));
    if (!got) {
      if (got.error().Is(flow::ErrorKind::kEndOfStream)) {
        co_return std::unexpected(Error("the connection ended before the end of the body"));
      }
      co_return std::unexpected(got.error());
    }
    body.append(*got);
    n -= got->size();
  }
  co_return flow::Status();
}

// Joins the chunks into one body of at most limit bytes. A body that reaches the limit is returned
// as a success.
asio::awaitable<flow::Result<std::string>> ReadChunked(Reader& reader, std::size_t limit) {
  std::string body;
  for (;;) {
    std::size_t allowance = kChunkLineLimit;
    flow::Result<std::string> line = co_await reader.Line(allowance, kChunkLineLimit, "chunk size line");
    if (!line) co_return std::unexpected(line.error());
    // Anything after a semicolon is a chunk extension and is dropped: "1a;x=y" gives the digits
    // "1a", a size of 26. Without a semicolon the whole line is taken.
    const std::string_view digits = TrimSpace(std::string_view(*line).substr(0, line->find(';')));
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    // The end check rejects partly numeric text: "0x1a" parses as 0 and stops at the x, and would
    // otherwise pass for the final chunk. A size too large for 64 bits sets ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      co_return std::unexpected(Errorf("malformed chunk size %q", digits));
    }
    if (size == 0) break;
    // The body is never longer than limit, so the subtraction cannot wrap. With a limit of 100 and
    // 90 bytes held, a chunk of 32 is read for 10.
    const std::uint64_t wanted = std::min<std::uint64_t>(size, limit - body.size());
    if (flow::Status s = co_await Take(reader, body, wanted); !s) co_return std::unexpected(s.error());
    if (body.size() == limit) co_return body;  // the rest is not read
    allowance = kChunkLineLimit;
    // The line break after the data is not counted in the chunk size; text in its place means that
    // size and data disagree.
    flow::Result<std::string> crlf = co_await reader.Line(allowance, kChunkLineLimit, "chunk end");
    if (!crlf) co_return std::unexpected(crlf.error());
    if (!crlf->empty()) co_return std::unexpected(Error("malformed chunk end"));
  }
  // Declared outside the loop, so all trailer lines together share it, whereas each chunk line
  // starts with a fresh allowance. The trailer fields are read and discarded up to the empty line.
  std::size_t allowance = kHeadLimit;
  for (;;) {  // the trailer
    flow::Result<std::string> line = co_await reader.Line(allowance, kHeadLimit, "trailer");
    if (!line) co_return std::unexpected(line.error());
    if (line->empty()) co_return body;
  }
}

asio::awaitable<flow::Result<std::string>> ReadBody(Reader& reader, const ReplyHead& head,
                                                    std::size_t limit) {
  std::string body;
  // Returning before any read matters, as a reply without a body may leave nothing more to come.
  if (!head.hasBody) co_return body;
  if (head.chunked) co_return co_await ReadChunked(reader, limit);
  if (head.contentLength) {
    // A longer body is cut to the limit and still succeeds, while one that ends short of its
    // declared length is an error in Take.
    const std::uint64_t wanted = std::min<std::uint64_t>(*head.contentLength, limit);
    if (flow::Status s = co_await Take(reader, body, wanted); !s) co_return std::unexpected(s.error());
    co_return body;
  }
  // With no declared length, the end of the stream is the regular end of the body, not a failure.
  while (body.size() < limit) {  // until the peer ends its stream
    flow::Result<std::string_view> got = co_await reader.Some(limit - body.size());
    if (!got) {
      if (got.error().Is(flow::ErrorKind::kEndOfStream)) break;
      co_return std::unexpected(got.error());
    }
    body.append(*got);
  }
  co_return body;
}

// Parses the value of a Content-Length header. An empty value, a sign, an overflow or differing
// items such as "5, 6" fail.
flow::Result<std::uint64_t> ParseLength(std::string_view value) {
  std::optional<std::uint64_t> length;
  while (!value.empty()) {  // "5" or a list of equal values, "5, 5"
    const std::size_t comma = value.find(',');
    const std::string_view item = TrimSpace(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size() || (length && *length != n)) {
      return std::unexpected(Error("invalid Content-Length"));
    }
    length = n;
  }
  if (!length) return std::unexpected(Error("invalid Content-Length"));
  return *length;
}

}  // namespace

flow::Result<URL> URL::Parse(std::string_view text) {
  URL url;
  std::string_view rest;
  if (text.starts_with("https://")) {
    url.tls = true;
    url.port = 443;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    url.port = 80;
    rest = text.substr(7);
  } else {
    return std::unexpected(Error("unsupported URL scheme"));
  }
  // The host and path are copied into the request text, so spaces, carriage returns and line feeds
  // must not get through: they would end the request line or add headers. A fragment is refused
  // rather than stripped.
  if (!Visible(text) || text.find('#') != std::string_view::npos) {
    return std::unexpected(Error("invalid URL"));
  }
  const std::size_t pathStart = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathStart);
  if (pathStart != std::string_view::npos) url.path = rest.substr(pathStart);
  if (url.path.empty() || url.path.front() == '?') url.path.insert(0, "/");
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(Error("invalid URL: a user part"));
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(Error("invalid URL: missing ']'"));
    // The brackets of an IPv6 literal are not kept in host; Authority and Get put them back on
    // seeing a colon in it.
    url.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::unexpected(Error("invalid URL host"));
    if (!after.empty()) port = after.substr(1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets is cut at its first colon and fails further down:
    // "2001:db8::1" leaves "db8::1" as the port.
    url.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    url.host = authority;
  }
  if (url.host.empty()) return std::unexpected(Error("invalid URL: no host"));
  // The second test catches "host:", where the port is empty although a colon is there; without it
  // the scheme's default would be used silently.
  if (!port.empty() || authority.ends_with(":")) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // n is wider than 16 bits, so 65536 is seen as out of range before the cast could turn it into
    // 0.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) {
      return std::unexpected(Errorf("invalid URL port %q", port));
    }
    url.port = static_cast<std::uint16_t>(n);
  }
  return url;
}

std::string URL::Authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

// Expects the lines joined by single line feeds, without carriage returns or the closing empty
// line, as Get assembles them.
flow::Result<ReplyHead> ParseReplyHead(std::string_view head) {
  ReplyHead out;
  const std::size_t end = head.find('\n');
  const std::string_view status = head.substr(0, end);
  head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
  // "HTTP/1.1 200 OK": the version, a space, three digits, then nothing or a space and a reason.
  const bool wellFormed = status.size() >= 12 && status.starts_with("HTTP/1.") && status[7] >= '0' &&
                          status[7] <= '9' && status[8] == ' ' && status[9] >= '1' && status[9] <= '9' &&
                          status[10] >= '0' && status[10] <= '9' && status[11] >= '0' && status[11] <= '9' &&
                          (status.size() == 12 || status[12] == ' ');
  if (!wellFormed) return std::unexpected(Errorf("malformed HTTP status line %q", status));
  out.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  // These statuses have no body whatever their headers say, so a Content-Length on a 304 must not
  // make the reader wait.
  out.hasBody = out.status >= 200 && out.status != 204 && out.status != 304;

  bool transferEncoding = false;
  std::string lastCoding;
  while (!head.empty()) {
    const std::size_t lineEnd = head.find('\n');
    const std::string_view line = head.substr(0, lineEnd);
    head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 1);
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // A name with a space in it is refused, which covers "Name : value" and continuation lines
    // that begin with a space or tab.
    if (colon == std::string_view::npos || name.empty() || !Visible(name)) {
      return std::unexpected(Errorf("malformed HTTP header line %q", line));
    }
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    const std::string key = Lower(name);
    if (key == "content-length") {
      flow::Result<std::uint64_t> length = ParseLength(value);
      // Repeated headers are accepted when they agree; two different lengths would leave the end
      // of the body ambiguous.
      if (!length || (out.contentLength && *out.contentLength != *length)) {
        return std::unexpected(Errorf("invalid Content-Length %q", value));
      }
      out.contentLength = *length;
    } else if (key == "transfer-encoding") {
      // Kept apart from lastCoding, so that even a header with an empty value makes Content-Length
      // void.
      transferEncoding = true;
      // The coding applied last delimits the body: "gzip, chunked" is read as chunked. Over
      // several such headers, the last one that names a coding counts.
      const std::size_t comma = value.rfind(',');
      const std::string_view coding =
          TrimSpace(comma == std::string_view::npos ? value : value.substr(comma + 1));
      if (!coding.empty()) lastCoding = Lower(coding);
    }
  }
  if (transferEncoding) {
    // The transfer coding decides; a final coding other than chunked runs to the stream's end.
    out.chunked = lastCoding == "chunked";
    out.contentLength.reset();
  }
  return out;
}

asio::awaitable<flow::Result<Response>> HTTPClient::Get(flow::Context ctx, std::string_view url) const {
  // The cause of a failure: the context's end when it has ended, which broke the operation off.
  const auto named = [&](const Error& cause) {
    // When the context ends, the stream's own error is just a consequence, so the context's error
    // is reported in its place.
    const std::optional<Error> ended = ctx.Err();
    return std::unexpected(Errorf("GET %s: %w", url, ended ? *ended : cause));
  };
  flow::Result<URL> parsed = URL::Parse(url);
  if (!parsed) co_return named(parsed.error());
  const std::string host =
      parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  flow::Result<flow::Target> target = flow::ParseTarget(host + ":" + std::to_string(parsed->port));
  if (!target) co_return named(target.error());
  // A client without a trust store can still fetch http URLs.
  if (parsed->tls && !trust_) co_return named(Error("no trust store for https"));

  flow::Result<std::unique_ptr<flow::Stream>> conn = co_await upstream_->DialTCP(ctx, *target);
  if (!conn) co_return named(conn.error());
  std::unique_ptr<flow::Stream> stream = std::move(*conn);
  if (parsed->tls) {
    flow::Result<std::unique_ptr<tlsstream::TlsStream>> secured =
        co_await tlsstream::TlsStream::Connect(ctx, std::move(stream), *trust_, parsed->host);
    if (!secured) co_return named(secured.error());
    stream = std::move(*secured);
  }
  // Set on the final stream, after TLS, because dialling and the handshake are given ctx
  // themselves. Each return from here on calls finish once, after the stream is closed.
  flow::Result<deadline::Finish> finish = deadline::Guard(ctx, *stream, kRequestFallback);
  if (!finish) co_return named(finish.error());

  const std::string request = "GET " + parsed->path + " HTTP/1.1\r\nHost: " + parsed->Authority() +
                              "\r\nUser-Agent: " + std::string(kUserAgent) + "\r\nConnection: close\r\n\r\n";
  flow::Status sent = co_await stream->Write(
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (!sent) {
    stream->Close();
    (void)(*finish)(flow::Status());
    co_return named(sent.error());
  }

  Reader reader(*stream);
  // Shared by all heads of this exchange, so a peer that keeps sending informational replies runs
  // out of it and the loop ends.
  std::size_t allowance = kHeadLimit;
  // A placeholder that the loop always overwrites, with a parsed head or with an error.
  flow::Result<ReplyHead> head = std::unexpected(Error("no reply"));
  do {  // informational replies come before the reply proper
    // Starts empty for each head, so the lines of a 100 reply do not mix with those of the reply
    // after it. A 101 also ends the loop, and is then returned with an empty body.
    std::string text;
    for (;;) {
      flow::Result<std::string> line = co_await reader.Line(allowance, kHeadLimit, "reply head");
      if (!line) {
        head = std::unexpected(line.error());
        break;
      }
      if (line->empty()) {
        head = ParseReplyHead(text);
        break;
      }
      if (!text.empty()) text += '\n';
      text += *line;
    }
  } while (head && head->status < 200 && head->status != 101);
  if (!head) {
    stream->Close();
    (void)(*finish)(flow::Status());
    co_return named(head.error());
  }

  flow::Result<std::string> body = co_await ReadBody(reader, *head, bodyLimit_);
  stream->Close();
  if (!body) {
    (void)(*finish)(flow::Status());
    // The cause is returned bare here, without the GET prefix that the earlier failures carry.
    co_return std::unexpected(ctx.Err() ? *ctx.Err() : body.error());
  }
  // The response passes through finish, whose return value is what the caller gets.
  co_return (*finish)(flow::Result<Response>(Response{head->status, std::move(*body)}));
}

// Builds the trust store anew on each call, and fails before anything is dialled if that does not
// succeed.
flow::Result<HTTPClient> httpClientFor(std::shared_ptr<flow::Upstream> upstream) {
  flow::Result<std::shared_ptr<const tlsstream::ClientConfig>> trust = tlsstream::ClientConfig::New();
  if (!trust) return std::unexpected(trust.error());
  return HTTPClient(std::move(upstream), std::move(*trust));
}

}  // namespace trelk::ipcheck
