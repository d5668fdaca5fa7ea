/*
 * Answers DNS queries arriving as UDP flows or TCP streams, some from its own knowledge and the
 * rest through an upstream. ServePacket and ServeStream take a place in the flow table, read
 * queries in a loop and try answerLocally first; what it declines runs as a Forwards task through
 * exchange, over UDP or TCP within one overall time. HTTPS questions go through askHTTPS, which
 * keeps what it learns for later local answers. A UDP timeout in one flow turns the whole Resolver
 * to TCP for a while. Both loops wait for their tasks before returning, since the tasks borrow
 * from them.
 */
#include "dns/server.h"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dns/responses.h"
#include "flow/task.h"
#include "log/log.h"

namespace trelk::dns {
namespace {

using namespace std::chrono_literals;

constexpr flow::Duration firstWait = 5s;    // for a flow's first query
constexpr flow::Duration nextWait = 250ms;  // for each further one
constexpr flow::Duration tcpWriteWait = 5s;
constexpr flow::Duration defaultForward = 5s;
constexpr flow::Duration defaultUDPWait = 2s;
constexpr size_t udpBuffer = 2048;
constexpr size_t answerBuffer = 4096;
constexpr size_t maxFrame = 65535;
// Given to fake addresses and to HTTPS answers, whatever time the resolver's own record had. As it
// is short, clients soon ask again and learn of a change in whether HTTP/3 is offered.
constexpr uint32_t localTTL = 5;
// A name public resolvers always answer, for the round-trip probe.
constexpr std::string_view probeName = "example.com";
constexpr int probes = 3;

// Closes a session or stream however the scope is left.
template <class T>
struct CloseOnExit {
  // Only borrowed, so the guard has to be declared after the owner of the connection: it is then
  // destroyed first and closes an object that still exists.
  T& conn;
  ~CloseOnExit() { conn.Close(); }
};

flow::Error failure(std::string text) { return flow::Error(std::move(text)); }

// The forwarding tasks of one flow: the flow's place is given back only once all have ended.
class Forwards {
 public:
  Forwards(const asio::any_io_executor& ex, FlowTable::Entry& place)
      : place_(place), done_(ex, asio::steady_timer::time_point::max()) {}

  bool busy() const { return running_ > 0; }

  void start(asio::awaitable<void> task) {
    // Counted here and not inside the task, so busy() is true as soon as start returns, even if
    // the task has not run yet.
    ++running_;
    place_.Begin();
    flow::Spawn(done_.get_executor(), run(this, std::move(task)));
  }

  asio::awaitable<void> wait() {
    // Nothing suspends between the check and the wait, so on an executor that runs one handler at
    // a time the last task cannot end unnoticed in between. The plain counter relies on the same
    // rule.
    while (running_ > 0) {
      asio::error_code ec;
      co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  // Takes a bare pointer: the Forwards object stays alive because its owner awaits wait() before
  // leaving the scope. The count has to go down on a throw too, or that wait would never end.
  static asio::awaitable<void> run(Forwards* self, asio::awaitable<void> task) {
    try {
      co_await std::move(task);
    } catch (...) {
      // Out of memory inside one forward: the flow still ends and gives its place back.
    }
    self->place_.End();
    // The last use of self, since the flow woken by the cancel goes on to destroy it.
    if (--self->running_ == 0) self->done_.cancel();
  }

  FlowTable::Entry& place_;
  int running_ = 0;
  asio::steady_timer done_;  // never expires; cancelled when the last task ends
};

// Serialises the answers of one TCP connection so that frames never interleave.
class WriteLock {
 public:
  explicit WriteLock(const asio::any_io_executor& ex) : wake_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> lock() {
    // A loop, because unlock wakes all waiters at once: the first to run takes the lock, and the
    // others find it held and wait again.
    while (held_) {
      asio::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    held_ = true;
  }
  void unlock() {
    // Released before the wake-up, so that a woken waiter finds the lock free.
    held_ = false;
    wake_.cancel();
  }

 private:
  bool held_ = false;
  asio::steady_timer wake_;
};

// Puts the length in front in two bytes, high byte first: 300 bytes start with 0x01 0x2C. A body
// over 65535 bytes would lose the upper part of its length, so callers check the size beforehand.
std::vector<uint8_t> frame(std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(body.size() + 2);
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

flow::Context contextUntil(const asio::any_io_executor& ex, flow::TimePoint deadline) {
  return flow::Context::WithDeadline(flow::Context::Background(ex), deadline);
}

std::chrono::milliseconds toMillis(flow::Duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// Writes one answer frame under the connection's lock.
asio::awaitable<flow::Status> writeFrame(flow::Stream& conn, WriteLock& lock, std::span<const uint8_t> answer,
                                         const flow::Target& target, std::atomic<uint64_t>& served) {
  // Checked before the lock is taken, so an answer that cannot be sent does not hold up the
  // others.
  if (answer.size() > maxFrame) {
    log::Errorf("dns via %s over tcp: the answer is %d bytes, over the 65535 a frame can carry", target,
                answer.size());
    co_return std::unexpected(failure("the answer does not fit a frame"));
  }
  std::vector<uint8_t> bytes = frame(answer);
  co_await lock.lock();
  // Set after the lock is held, so each frame has its own 5 s and the time spent waiting for other
  // writers does not count.
  flow::Status status = conn.SetWriteDeadline(flow::Clock::now() + tcpWriteWait);
  if (status) status = co_await conn.Write(bytes);
  lock.unlock();
  if (status) served.fetch_add(1, std::memory_order_relaxed);
  co_return status;
}

// The query comes by value because the flow's read buffer is overwritten by the next datagram.
// conn is only borrowed, which holds because ServePacket waits for its forwards before it returns.
asio::awaitable<void> forwardForPacket(std::shared_ptr<Resolver> self, PacketConn& conn,
                                       std::vector<uint8_t> query, asio::ip::udp::endpoint source,
                                       flow::Target target, std::atomic<uint64_t>& served) {
  // An error here means that not even a SERVFAIL could be made from the query, so the client gets
  // no reply at all.
  auto answer = co_await self->exchange(std::move(query), false, target);
  if (!answer) {
    log::Errorf("dns via %s: %v", target, answer.error());
    co_return;
  }
  if (co_await conn.WriteTo(*answer, source)) served.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> forwardForStream(std::shared_ptr<Resolver> self, flow::Stream& conn, WriteLock& lock,
                                       std::vector<uint8_t> query, flow::Target target,
                                       std::atomic<uint64_t>& served) {
  auto answer = co_await self->exchange(std::move(query), true, target);
  if (!answer) {
    log::Errorf("dns via %s over tcp: %v", target, answer.error());
    conn.Close();
    co_return;
  }
  // A failed write may have left part of a frame on the stream, after which the client could not
  // tell where the next one begins, so the connection is closed.
  if (!co_await writeFrame(conn, lock, *answer, target, served)) conn.Close();
}

}  // namespace

flow::Target DefaultResolver() {
  static const flow::Target target =
      flow::Target::OfAddr(asio::ip::make_address_v4(TRELK_DEFAULT_RESOLVER), 53);
  return target;
}

std::shared_ptr<Resolver> Resolver::New(std::shared_ptr<flow::Upstream> dialer, Pool fake, bool allowIPv6,
                                        slots::Limit slots, Blocked quicBlocked,
                                        std::vector<asio::ip::address> listen, flow::Target defaultResolver,
                                        Timings timings) {
  // Has to be owned by a shared_ptr from the start, as the serving methods call shared_from_this.
  std::shared_ptr<Resolver> r(new Resolver());
  r->dialer_ = std::move(dialer);
  r->fake_ = std::move(fake);
  r->allowIPv6_ = allowIPv6;
  r->slots_ = std::move(slots);
  r->quicBlocked_ = std::move(quicBlocked);
  r->listen_ = std::move(listen);
  r->defaultResolver_ = std::move(defaultResolver);
  // Zero stands for "use the default", so a caller can set one of the two times and leave the
  // other out.
  if (timings.Forward == flow::Duration::zero()) timings.Forward = defaultForward;
  if (timings.UDPWait == flow::Duration::zero()) timings.UDPWait = defaultUDPWait;
  r->timings_ = timings;
  return r;
}

// Returns null when no place is free, and the caller then returns without reading. `stop` is how
// the table hurries a flow whose place it wants: the serving methods pass a function that moves
// the read deadline to now, which ends a pending read.
std::shared_ptr<FlowTable::Entry> Resolver::takeFlow(asio::any_io_executor executor,
                                                     std::function<void()> stop) {
  auto place = flows_.Take(std::move(executor), std::move(stop));
  if (!place) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    log::Errorf("dns refused: concurrent flow limit reached");
  }
  return place;
}

// A query sent to one of the server's own addresses goes to the default resolver, as forwarding it
// to where it was sent would bring it back here. Other queries go on to the resolver the client
// chose.
flow::Target Resolver::targetFor(const asio::ip::address& destination) const {
  if (std::find(listen_.begin(), listen_.end(), destination) != listen_.end()) return defaultResolver_;
  return flow::Target::OfAddr(destination, 53);
}

// udpSilence_ is shut by forwardUDP after a timeout. Until it opens again queries go straight to
// TCP and do not each wait out the UDP time first.
bool Resolver::mayForwardOverUDP() const { return dialer_->MayCarryUDP() && !udpSilence_.IsShut(); }

// Gives the reason for not offering HTTP/3, worded to end a log line; an empty string means that
// it may be offered.
std::string Resolver::withheldHTTP3(std::string_view name) const {
  if (!dialer_->MayCarryUDP()) return "the upstream does not carry UDP now";
  if (quicBlocked_ && quicBlocked_(name))
    return "QUIC to this name got no replies through the proxy recently";
  return "";
}

// No value means "forward it" and is not an error: this covers queries that do not parse, classes
// other than IN and the types not handled here. It differs from empty(), which is a finished,
// successful answer without records.
std::optional<std::vector<uint8_t>> Resolver::answerLocally(std::span<const uint8_t> query) const {
  auto m = ParseQuestions(query, 1);
  if (!m || m->questions.empty() || m->questions[0].klass != ClassIN) return std::nullopt;
  const Question& q = m->questions[0];
  auto empty = [&]() -> std::optional<std::vector<uint8_t>> {
    auto r = BuildResponse(*m, RCodeSuccess);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  auto withAddress = [&](bool v6) -> std::optional<std::vector<uint8_t>> {
    auto pair = fake_ ? fake_(q.name) : std::nullopt;
    if (!pair) {
      log::Infof("dns: the fake-IP pool has no address to spare, asking the resolver for the real one");
      return std::nullopt;
    }
    Resource record{q.name, q.type, q.klass, localTTL, {}};
    if (v6) {
      record.data = pair->v6;
    } else {
      record.data = pair->v4;
    }
    auto r = BuildResponse(*m, RCodeSuccess, {std::move(record)});
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  // A name that normalises to nothing is answered empty before the pool is asked, so it takes up
  // no fake address.
  if ((q.type == TypeA || q.type == TypeAAAA) && flow::NormalizeName(q.name).empty()) return empty();
  switch (q.type) {
    case TypeA:
      return withAddress(false);
    case TypeAAAA:
      // With IPv6 off the answer is empty and the query is not forwarded, since the resolver would
      // return the name's real IPv6 address.
      return allowIPv6_ ? withAddress(true) : empty();
    case TypeSVCB:
      return empty();
    case TypeHTTPS:
      // Not known yet: asked of the name's resolver like a forwarded query.
      if (auto known = https_.Find(q.name)) return httpsAnswer(*m, *known);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Kept and freshly fetched records both end up here, so whether HTTP/3 is offered is decided anew
// for each answer.
std::optional<std::vector<uint8_t>> Resolver::httpsAnswer(const Message& query,
                                                          const HTTPSRecord& record) const {
  const Question& q = query.questions[0];
  std::vector<Resource> answers;
  if (!record.exists) {
    log::Debugf("dns %s HTTPS: the name has no HTTPS record", q.name);
  } else {
    // A copy, so taking h3 out does not change the kept record. A record with h3 and h2 is
    // answered with h2 alone while HTTP/3 is withheld, and one with h3 alone is answered without
    // an ALPN list.
    std::vector<std::string> offer = record.alpn;
    auto http3 = std::find(offer.begin(), offer.end(), "h3");
    if (http3 == offer.end()) {
      log::Debugf("dns %s HTTPS: not offering HTTP/3, the site does not offer it", q.name);
    } else if (std::string reason = withheldHTTP3(q.name); !reason.empty()) {
      log::Debugf("dns %s HTTPS: not offering HTTP/3, %s", q.name, reason);
      offer.erase(http3);
    } else {
      log::Debugf("dns %s HTTPS: offering HTTP/3", q.name);
    }
    // Built from scratch with priority 1, the name itself as target and at most the ALPN list, key
    // 1. Whatever else the resolver's record holds, such as address hints, does not reach the
    // client.
    SVCB service{1, ".", {}};
    if (!offer.empty()) service.params.push_back(SVCParam{1, ALPNValue(offer)});
    answers.push_back({q.name, TypeHTTPS, q.klass, localTTL, std::move(service)});
  }
  auto r = BuildResponse(query, RCodeSuccess, std::move(answers));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Sends a query of its own instead of the client's bytes, then builds the client's answer from the
// parsed record. When the resolver fails, the client is told there is no record; nothing is kept
// in that case, so the next query asks again.
asio::awaitable<flow::Result<std::vector<uint8_t>>> Resolver::askHTTPS(const Message& query,
                                                                       flow::Target target) {
  const Question& q = query.questions[0];
  HTTPSRecord record;
  auto ask = BuildQuery(flow::NormalizeName(q.name), TypeHTTPS);
  if (!ask) co_return std::unexpected(ask.error());
  // One limit for all attempts: UDP, TCP after a failed UDP try, and TCP after a truncated answer
  // share these 5 s by default.
  const flow::TimePoint overall = flow::Clock::now() + timings_.Forward;
  bool overUDP = false;
  // Passes false even when the client came over TCP: the client never sees this answer itself, so
  // a cheaper UDP exchange will do, and the truncation bit is looked at right below.
  auto said = co_await forward(*ask, false, target, overall, overUDP);
  // Cut short over UDP: the whole answer over TCP, in what is left of the time.
  if (said && said->size() > 2 && ((*said)[2] & 0x02) != 0) said = co_await forwardTCP(*ask, target, overall);
  std::optional<HTTPSAnswer> read;
  if (said) {
    read = ReadHTTPSAnswer(*said);
    if (!read) said = std::unexpected(failure("the answer reports a failure or does not parse"));
  }
  if (read) {
    // Keep comes before the move, which leaves read->record without its content.
    https_.Keep(q.name, read->record, read->ttl);
    record = std::move(read->record);
  } else {
    log::Infof("dns via %s: %v, answering the HTTPS query for %s with no record", target, said.error(),
               q.name);
  }
  auto answer = httpsAnswer(query, record);
  if (!answer) co_return std::unexpected(failure("the HTTPS answer cannot be built"));
  co_return std::move(*answer);
}

// Serves one UDP flow until it falls quiet, its place is taken over or the connection fails. Local
// answers are written from the loop itself, while forwarded ones are written by their own tasks,
// so a slow resolver does not delay later queries and answers may leave in another order than the
// questions came.
asio::awaitable<void> Resolver::ServePacket(PacketConn& conn, asio::ip::address destination) {
  const auto ex = co_await asio::this_coro::executor;
  auto place = takeFlow(ex, [&conn] { (void)conn.SetReadDeadline(flow::Clock::now()); });
  if (!place) co_return;
  // The forwarding tasks hold this reference, so the Resolver lives at least as long as they do.
  auto self = shared_from_this();
  const flow::Target target = targetFor(destination);
  Forwards forwards(ex, *place);
  std::vector<uint8_t> buffer(udpBuffer);
  flow::Duration wait = firstWait;
  for (;;) {
    // A flow whose place was taken over answers only what has already arrived.
    if (place->Stopped()) wait = {};
    if (!conn.SetReadDeadline(flow::Clock::now() + wait)) break;
    auto got = co_await conn.ReadFrom(buffer);
    if (!got) {
      // Silence does not end the flow while answers are still due: the loop goes on listening for
      // further queries. Once stopped, it leaves at the first timeout.
      if (flow::IsTimeout(got.error()) && forwards.busy() && !place->Stopped()) continue;
      break;
    }
    place->Queried();
    std::span<const uint8_t> query(buffer.data(), got->size);
    if (auto local = answerLocally(query)) {
      if (!co_await conn.WriteTo(*local, got->source)) break;
      served_.fetch_add(1, std::memory_order_relaxed);
    } else {
      forwards.start(forwardForPacket(self, conn, std::vector<uint8_t>(query.begin(), query.end()),
                                      got->source, target, served_));
    }
    wait = nextWait;
  }
  // Needed however the loop ended, as running tasks still refer to conn, place and forwards.
  co_await forwards.wait();
}

// The TCP counterpart of ServePacket: queries come as frames with a length in front, and all
// writes go through one lock because forwards and this loop share the stream.
asio::awaitable<void> Resolver::ServeStream(flow::Stream& conn, asio::ip::address destination) {
  const auto ex = co_await asio::this_coro::executor;
  auto place = takeFlow(ex, [&conn] { (void)conn.SetReadDeadline(flow::Clock::now()); });
  if (!place) co_return;
  auto self = shared_from_this();
  const flow::Target target = targetFor(destination);
  Forwards forwards(ex, *place);
  WriteLock lock(ex);
  flow::Duration wait = firstWait;
  for (;;) {
    if (place->Stopped()) wait = {};
    if (!conn.SetReadDeadline(flow::Clock::now() + wait)) break;
    // A read may return just one of the two length bytes; the second is then fetched on its own.
    uint8_t length[2];
    auto first = co_await conn.Read(length);
    if (!first) {
      // Only a wait for a new query is waited out while forwards run; a frame cut short ends it.
      if (flow::IsTimeout(first.error()) && forwards.busy() && !place->Stopped()) continue;
      break;
    }
    if (*first == 1 && !co_await flow::ReadFull(conn, std::span(length).subspan(1))) break;
    // High byte first: 0x01 0x2C gives 300.
    size_t size = size_t{length[0]} << 8 | length[1];
    if (size == 0) break;
    std::vector<uint8_t> query(size);
    // The body falls under the deadline set at the top of the round, so a client that sends a
    // length and then stalls is dropped.
    if (!co_await flow::ReadFull(conn, query)) break;
    place->Queried();
    if (auto local = answerLocally(query)) {
      // Takes the same lock as the forwards, one of which may be in the middle of its own frame.
      if (!co_await writeFrame(conn, lock, *local, target, served_)) break;
    } else {
      forwards.start(forwardForStream(self, conn, lock, std::move(query), target, served_));
    }
    wait = nextWait;
  }
  co_await forwards.wait();
}

// Turns a query into the bytes to send back. HTTPS questions are answered from the parsed record,
// other queries are forwarded unchanged. The error of a failed forward becomes SERVFAIL, so the
// client hears at once instead of waiting for its own timeout.
asio::awaitable<flow::Result<std::vector<uint8_t>>> Resolver::exchange(std::vector<uint8_t> query,
                                                                       bool tcpClient, flow::Target target) {
  if (auto m = ParseQuestions(query, 1);
      m && !m->questions.empty() && m->questions[0].klass == ClassIN && m->questions[0].type == TypeHTTPS) {
    co_return co_await askHTTPS(*m, std::move(target));
  }
  bool overUDP = false;
  auto answer = co_await forward(query, tcpClient, target, flow::Clock::now() + timings_.Forward, overUDP);
  // An answer over UDP already fits what the client asked for.
  if (answer && overUDP) co_return answer;
  if (!answer) {
    auto failed = ServerFailure(query);
    if (!failed) co_return std::unexpected(answer.error());
    log::Errorf("dns via %s: %v, answering SERVFAIL", target, answer.error());
    answer = std::move(*failed);
  }
  if (tcpClient) co_return answer;
  // Only answers fetched over TCP, or the SERVFAIL, get here. With a client limit of 1232, an
  // answer of 1500 bytes is cut to its truncated form, and the client can ask again over TCP.
  co_return fitForUDP(query, std::move(*answer));
}

asio::awaitable<flow::Result<std::vector<uint8_t>>> Resolver::forward(std::span<const uint8_t> query,
                                                                      bool tcpClient,
                                                                      const flow::Target& target,
                                                                      flow::TimePoint overall,
                                                                      bool& overUDP) {
  // A client on TCP is forwarded over TCP, as it may be there for an answer too long for UDP.
  if (!tcpClient && mayForwardOverUDP()) {
    // UDP gets 2 s by default but never more than what is left overall, so a silent resolver still
    // leaves about 3 s of the 5 for TCP.
    auto answer =
        co_await forwardUDP(query, target, std::min(flow::Clock::now() + timings_.UDPWait, overall));
    // True only when the returned answer itself came over UDP; exchange reads it to decide whether
    // the size still needs checking.
    overUDP = answer.has_value();
    if (answer) co_return answer;
    log::Infof("dns via %s over udp: %v, asking over tcp", target, answer.error());
  }
  co_return co_await forwardTCP(query, target, overall);
}

flow::Result<std::vector<uint8_t>> Resolver::fitForUDP(std::span<const uint8_t> query,
                                                       std::vector<uint8_t> answer) const {
  if (answer.size() <= UDPLimit(query)) return answer;
  if (auto cut = Truncated(answer)) return cut;
  return ServerFailure(query);
}

asio::awaitable<flow::Result<std::vector<uint8_t>>> Resolver::forwardUDP(std::span<const uint8_t> query,
                                                                         const flow::Target& target,
                                                                         flow::TimePoint deadline) {
  // The two ID bytes are compared with each answer below, so both have to be there.
  if (query.size() <= 1) co_return std::unexpected(failure("the query is too short"));
  // Held until the coroutine ends, so the limit covers the whole life of the session and not just
  // its opening.
  auto place = slots_.TryTake(slots::kDatagramDescriptors);
  if (!place) co_return std::unexpected(failure("dns: concurrent connection limit reached"));
  auto ctx = contextUntil(co_await asio::this_coro::executor, deadline);
  auto session = co_await dialer_->DialUDP(ctx);
  if (!session) co_return std::unexpected(session.error());
  CloseOnExit closer{**session};
  if (auto sent = co_await (*session)->WriteTo(query, target); !sent) co_return std::unexpected(sent.error());
  // Set once, before the loop, so datagrams that do not match cannot stretch the wait.
  if (auto set = (*session)->SetReadDeadline(deadline); !set) co_return std::unexpected(set.error());
  std::vector<uint8_t> buffer(answerBuffer);
  for (;;) {
    auto got = co_await (*session)->ReadFrom(buffer);
    if (!got) {
      if (flow::IsTimeout(got.error())) {
        // Only a timeout shuts UDP, for all flows of this Resolver. Other errors fail this one
        // query, which then goes to TCP like any other.
        udpSilence_.Shut();
        log::Infof("dns: %s did not answer over udp, forwarding over tcp for %s", target, udpSilence_.TTL());
      }
      co_return std::unexpected(got.error());
    }
    // Takes the first datagram with the query's ID and skips others.
    if (got->size >= 2 && buffer[0] == query[0] && buffer[1] == query[1])
      co_return std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
  }
}

asio::awaitable<flow::Result<std::vector<uint8_t>>> Resolver::forwardTCP(std::span<const uint8_t> query,
                                                                         const flow::Target& target,
                                                                         flow::TimePoint deadline) {
  auto place = slots_.TryTake(slots::kStreamDescriptors);
  if (!place) co_return std::unexpected(failure("dns: concurrent connection limit reached"));
  auto ctx = contextUntil(co_await asio::this_coro::executor, deadline);
  auto stream = co_await dialer_->DialTCP(ctx, target);
  if (!stream) co_return std::unexpected(stream.error());
  flow::Stream& s = **stream;
  CloseOnExit closer{s};
  // Covers sending and both reads, so a resolver that sends its answer byte by byte cannot outlast
  // the query's time.
  if (auto set = s.SetDeadline(deadline); !set) co_return std::unexpected(set.error());
  if (query.size() > maxFrame) co_return std::unexpected(failure("the query does not fit a frame"));
  if (auto sent = co_await s.Write(frame(query)); !sent) co_return std::unexpected(sent.error());
  uint8_t length[2];
  if (auto r = co_await flow::ReadFull(s, length); !r) co_return std::unexpected(r.error());
  // The same length prefix as in frame(), read back.
  size_t size = size_t{length[0]} << 8 | length[1];
  if (size == 0) co_return std::unexpected(failure("resolver returned an empty answer"));
  std::vector<uint8_t> answer(size);
  if (auto r = co_await flow::ReadFull(s, answer); !r) co_return std::unexpected(r.error());
  co_return answer;
}

// Measures the UDP path and reports in the log alone; it changes nothing in how queries are
// forwarded. All probes share one session, so the cost of opening it is logged separately and does
// not enter the round-trip times.
asio::awaitable<void> Resolver::MeasureRoundTrip() {
  auto self = shared_from_this();
  const auto ex = co_await asio::this_coro::executor;
  const flow::TimePoint began = flow::Clock::now();
  auto session = co_await dialer_->DialUDP(contextUntil(ex, began + 10s));
  if (!session) {
    log::Infof("udp round trip: could not open an association: %v", session.error());
    co_return;
  }
  CloseOnExit closer{**session};
  log::Infof("udp round trip: association in %s", toMillis(flow::Clock::now() - began));
  std::vector<flow::Duration> times;
  std::vector<uint8_t> buffer(answerBuffer);
  for (int i = 0; i < probes; ++i) {
    auto query = BuildQuery(probeName, TypeA);
    if (!query) co_return;
    const flow::TimePoint sent = flow::Clock::now();
    if (auto w = co_await (*session)->WriteTo(*query, defaultResolver_); !w) {
      log::Infof("udp round trip: could not send a probe: %v", w.error());
      co_return;
    }
    flow::Result<flow::Datagram> got = std::unexpected(flow::TimeoutError());
    // Each probe has 5 s to be answered, so three silent ones take 15 s after the session is open.
    if (flow::Status waiting = (*session)->SetReadDeadline(flow::Clock::now() + 5s); !waiting) {
      got = std::unexpected(waiting.error());
    } else {
      got = co_await (*session)->ReadFrom(buffer);
    }
    if (!got) {
      log::Infof("udp round trip: no answer to a probe: %v", got.error());
      // A lost probe is left out of the times and the next is still sent, unlike a failed send,
      // which ends the measurement.
      continue;
    }
    times.push_back(flow::Clock::now() - sent);
  }
  if (times.empty()) {
    log::Infof("udp round trip: the proxy answered none of %d probes", probes);
    co_return;
  }
  // times is not empty at this point, which both min_element and the division below need.
  flow::Duration best = *std::min_element(times.begin(), times.end());
  flow::Duration sum{};
  for (flow::Duration t : times) sum += t;
  // The average is taken over the answered probes only: 30 ms and 50 ms with one probe lost give
  // best 30 ms, average 40 ms over 2.
  log::Infof("udp round trip through the proxy: best %s, average %s over %d answered probes", toMillis(best),
             toMillis(sum / static_cast<int64_t>(times.size())), times.size());
}

}  // namespace trelk::dns
