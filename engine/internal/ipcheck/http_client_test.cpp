/*
 * Checks URL parsing, reply-head parsing and whole GET requests against scripted servers on the
 * loopback address. The first two tests are tables of plain function calls. The GetTest fixture
 * runs each request as a coroutine on its own io_context and hands the finished result back to the
 * test body. A test scripts the server's reply first, then sends the request, then looks at the
 * response, the requests that the server recorded and the connections that the upstream dialled.
 * The certificate authority is made once for the suite and must be in the environment before a
 * client is built.
 */
#include "ipcheck/http_client.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "ipcheck/testing/stand_ins.h"

namespace trelk::ipcheck {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptedServer;

TEST(URL, Parse) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* path;
    const char* authority;
  };
  // The fields after ok count only in rows that parse. An explicit port 443 on "https" drops out
  // of the authority, while 8443 stays in it. The row with a line break in its path must fail, or
  // a URL could add header lines to the request.
  const std::vector<Case> cases = {
      {"https://ip.example/json", true, true, "ip.example", 443, "/json", "ip.example"},
      {"http://ip.example", true, false, "ip.example", 80, "/", "ip.example"},
      {"http://ip.example?x=1", true, false, "ip.example", 80, "/?x=1", "ip.example"},
      {"https://127.0.0.1:8443/", true, true, "127.0.0.1", 8443, "/", "127.0.0.1:8443"},
      {"http://[2001:db8::1]:8080/ip", true, false, "2001:db8::1", 8080, "/ip", "[2001:db8::1]:8080"},
      {"https://[2001:db8::1]/", true, true, "2001:db8::1", 443, "/", "[2001:db8::1]"},
      {"https://ip.example:443/", true, true, "ip.example", 443, "/", "ip.example"},
      {"ftp://ip.example/", false, false, "", 0, "", ""},
      {"https://", false, false, "", 0, "", ""},
      {"https://ip.example:0/", false, false, "", 0, "", ""},
      {"https://ip.example:65536/", false, false, "", 0, "", ""},
      {"https://ip.example:/", false, false, "", 0, "", ""},
      {"https://user@ip.example/", false, false, "", 0, "", ""},
      {"https://ip.example/a b", false, false, "", 0, "", ""},
      {"https://ip.example/\r\nX-Injected: 1", false, false, "", 0, "", ""},
      {"https://ip.example/#top", false, false, "", 0, "", ""},
      {"https://[2001:db8::1/", false, false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    flow::Result<URL> url = URL::Parse(c.text);
    // An assertion and not an expectation, because the checks below read through url, which holds
    // no value after a failed parse.
    ASSERT_EQ(url.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->Authority(), c.authority);
  }
}

TEST(ParseReplyHead, StatusAndFraming) {
  struct Case {
    const char* head;
    int status;  // 0: an error
    std::optional<std::uint64_t> length;
    bool chunked;
    bool hasBody;
  };
  // The lines of a head are parted by a bare "\n" here. Repeated lengths that agree collapse into
  // one ("5, 5" gives 5), while 5 and 6 together are an error. A transfer coding outranks
  // Content-Length: "gzip, Chunked" with length 3 reports no length at all. The 304 row keeps its
  // length 10 and still has no body.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\nContent-Length: 12", 200, 12, false, true},
      {"HTTP/1.0 200", 200, std::nullopt, false, true},
      {"HTTP/1.1 503 Service Unavailable\ncontent-length:  0 ", 503, 0, false, true},
      {"HTTP/1.1 200 OK\nContent-Length: 5, 5", 200, 5, false, true},
      {"HTTP/1.1 200 OK\nContent-Length: 5\nContent-Length: 5", 200, 5, false, true},
      {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked", 200, std::nullopt, true, true},
      {"HTTP/1.1 200 OK\nTRANSFER-ENCODING: gzip, Chunked\nContent-Length: 3", 200, std::nullopt, true, true},
      {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked, gzip", 200, std::nullopt, false, true},
      {"HTTP/1.1 204 No Content", 204, std::nullopt, false, false},
      {"HTTP/1.1 304 Not Modified\nContent-Length: 10", 304, 10, false, false},
      {"HTTP/1.1 100 Continue", 100, std::nullopt, false, false},
      {"HTTP/1.1 301 Moved Permanently\nLocation: https://elsewhere.example/", 301, std::nullopt, false,
       true},
      {"HTTP/1.1 200 OK\nContent-Length: 5\nContent-Length: 6", 0, std::nullopt, false, false},
      {"HTTP/1.1 200 OK\nContent-Length: -1", 0, std::nullopt, false, false},
      {"HTTP/1.1 200 OK\nContent-Length: 99999999999999999999999", 0, std::nullopt, false, false},
      {"HTTP/1.1 200 OK\nContent-Length:", 0, std::nullopt, false, false},
      {"HTTP/2 200", 0, std::nullopt, false, false},
      {"HTTP/1.1 20 OK", 0, std::nullopt, false, false},
      {"HTTP/1.1 2000 OK", 0, std::nullopt, false, false},
      {"HTTP/1.1 099 OK", 0, std::nullopt, false, false},
      {"ICY 200 OK", 0, std::nullopt, false, false},
      {"", 0, std::nullopt, false, false},
      {"HTTP/1.1 200 OK\nno colon here", 0, std::nullopt, false, false},
      {"HTTP/1.1 200 OK\n folded: line", 0, std::nullopt, false, false},
      {"HTTP/1.1 200 OK\n: empty name", 0, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    flow::Result<ReplyHead> head = ParseReplyHead(c.head);
    // The message is fetched only when head failed, since error() may not be called on a result
    // that holds a value.
    ASSERT_EQ(head.has_value(), c.status != 0) << (head ? "" : head.error().Message());
    if (!head) continue;
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->contentLength, c.length);
    EXPECT_EQ(head->chunked, c.chunked);
    EXPECT_EQ(head->hasBody, c.hasBody);
  }
}

class GetTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object exists, so both variables are in place when the client_
  // initialiser loads the system's trust store. OpenSSL looks up its default certificates through
  // these names; the final 1 replaces values already set in the environment.
  static void SetUpTestSuite() {
    pki_ = new tlsstream::testing::TestPki();
    ca_ = pki_->Authority("ca");
    setenv("SSL_CERT_FILE", ca_.cert.c_str(), 1);
    setenv("SSL_CERT_DIR", pki_->dir().c_str(), 1);
  }
  static void TearDownTestSuite() { delete pki_; }

  // One GET on the test's io_context, under a context of the given length.
  flow::Result<Response> Get(const std::string& url, flow::Duration within = 10s) {
    // Stays empty until the coroutine has finished. If the coroutine never got that far, value()
    // at the end throws instead of returning a made-up response.
    std::optional<flow::Result<Response>> out;
    // Capturing by reference is sound because run() below blocks until the coroutine has no work
    // left, so url, within and out outlive it.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          const flow::Context ctx =
              flow::Context::WithTimeout(flow::Context::Background(io_.get_executor()), within);
          out = co_await client_->Get(ctx, url);
        },
        asio::detached);
    // When run() returns for lack of work, the io_context is left stopped. Without restart() the
    // next Get of the same test would return from run() at once, with out still empty.
    io_.run();
    io_.restart();
    return std::move(out).value();
  }

  static std::string URLOf(const ScriptedServer& server, const char* path = "/json") {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }

  static inline tlsstream::testing::TestPki* pki_;
  static inline tlsstream::testing::KeyPair ca_;
  asio::io_context io_;
  std::shared_ptr<testing::LoopbackUpstream> upstream_ = std::make_shared<testing::LoopbackUpstream>();
  // Must stay below upstream_: members are initialised in the order of declaration, and this
  // initialiser passes upstream_ on. Each test gets a new client and a new upstream, so the list
  // of dialled connections starts empty.
  std::optional<HTTPClient> client_{httpClientFor(upstream_).value()};
};

TEST_F(GetTest, ReadsEachBodyFramingUpToTheCap) {
  // 20000 bytes exceed the cap of 16384, so the last 3616 must be missing from the result.
  const std::string large(20000, 'b');
  const std::string capped = large.substr(0, kBodyLimit);
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  };
  // Chunk sizes are hexadecimal: "4;ext=1" brings "203." and "A" brings the ten bytes "0.113.7
  // ok", which join into one body. 4e20 is 20000, so the first long chunk alone passes the cap.
  // With "identity" the length 2 is ignored and all of "abcd" is read. The last row promises
  // 1000000 bytes and gets 20000, yet succeeds because the cap is reached before the stream ends.
  const std::vector<Case> cases = {
      {"content length", Reply(200, "203.0.113.7\n"), 200, "203.0.113.7\n"},
      {"bytes past the length are not body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200,
       "abc"},
      {"until the end of the stream", "HTTP/1.0 200 OK\r\n\r\nuntil close", 200, "until close"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok"},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\n203.\r\nA\r\n0.113.7 ok\r\n0\r\nX-T: "
       "1\r\n\r\n",
       200, "203.0.113.7 ok"},
      {"a final coding other than chunked runs to the end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nabcd", 200, "abcd"},
      {"informational replies first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Hints\r\nLink: x\r\n\r\n" + Reply(200, "ok"), 200, "ok"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, ""},
      {"an error status keeps its body", Reply(503, "busy"), 503, "busy"},
      {"a long body with a length", Reply(200, large), 200, capped},
      {"a long body until the end", "HTTP/1.1 200 OK\r\n\r\n" + large, 200, capped},
      {"a long chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4e20\r\n" + large + "\r\n4e20\r\n" + large +
           "\r\n0\r\n\r\n",
       200, capped},
      {"a length beyond what comes, cut at the cap",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + large, 200, capped},
  };
  ScriptedServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetReply(c.reply);
    flow::Result<Response> got = Get(URLOf(server));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST_F(GetTest, FailuresNameTheURLUntilTheHeadIsRead) {
  ScriptedServer server;
  const std::string url = URLOf(server);
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  // The form of the message changes where the head ends: errors up to there begin with "GET" and
  // the URL, and body errors stand alone. In the row with "abc", the chunk size 2 takes "ab", so
  // "c" stands where the line break is due. In the last row the stream stops right after "ab",
  // before that line break.
  const std::vector<Case> cases = {
      {"nothing", "", "GET " + url + ": the connection ended inside the reply head"},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-",
       "GET " + url + ": the connection ended inside the reply head"},
      {"a head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kHeadLimit, 'h') + "\r\n\r\n",
       "GET " + url + ": the reply head is larger than 32768 bytes"},
      {"informational replies count against the limit",
       [] {
         // Each of these replies is 25 bytes, so the loop stops at 1311 of them, 32775 bytes. Each
         // one alone is far below the limit; the request fails only if the limit spans them all,
         // since a good 200 reply follows.
         std::string many;
         while (many.size() <= kHeadLimit) many += "HTTP/1.1 100 Continue\r\n\r\n";
         return many + Reply(200, "ok");
       }(),
       "GET " + url + ": the reply head is larger than 32768 bytes"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n",
       "GET " + url + ": malformed HTTP status line \"SSH-2.0-OpenSSH\""},
      {"a short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "the connection ended before the end of the body"},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed chunk size \"zz\""},
      {"a chunk without its end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", "malformed chunk end"},
      {"a cut chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab",
       "the connection ended inside the chunk end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetReply(c.reply);
    flow::Result<Response> got = Get(url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST_F(GetTest, SendsOneMinimalRequestPerConnection) {
  ScriptedServer server;
  server.SetReply(Reply(200, "ok"));
  const std::string url = URLOf(server, "/json?fields=all");
  ASSERT_TRUE(Get(url));
  ASSERT_TRUE(Get(url));
  // Compared byte for byte, so an added, missing or reordered header fails the test. The Host
  // value carries the port because the server does not listen on 80, and the query must arrive
  // unchanged.
  const std::string want =
      "GET /json?fields=all HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nUser-Agent: trelk-proxy-core\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{want, want}));
  EXPECT_EQ(upstream_->Dialled().size(), 2u);  // a new connection each time
}

TEST_F(GetTest, ARedirectIsTheResponse) {
  // Has a good reply ready, so a client that followed the redirect would end with 200 and leave a
  // request recorded here.
  ScriptedServer target;
  target.SetReply(Reply(200, "203.0.113.7"));
  ScriptedServer server;
  server.SetReply(Reply(301, "moved", "Location: " + URLOf(target) + "\r\n"));
  flow::Result<Response> got = Get(URLOf(server));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 301);
  EXPECT_TRUE(target.Requests().empty());
}

TEST_F(GetTest, ASilentServerEndsWithTheContext) {
  ScriptedServer server;
  // The test relies on nullopt keeping the server silent, so that the 200 ms deadline is what ends
  // the request. No head has arrived by then, so the message still names the URL, and IsTimeout
  // must recognise the deadline behind that prefix.
  server.SetReply(std::nullopt);
  const std::string url = URLOf(server);
  flow::Result<Response> got = Get(url, 200ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "GET " + url + ": context deadline exceeded");
  EXPECT_TRUE(flow::IsTimeout(got.error()));
}

TEST_F(GetTest, HTTPSVerifiesTheServiceName) {
  ScriptedServer server(pki_->Server("ca", "service", "DNS:localhost,IP:127.0.0.1"));
  server.SetReply(Reply(200, "203.0.113.7"));
  const std::string port = std::to_string(server.port());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    flow::Result<Response> got = Get("https://" + host + ":" + port + "/");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->body, "203.0.113.7");
  }
  EXPECT_EQ(server.Requests().at(0).find("Host: localhost:" + port + "\r\n") != std::string::npos, true);

  // Signed by the same authority but issued for another name, so the refusal comes from the name
  // check and not from the chain. No request may reach this server, as the handshake has to fail
  // first.
  ScriptedServer other(pki_->Server("ca", "other", "DNS:other.test"));
  other.SetReply(Reply(200, "203.0.113.7"));
  const std::string url = "https://localhost:" + std::to_string(other.port()) + "/";
  flow::Result<Response> refused = Get(url);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("GET " + url + ": ")) << refused.error().Message();
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(GetTest, AURLOrTargetThatDoesNotParseFailsBeforeDialling) {
  for (const std::string url : {"gopher://127.0.0.1/", "http://127.0.0.1:99999/", "http://[::1/"}) {
    SCOPED_TRACE(url);
    flow::Result<Response> got = Get(url);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("GET " + url + ": ")) << got.error().Message();
  }
  // One check after the loop covers all three URLs, because the upstream gathers the dials of the
  // whole test.
  EXPECT_TRUE(upstream_->Dialled().empty());
}

}  // namespace
}  // namespace trelk::ipcheck
