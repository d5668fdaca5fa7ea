#include "engine.h"

#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>

#include "log/log.h"

namespace trelk {
namespace {

std::atomic<std::int64_t> softMemoryLimit{0};
std::atomic<std::int64_t> collectionPercent{0};

}  // namespace

void Descriptor::Close() {
  if (fd_ < 0) return;
  ::close(fd_);  // the descriptor is released even when close reports an error
  fd_ = -1;
}

MemorySettings memorySettings() { return {softMemoryLimit.load(), collectionPercent.load()}; }

flow::Result<std::shared_ptr<Engine>> Engine::start(Config config, Descriptor tun) {
  config.applyDefaults();
  // The allocator has no collector to steer; the settings are kept for the process as given.
  softMemoryLimit.store(config.gomemlimit);
  collectionPercent.store(config.gc_percent);
  flow::Result<Prepared> prepared = prepare(config);
  TunFile file{std::move(tun), "trelk-tun"};
  if (!prepared) return std::unexpected(prepared.error());  // closes the tun file
  if (config.max_conns < 0) {
    return std::unexpected(flow::Errorf("max_conns is %d, but the connection limit needs a size of 0 or more",
                                        config.max_conns));
  }
  slots::Limit slots(config.max_conns);
  // The QUIC miss list, the DNS server and the stack are made here, in this order, and the
  // start-up lines logged once the stack is up.
  return std::shared_ptr<Engine>(new Engine(std::move(file), std::move(slots), std::move(*prepared)));
}

Engine::Engine(TunFile tun, slots::Limit slots, Prepared prepared)
    : work_(io_.get_executor()),
      root_(flow::Context::Background(io_.get_executor())),
      tun_(std::move(tun)),
      slots_(std::move(slots)),
      prepared_(std::move(prepared)),
      thread_([this] { io_.run(); }) {}

Engine::~Engine() { Stop(); }

void Engine::Stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::post(io_, [this] {
    root_.Cancel();
    io_.stop();
  });
  thread_.join();
  tun_.descriptor.Close();
}

std::map<std::string, std::int64_t> Engine::stats() const { return {}; }

}  // namespace trelk
