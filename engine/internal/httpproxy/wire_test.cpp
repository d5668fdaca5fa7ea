/*
 * Checks the request text byte for byte and the reply parser's results and error messages, with no
 * network involved. The request tests call Request once per table row. The reply tests feed a new
 * ReplyHead per run, since it remembers its position: well-formed heads arrive in growing
 * prefixes, malformed ones in a single call.
 */
#include "httpproxy/wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace trelk::httpproxy {
namespace {

// Comparing the complete string also pins the order of the fields, the line endings and the
// absence of a login field when the username is empty.
TEST(RequestTest, HoldsExactlyTheLinesOfTheExchange) {
  struct Case {
    const char* what;
    const char* target;
    const char* username;
    const char* password;
    const char* request;
  };
  // "bob" with no password still encodes "bob:", and "u" with "p:q" encodes "u:p:q" with no
  // escaping. The non-ASCII name stays UTF-8 in the request line and is converted in Host alone.
  // Its literal is split because the c of "cher" is a hex digit and would be read as part of the
  // escape before it.
  const std::vector<Case> cases = {
      {"name without login", "example.com:443", "", "",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
      {"IPv6 in brackets", "[2001:db8::1]:443", "", "",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {"login", "10.0.0.1:80", "alice", "s3cret",
       "CONNECT 10.0.0.1:80 HTTP/1.1\r\nHost: 10.0.0.1:80\r\nProxy-Authorization: Basic "
       "YWxpY2U6czNjcmV0\r\n\r\n"},
      {"empty password", "a.test:22", "bob", "",
       "CONNECT a.test:22 HTTP/1.1\r\nHost: a.test:22\r\nProxy-Authorization: Basic Ym9iOg==\r\n\r\n"},
      {"password with a colon", "a.test:22", "u", "p:q",
       "CONNECT a.test:22 HTTP/1.1\r\nHost: a.test:22\r\nProxy-Authorization: Basic dTpwOnE=\r\n\r\n"},
      {"name that is not ASCII",
       "b\xc3\xbc"
       "cher.example:443",
       "", "",
       "CONNECT b\xc3\xbc"
       "cher.example:443 HTTP/1.1\r\nHost: xn--bcher-kva.example:443\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    flow::Result<std::string> request = Request(c.target, c.username, c.password);
    // The message is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(request) << request.error().Message();
    EXPECT_EQ(*request, c.request);
  }
}

// The first three targets are ASCII and fail the byte check. The last one fails earlier, in the
// conversion, and so has a different message.
TEST(RequestTest, RefusesTargetsThatAreNoHostValue) {
  struct Case {
    const char* target;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a b.test:80", "\"a b.test:80\" is not a valid Host value"},
      {"a.test\r\nX-Injected: 1:80", "\"a.test\\r\\nX-Injected: 1:80\" is not a valid Host value"},
      {"a/b.test:80", "\"a/b.test:80\" is not a valid Host value"},
      {"\xe2\x80\x8f"
       "bad.test:80",
       "the name \"\xe2\x80\x8f"
       "bad.test\" has no ASCII form: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    flow::Result<std::string> request = Request(c.target, "", "");
    ASSERT_FALSE(request);
    // Just the beginning is compared, because the last case's message ends with libidn2's own
    // explanation.
    EXPECT_TRUE(request.error().Message().starts_with(c.error)) << request.error().Message();
  }
}

TEST(ReplyHeadTest, ParsesHeadsFedInAnyPieces) {
  struct Case {
    const char* what;
    std::string bytes;
    int code;
    const char* status;
    const char* tail;  // the bytes behind the head
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 with fields and data behind", "HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\nDATA",
       200, "200 Connection established", "DATA"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", 200, "200 OK", ""},
      {"bare line feeds", "HTTP/1.1 407 Proxy Authentication Required\nProxy-Authenticate: Basic\n\n", 407,
       "407 Proxy Authentication Required", ""},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", 204, "204", ""},
      {"folded field", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", 200, "200 OK", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One call with everything, then single bytes, which split each CRLF, then threes, where a
    // call can end in the middle of a line or bring bytes from behind the head.
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{3}}) {
      ReplyHead head;
      flow::Result<bool> done = false;
      for (std::size_t n = 0; n < c.bytes.size() && done && !*done;) {
        // n is the length of the prefix given so far, not of the new piece, because Parse expects
        // the reply from its first byte.
        n = std::min(c.bytes.size(), n + piece);
        done = head.Parse(std::string_view(c.bytes).substr(0, n));
      }
      ASSERT_TRUE(done && *done);
      EXPECT_EQ(head.code(), c.code);
      EXPECT_EQ(head.status(), c.status);
      // The first case has 51 bytes and a 4-byte tail, so size() must be 47. In threes the head
      // completes at n = 48, with the D of DATA already passed in, and the size must still be 47.
      EXPECT_EQ(head.size(), c.bytes.size() - std::strlen(c.tail));
    }
  }
}

TEST(ReplyHeadTest, RefusesMalformedHeads) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  // Each line is terminated, since Parse reports an unfinished one as incomplete and not as an
  // error. " folded first" is refused because no field comes before it to continue.
  const std::vector<Case> cases = {
      {"garbage\r\n", "malformed status line \"garbage\""},
      {"HTTP/2 200 OK\r\n", "malformed HTTP version \"HTTP/2\""},
      {"SSH-2.0 200 OK\r\n", "malformed HTTP version \"SSH-2.0\""},
      {"HTTP/1.1 20 OK\r\n", "malformed status code \"20\""},
      {"HTTP/1.1 2000 OK\r\n", "malformed status code \"2000\""},
      {"HTTP/1.1 abc OK\r\n", "malformed status code \"abc\""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n", "malformed header line \"no colon\""},
      {"HTTP/1.1 200 OK\r\n folded first\r\n", "malformed header line \" folded first\""},
      {"HTTP/1.1 200 OK\r\n: empty name\r\n", "malformed header line \": empty name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ReplyHead head;
    flow::Result<bool> done = head.Parse(c.bytes);
    // This asks for an error, not for the value false: a head that is merely incomplete would be a
    // valid result and fail here.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace trelk::httpproxy
