// Bulk transfer between two TCP connection machines wired back to back, with no loss: the CPU
// cost of the machine itself (send ring, segmentation, ACK processing, receive ring). Each
// segment's payload is copied once into a packet slot, as the stack does when it encodes it.
// Printed beside a reference measured in the same run: plain memcpy of the same bytes as often
// as the transfer copies them (into the send ring, into the packet, into the receive ring).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELK_BENCH=ON
//   cmake --build build/bench --target netstack_tcp_bench &&
//   build/bench/bench/netstack_tcp/netstack_tcp_bench
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "netstack/tcp/connection.h"
#include "netstack/tcp/test_pair.h"

namespace {

using namespace netstack::tcp;

// A FIFO of packet slots, allocated once.
class Wire {
 public:
  explicit Wire(std::size_t slots) : slots_(slots) {}
  void Push(const Segment& s) {
    Slot& slot = slots_[(head_ + count_) % slots_.size()];
    if (count_ == slots_.size()) return;  // full: the segment is lost and recovered by the machine
    slot.segment = s;
    const std::size_t n = s.PayloadSize();
    std::memcpy(slot.data.data(), s.payload.data(), s.payload.size());
    std::memcpy(slot.data.data() + s.payload.size(), s.payload_tail.data(), s.payload_tail.size());
    slot.segment.payload = std::span<const std::uint8_t>(slot.data.data(), n);
    slot.segment.payload_tail = {};
    ++count_;
  }
  bool Pop(Segment& out) {
    if (count_ == 0) return false;
    out = slots_[head_].segment;
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return true;
  }

 private:
  struct Slot {
    Segment segment;
    std::array<std::uint8_t, 9000> data;
  };
  std::vector<Slot> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct Result {
  double seconds;
  std::uint64_t segments;
};

Result Transfer(std::size_t buffer, std::uint16_t mss, std::size_t total) {
  Config config;
  config.send_buffer = buffer;
  config.receive_buffer = buffer;
  config.mss = mss;
  Time now = Time{} + std::chrono::hours(1);
  auto pair = netstack::tcp::testing::ConnectPair(config, 1000, 50000, now);
  if (!pair) {
    std::fprintf(stderr, "handshake failed\n");
    std::exit(1);
  }
  Wire to_b(4096);
  Wire to_a(4096);
  pair->a_out = [&](const Segment& s) { to_b.Push(s); };
  pair->b_out = [&](const Segment& s) { to_a.Push(s); };
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  std::size_t written = 0;
  std::size_t read = 0;
  const auto start = std::chrono::steady_clock::now();
  while (read < total) {
    while (written < total && pair->a->Writable() > 0) {
      const std::size_t n = std::min({pair->a->Writable(), chunk.size(), total - written});
      written += pair->a->Write(std::span(chunk).first(n), now);
    }
    Segment s;
    while (to_b.Pop(s)) pair->b->Input(s, now);
    const auto [x, y] = pair->b->Peek();
    const std::size_t n = x.size() + y.size();
    pair->b->Consume(n, now);
    read += n;
    while (to_a.Pop(s)) pair->a->Input(s, now);
    now += std::chrono::microseconds(10);
    for (Connection* c : {pair->a.get(), pair->b.get()}) {
      if (const auto t = c->NextDeadline(); t && *t <= now) c->OnTimer(now);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, pair->a->counters().segments_sent + pair->b->counters().segments_sent};
}

double CopyReference(std::size_t total, std::size_t buffer) {
  std::vector<std::uint8_t> src(256 * 1024, 0x5a), ring(buffer), packet(9000), dst(buffer);
  const auto start = std::chrono::steady_clock::now();
  std::size_t done = 0;
  std::size_t at = 0;
  while (done < total) {
    const std::size_t n = 1448;
    if (at + n > buffer) at = 0;
    std::memcpy(ring.data() + at, src.data() + (done % (src.size() - n)), n);
    std::memcpy(packet.data(), ring.data() + at, n);
    std::memcpy(dst.data() + at, packet.data(), n);
    asm volatile("" : : "r"(dst.data()) : "memory");
    at += n;
    done += n;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const std::size_t total = std::size_t{1} << 30;
  std::printf("%-28s %12s %12s %12s %8s\n", "case", "machine GB/s", "memcpy GB/s", "CPU s/GB", "ratio");
  struct Case {
    const char* name;
    std::size_t buffer;
    std::uint16_t mss;
  };
  for (const Case c :
       {Case{"32 KiB buffers, MSS 1460", 32768, 1460}, Case{"4 MiB buffers, MSS 1460", 4 << 20, 1460},
        Case{"32 KiB buffers, MSS 8960", 32768, 8960}, Case{"4 MiB buffers, MSS 8960", 4 << 20, 8960}}) {
    const Result r = Transfer(c.buffer, c.mss, total);
    const double reference = CopyReference(total, std::min<std::size_t>(c.buffer, 1 << 20));
    const double gb = static_cast<double>(total) / 1e9;
    std::printf("%-28s %12.2f %12.2f %12.3f %8.2f\n", c.name, gb / r.seconds, gb / reference, r.seconds / gb,
                reference / r.seconds);
  }
}
