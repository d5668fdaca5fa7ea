#include "trelk-tunneld/server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "trelk-tunneld/accept_backoff.h"
#include "trelk-tunneld/connection_limits.h"
#include "trelk-tunneld/daemon_log.h"
#include "vpn/helper_protocol.h"

namespace trelk::tunneld {

using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Every write gets this long to go out.
constexpr std::chrono::seconds kWriteTimeout{10};
// A line this long, once handled, gives back to the system what the allocator keeps of it.
constexpr std::size_t kTrimAfterBytes = 256 * 1024;

// What every connection shares.
struct Server {
  Server(Helper& helper, ServerSettings settings) : helper(helper), settings(std::move(settings)) {}

  Helper& helper;
  const ServerSettings settings;
  ConnectionLimits limits{LogLine};
};

// One admitted peer. Its reader, its writer and its timer each keep it alive, and any of them, or
// the helper in the middle of a call, may end it: each checks ended_ after every wait, and the
// line under way belongs to the writer alone.
class Connection final : public Client, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::shared_ptr<Server> server, PeerIdentity peer)
      : socket_(std::move(socket)),
        server_(std::move(server)),
        peer_(std::move(peer)),
        timer_(socket_.get_executor()) {}

  void Begin() {
    if (!server_->helper.Connected(*this, peer_)) {
      Close();
      return;
    }
    asio::co_spawn(socket_.get_executor(), Read(shared_from_this()), asio::detached);
    Arm(server_->settings.helloTimeout);
  }

  void Send(const Json& message) override {
    if (ended_ || closing_) return;
    std::string line = vpn::helper::encodeLine(message);
    pending_bytes_ += line.size();
    if (pending_bytes_ > kMaxPendingBytes) {
      LogLine("a client reads nothing; its connection is closed");
      End();
      return;
    }
    queue_.push_back(std::move(line));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(socket_.get_executor(), Write(shared_from_this()), asio::detached);
    }
  }

  void Close() override {
    closing_ = true;
    if (!writing_) End();
  }

 private:
  bool Open() const { return !ended_ && !closing_; }

  static asio::awaitable<void> Read(std::shared_ptr<Connection> self) {
    Helper& helper = self->server_->helper;
    vpn::helper::LineReader reader(vpn::helper::kMaxHelloBytes);
    char buffer[16384];
    while (self->Open()) {
      auto [error, got] = co_await self->socket_.async_read_some(
          asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
      if (error) break;
      reader.append(std::string_view(buffer, got));
      while (self->Open()) {
        auto line = reader.next();
        if (!line) break;
        if (!*line) {
          helper.TooLarge(*self, reader.limit());
          break;
        }
        helper.Received(*self, **line);
        // What a long line took is free again; the allocator keeps it for the process unless told.
        if ((*line)->size() >= kTrimAfterBytes) {
          (*line)->clear();
          (*line)->shrink_to_fit();
          malloc_trim(0);
        }
        // Until its hello a peer has the hello's time and short lines; after it, every request
        // starts the idle time anew.
        if (self->Open() && helper.Greeted(*self)) {
          reader.setLimit(vpn::helper::kMaxMessageBytes);
          self->Arm(self->server_->settings.idleTimeout);
        }
      }
    }
    explicit_bzero(buffer, sizeof buffer);
    if (!self->closing_) self->End();
  }

  static asio::awaitable<void> Write(std::shared_ptr<Connection> self) {
    while (!self->ended_ && !self->queue_.empty()) {
      // Out of the queue before its write: an end meanwhile empties the queue, not this line.
      const std::string line = std::move(self->queue_.front());
      self->queue_.pop_front();
      asio::steady_timer deadline(self->socket_.get_executor());
      deadline.expires_after(kWriteTimeout);
      auto outcome = co_await (asio::async_write(self->socket_, asio::buffer(line),
                                                 asio::experimental::as_tuple(asio::use_awaitable)) ||
                               deadline.async_wait(asio::use_awaitable));
      if (self->ended_) co_return;
      if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) {
        self->End();
        co_return;
      }
      self->pending_bytes_ -= line.size();
    }
    self->writing_ = false;
    if (self->closing_) self->End();
  }

  // Ends the connection when `limit` has passed, unless armed again before.
  void Arm(std::chrono::steady_clock::duration limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), armed = ++armed_](const asio::error_code& error) {
      // A wait that completed just before a newer one was set has no say.
      if (!error && armed == self->armed_) self->End();
    });
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    asio::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    queue_.clear();
    server_->limits.Release(peer_.uid);
    // An end can come from inside a call of the helper's, one that goes through its clients among
    // them: the helper forgets this one on a turn of its own.
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->server_->helper.Disconnected(*self); });
  }

  Socket socket_;
  std::shared_ptr<Server> server_;
  PeerIdentity peer_;
  asio::steady_timer timer_;
  std::uint64_t armed_ = 0;
  std::deque<std::string> queue_;
  std::size_t pending_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

// A peer over a limit is told which, as far as its socket takes the line at once, and closed.
void Refuse(Socket& socket, const std::string& reason) {
  const std::string line = vpn::helper::encodeLine(vpn::helper::errorReply(
      0, {std::string(vpn::helper::kHelperErrorDomain), vpn::helper::helperErrorNotPermitted, reason}));
  (void)send(socket.native_handle(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Takes a place for an accepted connection and serves it, or tells the peer why not.
void Admit(Socket socket, const std::shared_ptr<Server>& server) {
  auto peer = IdentifyPeer(socket.native_handle());
  if (!peer) {
    LogLine(peer.error());
    return;
  }
  if (auto admitted = server->limits.Admit(*peer, ConnectionLimits::Clock::now()); !admitted) {
    Refuse(socket, admitted.error());
    return;  // the socket closes here
  }
  std::make_shared<Connection>(std::move(socket), server, *std::move(peer))->Begin();
}

// With no descriptor left, the spare one's number takes the waiting connections one after another:
// root's is served, any other is told why not and closed, so that root gets in however many wait
// before it. Once a connection of root's holds the number, the spare is taken again only when the
// process has one to give.
void AcceptWithTheSpare(asio::local::stream_protocol::acceptor& acceptor,
                        const std::shared_ptr<Server>& server, SpareDescriptor& spare) {
  if (!spare.GiveUp()) return;
  for (int waiting = 0; waiting < asio::socket_base::max_listen_connections; ++waiting) {
    asio::error_code error;
    Socket socket = acceptor.accept(error);  // the acceptor does not block: none waiting ends it
    if (error) break;
    const auto peer = IdentifyPeer(socket.native_handle());
    if (peer && peer->uid == 0) {
      Admit(std::move(socket), server);
      break;
    }
    Refuse(socket, "the helper has no descriptor to spare: only root's connections are taken until it has");
  }
  spare.Take();
}

asio::awaitable<void> Accept(asio::local::stream_protocol::acceptor acceptor,
                             std::shared_ptr<Server> server) {
  SpareDescriptor spare;
  AcceptBackoff backoff;
  asio::steady_timer pause(acceptor.get_executor());
  asio::error_code ignored;
  acceptor.non_blocking(true, ignored);
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors or memory the listening socket stays ready, and trying again at once
      // would spin: the tries are spaced out, and a run of failures is logged once.
      if (OutOfDescriptors(error)) AcceptWithTheSpare(acceptor, server, spare);
      const AcceptBackoff::Pause next = backoff.Failed();
      if (next.first) {
        LogLine("could not accept a connection: " + error.message() + "; trying again at pauses of up to " +
                std::to_string(AcceptBackoff::kLongestPause.count()) + " ms until it works");
      }
      pause.expires_after(next.wait);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.Succeeded();
    spare.Take();
    Admit(std::move(socket), server);
  }
}

}  // namespace

TunnelThread::TunnelThread(asio::io_context& io, PacketTunnelSettings settings)
    : io_(io), tunnel_(std::move(settings), *this), thread_([this] { Run(); }) {}

TunnelThread::~TunnelThread() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void TunnelThread::Start(const values::Uuid& session, plist::Dictionary providerConfiguration) {
  Post([session, configuration = std::move(providerConfiguration)](PacketTunnel& tunnel) {
    tunnel.Start(session, configuration);
  });
}

void TunnelThread::Stop(StopReason reason) {
  Post([reason](PacketTunnel& tunnel) { tunnel.Stop(reason); });
}

void TunnelThread::Post(std::function<void(PacketTunnel&)> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void TunnelThread::Run() {
  for (;;) {
    std::function<void(PacketTunnel&)> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(tunnel_);
  }
  tunnel_.Stop(StopReason::helperExiting);
}

void TunnelThread::TunnelStatusChanged(const values::Uuid& session, tunnel::TunnelStatus status) {
  asio::post(io_, [this, session, status] {
    if (helper_ != nullptr) helper_->TunnelStatusChanged(session, status);
  });
}

void TunnelThread::TunnelRecorded(const values::Uuid& session, tunnel::TunnelLogEvent event) {
  asio::post(io_, [this, session, event = std::move(event)]() mutable {
    if (helper_ != nullptr) helper_->TunnelRecorded(session, std::move(event));
  });
}

std::expected<void, std::string> Serve(asio::io_context& io, Helper& helper, const ServerSettings& settings) {
  const std::string path = settings.socketPath.string();
  // Only a socket left by an earlier run is taken away, never another kind of file.
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return std::unexpected(path + " exists and is not a socket");
    unlink(path.c_str());
  }
  asio::local::stream_protocol::acceptor acceptor(io);
  asio::error_code error;
  acceptor.open(asio::local::stream_protocol(), error);
  if (!error) {
    // Nobody may connect before the file has its owner and mode.
    const mode_t previous = umask(0177);
    acceptor.bind(asio::local::stream_protocol::endpoint(path), error);
    umask(previous);
  }
  if (error) return std::unexpected("could not bind " + path + ": " + error.message());
  if (chown(path.c_str(), 0, settings.socketGroup) != 0 || chmod(path.c_str(), 0660) != 0)
    return std::unexpected("could not give " + path + " its group: " + std::strerror(errno));
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("could not listen on " + path + ": " + error.message());
  asio::co_spawn(io, Accept(std::move(acceptor), std::make_shared<Server>(helper, settings)), asio::detached);
  return {};
}

}  // namespace trelk::tunneld
