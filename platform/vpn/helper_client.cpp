#include "vpn/helper_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <utility>
#include <vector>

namespace trelk::vpn {

namespace {

using helper::Json;

NSError helperError(std::int64_t code, std::string description) {
  return NSError{std::string(helper::kHelperErrorDomain), code, std::move(description)};
}

NSError fromInfo(const helper::ErrorInfo& info) { return NSError{info.domain, info.code, info.message}; }

NSError badReply(std::string_view what) {
  return helperError(helper::helperErrorBadRequest,
                     "The tunnel helper sent an unreadable reply (" + std::string(what) + ").");
}

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(helper::kDefaultSocketPath);
}

std::expected<std::unique_ptr<HelperConnection>, NSError> HelperConnection::open(Options options,
                                                                                 EventHandler events) {
  const int fd = connectTo(options.socketPath);
  if (fd < 0) {
    return std::unexpected(helperError(helper::helperErrorUnreachable, "The tunnel helper is not running."));
  }
  std::unique_ptr<HelperConnection> connection(new HelperConnection(fd, options, std::move(events)));
  Json hello = {{"protocol", helper::kProtocolVersion}, {"application", options.application}};
  if (options.appGroup) hello["appGroup"] = *options.appGroup;
  auto reply = connection->callAndWait(helper::op::hello, std::move(hello));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const Json* identifier = reply->contains("identifier") ? &(*reply)["identifier"] : nullptr;
  if (identifier == nullptr || !identifier->is_string()) return std::unexpected(badReply("hello"));
  connection->identity_ = identifier->get<std::string>();
  return connection;
}

HelperConnection::HelperConnection(int fd, Options options, EventHandler events)
    : fd_(fd), wakeFd_(::eventfd(0, EFD_CLOEXEC)), options_(std::move(options)), events_(std::move(events)) {
  reader_ = std::thread([this] { readLoop(); });
}

HelperConnection::~HelperConnection() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof(one));
  reader_.join();
  failAll(helperError(helper::helperErrorUnreachable, "The connection to the tunnel helper was closed."));
  ::close(fd_);
  ::close(wakeFd_);
}

bool HelperConnection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void HelperConnection::call(std::string_view operation, Json arguments, ReplyHandler done) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      done(std::unexpected(endError_.value_or(
          helperError(helper::helperErrorUnreachable, "The tunnel helper is not running."))));
      return;
    }
    id = nextId_++;
    pending_.emplace(id, Pending{std::move(done), std::chrono::steady_clock::now() + options_.replyTimeout});
  }
  const std::string line = helper::encodeLine(helper::request(id, operation, std::move(arguments)));
  std::optional<NSError> failure;
  if (line.size() > helper::kMaxMessageBytes) {
    failure = helperError(helper::helperErrorTooLarge, "The message for the tunnel helper is too large.");
  } else {
    std::lock_guard lock(writeMutex_);
    std::size_t sent = 0;
    while (sent < line.size()) {
      const auto n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A broken connection is the reader's to report: it answers the call with the helper's last
      // word (a refusal sent before closing), the connection's end or the time-out.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  if (!failure) return;
  ReplyHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return;  // already answered or failed by the reader
    handler = std::move(found->second.done);
    pending_.erase(found);
  }
  handler(std::unexpected(std::move(*failure)));
}

HelperConnection::Reply HelperConnection::callAndWait(std::string_view operation, Json arguments) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  call(operation, std::move(arguments), [&promise](Reply reply) { promise.set_value(std::move(reply)); });
  // The reader thread answers every call, at the latest at its deadline or when the connection ends.
  return future.get();
}

void HelperConnection::failAll(const NSError& error) {
  std::map<std::uint64_t, Pending> failed;
  {
    std::lock_guard lock(mutex_);
    failed.swap(pending_);
  }
  for (auto& [id, pending] : failed) pending.done(std::unexpected(error));
}

void HelperConnection::dispatch(const std::string& line) {
  auto message = helper::parseLine(line);
  if (!message) return;  // a line we cannot read answers nothing; its caller times out
  if (message->kind == helper::Message::Kind::event) {
    if (events_) events_(*message);
    return;
  }
  if (message->kind != helper::Message::Kind::reply) return;
  if (*message->id == 0 && !message->ok) {
    // The helper's word on the whole connection (a refused peer): every call gets it, also one
    // made after it arrived.
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      endError_ = fromInfo(*message->error);
    }
    failAll(fromInfo(*message->error));
    return;
  }
  ReplyHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(*message->id);
    if (found == pending_.end()) return;
    handler = std::move(found->second.done);
    pending_.erase(found);
  }
  if (message->ok) {
    handler(std::move(message->body));
  } else {
    handler(std::unexpected(fromInfo(*message->error)));
  }
}

void HelperConnection::readLoop() {
  helper::LineReader reader;
  std::vector<char> buffer(64 * 1024);
  NSError ending =
      helperError(helper::helperErrorUnreachable, "The connection to the tunnel helper was closed.");
  while (true) {
    int timeout = -1;
    bool stopping = false;
    std::vector<ReplyHandler> expired;
    {
      std::lock_guard lock(mutex_);
      stopping = closed_;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pending_.begin(); !stopping && it != pending_.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second.done));
          it = pending_.erase(it);
          continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(it->second.deadline - now).count() + 1;
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        ++it;
      }
    }
    if (stopping) break;
    for (auto& done : expired) {
      done(std::unexpected(
          helperError(helper::helperErrorTimedOut, "The tunnel helper did not answer in time.")));
    }
    if (!expired.empty()) continue;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    bool tooLarge = false;
    while (auto line = reader.next()) {
      if (!*line) {
        tooLarge = true;
        break;
      }
      dispatch(**line);
    }
    if (tooLarge) {
      ending =
          helperError(helper::helperErrorTooLarge, "The tunnel helper sent a message that is too large.");
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (!endError_) endError_ = ending;
  }
  failAll(ending);
  helper::Message end{};
  end.kind = helper::Message::Kind::event;
  end.name = "closed";
  if (events_) events_(end);
}

HelperVPNBackend::HelperVPNBackend(HelperConnection::Options options, notify::NotifyCenter& notify)
    : options_(std::move(options)), notify_(notify) {}

HelperVPNBackend::~HelperVPNBackend() = default;

std::expected<HelperConnection*, NSError> HelperVPNBackend::connection() {
  std::lock_guard lock(mutex_);
  if (connection_ && !connection_->closed()) return connection_.get();
  connection_.reset();
  auto opened = HelperConnection::open(options_, [this](const helper::Message& m) { onEvent(m); });
  if (!opened) return std::unexpected(std::move(opened.error()));
  connection_ = std::move(*opened);
  return connection_.get();
}

void HelperVPNBackend::onEvent(const helper::Message& message) {
  if (message.name == helper::event::status) {
    const Json& body = message.body;
    if (!body.contains("identifier") || !body["identifier"].is_string()) return;
    if (!body.contains("status") || !body["status"].is_number_integer()) return;
    std::shared_ptr<StatusListener> listener;
    {
      std::lock_guard lock(listenerMutex_);
      listener = listener_;
    }
    if (listener && *listener)
      (*listener)(body["identifier"].get<std::string>(), body["status"].get<std::int64_t>());
  } else if (message.name == helper::event::notification) {
    const Json& body = message.body;
    if (body.contains("name") && body["name"].is_string()) notify_.post(body["name"].get<std::string>());
  }
}

void HelperVPNBackend::setStatusListener(StatusListener listener) {
  std::lock_guard lock(listenerMutex_);
  listener_ = std::make_shared<StatusListener>(std::move(listener));
}

namespace {

// Reads one configuration out of a reply's key.
std::expected<ConfigurationRecord, NSError> configurationIn(const Json& reply) {
  if (!reply.contains("configuration")) return std::unexpected(badReply("no configuration"));
  auto record = ConfigurationRecord::fromJson(reply["configuration"]);
  if (!record || !record->identifier) return std::unexpected(badReply("configuration"));
  return *record;
}

}  // namespace

void HelperVPNBackend::loadAll(Completion<std::vector<ConfigurationRecord>> done) {
  auto link = connection();
  if (!link) return done(std::unexpected(std::move(link.error())));
  (*link)->call(helper::op::loadAll, Json::object(),
                [done = std::move(done)](HelperConnection::Reply reply) mutable {
                  if (!reply) return done(std::unexpected(std::move(reply.error())));
                  if (!reply->contains("configurations") || !(*reply)["configurations"].is_array()) {
                    return done(std::unexpected(badReply("no configurations")));
                  }
                  std::vector<ConfigurationRecord> records;
                  for (const auto& item : (*reply)["configurations"]) {
                    auto record = ConfigurationRecord::fromJson(item);
                    if (!record || !record->identifier)
                      return done(std::unexpected(badReply("configuration")));
                    records.push_back(std::move(*record));
                  }
                  done(std::move(records));
                });
}

void HelperVPNBackend::save(ConfigurationRecord configuration, Completion<ConfigurationRecord> done) {
  auto link = connection();
  if (!link) return done(std::unexpected(std::move(link.error())));
  configuration.status.reset();
  (*link)->call(helper::op::save, {{"configuration", configuration.toJson()}},
                [done = std::move(done)](HelperConnection::Reply reply) mutable {
                  if (!reply) return done(std::unexpected(std::move(reply.error())));
                  done(configurationIn(*reply));
                });
}

void HelperVPNBackend::load(std::string identifier, Completion<ConfigurationRecord> done) {
  auto link = connection();
  if (!link) return done(std::unexpected(std::move(link.error())));
  (*link)->call(helper::op::load, {{"identifier", identifier}},
                [done = std::move(done)](HelperConnection::Reply reply) mutable {
                  if (!reply) return done(std::unexpected(std::move(reply.error())));
                  done(configurationIn(*reply));
                });
}

void HelperVPNBackend::remove(std::string identifier, Completion<void> done) {
  auto link = connection();
  if (!link) return done(std::unexpected(std::move(link.error())));
  (*link)->call(helper::op::remove, {{"identifier", identifier}},
                [done = std::move(done)](HelperConnection::Reply reply) mutable {
                  if (!reply) return done(std::unexpected(std::move(reply.error())));
                  done({});
                });
}

std::expected<void, NSError> HelperVPNBackend::start(const std::string& identifier) {
  auto link = connection();
  if (!link) return std::unexpected(std::move(link.error()));
  // The helper answers a start at once, before the tunnel comes up; progress comes as events.
  auto reply = (*link)->callAndWait(helper::op::start, {{"identifier", identifier}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

void HelperVPNBackend::stop(const std::string& identifier) {
  auto link = connection();
  if (!link) return;
  (*link)->call(helper::op::stop, {{"identifier", identifier}}, [](HelperConnection::Reply) {});
}

std::expected<void, NSError> HelperVPNBackend::sendProviderMessage(const std::string& identifier,
                                                                   plist::Data message, ReplyHandler reply) {
  auto link = connection();
  if (!link) return std::unexpected(std::move(link.error()));
  (*link)->call(helper::op::providerMessage,
                {{"identifier", identifier}, {"message", helper::base64Encode(message)}},
                [reply = std::move(reply)](HelperConnection::Reply result) mutable {
                  // Whatever went wrong on the way, the asker learns only that no answer came.
                  if (!result || !result->contains("reply") || !(*result)["reply"].is_string())
                    return reply(std::nullopt);
                  reply(helper::base64Decode((*result)["reply"].get<std::string>()));
                });
  return {};
}

}  // namespace trelk::vpn
