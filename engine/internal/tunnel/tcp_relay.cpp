#include "tunnel/tcp_relay.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "log/log.h"

namespace trelk::tunnel {
namespace {

// One direction's source. Once the other direction has ended cleanly, every read gets a fresh
// deadline, so a silent peer cannot hold the connection open for ever.
class RelayReader {
 public:
  RelayReader(flow::Stream& conn, flow::Duration timeout) : conn_(conn), timeout_(timeout) {}

  flow::Stream& Conn() { return conn_; }

  // Not a coroutine of its own: a read already waits through the stream's and the stack's, and a
  // thread keeps only the last two freed for reuse, so a third was made and freed on every read.
  asio::awaitable<flow::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) {
    if (waiting_.load()) (void)conn_.SetReadDeadline(flow::Clock::now() + timeout_);
    return conn_.Read(buffer);
  }

  void StartWaiting() {
    waiting_.store(true);
    (void)conn_.SetReadDeadline(flow::Clock::now() + timeout_);
  }

 private:
  flow::Stream& conn_;
  const flow::Duration timeout_;
  std::atomic<bool> waiting_{false};
};

// What a direction whose side lends moves before it counts as streaming.
constexpr auto kLendingStreamBytes = static_cast<std::int64_t>(4 * kRelayBufferSize);

struct Copied {
  std::int64_t bytes = 0;
  flow::Status status;  // an end of stream is a clean end
};

// Copies through a pooled buffer. When the memory budget has none to give, the direction copies
// through a small buffer of its own instead of waiting, and takes a pooled one once a read fills
// the small one (the data streams) and there is room. While the budget is tight, a read that
// brought little sends the pooled buffer back, so that quiet and idle connections do not sit on
// memory that busy ones need. Where one side lends its buffers, a burst past its first bytes moves
// without a copy, so while the budget is tight such a direction keeps to its small buffer and the
// memory goes to the stack's rings, whose size sets how much each packet to and from the tun
// carries; a pooled buffer only saves it a read per burst. For the same reason such a direction
// starts with its small buffer and takes a pooled one only once its data streams: a read filled
// the small one after the direction moved more than a request or a reply of a few dozen KiB. A
// connection that a browser opens, uses once and keeps so waits for its next bytes without a
// pooled buffer, which would otherwise stay with it until the budget is tight.
asio::awaitable<Copied> CopyBuffered(BufferPool& pool, flow::Stream& destination, RelayReader& source) {
  const bool lends = source.Conn().Lends() || destination.Lends();
  const auto needless = [&] { return lends && pool.Tight(); };
  BufferPool::Lease buffer = lends ? BufferPool::Lease(nullptr, {}) : pool.Take();
  std::unique_ptr<SmallRelayBuffer> small;
  bool streaming = false;  // the last read filled the small buffer
  Copied copied;
  for (;;) {
    if (!buffer && streaming && (!lends || copied.bytes >= kLendingStreamBytes) && !needless() &&
        pool.MayTake())
      buffer = pool.Take();
    if (!buffer && !small) small = std::make_unique<SmallRelayBuffer>();
    const std::span<std::uint8_t> space =
        buffer ? std::span<std::uint8_t>(*buffer) : std::span<std::uint8_t>(*small);
    auto n = co_await source.Read(space);
    if (!n) {
      if (!n.error().Is(flow::ErrorKind::kEndOfStream)) copied.status = std::unexpected(n.error());
      break;
    }
    std::span<const std::uint8_t> data = space.first(*n);
    // What a lending source holds behind it goes in the same call, uncopied, as far as the
    // destination takes it at once: one call per burst instead of one per buffer.
    if (const auto lent = source.Conn().Received(); !lent[0].empty()) {
      const std::span<const std::uint8_t> pieces[] = {data, lent[0], lent[1]};
      const auto taken = destination.WriteNow(pieces);
      if (!taken) {
        copied.status = std::unexpected(taken.error());
        break;
      }
      const std::size_t of_lent = *taken > data.size() ? *taken - data.size() : 0;
      source.Conn().Consume(of_lent);
      copied.bytes += static_cast<std::int64_t>(of_lent);
      data = data.subspan(std::min(*taken, data.size()));
    }
    // More already waiting at the source: the destination may send this with it, and one that
    // lends room then takes the rest from the source in one call, uncopied.
    bool more = source.Conn().ReadReady();
    flow::Status written;
    if (!data.empty()) {
      if (more) {
        written = co_await destination.WriteMore(data);
      } else {
        written = co_await destination.Write(data);
      }
    }
    if (!written) {
      copied.status = std::unexpected(written.error());
      break;
    }
    copied.bytes += static_cast<std::int64_t>(*n);
    flow::Result<std::size_t> got = 0;
    while (more) {
      const auto room = destination.Room();
      if (room[0].empty()) break;
      got = source.Conn().ReadNow(room);
      if (!got || *got == 0) break;
      more = source.Conn().ReadReady();
      destination.Commit(*got, more);
      copied.bytes += static_cast<std::int64_t>(*got);
    }
    if (!got) {
      copied.status = std::unexpected(got.error());
      break;
    }
    if (!buffer) {
      streaming = *n == kSmallRelayBufferSize;
    } else if ((lends || *n <= kSmallRelayBufferSize) && pool.Tight()) {
      pool.Give(std::move(buffer));
    }
  }
  if (buffer) pool.Give(std::move(buffer));
  co_return copied;
}

// An error closes both connections, which ends the other direction too; a clean end is passed
// on as a half-close and leaves the other direction waiting under its time-out.
asio::awaitable<void> FinishDirection(const flow::Status& status, flow::Stream& read_from,
                                      RelayReader& other) {
  if (!status) {
    read_from.Close();
    other.Conn().Close();
    co_return;
  }
  (void)co_await other.Conn().CloseWrite();
  other.StartWaiting();
}

asio::awaitable<std::int64_t> Direction(BufferPool& pool, RelayReader& source, RelayReader& other) {
  Copied copied = co_await CopyBuffered(pool, other.Conn(), source);
  co_await FinishDirection(copied.status, source.Conn(), other);
  co_return copied.bytes;
}

}  // namespace

asio::awaitable<void> TcpRelay::Serve(flow::Stream& client, flow::Target target,
                                      std::optional<slots::Place> place) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const flow::Context ctx = flow::Context::WithTimeout(flow::Context::Background(executor), kDialTimeout);
  auto proxy = co_await dialer_.DialTCP(ctx, target);
  if (!proxy) {
    failed_.fetch_add(1);
    log::Errorf("tcp %s: %v", target.String(), proxy.error());
    ctx.Cancel();
    if (place) place->Release();
    co_return;
  }
  opened_.fetch_add(1);
  log::Debugf("tcp %s open", target.String());
  const flow::TimePoint opened_at = flow::Clock::now();
  const Transferred moved = co_await Relay(client, **proxy);
  const auto elapsed = std::chrono::round<std::chrono::milliseconds>(flow::Clock::now() - opened_at);
  log::Debugf("tcp %s closed after %s: %d bytes up, %d bytes down", target.String(), elapsed, moved.up,
              moved.down);
  (*proxy)->Close();
  ctx.Cancel();
  if (place) place->Release();
}

asio::awaitable<Transferred> TcpRelay::Relay(flow::Stream& client, flow::Stream& proxy) {
  using namespace asio::experimental::awaitable_operators;
  RelayReader client_reader(client, half_close_timeout_);
  RelayReader proxy_reader(proxy, half_close_timeout_);
  ++relaying_;
  const auto [up, down] = co_await (Direction(pool_, client_reader, proxy_reader) &&
                                    Direction(pool_, proxy_reader, client_reader));
  if (--relaying_ == 0) pool_.Shed();
  co_return Transferred{up, down};
}

}  // namespace trelk::tunnel
