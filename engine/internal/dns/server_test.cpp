/*
 * Drives the DNS resolver on one io_context run by one thread, with scripted clients on one side
 * and a fake proxy on the other, so time-outs come at once instead of after seconds. A test sets
 * the Fixture's fields, make() builds the resolver from them, and serve() plays a client's steps
 * through ServePacket or ServeStream. Forwarded queries reach FakeUpstream, whose udp and tcp
 * handlers turn them into a Reply. Tasks change places only where they suspend, so yield(),
 * settle() and Hold set the order of events. The tests then compare the bytes written, the
 * upstream's records and the captured log lines.
 */
#include "dns/server.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "dns/responses.h"
#include "dns/testing.h"
#include "log/log.h"

namespace trelk::dns {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// Goes to the back of the executor's queue, so handlers that are already waiting run before the
// caller resumes. post never runs its handler inline, which makes this a real suspension.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, use_awaitable); }

// Gives the other tasks 64 turns without any time passing. A forward suspends several times on its
// way (dial, write, reads, answer), so one yield would not see it through; a chain that needs more
// than 64 turns would still be under way when this returns.
asio::awaitable<void> settle() {
  for (int i = 0; i < 64; ++i) co_await yield();
}

// A timer that never expires and wakes its waiters when released.
struct Hold {
  // The expiry is the largest time point the clock can hold, so an uncancelled wait keeps
  // io_context::run from returning. A test that blocks on a Hold must release it.
  explicit Hold(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    while (held) {
      asio::error_code ec;
      // Cancelling the timer completes the wait with operation_aborted. redirect_error puts that
      // into ec, where it is ignored; without it the await would throw and end the waiting task.
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }
  // Both steps are needed: cancel wakes the tasks that are waiting now, and the cleared flag lets
  // a wait that begins later pass without touching the timer.
  void release() {
    held = false;
    timer.cancel();
  }
  bool held = true;
  asio::steady_timer timer;
};

// What the resolver behind the proxy does with one query.
struct Reply {
  // The kind decides what a read finds after the query was written: Answer queues the bytes,
  // Silent gives a time-out, Fail gives the error. Empty is for TCP, where it sends a frame of
  // length zero; over UDP it queues nothing, so the read times out as for Silent.
  enum Kind { Answer, Silent, Fail, Empty } kind = Answer;
  Bytes answer{};
  std::vector<Bytes> before{};  // datagrams that come ahead of the answer
  // Must be set when the kind is Fail, since the reads dereference it then. The write itself
  // succeeds in that case and the error comes at the read.
  std::optional<flow::Error> error{};
};
using Handler = std::function<Reply(const Bytes& query)>;

// The answer is built from the query and the size alone, so a test can call AnswerOfSize again
// with the same two and compare the bytes for equality.
Handler answerWith(size_t size) {
  return [size](const Bytes& q) { return Reply{.kind = Reply::Answer, .answer = AnswerOfSize(q, size)}; };
}
Handler silent() {
  return [](const Bytes&) { return Reply{.kind = Reply::Silent}; };
}
Handler failing(std::string text) {
  return [text](const Bytes&) { return Reply{.kind = Reply::Fail, .error = flow::Error(text)}; };
}

// Reports without stopping the test, so it can be called from inside a coroutine, where the plain
// return of a fatal assertion would not compile. A UDP dial names no target, so for UDP the check
// runs at the first moment a target is known, in WriteTo.
void checkNotBuiltIn(const flow::Target& target) {
  if (target == DefaultResolver())
    ADD_FAILURE() << "the built-in resolver " << target.String() << " was contacted";
}

struct FakeUpstream;

// One UDP association. WriteTo asks the upstream's handler at once and queues the result, and
// ReadFrom hands it out later, so the write and the answer can be held apart. The upstream is kept
// by reference and must outlive the session, whose destructor still changes its count of open
// ones.
class FakeSession : public flow::PacketSession {
 public:
  explicit FakeSession(FakeUpstream& up) : up_(up) {}
  ~FakeSession() override { Close(); }
  awaitable<flow::Status> WriteTo(std::span<const uint8_t> payload, flow::Target target) override;
  awaitable<flow::Result<flow::Datagram>> ReadFrom(std::span<uint8_t> buffer) override;
  // The deadline is kept only so that ReadFrom can check that one was set. No clock runs against
  // it: a silent resolver times out at once, which keeps the tests fast.
  flow::Status SetReadDeadline(std::optional<flow::TimePoint> d) override {
    deadline_ = d;
    return {};
  }
  void Close() override;

 private:
  FakeUpstream& up_;
  std::deque<Bytes> queue_;
  std::optional<Reply> reply_;
  std::optional<flow::TimePoint> deadline_;
  bool closed_ = false;
};

// One TCP connection to the resolver, working like FakeSession but on a byte stream: the written
// frame is answered by a frame in pending_, which the reads use up in pieces. Deadlines are
// accepted and ignored, since silence is reported as a time-out directly.
class FakeStream : public flow::Stream {
 public:
  explicit FakeStream(FakeUpstream& up) : up_(up) {}
  ~FakeStream() override { Close(); }
  awaitable<flow::Result<size_t>> Read(std::span<uint8_t> buffer) override;
  awaitable<flow::Status> Write(std::span<const uint8_t> data) override;
  awaitable<flow::Status> CloseWrite() override { co_return flow::Status{}; }
  void Close() override;
  flow::Status SetReadDeadline(std::optional<flow::TimePoint>) override { return {}; }
  flow::Status SetWriteDeadline(std::optional<flow::TimePoint>) override { return {}; }

 private:
  FakeUpstream& up_;
  // What is left to read of the answer's frame, its two length bytes included.
  Bytes pending_;
  std::optional<Reply> reply_;
  bool closed_ = false;
};

// The proxy with a resolver behind it. It fails the test when the built-in resolver would be
// contacted.
struct FakeUpstream : flow::Upstream {
  // Starts released, so answers come without waiting. A test that wants queries to stay in flight
  // sets hold.held and releases it later.
  explicit FakeUpstream(asio::io_context& io) : hold(io) { hold.held = false; }

  std::string Description() const override { return "fake proxy"; }
  bool MayCarryUDP() const override { return carriesUDP; }

  awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> DialUDP(flow::Context ctx) override {
    // Counted before the refusal below, so udpDials means attempts. The tests rely on this: two
    // refused associations count as two, which shows that UDP was tried again for the second
    // query.
    udpDials++;
    EXPECT_TRUE(ctx.Deadline().has_value()) << "a UDP session is opened under a deadline";
    if (udpDialError) co_return std::unexpected(*udpDialError);
    // Raised here and lowered by the session's Close. Fixture::run expects zero at the end, so a
    // session that outlives its forward fails the test.
    open++;
    co_return std::make_unique<FakeSession>(*this);
  }
  awaitable<flow::Result<std::unique_ptr<flow::Stream>>> DialTCP(flow::Context ctx,
                                                                 flow::Target target) override {
    checkNotBuiltIn(target);
    // Recorded before a dial error is returned, so tcpTargets lists attempts as well as
    // connections that were opened.
    tcpTargets.push_back(target);
    EXPECT_TRUE(ctx.Deadline().has_value()) << "a stream is opened under a deadline";
    if (tcpDialError) co_return std::unexpected(*tcpDialError);
    open++;
    co_return std::make_unique<FakeStream>(*this);
  }

  bool carriesUDP = true;
  std::optional<flow::Error> udpDialError, tcpDialError;
  Handler udp = answerWith(100), tcp = answerWith(100);
  Hold hold;  // UDP and TCP answers wait while held
  int udpDials = 0;
  std::vector<flow::Target> udpTargets, tcpTargets;
  std::vector<Bytes> queries;  // as sent over either transport
  int open = 0;
};

awaitable<flow::Status> FakeSession::WriteTo(std::span<const uint8_t> payload, flow::Target target) {
  checkNotBuiltIn(target);
  Bytes q(payload.begin(), payload.end());
  up_.udpTargets.push_back(target);
  up_.queries.push_back(q);
  reply_ = up_.udp(q);
  // These go in ahead of the answer, so the resolver must read past them to reach it. They are
  // queued for the other kinds too, and the time-out or error then comes after them.
  for (Bytes& b : reply_->before) queue_.push_back(b);
  if (reply_->kind == Reply::Answer) queue_.push_back(reply_->answer);
  co_return flow::Status{};
}

awaitable<flow::Result<flow::Datagram>> FakeSession::ReadFrom(std::span<uint8_t> buffer) {
  EXPECT_TRUE(deadline_.has_value()) << "reads of a UDP forward have a deadline";
  co_await up_.hold.wait();
  co_await yield();
  // Checked after the two suspensions, because the session may have been closed while the read was
  // held.
  if (closed_) co_return std::unexpected(flow::ClosedError());
  if (!queue_.empty()) {
    Bytes b = std::move(queue_.front());
    queue_.pop_front();
    // The datagram has already left the queue, as on a real socket, where an oversized one is lost
    // and not kept for the next read. The 5000-byte answer in the fallback test takes this path.
    if (b.size() > buffer.size())
      co_return std::unexpected(flow::Error(flow::ErrorKind::kTooLarge, "too large"));
    std::copy(b.begin(), b.end(), buffer.begin());
    co_return flow::Datagram{b.size(), asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.53"), 53)};
  }
  if (reply_ && reply_->kind == Reply::Fail) co_return std::unexpected(*reply_->error);
  // Silent: the deadline passes.
  co_return std::unexpected(flow::TimeoutError());
}

void FakeSession::Close() {
  // Close runs again from the destructor after an explicit call; the flag keeps the count from
  // going down twice for one session.
  if (!closed_) up_.open--;
  closed_ = true;
}

awaitable<flow::Status> FakeStream::Write(std::span<const uint8_t> data) {
  if (closed_) co_return std::unexpected(flow::ClosedError());
  EXPECT_GE(data.size(), 2u);
  // The length is big-endian: bytes 0x01 0x2c give 1 * 256 + 44 = 300, and the write must then be
  // 302 bytes long.
  size_t length = size_t{data[0]} << 8 | data[1];
  EXPECT_EQ(length, data.size() - 2) << "the length and the query go in one write";
  Bytes q(data.begin() + 2, data.end());
  up_.queries.push_back(q);
  reply_ = up_.tcp(q);
  if (reply_->kind == Reply::Answer) {
    // The same prefix for the answer: 1500 bytes give 0x05 and 0xdc, since 5 * 256 + 220 = 1500.
    // The cast keeps the low eight bits.
    pending_ = {static_cast<uint8_t>(reply_->answer.size() >> 8),
                static_cast<uint8_t>(reply_->answer.size())};
    pending_.insert(pending_.end(), reply_->answer.begin(), reply_->answer.end());
  } else if (reply_->kind == Reply::Empty) {
    // A complete frame that announces no bytes. It differs from a closed connection: the reader
    // gets a length, and the length is zero.
    pending_ = {0, 0};
  }
  co_return flow::Status{};
}

awaitable<flow::Result<size_t>> FakeStream::Read(std::span<uint8_t> buffer) {
  co_await up_.hold.wait();
  co_await yield();
  if (closed_) co_return std::unexpected(flow::ClosedError());
  if (!pending_.empty()) {
    // At most 700 bytes per read, so that answers arrive in pieces.
    size_t n = std::min({buffer.size(), pending_.size(), size_t{700}});
    std::copy_n(pending_.begin(), n, buffer.begin());
    // What was not copied stays for the next read. A 3000-byte answer makes 3002 bytes with its
    // prefix, so it takes at least five reads of 700.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  if (reply_ && reply_->kind == Reply::Fail) co_return std::unexpected(*reply_->error);
  if (reply_ && reply_->kind == Reply::Silent) co_return std::unexpected(flow::TimeoutError());
  // After an answer or an empty frame has been used up, the resolver counts as having closed its
  // side.
  co_return std::unexpected(flow::EndOfStreamError());
}

void FakeStream::Close() {
  if (!closed_) up_.open--;
  closed_ = true;
}

// What the client side of a flow does at each read.
struct Step {
  // Data gives the bytes to the reader and Timeout ends the read at once. Settle and Block control
  // time instead: one lets pending tasks run and then goes on to the next step within the same
  // read, the other parks the read until a Hold is released.
  enum Kind { Data, Timeout, Settle, Block } kind;
  Bytes bytes{};                   // Data
  std::function<void()> before{};  // Settle: run first, then let the forwards run
  Hold* hold = nullptr;            // Block: wait for its release, then time out
};
Step data(Bytes b) { return {.kind = Step::Data, .bytes = std::move(b)}; }
Step timeout() { return {.kind = Step::Timeout}; }
Step settleThen(std::function<void()> f = {}) { return {.kind = Step::Settle, .before = std::move(f)}; }

// Runs the steps that are not data until one ends the read: a settle step lets the forwards run
// and goes on with the next step; a block step waits for its release and then times out.
awaitable<std::optional<flow::Error>> play(std::deque<Step>& script) {
  while (!script.empty() && script.front().kind == Step::Settle) {
    if (script.front().before) script.front().before();
    script.pop_front();
    co_await settle();
  }
  // A script that has run out means that the client is gone, so a test needs no last step to make
  // the service end.
  if (script.empty()) co_return flow::ClosedError();
  Step& s = script.front();
  // No value means that data is ready. The step stays at the front for the caller to take, because
  // a stream may need several reads to empty it.
  if (s.kind == Step::Data) co_return std::nullopt;
  if (s.kind == Step::Block) co_await s.hold->wait();
  script.pop_front();
  co_return flow::TimeoutError();
}

const asio::ip::udp::endpoint client(asio::ip::make_address("10.0.0.2"), 40000);

class FakePacketConn : public PacketConn {
 public:
  awaitable<flow::Result<Packet>> ReadFrom(std::span<uint8_t> buffer) override {
    // Counted before the first suspension, so zero proves that a flow was refused before it read,
    // and a time-out counts as a read too.
    reads++;
    co_await yield();
    if (auto end = co_await play(script)) co_return std::unexpected(*end);
    Bytes b = std::move(script.front().bytes);
    script.pop_front();
    // The buffer's size is not checked, so a script must hold only datagrams that fit the buffer
    // the resolver reads into.
    std::copy(b.begin(), b.end(), buffer.begin());
    co_return Packet{b.size(), client};
  }
  awaitable<flow::Status> WriteTo(std::span<const uint8_t> payload, asio::ip::udp::endpoint to) override {
    EXPECT_EQ(to, client);
    sent.emplace_back(payload.begin(), payload.end());
    co_return flow::Status{};
  }
  flow::Status SetReadDeadline(std::optional<flow::TimePoint> d) override {
    // Keeps the time left and not the time point, so tests can compare it with a duration. The
    // value is a little under what was asked for, since the clock has moved on. The deadline is
    // dereferenced, so it must not be empty.
    waits.push_back(*d - flow::Clock::now());
    // A deadline in the past is how a pending read is ended from outside. The blocked read does
    // not watch the deadline here, so its Hold is released, and the read then returns a time-out
    // as a real one would. Ordinary deadlines lie ahead and release nothing.
    if (wakeOnDeadline && *d <= flow::Clock::now()) wakeOnDeadline->release();
    return {};
  }

  std::deque<Step> script;
  std::vector<Bytes> sent;
  std::vector<flow::Duration> waits;
  int reads = 0;
  Hold* wakeOnDeadline = nullptr;  // released by a deadline that has already passed
};

class FakeClientStream : public flow::Stream {
 public:
  awaitable<flow::Result<size_t>> Read(std::span<uint8_t> buffer) override {
    co_await yield();
    if (closed) co_return std::unexpected(flow::ClosedError());
    if (auto end = co_await play(script)) co_return std::unexpected(*end);
    Bytes& b = script.front().bytes;
    // A read takes no more than it asked for and leaves the rest in the same step, so a length and
    // its query can be read separately from one step. The step goes away once it is empty, and
    // data from two steps is not joined in one read.
    size_t n = std::min(buffer.size(), b.size());
    std::copy_n(b.begin(), n, buffer.begin());
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    if (b.empty()) script.pop_front();
    co_return n;
  }
  awaitable<flow::Status> Write(std::span<const uint8_t> data) override {
    if (closed) co_return std::unexpected(flow::ClosedError());
    writes.emplace_back(data.begin(), data.end());
    // Suspends after the bytes are recorded, which gives another answer the chance to be written
    // in between. An answer sent as two writes would then show up in frames() as a piece that is
    // not whole.
    co_await yield();
    co_return flow::Status{};
  }
  awaitable<flow::Status> CloseWrite() override { co_return flow::Status{}; }
  void Close() override { closed = true; }
  flow::Status SetReadDeadline(std::optional<flow::TimePoint> d) override {
    waits.push_back(*d - flow::Clock::now());
    return {};
  }
  flow::Status SetWriteDeadline(std::optional<flow::TimePoint> d) override {
    EXPECT_TRUE(d.has_value());
    return {};
  }

  // The frames written, each checked to be whole.
  std::vector<Bytes> frames() const {
    std::vector<Bytes> out;
    for (const Bytes& w : writes) {
      EXPECT_GE(w.size(), 2u);
      EXPECT_EQ(size_t{w[0]} << 8 | w[1], w.size() - 2);
      out.emplace_back(w.begin() + 2, w.end());
    }
    return out;
  }

  std::deque<Step> script;
  std::vector<Bytes> writes;
  std::vector<flow::Duration> waits;
  bool closed = false;
};

Bytes frameOf(const Bytes& q) {
  Bytes f{static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
  f.insert(f.end(), q.begin(), q.end());
  return f;
}

// Log lines at or above info, captured for the tests that check them.
struct Lines {
  Lines() {
    // The sink captures this object, so it must be taken out before the object goes; the
    // destructor's Reset does that. In a loop, a Lines declared in the body starts empty for each
    // case.
    log::SetSink(0, [this](int, std::string_view text) {
      std::lock_guard lock(mu);
      all.emplace_back(text);
    });
  }
  ~Lines() { log::Reset(); }
  bool has(std::string_view text) {
    std::lock_guard lock(mu);
    // Compares whole lines, so a test that uses it fixes the exact wording of the message.
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  std::mutex mu;
  std::vector<std::string> all;
};

// The one address given to the resolver as its own. Queries sent to it are forwarded to standIn,
// while otherServer is not in the list and is asked directly.
const asio::ip::address listenAddr = asio::ip::make_address("10.0.0.53");
const asio::ip::address otherServer = asio::ip::make_address("192.0.2.1");
// The stand-in for the default resolver.
const flow::Target standIn = flow::Target::OfAddr(asio::ip::make_address("127.0.0.53"), 53);

struct Fixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeUpstream> up = std::make_shared<FakeUpstream>(io);
  std::unique_ptr<fakeip::Mapper> pool =
      fakeip::Mapper::New(flow::ParsePrefix("198.19.0.0/16").value(),
                          flow::ParsePrefix("fd12:3456:789b::/96").value(), 8192, 0)
          .value();
  // This, slots and blocked are handed over when make() runs, so changing them afterwards does not
  // reach a resolver that already exists.
  bool allowIPv6 = true;
  std::function<bool(std::string_view)> blocked;
  slots::Limit slots{200};
  std::shared_ptr<Resolver> resolver;

  Resolver& make() {
    // Reads pool through this at the time of the call and not a copy. The empty timings at the end
    // select the default limits, and the tests do not wait for them because the fakes time out at
    // once.
    resolver = Resolver::New(up, [this](std::string_view n) { return pool->Addresses(n); }, allowIPv6, slots,
                             blocked, {listenAddr}, standIn, {});
    return *resolver;
  }

  void run(asio::awaitable<void> task) {
    // Tells a task that reached its end from one that threw, since detached discards the
    // exception.
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await std::move(task);
          done = true;
        },
        asio::detached);
    io.run();
    // An io_context that has run out of work counts as stopped, and a further run would return at
    // once. The restart lets one test serve several flows in turn.
    io.restart();
    ASSERT_TRUE(done);
    EXPECT_EQ(up->open, 0) << "every session and stream is closed";
  }

  void serve(FakePacketConn& conn, asio::ip::address dest = listenAddr) {
    // Keeps a resolver the test has already made, so its state (the UDP gate, kept HTTPS records,
    // counters) carries over from one call to the next. Tests that loop over cases reset the
    // pointer to start afresh.
    if (!resolver) make();
    run(resolver->ServePacket(conn, dest));
  }
  void serve(FakeClientStream& conn, asio::ip::address dest = listenAddr) {
    if (!resolver) make();
    run(resolver->ServeStream(conn, dest));
  }
};

// A message that does not parse fails the test but still gives an empty one, so the checks that
// follow report their own differences instead of throwing.
Message parsed(const Bytes& b) {
  auto m = Parse(b);
  EXPECT_TRUE(m) << m.error().Message();
  return m.value_or(Message{});
}

// --- local answers ---------------------------------------------------------------------------

using LocalAnswers = Fixture;

TEST_F(LocalAnswers, AddressesComeFromThePool) {
  Resolver& r = make();
  Message a = parsed(r.answerLocally(Query("New.Host.test.", TypeA)).value());
  EXPECT_EQ(a.header.rcode, RCodeSuccess);
  ASSERT_EQ(a.answers.size(), 1u);
  EXPECT_EQ(a.answers[0],
            (Resource{"New.Host.test.", TypeA, ClassIN, 5, asio::ip::make_address_v4("198.19.0.1")}));
  Message aaaa = parsed(r.answerLocally(Query("new.host.test", TypeAAAA)).value());
  ASSERT_EQ(aaaa.answers.size(), 1u);
  EXPECT_EQ(aaaa.answers[0].data, RData(asio::ip::make_address_v6("fd12:3456:789b::1")));
  EXPECT_EQ(pool->Lookup(asio::ip::make_address("198.19.0.1")), "new.host.test");
}

TEST_F(LocalAnswers, TableOfQueries) {
  struct Case {
    std::string name;
    Bytes query;
    bool ipv6, udp, quic;
    enum { Forwarded, Empty } want;
    std::string line;  // the one line logged, if any
  };
  // Empty stands for a successful answer without records, which tells a client that the name has
  // nothing of this type and not that the lookup failed. Forwarded covers types the engine has no
  // answer for, an HTTPS query before its name is known, another class, and input without a usable
  // question.
  std::vector<Case> cases = {
      {"AAAA with IPv6 off", Query("a.test.", TypeAAAA), false, true, false, Case::Empty, ""},
      {"A for the root", Query(".", TypeA), true, true, false, Case::Empty, ""},
      {"AAAA for the root", Query(".", TypeAAAA), true, true, false, Case::Empty, ""},
      {"SVCB", Query("a.test.", TypeSVCB), true, true, false, Case::Empty, ""},
      {"HTTPS not known yet", Query("a.test.", TypeHTTPS), true, true, false, Case::Forwarded, ""},
      {"MX", Query("a.test.", 15), true, true, false, Case::Forwarded, ""},
      {"NS for the root", Query(".", 2), true, true, false, Case::Forwarded, ""},
      {"A of class CH", Query("a.test.", TypeA, {.klass = 3}), true, true, false, Case::Forwarded, ""},
      {"not a message", Bytes{1, 2, 3}, true, true, false, Case::Forwarded, ""},
      {"no question", Bytes{0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, true, false, Case::Forwarded, ""},
  };
  for (const Case& c : cases) {
    allowIPv6 = c.ipv6;
    up->carriesUDP = c.udp;
    blocked = [&c](std::string_view name) {
      EXPECT_EQ(name, "a.test.");
      return c.quic;
    };
    Lines logged;
    auto answer = make().answerLocally(c.query);
    // No case here sets a line, so this checks that deciding on a local answer logs nothing,
    // whether the query is answered or passed on.
    EXPECT_EQ(logged.all, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
        << c.name;
    if (c.want == Case::Forwarded) {
      EXPECT_FALSE(answer) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name;
    Message m = parsed(*answer);
    EXPECT_EQ(m.header.rcode, RCodeSuccess) << c.name;
    EXPECT_TRUE(m.header.response) << c.name;
    EXPECT_EQ(m.questions, parsed(c.query).questions) << c.name;
    EXPECT_TRUE(m.answers.empty()) << c.name;
  }
}

// The resolver's answer to an HTTPS query: a record listing `alpn` (with a port and an address
// hint, which the engine's record never carries), none, or only an answer code.
Reply httpsReply(const Bytes& query, std::optional<std::vector<std::string>> alpn,
                 uint8_t rcode = RCodeSuccess, uint32_t ttl = 300) {
  Message q = ParseQuestions(query, 1).value();
  std::vector<Resource> records;
  // Two kinds of nothing are kept apart: no value means no HTTPS record at all, and an empty list
  // means a record that has no alpn parameter.
  if (alpn) {
    SVCB s{1, ".", {}};
    if (!alpn->empty()) s.params.push_back({1, ALPNValue(*alpn)});
    s.params.push_back({3, {0x01, 0xbb}});
    s.params.push_back({4, {192, 0, 2, 7}});
    records.push_back({q.questions[0].name, TypeHTTPS, ClassIN, ttl, s});
  }
  return Reply{.kind = Reply::Answer, .answer = BuildResponse(q, rcode, records).value()};
}

TEST_F(LocalAnswers, HTTPSAnswersSayOnlyWhatTheNamesResolverSays) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> alpn;  // the resolver's record, if any
    uint8_t rcode;
    bool udp, quic;
    std::optional<std::vector<std::string>> want;  // the engine's record, if any
    std::string line;
  };
  // As an expected result, none is a record without alpn and std::nullopt is no record. Taking h3
  // out of a list that holds nothing else therefore still leaves a record.
  const std::vector<std::string> h3h2{"h3", "h2"}, h2{"h2"}, none{};
  const std::string withheldUDP =
      "dns a.test. HTTPS: not offering HTTP/3, the upstream does not carry UDP now";
  for (const Case& c : std::vector<Case>{
           {"h3 and h2", h3h2, RCodeSuccess, true, false, h3h2, "dns a.test. HTTPS: offering HTTP/3"},
           {"h3 and h2, no UDP upstream", h3h2, RCodeSuccess, false, false, h2, withheldUDP},
           {"h3 and h2, QUIC missed", h3h2, RCodeSuccess, true, true, h2,
            "dns a.test. HTTPS: not offering HTTP/3, QUIC to this name got no replies through the proxy "
            "recently"},
           {"h2 only", h2, RCodeSuccess, true, false, h2,
            "dns a.test. HTTPS: not offering HTTP/3, the site does not offer it"},
           {"h3 only, no UDP upstream", std::vector<std::string>{"h3"}, RCodeSuccess, false, false, none,
            withheldUDP},
           {"a record without alpn", none, RCodeSuccess, true, false, none,
            "dns a.test. HTTPS: not offering HTTP/3, the site does not offer it"},
           {"no record", std::nullopt, RCodeSuccess, true, false, std::nullopt,
            "dns a.test. HTTPS: the name has no HTTPS record"},
           {"no such name", std::nullopt, 3, true, false, std::nullopt,
            "dns a.test. HTTPS: the name has no HTTPS record"},
           {"server failure", std::nullopt, RCodeServerFailure, true, false, std::nullopt,
            "dns via 127.0.0.53:53: the answer reports a failure or does not parse, answering the HTTPS "
            "query "
            "for a.test. with no record"},
       }) {
    up = std::make_shared<FakeUpstream>(io);
    up->carriesUDP = c.udp;
    // Both transports answer alike, because the cases without UDP send the forward over TCP.
    up->udp = up->tcp = [&c](const Bytes& q) { return httpsReply(q, c.alpn, c.rcode); };
    blocked = [&c](std::string_view) { return c.quic; };
    // All cases ask for a.test., and the resolver keeps what it learned of a name. Without a new
    // one, a later case would be answered from the earlier record and its query would not reach
    // the upstream.
    resolver.reset();
    Lines lines;
    FakePacketConn conn;
    Bytes q = Query("a.test.", TypeHTTPS, {.id = 0x0102});
    conn.script = {data(q), settleThen()};
    serve(conn);
    ASSERT_EQ(up->queries.size(), 1u) << c.name;
    EXPECT_EQ(parsed(up->queries[0]).questions, (std::vector<Question>{{"a.test.", TypeHTTPS, ClassIN}}))
        << c.name;
    ASSERT_EQ(conn.sent.size(), 1u) << c.name;
    Message m = parsed(conn.sent[0]);
    EXPECT_EQ(m.header.id, 0x0102) << c.name;
    EXPECT_EQ(m.header.rcode, RCodeSuccess) << c.name;
    EXPECT_EQ(m.questions, parsed(q).questions) << c.name;
    EXPECT_TRUE(lines.has(c.line)) << c.name;
    if (!c.want) {
      EXPECT_TRUE(m.answers.empty()) << c.name;
      continue;
    }
    SVCB offer{1, ".", {}};
    if (!c.want->empty()) offer.params.push_back({1, ALPNValue(*c.want)});
    EXPECT_EQ(m.answers, (std::vector<Resource>{{"a.test.", TypeHTTPS, ClassIN, 5, offer}})) << c.name;
  }
}

TEST_F(LocalAnswers, TheHTTPSRecordOnTheWire) {
  up->udp = [](const Bytes& q) { return httpsReply(q, std::vector<std::string>{"h3", "h2"}); };
  FakePacketConn conn;
  conn.script = {data(Query("h.test.", TypeHTTPS, {.id = 0x0102})), settleThen()};
  serve(conn);
  ASSERT_EQ(conn.sent.size(), 1u);
  // Header, the question, then one record named by a pointer to the question: priority 1,
  // target the root, alpn "h3" "h2" and nothing more.
  Bytes want = {0x01, 0x02, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  want.insert(want.end(), {1, 'h', 4, 't', 'e', 's', 't', 0, 0, 65, 0, 1});
  // 0xc0 0x0c points to offset 12, where the question's name starts right behind the 12-byte
  // header. The data length of 13 is 2 for the priority, 1 for the root, 2 for the key, 2 for the
  // value's length and 6 for the value, two names of two letters with a length byte each.
  want.insert(want.end(),
              {0xc0, 0x0c, 0, 65, 0, 1, 0, 0, 0, 5, 0, 13, 0, 1, 0, 0, 1, 0, 6, 2, 'h', '3', 2, 'h', '2'});
  EXPECT_EQ(conn.sent[0], want);
}

TEST_F(LocalAnswers, WhatTheResolverSaidIsKeptForItsTime) {
  struct Case {
    std::string name;
    Handler said;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{
           {"a record", [](const Bytes& q) { return httpsReply(q, std::vector<std::string>{"h2"}); }, true},
           {"no record", [](const Bytes& q) { return httpsReply(q, std::nullopt); }, true},
           {"a time to live of zero",
            [](const Bytes& q) { return httpsReply(q, std::vector<std::string>{"h2"}, 0, 0); }, false},
           {"a failure", [](const Bytes& q) { return httpsReply(q, std::nullopt, RCodeServerFailure); },
            false},
       }) {
    up = std::make_shared<FakeUpstream>(io);
    up->udp = c.said;
    resolver.reset();
    FakePacketConn conn;
    Bytes q = Query("Kept.Test.", TypeHTTPS);
    conn.script = {data(q), settleThen()};
    serve(conn);
    ASSERT_EQ(conn.sent.size(), 1u) << c.name;
    // Asked in another spelling and with another ID: a kept record must be found regardless of
    // case, and the answer must carry the ID of the new query and not of the one that was
    // forwarded.
    auto again = resolver->answerLocally(Query("kept.test", TypeHTTPS, {.id = 9}));
    EXPECT_EQ(again.has_value(), c.kept) << c.name;
    if (!again) continue;
    Message first = parsed(conn.sent[0]), second = parsed(*again);
    EXPECT_EQ(second.header.id, 9) << c.name;
    EXPECT_EQ(second.answers.size(), first.answers.size()) << c.name;
    // Still one query upstream, so the second answer came from what was kept. The cases with a
    // time to live of zero or a failure have left the loop body by now.
    EXPECT_EQ(up->queries.size(), 1u) << c.name;
  }
}

TEST_F(LocalAnswers, AFailedHTTPSForwardGetsNoRecordWithinTheBudget) {
  Lines lines;
  up->udp = silent();
  up->tcp = silent();
  FakePacketConn conn;
  Bytes q = Query("gone.test.", TypeHTTPS, {.id = 5});
  conn.script = {data(q), settleThen()};
  serve(conn);
  ASSERT_EQ(conn.sent.size(), 1u);
  Message m = parsed(conn.sent[0]);
  // For an HTTPS query a failed forward gives success with no record instead of SERVFAIL, so the
  // client can go on with the addresses it has.
  EXPECT_EQ(m.header.rcode, RCodeSuccess);
  EXPECT_TRUE(m.answers.empty());
  EXPECT_TRUE(lines.has(
      "dns via 127.0.0.53:53: i/o timeout, answering the HTTPS query for gone.test. with no record"));
  EXPECT_FALSE(resolver->answerLocally(q)) << "a failure is not kept";
}

TEST_F(LocalAnswers, RecursionDesiredIsCopied) {
  for (bool rd : {true, false}) {
    Message m = parsed(make().answerLocally(Query("a.test.", TypeA, {.recursionDesired = rd})).value());
    EXPECT_EQ(m.header.recursionDesired, rd);
    EXPECT_TRUE(m.header.recursionAvailable);
    Message f = parsed(ServerFailure(Query("a.test.", 15, {.recursionDesired = rd})).value());
    EXPECT_EQ(f.header.recursionDesired, rd);
    EXPECT_TRUE(f.header.recursionAvailable);
  }
}

TEST_F(LocalAnswers, AFullPoolSendsTheQueryToTheResolver) {
  // A pool with room for one name: one.test. takes it, and two.test. is then left to the resolver
  // for both address types, so the client gets real addresses for the name instead of a failure.
  pool = fakeip::Mapper::New(flow::ParsePrefix("198.19.0.0/16").value(),
                             flow::ParsePrefix("fd12:3456:789b::/96").value(), 1, 0)
             .value();
  Lines lines;
  Resolver& r = make();
  EXPECT_TRUE(r.answerLocally(Query("one.test.", TypeA)));
  EXPECT_FALSE(r.answerLocally(Query("two.test.", TypeA)));
  EXPECT_FALSE(r.answerLocally(Query("two.test.", TypeAAAA)));
  EXPECT_TRUE(
      lines.has("dns: the fake-IP pool has no address to spare, asking the resolver for the real one"));
}

// --- UDP flows -------------------------------------------------------------------------------

using UDPFlows = Fixture;

TEST_F(UDPFlows, ALocalAnswerThenTheFlowEndsWhenTheClientGoesQuiet) {
  FakePacketConn conn;
  // The query after the time-out must stay unread. Nothing is being forwarded at that point, so
  // the first quiet period already ends the flow.
  conn.script = {data(Query("a.test.", TypeA)), timeout(), data(Query("b.test.", TypeA))};
  serve(conn);
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(parsed(conn.sent[0]).answers.size(), 1u);
  EXPECT_EQ(resolver->Served(), 1u);
  EXPECT_EQ(conn.reads, 2) << "a time-out with no forward running ends the flow";
  ASSERT_EQ(conn.waits.size(), 2u);
  // The first read may wait up to 5 s and the later ones 250 ms. The lower bounds leave room for
  // the time that passes before the fake looks at its clock.
  EXPECT_GT(conn.waits[0], 4s);
  EXPECT_LE(conn.waits[0], 5s);
  EXPECT_GT(conn.waits[1], 200ms);
  EXPECT_LE(conn.waits[1], 250ms);
  EXPECT_EQ(up->udpDials + static_cast<int>(up->tcpTargets.size()), 0);
}

TEST_F(UDPFlows, WhereQueriesAreForwarded) {
  struct Case {
    asio::ip::address destination;
    flow::Target want;
  };
  for (const Case& c : std::vector<Case>{
           {listenAddr, standIn},
           {otherServer, flow::Target::OfAddr(otherServer, 53)},
       }) {
    up = std::make_shared<FakeUpstream>(io);
    resolver.reset();
    FakePacketConn conn;
    Bytes q = Query("mail.test.", 15, {.id = 0x5151});
    conn.script = {data(q), settleThen()};
    serve(conn, c.destination);
    ASSERT_EQ(up->udpTargets.size(), 1u);
    EXPECT_EQ(up->udpTargets[0], c.want);
    EXPECT_EQ(up->queries, std::vector<Bytes>{q});
    ASSERT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(conn.sent[0], AnswerOfSize(q, 100)) << "passed on as received";
    EXPECT_EQ(resolver->Served(), 1u);
  }
}

TEST_F(UDPFlows, DatagramsWithAnotherIDAreIgnored) {
  up->udp = [](const Bytes& q) {
    Bytes other = AnswerOfSize(Query("mail.test.", 15, {.id = 1}), 80);
    // Two datagrams come before the real answer: one byte, too short for an ID, and a whole
    // message with ID 1. The byte 0x42 is the first half of the ID 0x4242, so comparing just the
    // bytes that are there would wrongly accept it.
    return Reply{.kind = Reply::Answer, .answer = AnswerOfSize(q, 90), .before = {Bytes{0x42}, other}};
  };
  FakePacketConn conn;
  Bytes q = Query("mail.test.", 15, {.id = 0x4242});
  conn.script = {data(q), settleThen()};
  serve(conn);
  EXPECT_EQ(conn.sent, std::vector<Bytes>{AnswerOfSize(q, 90)});
}

TEST_F(UDPFlows, AResolverSilentOverUDPIsAskedOverTCPAndTheGateShuts) {
  Lines lines;
  up->udp = silent();
  FakePacketConn conn;
  Bytes q1 = Query("one.test.", 15, {.id = 1}), q2 = Query("two.test.", 15, {.id = 2});
  // The settle between the queries lets the first forward time out and shut the gate before the
  // second one starts. Sent together, both could have gone out over UDP.
  conn.script = {data(q1), settleThen(), data(q2), settleThen()};
  make();
  EXPECT_TRUE(resolver->mayForwardOverUDP());
  serve(conn);
  EXPECT_EQ(up->udpDials, 1) << "the second query goes over TCP at once";
  EXPECT_EQ(up->tcpTargets.size(), 2u);
  EXPECT_EQ(conn.sent, (std::vector<Bytes>{AnswerOfSize(q1, 100), AnswerOfSize(q2, 100)}));
  EXPECT_FALSE(resolver->mayForwardOverUDP());
  EXPECT_TRUE(lines.has("dns: 127.0.0.53:53 did not answer over udp, forwarding over tcp for 1m0s"));
  EXPECT_TRUE(lines.has("dns via 127.0.0.53:53 over udp: i/o timeout, asking over tcp"));
}

// Only silence shuts the gate. An association refused, an answer too large or a read error sends
// this one query to TCP, and the next query tries UDP again, hence two dials on each transport.
TEST_F(UDPFlows, OtherUDPFailuresFallBackForOneQueryOnly) {
  struct Case {
    std::string name;
    std::function<void(FakeUpstream&)> set;
  };
  for (const Case& c : std::vector<Case>{
           {"refused association",
            [](FakeUpstream& u) { u.udpDialError = flow::Error(flow::ErrorKind::kRefusedUDP, "refused"); }},
           {"datagram too large", [](FakeUpstream& u) { u.udp = answerWith(5000); }},
           {"read error", [](FakeUpstream& u) { u.udp = failing("broken"); }},
       }) {
    up = std::make_shared<FakeUpstream>(io);
    resolver.reset();
    c.set(*up);
    FakePacketConn conn;
    Bytes q1 = Query("one.test.", 15, {.id = 1}), q2 = Query("two.test.", 15, {.id = 2});
    conn.script = {data(q1), settleThen(), data(q2), settleThen()};
    serve(conn);
    EXPECT_EQ(up->udpDials, 2) << c.name;
    EXPECT_EQ(up->tcpTargets.size(), 2u) << c.name;
    EXPECT_EQ(conn.sent.size(), 2u) << c.name;
    EXPECT_TRUE(resolver->mayForwardOverUDP()) << c.name;
  }
}

TEST_F(UDPFlows, AnUpstreamWithoutUDPIsAskedOverTCP) {
  up->carriesUDP = false;
  FakePacketConn conn;
  conn.script = {data(Query("mail.test.", 15)), settleThen()};
  serve(conn);
  EXPECT_EQ(up->udpDials, 0);
  EXPECT_EQ(up->tcpTargets.size(), 1u);
  EXPECT_EQ(conn.sent.size(), 1u);
}

TEST_F(UDPFlows, AnswersOverTheClientsSizeAreTruncated) {
  struct Case {
    std::string name;
    uint16_t udpSize;
    size_t answer;
    bool truncated;
  };
  for (const Case& c : std::vector<Case>{
           {"OPT 1232, 1500 bytes", 1232, 1500, true},
           {"OPT 1232, 1232 bytes", 1232, 1232, false},
           {"no OPT, 513 bytes", 0, 513, true},
           {"no OPT, 512 bytes", 0, 512, false},
       }) {
    up = std::make_shared<FakeUpstream>(io);
    resolver.reset();
    // UDP stays silent so that the answer comes over TCP, where it can be larger than the client
    // can take. The limit is the size in the client's OPT record, or 512 without one: 513 bytes
    // are cut and 512 pass. A cut answer keeps the question and ID but no records.
    up->udp = silent();
    up->tcp = answerWith(c.answer);
    FakePacketConn conn;
    Bytes q = Query("big.test.", 16, {.id = 0x7777, .udpSize = c.udpSize});
    conn.script = {data(q), settleThen()};
    serve(conn);
    ASSERT_EQ(conn.sent.size(), 1u) << c.name;
    if (!c.truncated) {
      EXPECT_EQ(conn.sent[0].size(), c.answer) << c.name;
      continue;
    }
    Message m = parsed(conn.sent[0]);
    EXPECT_TRUE(m.header.truncated) << c.name;
    EXPECT_EQ(m.header.id, 0x7777) << c.name;
    EXPECT_EQ(m.questions, parsed(q).questions) << c.name;
    EXPECT_TRUE(m.answers.empty()) << c.name;
  }
}

TEST_F(UDPFlows, AnAnswerOverUDPIsNotFittedAgain) {
  // An answer that came over UDP goes to the client at its full 1400 bytes; fitting is for answers
  // fetched over TCP on behalf of a UDP client.
  up->udp = answerWith(1400);
  FakePacketConn conn;
  conn.script = {data(Query("big.test.", 16)), settleThen()};
  serve(conn);
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(conn.sent[0].size(), 1400u);
}

TEST_F(UDPFlows, AFailedForwardIsAnsweredWithServfail) {
  Lines lines;
  up->udp = silent();
  up->tcpDialError = flow::Error("connection refused");
  FakePacketConn conn;
  Bytes q = Query("mail.test.", 15, {.id = 3});
  conn.script = {data(q), settleThen()};
  serve(conn);
  ASSERT_EQ(conn.sent.size(), 1u);
  Message m = parsed(conn.sent[0]);
  EXPECT_EQ(m.header.rcode, RCodeServerFailure);
  EXPECT_EQ(m.header.id, 3);
  EXPECT_TRUE(lines.has("dns via 127.0.0.53:53: connection refused, answering SERVFAIL"));
}

TEST_F(UDPFlows, WithoutConnectionPlacesBothAttemptsFail) {
  Lines lines;
  // With no places, the UDP attempt fails before it dials and falls back to TCP, which fails on
  // the same limit. This must be set before serve() makes the resolver.
  slots = slots::Limit(0);
  FakePacketConn conn;
  conn.script = {data(Query("mail.test.", 15)), settleThen()};
  serve(conn);
  EXPECT_EQ(up->udpDials + static_cast<int>(up->tcpTargets.size()), 0);
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(parsed(conn.sent[0]).header.rcode, RCodeServerFailure);
  EXPECT_TRUE(
      lines.has("dns via 127.0.0.53:53 over udp: dns: concurrent connection limit reached, asking over tcp"));
  EXPECT_TRUE(
      lines.has("dns via 127.0.0.53:53: dns: concurrent connection limit reached, answering SERVFAIL"));
}

TEST_F(UDPFlows, AQueryThatDoesNotParseGetsNoAnswer) {
  const struct {
    Bytes query;
    std::string udpLine;  // why UDP gave no answer
  } cases[] = {
      {{0x12, 0x34, 0xff}, "dns via 127.0.0.53:53 over udp: refused, asking over tcp"},
      // Too short to carry an ID that an answer could match: not even sent over UDP.
      {{0x12}, "dns via 127.0.0.53:53 over udp: the query is too short, asking over tcp"},
  };
  for (const auto& c : cases) {
    Lines lines;
    // The resolver is shared by both cases. A refusal is not silence, so the gate stays open after
    // the first one and the second still gets as far as the UDP attempt whose log line it checks.
    up->tcp = failing("refused");
    up->udp = failing("refused");
    FakePacketConn conn;
    conn.script = {data(c.query), settleThen()};
    serve(conn);
    // SERVFAIL repeats the question of the query, and here there is none to repeat, so the client
    // gets nothing and the log line ends without naming an answer.
    EXPECT_TRUE(conn.sent.empty());
    EXPECT_TRUE(lines.has(c.udpLine)) << c.udpLine;
    EXPECT_TRUE(lines.has("dns via 127.0.0.53:53: refused"));
  }
}

TEST_F(UDPFlows, TwoQueriesInFlightAreBothAnswered) {
  up->hold.held = true;
  FakePacketConn conn;
  Bytes q1 = Query("one.test.", 15, {.id = 1}), q2 = Query("two.test.", 15, {.id = 2});
  // The second query comes while the first is forwarded; the time-outs while they are pending
  // do not end the flow; once both are answered the next time-out does.
  conn.script = {data(q1), data(q2), timeout(), timeout(), settleThen([&] { up->hold.release(); }),
                 timeout()};
  serve(conn);
  EXPECT_EQ(conn.sent.size(), 2u);
  EXPECT_EQ(resolver->Served(), 2u);
  // Two queries, two time-outs waited out, and a last read that releases the answers, lets them be
  // written and then times out. The settle step and the time-out after it belong to that one read.
  EXPECT_EQ(conn.reads, 5);
  ASSERT_EQ(conn.waits.size(), 5u);
  for (size_t i = 1; i < conn.waits.size(); ++i) EXPECT_LE(conn.waits[i], 250ms) << i;
}

TEST_F(UDPFlows, The257thFlowIsRefused) {
  Lines lines;
  Resolver& r = make();
  Hold hold(io);
  std::vector<std::unique_ptr<FakePacketConn>> conns;
  int finished = 0;
  auto serveOne = [&](FakePacketConn& c) -> awaitable<void> {
    co_await r.ServePacket(c, listenAddr);
    finished++;
  };
  for (int i = 0; i < 257; ++i) {
    conns.push_back(std::make_unique<FakePacketConn>());
    // These flows wait without ever having had a query. The newcomer is refused and does not take
    // the place of one of them, unlike in the next test, where the flows have already been
    // answered.
    conns.back()->script = {Step{.kind = Step::Block, .hold = &hold}};
    asio::co_spawn(io, serveOne(*conns.back()), asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // Lets all 257 flows start before anything is checked: 256 of them are now parked on the
        // shared Hold, and the one that has finished is the refused one.
        co_await settle();
        EXPECT_EQ(finished, 1) << "the last flow is refused at once";
        EXPECT_EQ(conns.back()->reads, 0) << "a refused flow reads nothing";
        hold.release();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(finished, 257);
  EXPECT_EQ(r.Dropped(), 1u);
  EXPECT_TRUE(lines.has("dns refused: concurrent flow limit reached"));
  // The places are back.
  FakePacketConn again;
  again.script = {data(Query("a.test.", TypeA))};
  io.restart();
  run(r.ServePacket(again, listenAddr));
  EXPECT_EQ(again.sent.size(), 1u);
  EXPECT_EQ(r.Dropped(), 1u);
}

TEST_F(UDPFlows, ANewFlowTakesThePlaceOfTheOldestThatOnlyWaits) {
  struct Case {
    std::string name;
    bool inFlight;  // every flow's query is still being forwarded
  };
  for (const Case& c : std::vector<Case>{{"all only wait", false}, {"all have a query in flight", true}}) {
    Lines lines;
    up = std::make_shared<FakeUpstream>(io);
    up->hold.held = c.inFlight;
    // Twice the number of flows, so forwards do not run short of connections and the limit on
    // flows is the one that acts.
    slots = slots::Limit(2 * Resolver::maxFlows);  // every forward has a connection place
    Resolver& r = make();
    std::vector<std::unique_ptr<Hold>> holds;
    std::vector<std::unique_ptr<FakePacketConn>> conns;
    std::vector<bool> finished(Resolver::maxFlows + 1, false);
    auto serveOne = [&](size_t i) -> awaitable<void> {
      co_await r.ServePacket(*conns[i], listenAddr);
      finished[i] = true;
    };
    for (int i = 0; i <= Resolver::maxFlows; ++i) {
      holds.push_back(std::make_unique<Hold>(io));
      conns.push_back(std::make_unique<FakePacketConn>());
      FakePacketConn& conn = *conns.back();
      // Every flow gets its own Hold, so displacing one flow wakes that flow alone. With a shared
      // one, the check that flows 1 to 255 are still waiting could not hold.
      conn.wakeOnDeadline = holds.back().get();
      // The MX query is forwarded and stays in flight while the upstream is held; the A query is
      // answered from the pool, which leaves its flow just waiting for more.
      Bytes q = c.inFlight ? Query("mail.test.", 15, {.id = static_cast<uint16_t>(i)})
                           : Query("n" + std::to_string(i) + ".test.", TypeA);
      conn.script = {data(q), Step{.kind = Step::Block, .hold = holds.back().get()}};
    }
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          for (int i = 0; i < Resolver::maxFlows; ++i) asio::co_spawn(io, serveOne(i), asio::detached);
          // The first 256 must have been served and be waiting before the last one comes. Their
          // order of arrival makes flow 0 the oldest, the one expected to give way.
          co_await settle();
          asio::co_spawn(io, serveOne(Resolver::maxFlows), asio::detached);
          co_await settle();
          const FakePacketConn& last = *conns.back();
          if (c.inFlight) {
            EXPECT_TRUE(finished.back()) << c.name << ": refused at once";
            EXPECT_EQ(last.reads, 0) << c.name;
            EXPECT_EQ(r.Dropped(), 1u) << c.name;
            EXPECT_FALSE(finished[0]) << c.name;
            up->hold.release();
          } else {
            EXPECT_EQ(last.sent.size(), 1u) << c.name << ": served";
            EXPECT_TRUE(finished[0]) << c.name << ": the oldest flow ended";
            EXPECT_EQ(conns[0]->sent.size(), 1u) << c.name;
            for (int i = 1; i < Resolver::maxFlows; ++i) EXPECT_FALSE(finished[i]) << c.name << " " << i;
            EXPECT_EQ(r.Dropped(), 0u) << c.name;
          }
          co_await settle();
          // Ends the flows that still wait. Their timers never expire, so io.run() would otherwise
          // not return.
          for (auto& h : holds) h->release();
        },
        asio::detached);
    io.run();
    io.restart();
    EXPECT_EQ(std::count(finished.begin(), finished.end(), true), Resolver::maxFlows + 1) << c.name;
    EXPECT_EQ(lines.has("dns refused: concurrent flow limit reached"), c.inFlight) << c.name;
  }
}

// --- TCP connections -------------------------------------------------------------------------

using TCPConnections = Fixture;

TEST_F(TCPConnections, FramesInAndOutUntilAFrameOfLengthZero) {
  FakeClientStream conn;
  Bytes q1 = Query("a.test.", TypeA, {.id = 1}), q2 = Query("b.test.", TypeAAAA, {.id = 2});
  Bytes both = frameOf(q1);
  Bytes f2 = frameOf(q2);
  // The first read ends five bytes into the second frame, after its length and three bytes of the
  // query. The server must keep these and join them with the next data, since frames need not
  // match reads.
  both.insert(both.end(), f2.begin(), f2.begin() + 5);
  // The zero length ends the service, so the valid query behind it stays unanswered and Served
  // stays at two.
  conn.script = {data(both), data(Bytes(f2.begin() + 5, f2.end())), data({0, 0}), data(frameOf(q1))};
  serve(conn);
  auto frames = conn.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(parsed(frames[0]).header.id, 1);
  EXPECT_EQ(parsed(frames[1]).answers.at(0).data, RData(asio::ip::make_address_v6("fd12:3456:789b::2")));
  EXPECT_EQ(resolver->Served(), 2u);
  ASSERT_GE(conn.waits.size(), 1u);
  EXPECT_GT(conn.waits[0], 4s);
}

TEST_F(TCPConnections, ForwardsGoOverTCPAndAreNeverTruncated) {
  up->tcp = answerWith(1500);
  FakeClientStream conn;
  Bytes q = Query("big.test.", 16);
  conn.script = {data(frameOf(q)), settleThen()};
  serve(conn, otherServer);
  // A client that came over TCP is forwarded over TCP even though this upstream carries UDP. It
  // can take 1500 bytes whole, so nothing is cut to a UDP size.
  EXPECT_EQ(up->udpDials, 0);
  EXPECT_EQ(up->tcpTargets, std::vector<flow::Target>{flow::Target::OfAddr(otherServer, 53)});
  EXPECT_EQ(conn.frames(), std::vector<Bytes>{AnswerOfSize(q, 1500)});
  EXPECT_FALSE(conn.closed);
}

TEST_F(TCPConnections, AnEmptyAnswerFromTheResolverGivesServfail) {
  Lines lines;
  up->tcp = [](const Bytes&) { return Reply{.kind = Reply::Empty}; };
  FakeClientStream conn;
  conn.script = {data(frameOf(Query("mail.test.", 15, {.id = 4}))), settleThen()};
  serve(conn);
  auto frames = conn.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(parsed(frames[0]).header.rcode, RCodeServerFailure);
  EXPECT_TRUE(lines.has("dns via 127.0.0.53:53: resolver returned an empty answer, answering SERVFAIL"));
}

TEST_F(TCPConnections, AForwardThatFailsWithoutAnswerClosesTheConnection) {
  Lines lines;
  up->tcp = failing("reset by peer");
  FakeClientStream conn;
  // The three bytes do not parse, so no SERVFAIL can be built. The connection is closed during the
  // settle step; the time-out is there because the read is already past its check for a closed
  // stream and goes on with the script.
  conn.script = {data(frameOf(Bytes{0xab, 0xcd, 0x01})), settleThen(), timeout()};
  serve(conn);
  EXPECT_TRUE(conn.writes.empty());
  EXPECT_TRUE(conn.closed);
  EXPECT_TRUE(lines.has("dns via 127.0.0.53:53 over tcp: reset by peer"));
}

TEST_F(TCPConnections, AnswersComeInTheOrderTheyAreReadyInWholeFrames) {
  // A forwarded query whose answer is held, then a query answered locally: the local answer is
  // written first, and the large forwarded answer, read from the resolver in pieces, after it.
  Bytes forwarded = Query("slow.test.", 15, {.id = 1});
  Bytes local = Query("local.test.", TypeA, {.id = 3});
  up->tcp = answerWith(3000);
  up->hold.held = true;
  FakeClientStream conn;
  // The time-out comes while the first forward is pending and must not end the connection. After
  // the release the big answer is written, and the last time-out finds nothing pending and ends
  // it.
  conn.script = {data(frameOf(forwarded)), data(frameOf(local)), timeout(),
                 settleThen([&] { up->hold.release(); }), timeout()};
  serve(conn);
  auto frames = conn.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(parsed(frames[0]).header.id, 3);
  EXPECT_EQ(frames[1], AnswerOfSize(forwarded, 3000));
  EXPECT_EQ(resolver->Served(), 2u);
}

TEST_F(TCPConnections, ATimeOutInsideALengthEndsTheService) {
  // One byte of a length, then a time-out while a forward is pending: the service ends (a
  // time-out before any byte would have been waited out), and the forward still answers.
  up->hold.held = true;
  FakeClientStream conn;
  conn.script = {data(frameOf(Query("mail.test.", 15))), data({0}), timeout(),
                 data(frameOf(Query("b.test.", TypeA)))};
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // The release comes from a task of its own because the script cannot give it: nothing is
        // read after the time-out, while the service still waits for its forward. Without this
        // task the run would not end.
        co_await settle();
        up->hold.release();
      },
      asio::detached);
  serve(conn);
  // The pending forward still delivers its frame although reading has stopped.
  EXPECT_EQ(conn.frames().size(), 1u);
  EXPECT_EQ(conn.script.size(), 1u) << "nothing is read after the time-out";
}

// --- round-trip probe ------------------------------------------------------------------------

using RoundTrip = Fixture;

TEST_F(RoundTrip, ThreeProbesToTheDefaultResolver) {
  Lines lines;
  run(make().MeasureRoundTrip());
  ASSERT_EQ(up->udpTargets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(up->udpTargets[i], standIn);
    Message m = parsed(up->queries[i]);
    EXPECT_EQ(m.questions.at(0).type, TypeA);
    EXPECT_TRUE(m.header.recursionDesired);
  }
  bool summary = false;
  for (const std::string& l : lines.all) {
    // The measured time differs from run to run, so just the start and the end of the line are
    // compared. The end also shows that all three probes were answered.
    if (l.starts_with("udp round trip through the proxy: best ") && l.ends_with(" over 3 answered probes"))
      summary = true;
  }
  EXPECT_TRUE(summary);
  EXPECT_EQ(
      std::count_if(lines.all.begin(), lines.all.end(),
                    [](const std::string& l) { return l.starts_with("udp round trip: association in "); }),
      1);
}

TEST_F(RoundTrip, ReportsWhatWentWrong) {
  struct Case {
    std::string name;
    std::function<void(FakeUpstream&)> set;
    std::string line;
    size_t probes;
  };
  for (const Case& c : std::vector<Case>{
           {"no association",
            [](FakeUpstream& u) {
              u.udpDialError = flow::Error(flow::ErrorKind::kRefusedUDP, "UDP refused");
            },
            "udp round trip: could not open an association: UDP refused", 0},
           {"no answers", [](FakeUpstream& u) { u.udp = silent(); },
            "udp round trip: the proxy answered none of 3 probes", 3},
       }) {
    Lines lines;
    up = std::make_shared<FakeUpstream>(io);
    resolver.reset();
    c.set(*up);
    run(make().MeasureRoundTrip());
    EXPECT_TRUE(lines.has(c.line)) << c.name;
    // Without an association no probe is sent. A silent proxy still gets all three, so one
    // time-out does not end the measurement.
    EXPECT_EQ(up->queries.size(), c.probes) << c.name;
    if (c.probes > 0) {
      EXPECT_TRUE(lines.has("udp round trip: no answer to a probe: i/o timeout")) << c.name;
    }
  }
}

// Looks at the value without contacting it. The other tests pass standIn as the default resolver,
// and checkNotBuiltIn fails them if this address is used instead.
TEST(DefaultResolver, IsABuildSettingOnPort53) {
  flow::Target t = DefaultResolver();
  ASSERT_TRUE(t.Addr.has_value());
  EXPECT_TRUE(t.Addr->is_v4());
  EXPECT_EQ(t.Port, 53);
  EXPECT_EQ(t.Addr->to_string(), TRELK_DEFAULT_RESOLVER);
}

}  // namespace
}  // namespace trelk::dns
