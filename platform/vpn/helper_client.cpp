/*
 * Carries VPN operations to the helper as lines over a Unix socket and matches replies to callers
 * by number. A call is encoded, given a time-out and an entry in pending_, queued in output_ and
 * flushed; onReadable splits what arrives into lines, and dispatch passes them to the event
 * handler or, through answer, to the waiting call. end closes a connection for good and keeps the
 * reason for later calls, so HelperVPNBackend makes a new one when the old is closed. Handlers can
 * destroy the connection, hence the copies of alive_ checked after running them.
 */
#include "vpn/helper_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "values/localized.h"

namespace trelk::vpn {

namespace {

using helper::Json;

NSError helperError(std::int64_t code, std::string description) {
  return NSError{std::string(helper::kHelperErrorDomain), code, std::move(description)};
}

// Keeps the helper's own domain and code, so that callers can tell errors apart by them, as
// sendProviderMessage does.
NSError fromInfo(const helper::ErrorInfo& info) { return NSError{info.domain, info.code, info.message}; }

// For replies that parse but lack what the operation needs; a line that does not parse never gets
// this far, as dispatch drops it.
NSError badReply(std::string_view what) {
  return helperError(helper::helperErrorBadRequest,
                     "The tunnel helper sent an unreadable reply (" + std::string(what) + ").");
}

// Never waits: a helper whose queue of connections is full counts as not reachable.
int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the closing zero, which the zeroed address supplies: with the 108
  // bytes Linux gives sun_path, 107 characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string helperSocketPath() {
  const char* configured = std::getenv(std::string(helper::kSocketPathVariable).c_str());
  // A variable that is set but empty counts as not set.
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(helper::kDefaultSocketPath);
}

HelperConnection::HelperConnection(runtime::Executor& executor, Options options, EventHandler events,
                                   OpenHandler opened)
    : executor_(executor),
      options_(std::move(options)),
      events_(std::move(events)),
      opened_(std::move(opened)),
      buffer_(64 * 1024) {
  Json hello = {{"protocol", helper::kProtocolVersion}, {"application", options_.application}};
  if (options_.appGroup) hello["appGroup"] = *options_.appGroup;
  // The hello is registered even when connecting failed. connect() has then only posted the end,
  // so the hello is in pending_ when that runs, fails with the unreachable error, and onHello
  // passes it to `opened`.
  connect();
  call(helper::op::hello, std::move(hello), [this](Reply reply) { onHello(std::move(reply)); });
}

// Clearing the flag first turns timers and posted tasks that still hold a copy into no-ops. The
// watches go before the descriptor is closed, since the system may hand the same number to another
// socket at once.
HelperConnection::~HelperConnection() {
  *alive_ = false;
  keepAliveTimer_.cancel();
  for (auto& [id, pending] : pending_) pending.timeout.cancel();
  readable_.cancel();
  writable_.cancel();
  if (fd_ >= 0) ::close(fd_);
}

void HelperConnection::connect() {
  fd_ = connectTo(options_.socketPath);
  if (fd_ < 0) {
    // Told on the executor, as every outcome is: the hello waiting by then fails with it.
    executor_.post([this, alive = alive_] {
      if (*alive)
        end(helperError(helper::helperErrorUnreachable,
                        values::localized("TunnelHelper", "The tunnel helper is not running.")));
    });
    return;
  }
  readable_ = executor_.watch(fd_, runtime::FdEvent::readable, [this] { onReadable(); });
}

void HelperConnection::onHello(Reply reply) {
  std::expected<void, NSError> outcome;
  if (!reply) {
    outcome = std::unexpected(std::move(reply.error()));
  } else if (const auto found = reply->find("identifier"); found != reply->end() && found->is_string()) {
    identity_ = found->get<std::string>();
  } else {
    outcome = std::unexpected(badReply("hello"));
  }
  // Taken before end(), which runs the handlers of other waiting calls; one of them may destroy
  // this object.
  const auto alive = alive_;
  if (outcome) {
    armKeepAlive();
  } else {
    // When the hello failed because the connection ended, closed_ is already set and this does
    // nothing. After a refusal or a time-out the socket is still open, and this closes it and
    // fails the calls queued behind the hello.
    end(outcome.error());  // a connection without its hello serves nothing
    if (!*alive) return;
  }
  // Taken out of the member so that it runs once, and from a local because it may destroy the
  // connection.
  if (auto opened = std::exchange(opened_, {})) opened(std::move(outcome));
}

// A refused call uses up no number and leaves nothing in pending_. Its error is posted rather than
// given here, so callers can rely on `done` not running before call() returns.
void HelperConnection::call(std::string_view operation, Json arguments, ReplyHandler done) {
  std::optional<NSError> refusal;
  std::string line;
  if (closed_) {
    refusal = endError_;
  } else {
    line = helper::encodeLine(helper::request(nextId_, operation, std::move(arguments)));
    // Measured on the encoded line, so the envelope and any escaping count towards the limit as
    // well as the arguments.
    if (line.size() > helper::kMaxMessageBytes)
      refusal =
          helperError(helper::helperErrorTooLarge,
                      values::localized("TunnelHelper", "The message for the tunnel helper is too large."));
  }
  if (refusal) {
    executor_.post([done = std::move(done), error = std::move(*refusal)]() mutable {
      done(std::unexpected(std::move(error)));
    });
    return;
  }
  // Numbers start at 1, which leaves 0 for the helper's word on the whole connection. The hello,
  // made in the constructor, takes 1 and so goes out first.
  const std::uint64_t id = nextId_++;
  // The timer knows the call by its number alone. Whichever of reply and time-out comes first
  // removes the entry, and the later one finds nothing.
  auto timeout = executor_.postAfter(options_.replyTimeout, [this, alive = alive_, id] {
    if (*alive)
      answer(id, std::unexpected(helperError(
                     helper::helperErrorTimedOut,
                     values::localized("TunnelHelper", "The tunnel helper did not answer in time."))));
  });
  pending_.emplace(id, Pending{std::move(done), std::move(timeout)});
  output_ += line;
  // Marks when the line was queued, not when the socket took it; armKeepAlive measures quiet time
  // from here.
  lastSent_ = executor_.now();
  flush();
}

// Sends from outputSent_ on until all is out or the socket is full. If 60 of 100 bytes are taken,
// outputSent_ becomes 60 and the next round offers the remaining 40. Lines added meanwhile go
// behind them, so the order of calls is kept.
void HelperConnection::flush() {
  while (fd_ >= 0 && outputSent_ < output_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
    // default end the process.
    const auto n = ::send(fd_, output_.data() + outputSent_, output_.size() - outputSent_, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // One watch serves until the output is drained, so later calls that find the socket still
      // full do not set another.
      if (!writable_) writable_ = executor_.watch(fd_, runtime::FdEvent::writable, [this] { flush(); });
      return;
    }
    // A broken connection is the reader's to report: it answers the calls with the helper's last
    // word (a refusal sent before closing), the connection's end or the time-out.
    if (n <= 0) break;
    outputSent_ += static_cast<std::size_t>(n);
  }
  // Also reached with no socket or a broken one: the unsent lines are dropped, while their calls
  // stay in pending_ until the connection ends or they time out.
  output_.clear();
  outputSent_ = 0;
  writable_.cancel();
}

void HelperConnection::onReadable() {
  const auto n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // Zero means the helper closed its end; other read errors are treated the same way.
  if (n <= 0) {
    end(helperError(helper::helperErrorUnreachable,
                    values::localized("TunnelHelper", "The connection to the tunnel helper was closed.")));
    return;
  }
  // One read may hold several lines or part of one; the reader keeps an unfinished line for the
  // next read.
  reader_.append(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
  const auto alive = alive_;
  // The outer value is empty when no whole line is left, the inner one when a line is over the
  // limit. After such a line the connection is ended rather than read further.
  while (auto line = reader_.next()) {
    if (!*line) {
      end(helperError(
          helper::helperErrorTooLarge,
          values::localized("TunnelHelper", "The tunnel helper sent a message that is too large.")));
      return;
    }
    dispatch(**line);
    // A handler may have destroyed the connection or the line may have ended it; lines still in
    // the reader are then left unread.
    if (!*alive || closed_) return;
  }
}

void HelperConnection::dispatch(const std::string& line) {
  auto message = helper::parseLine(line);
  if (!message) return;  // a line we cannot read answers nothing; its caller times out
  if (message->kind == helper::Message::Kind::event) {
    // The handler is copied because it may destroy the connection, and events_ with it, while it
    // runs.
    if (auto events = events_) events(*message);
    return;
  }
  if (message->kind != helper::Message::Kind::reply) return;
  // A failed reply numbered 0 ends the connection, while a failed reply numbered 7 fails call 7
  // alone.
  if (*message->id == 0 && !message->ok) {
    // The helper's word on the whole connection (a refused peer): every call gets it, also one
    // made after it arrived.
    end(fromInfo(*message->error));
    return;
  }
  if (message->ok) {
    answer(*message->id, std::move(message->body));
  } else {
    answer(*message->id, std::unexpected(fromInfo(*message->error)));
  }
}

// The entry is removed before the handler runs, so the handler can make new calls or destroy the
// connection. Nothing of this object is touched after it.
void HelperConnection::answer(std::uint64_t id, Reply reply) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  auto pending = std::move(found->second);
  pending_.erase(found);
  pending.timeout.cancel();
  pending.done(std::move(reply));
}

// The first reason wins: later calls of end return at once and endError_ keeps what the first one
// said. closed_ is set before any handler runs, so a call made from one is refused instead of
// being queued on a dead socket.
void HelperConnection::end(NSError error) {
  if (closed_) return;
  closed_ = true;
  endError_ = error;
  keepAliveTimer_.cancel();
  readable_.cancel();
  writable_.cancel();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  output_.clear();
  outputSent_ = 0;
  // Moved to a local map because handlers may destroy the connection during the loop. The map is
  // ordered by number, so calls fail in the order they were made, the hello first if it still
  // waits.
  auto failed = std::exchange(pending_, {});
  const auto alive = alive_;
  for (auto& [id, pending] : failed) {
    pending.timeout.cancel();
    pending.done(std::unexpected(error));
    // A handler that calls the back end again can cause this: connection() sees closed_ and
    // replaces this object while the loop is still running.
    if (!*alive) return;
  }
}

// The timer is not moved at each send; it looks at lastSent_ when it fires. With a keepAlive of 60
// s and a call at 40 s, it fires at 60, finds 20 s of quiet, sends nothing and is set for 100. If
// nothing else is sent by then it pings, and the next check is at 160.
void HelperConnection::armKeepAlive() {
  if (!options_.keepAlive || closed_) return;
  const auto due = lastSent_ + *options_.keepAlive;
  keepAliveTimer_ = executor_.postAfter(due - executor_.now(), [this, alive = alive_] {
    if (!*alive || closed_) return;
    // The ping's outcome is ignored: one left unanswered times out like any call, and that alone
    // does not end the connection.
    if (executor_.now() - lastSent_ >= *options_.keepAlive)
      call(helper::op::ping, Json::object(), [](Reply) {});
    armKeepAlive();
  });
}

HelperVPNBackend::HelperVPNBackend(runtime::Executor& main, HelperConnection::Options options,
                                   notify::NotifyCenter& notify)
    : main_(main), options_(std::move(options)), notify_(notify) {
  // Well within the helper's limit for a quiet connection.
  if (!options_.keepAlive) options_.keepAlive = std::chrono::milliseconds(helper::kIdleTimeout) / 4;
}

HelperVPNBackend::~HelperVPNBackend() = default;

// Callers need not wait for the hello, since it is already queued ahead of their call. No open
// handler is passed: if the helper is not running, the caller's own call fails with the
// unreachable error, and the next operation tries a new connection.
HelperConnection& HelperVPNBackend::connection() {
  if (!connection_ || connection_->closed()) {
    connection_ =
        std::make_unique<HelperConnection>(main_, options_, [this](const helper::Message& m) { onEvent(m); });
  }
  return *connection_;
}

void HelperVPNBackend::onEvent(const helper::Message& message) {
  const Json& body = message.body;
  if (message.name == helper::event::status) {
    // The contains() check must come first, as [] on a const object needs the key to exist. Events
    // with missing or wrongly typed fields are dropped.
    if (!body.contains("identifier") || !body["identifier"].is_string()) return;
    if (!body.contains("status") || !body["status"].is_number_integer()) return;
    // Copied so that the listener can be replaced while it runs.
    if (auto listener = listener_)
      listener(body["identifier"].get<std::string>(), body["status"].get<std::int64_t>());
  } else if (message.name == helper::event::notification) {
    if (body.contains("name") && body["name"].is_string()) notify_.post(body["name"].get<std::string>());
  }
}

namespace {

// Reads one configuration out of a reply's key.
std::expected<ConfigurationRecord, NSError> configurationIn(const Json& reply) {
  if (!reply.contains("configuration")) return std::unexpected(badReply("no configuration"));
  auto record = ConfigurationRecord::fromJson(reply["configuration"]);
  // A configuration without identifier is no use to the caller, as load, remove, start and stop
  // name it by that.
  if (!record || !record->identifier) return std::unexpected(badReply("configuration"));
  return *record;
}

}  // namespace

// The reply handlers take the reply by reference: moved into a parameter of their own, GCC 12 at -O3
// loses track of which side of the expected holds and warns that the object may be uninitialized.
void HelperVPNBackend::loadAll(Completion<std::vector<ConfigurationRecord>> done) {
  connection().call(helper::op::loadAll, Json::object(),
                    [done = std::move(done)](HelperConnection::Reply&& reply) mutable {
                      if (!reply) return done(std::unexpected(std::move(reply.error())));
                      if (!reply->contains("configurations") || !(*reply)["configurations"].is_array()) {
                        return done(std::unexpected(badReply("no configurations")));
                      }
                      std::vector<ConfigurationRecord> records;
                      for (const auto& item : (*reply)["configurations"]) {
                        auto record = ConfigurationRecord::fromJson(item);
                        // One unreadable record fails the whole load; the records read so far are
                        // dropped rather than given as a shorter list.
                        if (!record || !record->identifier)
                          return done(std::unexpected(badReply("configuration")));
                        records.push_back(std::move(*record));
                      }
                      done(std::move(records));
                    });
}

void HelperVPNBackend::save(ConfigurationRecord configuration, Completion<ConfigurationRecord> done) {
  // The status is the helper's to tell, so the caller's value is not sent; the record handed back
  // is the one in the reply.
  configuration.status.reset();
  connection().call(helper::op::save, {{"configuration", configuration.toJson()}},
                    [done = std::move(done)](HelperConnection::Reply&& reply) mutable {
                      if (!reply) return done(std::unexpected(std::move(reply.error())));
                      done(configurationIn(*reply));
                    });
}

void HelperVPNBackend::load(std::string identifier, Completion<ConfigurationRecord> done) {
  connection().call(helper::op::load, {{"identifier", identifier}},
                    [done = std::move(done)](HelperConnection::Reply&& reply) mutable {
                      if (!reply) return done(std::unexpected(std::move(reply.error())));
                      done(configurationIn(*reply));
                    });
}

// The operations whose reply carries nothing: only success or the error.
void HelperVPNBackend::remove(std::string identifier, Completion<void> done) {
  connection().call(helper::op::remove, {{"identifier", identifier}},
                    [done = std::move(done)](HelperConnection::Reply&& reply) mutable {
                      if (!reply) return done(std::unexpected(std::move(reply.error())));
                      done({});
                    });
}

void HelperVPNBackend::start(const std::string& identifier, Completion<void> done) {
  // The helper answers a start at once, before the tunnel comes up; progress comes as events.
  connection().call(helper::op::start, {{"identifier", identifier}},
                    [done = std::move(done)](HelperConnection::Reply&& reply) mutable {
                      if (!reply) return done(std::unexpected(std::move(reply.error())));
                      done({});
                    });
}

void HelperVPNBackend::stop(const std::string& identifier) {
  // There is no completion to carry an error, so the reply is ignored, even a refusal. The effect
  // shows only as a status event.
  connection().call(helper::op::stop, {{"identifier", identifier}}, [](HelperConnection::Reply) {});
}

void HelperVPNBackend::sendProviderMessage(const std::string& identifier, plist::Data message,
                                           Completion<std::optional<plist::Data>> reply) {
  // Base64 makes 4 characters of every 3 bytes, so a message of 3000 bytes takes 4000 in the line,
  // and it is this longer form that call() holds against the size limit.
  connection().call(helper::op::providerMessage,
                    {{"identifier", identifier}, {"message", helper::base64Encode(message)}},
                    [reply = std::move(reply)](HelperConnection::Reply&& result) mutable {
                      // A message that did not reach the helper is an error; whatever went wrong
                      // after that, the asker learns only that no answer came.
                      if (!result) {
                        const auto& error = result.error();
                        // The domain is compared too, since another domain may use the same
                        // numbers. A time-out is left out: the helper may have had the message, so
                        // it counts as no answer.
                        const bool unsent = error.domain == helper::kHelperErrorDomain &&
                                            (error.code == helper::helperErrorUnreachable ||
                                             error.code == helper::helperErrorNotPermitted ||
                                             error.code == helper::helperErrorTooLarge);
                        if (unsent) return reply(std::unexpected(error));
                        return reply(std::nullopt);
                      }
                      // A successful reply without text under "reply" means the provider gave no
                      // answer, which is not an error.
                      if (!result->contains("reply") || !(*result)["reply"].is_string())
                        return reply(std::nullopt);
                      reply(helper::base64Decode((*result)["reply"].get<std::string>()));
                    });
}

}  // namespace trelk::vpn
