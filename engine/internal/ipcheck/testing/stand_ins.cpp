/*
 * Plays the address services on loopback and dials them. Each ScriptedServer runs an io_context on
 * its own thread, where an accept loop starts one coroutine per connection that records the
 * request head and writes the scripted reply. The test's thread and the server's thread meet in
 * the reply and the request list, which one mutex guards. StandIns sets up four such servers and
 * renders an exit address in each body shape, while LoopbackUpstream connects to loopback targets
 * and records what was dialled.
 */
#include "ipcheck/testing/stand_ins.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "flow/tcp_stream.h"

namespace trelk::ipcheck::testing {

using asio::ip::tcp;

// The condition is asked once more for the return value, so it has to stay true once it has become
// true.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 60'000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// The extra headers are inserted as they are, so each needs its own line end, as in "X-Test:
// 1\r\n".
std::string Reply(int status, std::string_view body, std::string_view extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Scripted\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "Connection: close\r\n\r\n" + std::string(body);
}

// The path and the TLS context are set before the thread starts and not changed later, so the
// coroutines read them without the lock; reply and requests are touched only with mu held. io
// comes first because the guard and the acceptor are built on it and must go before it.
struct ScriptedServer::Impl {
  asio::io_context io;
  // Keeps run() from returning when nothing is pending, so the thread lasts until the destructor
  // calls stop().
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Port 0 lets the system choose a free one, which the constructor reads back.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::string path;

  mutable std::mutex mu;
  std::optional<std::string> reply;
  std::vector<std::string> requests;

  // Each connection gets a coroutine of its own, so a silent one does not hold up the next. An
  // accept error ends the loop.
  asio::awaitable<void> Accept() {
    for (;;) {
      std::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(io, Serve(asio::ssl::stream<tcp::socket>(std::move(socket), *tls)), asio::detached);
      } else {
        asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
      }
    }
  }

  // The stream is taken by value so that the coroutine owns it: each way out of the function,
  // early or not, destroys the stream and thereby closes the connection.
  template <class S>
  asio::awaitable<void> Serve(S stream) {
    std::error_code ec;
    // A plain socket has no handshake, so this branch must not even be compiled for it.
    if constexpr (!std::is_same_v<S, tcp::socket>) {
      co_await stream.async_handshake(asio::ssl::stream_base::server,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    // The size is a limit: a head with no blank line within 65536 bytes ends the read with an
    // error, and the connection closes unrecorded.
    asio::streambuf in(65536);
    const std::size_t n = co_await asio::async_read_until(stream, in, "\r\n\r\n",
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::optional<std::string> answer;
    {
      // The block ends the lock before the next co_await, so it is not held while the coroutine is
      // suspended. The reply is copied here, so a later SetReply does not alter an answer under
      // way.
      std::lock_guard lock(mu);
      requests.emplace_back(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      answer = reply;
      // The space after the path makes the match exact: with "/ip", a request for "/ipx" or
      // "/ip?a=1" gets 404. This also overrides silence.
      if (!path.empty() && !requests.back().starts_with("GET " + path + " ")) answer = Reply(404, "not here");
    }
    if (!answer) {  // silent: wait for the client to go
      char sink[256];
      while (!ec)
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    co_await asio::async_write(stream, asio::buffer(*answer), asio::redirect_error(asio::use_awaitable, ec));
  }
};

// The thread must start last, since from then on the coroutines read the path and the TLS context.
// The acceptor already listens by then, so the port is valid as soon as the constructor returns.
ScriptedServer::ScriptedServer(std::optional<tlsstream::testing::KeyPair> tls, std::string path)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert);
    impl_->tls->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The join comes before impl_ is destroyed, as the thread works on it through a plain pointer.
ScriptedServer::~ScriptedServer() {
  impl_->io.stop();
  impl_->thread.join();
}

void ScriptedServer::SetReply(std::optional<std::string> bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->reply = std::move(bytes);
}

std::vector<std::string> ScriptedServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

namespace {

// Indexed like servers_, Services() and Body(), so the four orders have to agree.
constexpr const char* kPaths[StandIns::kCount] = {"/json", "/ip", "/", "/json"};

}  // namespace

// authority_ is made from pki_, which must therefore be declared before it.
StandIns::StandIns() : authority_(pki_.Authority("stand-in-ca")) {
  const tlsstream::testing::KeyPair server =
      pki_.Server("stand-in-ca", "stand-in", "DNS:localhost,IP:127.0.0.1");
  for (std::size_t i = 0; i < kCount; ++i) {
    servers_.push_back(
        std::make_unique<ScriptedServer>(i < 3 ? std::optional(server) : std::nullopt, kPaths[i]));
  }
}

tlsstream::testing::KeyPair StandIns::Certificate(const std::string& name, const std::string& altNames) {
  return pki_.Server("stand-in-ca", name, altNames);
}

std::vector<Service> StandIns::Services() const {
  const auto url = [&](std::size_t i, const char* base) {
    return std::string(base) + std::to_string(servers_[i]->port()) + kPaths[i];
  };
  return {
      jsonLocationService("location-stand-in", url(0, "https://localhost:")),
      plainTextService("plain-stand-in", url(1, "https://localhost:")),
      bareTextService("bare-stand-in", url(2, "https://localhost:")),
      statusJSONService("status-stand-in", url(3, "http://127.0.0.1:")),
  };
}

// Whatever ExitAddress does not carry is a constant here, such as the region and the time zone.
std::string StandIns::Body(std::size_t i, const ExitAddress& exit) {
  switch (i) {
    case 0:
      return nlohmann::ordered_json{
          {"ip", exit.address},
          {"ip_decimal", 3405803783u},
          {"country", exit.country},
          {"country_iso", exit.countryCode},
          {"country_eu", true},
          {"region_name", "North Holland"},
          {"zip_code", "1012"},
          {"city", exit.city},
          {"latitude", exit.latitude},
          {"longitude", exit.longitude},
          {"time_zone", "Europe/Amsterdam"},
          {"asn", "AS64500"},
          {"asn_org", "Example Net"},
          {"hostname", "exit.example.net"},
          {"user_agent", {{"product", "trelk-proxy-core"}, {"raw_value", "trelk-proxy-core"}}},
      }
          .dump();
    case 1:
    case 2:
      return exit.address + "\n";
    default:
      return nlohmann::ordered_json{
          {"status", "success"},
          {"country", exit.country},
          {"countryCode", exit.countryCode},
          {"region", "NH"},
          {"regionName", "North Holland"},
          {"city", exit.city},
          {"zip", "1012"},
          {"lat", exit.latitude},
          {"lon", exit.longitude},
          {"timezone", "Europe/Amsterdam"},
          {"isp", "Example Net"},
          {"org", "Example Org"},
          {"as", "AS64500 Example Net"},
          {"query", exit.address},
      }
          .dump();
  }
}

void StandIns::Answer(const ExitAddress& exit) {
  for (std::size_t i = 0; i < kCount; ++i) SetReply(i, Reply(200, Body(i, exit)));
}

void StandIns::SetReply(std::size_t i, std::optional<std::string> bytes) {
  servers_.at(i)->SetReply(std::move(bytes));
}

asio::awaitable<flow::Result<std::unique_ptr<flow::Stream>>> LoopbackUpstream::DialTCP(flow::Context ctx,
                                                                                       flow::Target target) {
  {
    // Recorded before the check below, so refused targets show up in Dialled() as well.
    std::lock_guard lock(mu_);
    dialled_.push_back(target);
  }
  std::optional<asio::ip::address> address = target.Addr;
  // The name is mapped by hand, so no resolver is asked.
  if (target.Name == "localhost") address = asio::ip::make_address("127.0.0.1");
  if (!address || !address->is_loopback()) {
    // Marks the test as failed even when the caller handles the returned error.
    ADD_FAILURE() << "the test would contact " << target.String();
    co_return std::unexpected(flow::Errorf("%s is not on loopback", target));
  }
  tcp::socket socket(ctx.Executor());
  flow::ContextCancellation cancel(ctx);
  std::error_code ec;
  if (ctx.Done()) co_return std::unexpected(*ctx.Err());
  co_await socket.async_connect(
      {*address, target.Port},
      asio::bind_cancellation_slot(cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  // After a cancellation the context's own error is returned in place of the socket's code for an
  // aborted operation.
  if (ec) co_return std::unexpected(ctx.Done() ? *ctx.Err() : flow::Error(ec));
  co_return std::make_unique<flow::TcpStream>(std::move(socket));
}

// Refuses whatever mayCarryUDP_ says, so an upstream can claim UDP and still fail when dialled.
asio::awaitable<flow::Result<std::unique_ptr<flow::PacketSession>>> LoopbackUpstream::DialUDP(flow::Context) {
  co_return std::unexpected(flow::Error(flow::ErrorKind::kRefusedUDP, "no UDP on the loopback upstream"));
}

std::vector<flow::Target> LoopbackUpstream::Dialled() const {
  std::lock_guard lock(mu_);
  return dialled_;
}

}  // namespace trelk::ipcheck::testing
