// The Linux kernel's own TCP as the peer of our connection machine. A client socket in a
// network namespace made for the test connects through a tun device; this test holds the tun's
// other end, parses each packet, feeds the machine and writes its segments back, losing,
// duplicating and reordering packets in both directions from a seeded random source. Streams go
// both ways at once and are checked byte by byte. With offload the tun carries the virtio-net
// header and the kernel's segmentation offload: large segments go both ways, and are lost,
// duplicated and reordered whole. Needs root and /dev/net/tun.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netstack/tcp/connection.h"
#include "netstack/testing/packets.h"
#include "netstack/wire/ip.h"
#include "netstack/wire/tcp.h"
#include "tunlink/vnet_header.h"

namespace netstack::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The command's output is discarded and only exit status zero counts as success, so a missing tool
// and a failing command look alike to the caller.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace with a tun device in it; the namespace goes when the object does.
class TunNamespace {
 public:
  // The same string names the namespace and the device, so it has to fit the kernel's limit of 15
  // characters for an interface name. "tcpk" plus a process id of up to seven digits gives at most
  // 11.
  TunNamespace() : name_("tcpk" + std::to_string(getpid())) {}
  ~TunNamespace() {
    if (tun_ >= 0) close(tun_);
    if (made_) Run("ip netns del " + name_);
  }

  // Empty on success, else what failed.
  std::string Create(bool ipv6, bool sack, bool timestamps, bool offload) {
    // Clears what an earlier process with the same id may have left behind. Failure is the normal
    // result here and is ignored.
    Run("ip netns del " + name_);
    if (!Run("ip netns add " + name_)) return "ip netns add";
    // Set before the remaining steps, so that the destructor deletes the namespace even when one
    // of them fails.
    made_ = true;
    // Non-blocking, so that ReadTun can drain the device until a read fails, without stalling the
    // one thread that drives both ends.
    tun_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tun_ < 0) return "open /dev/net/tun";
    ifreq ifr{};
    // IFF_NO_PI drops the packet information prefix: a read then starts at the IP header, or at
    // the virtio-net header when offload is on.
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (ioctl(tun_, TUNSETIFF, &ifr) != 0) return "TUNSETIFF";
    int header = static_cast<int>(trelk::tunlink::kVnetHeaderSize);
    // The header size set here must be the one ParseVnetPacket and WriteVnetHeader work with.
    // TUNSETOFFLOAD tells the kernel that this reader takes packets with unfinished checksums and
    // unsplit TCP segments; the kernel accepts the TSO flags only together with TUN_F_CSUM.
    if (offload && (ioctl(tun_, TUNSETVNETHDRSZ, &header) != 0 ||
                    ioctl(tun_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0))
      return "offload";
    const std::string in = "ip -n " + name_ + " ";
    const std::string sysctl = "ip netns exec " + name_ + " sysctl -qw ";
    // The device is created in the test's own namespace and then moved. The open descriptor stays
    // attached to it, which is how the test holds the other end from outside. "nodad" skips
    // duplicate address detection, during which the IPv6 address could not be used yet. The two
    // net.ipv4.tcp_ settings govern TCP over IPv6 as well.
    const bool ok = Run("ip link set " + name_ + " netns " + name_) && Run(in + "link set lo up") &&
                    Run(in + "link set " + name_ + " mtu 1500 up") &&
                    (ipv6 ? Run(in + "-6 addr add fd00:77::1/64 dev " + name_ + " nodad")
                          : Run(in + "addr add 10.77.0.1/24 dev " + name_)) &&
                    Run(sysctl + "net.ipv4.tcp_sack=" + (sack ? "1" : "0")) &&
                    Run(sysctl + "net.ipv4.tcp_timestamps=" + (timestamps ? "1" : "0"));
    return ok ? "" : "namespace set-up";
  }

  int tun() const { return tun_; }

  // A non-blocking TCP socket that lives in the namespace.
  int Socket(int family) const {
    int fd = -1;
    // setns changes the namespace of the calling thread alone, so a short-lived thread enters it
    // and the test's thread stays where it was. A socket keeps the namespace it was created in, so
    // it goes on working after that thread ends. If any step fails, fd stays -1.
    std::thread([&] {
      const int ns = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (setns(ns, CLONE_NEWNET) == 0) fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      close(ns);
    }).join();
    return fd;
  }

 private:
  std::string name_;
  bool made_ = false;
  int tun_ = -1;
};

// The byte depends only on seed and index, so a writer and a reader can each compute the stream at
// any offset without storing it. The result is the top eight bits of the product, as the
// multiplication binds tighter than the shift.
std::uint8_t StreamByte(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t x = (index + seed) * 0x9e3779b97f4a7c15ull;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x * 0xbf58476d1ce4e5b9ull >> 56);
}

// One direction of a checked stream.
struct Stream {
  std::uint64_t seed;
  std::size_t total;
  // Both the count of bytes handled and the stream offset of the next one.
  std::size_t done = 0;
  bool corrupt = false;
  // Leaves done alone, because the receiver of the bytes may take fewer than offered. The caller
  // adds what was taken: if 20000 of 65536 bytes go through, the next Fill starts at byte 20000
  // and produces the rest again.
  void Fill(std::span<std::uint8_t> out) const {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = StreamByte(seed, done + i);
  }
  // Compares by stream position, so missing, repeated or swapped data shows up as a mismatch just
  // as altered data does. One mismatch sets corrupt for good.
  void Check(std::span<const std::uint8_t> in) {
    for (std::size_t i = 0; i < in.size(); ++i) corrupt |= in[i] != StreamByte(seed, done + i);
    done += in.size();
  }
};

// The defaults describe an undisturbed IPv4 run, and each case names only what it changes. Loss,
// duplicate and reorder are probabilities per packet, from 0 to 1.
struct KernelCase {
  const char* name;
  bool ipv6 = false;
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;
  std::size_t buffer = kDefaultBuffer;
  bool sack = true;
  bool timestamps = true;
  // 8 MiB, or 8388608 bytes, in each direction.
  std::size_t bytes = 8 << 20;
  bool offload = false;
};

class KernelPeerTest : public ::testing::TestWithParam<KernelCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root and /dev/net/tun";
  }
};

// Between the tun and the machine: packets in both directions pass an impaired hop.
class Pump {
 public:
  // The fixed seed repeats the same series of random draws in each run; which packet meets which
  // draw still depends on timing.
  Pump(const KernelCase& c, int tun, AddrPort server) : c_(c), tun_(tun), server_(server), rng_(42) {}

  Connection* conn() { return conn_.get(); }
  // Segments of more than one packet, each way.
  std::size_t large_in = 0;
  std::size_t large_out = 0;

  // Reads every waiting packet from the tun and hands it on.
  void ReadTun(Time now) {
    // Without offload the device's MTU of 1500 keeps a packet below 2048 bytes. With it, one read
    // can return the header and a whole unsplit segment.
    std::vector<std::uint8_t> buf(
        c_.offload ? trelk::tunlink::kVnetHeaderSize + trelk::tunlink::kMaxSegmentationRead : 2048);
    for (;;) {
      const ssize_t n = read(tun_, buf.data(), buf.size());
      if (n <= 0) break;
      // The packet is copied out because Impair may keep it in inbound_held_ long after the next
      // read has overwritten buf.
      Impair(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), inbound_held_,
             [&](const std::vector<std::uint8_t>& p) { Inbound(p, now); });
    }
  }

  // Turns one raw packet into a Segment. The first connection request creates the connection, and
  // later segments go to its Input.
  void Inbound(std::span<const std::uint8_t> packet, Time now) {
    wire::Checksums checksums = wire::Checksums::kVerify;
    if (c_.offload) {
      const auto framed = trelk::tunlink::ParseVnetPacket(packet);
      ASSERT_TRUE(framed);
      packet = framed->packet;
      // With offload the kernel may pass on a segment whose checksum it has not finished or has
      // already vouched for. Verifying an unfinished one would drop a good segment.
      if (framed->header.needs_checksum || framed->header.checksum_valid)
        checksums = wire::Checksums::kTrusted;
    }
    const auto ip = wire::ParseIp(packet);
    // The kernel can send other traffic through the device, such as ICMPv6, and that is ignored.
    if (!ip || ip->protocol != wire::kProtoTcp || !(ip->dst == server_.addr)) return;
    const auto v = wire::ParseTcp(ip->payload, ip->src, ip->dst, checksums);
    if (!v || v->header.dst_port != server_.port) return;
    const wire::TcpHeader& h = v->header;
    Segment s;
    s.seq = h.seq;
    s.ack = h.ack;
    s.flags = h.flags;
    s.window = h.window;
    s.mss = h.options.mss;
    s.window_scale = h.options.window_scale;
    s.sack_permitted = h.options.sack_permitted;
    if (h.options.timestamps)
      s.timestamps = Timestamps{h.options.timestamps->value, h.options.timestamps->echo};
    s.sack_count = h.options.sack_count;
    for (std::size_t i = 0; i < h.options.sack_count; ++i)
      s.sack[i] = {h.options.sack[i].left, h.options.sack[i].right};
    s.payload = v->payload;
    // The virtio-net header is already stripped here, so a size above the MTU of 1500 means that
    // the kernel handed over an unsplit segment.
    if (packet.size() > 1500) ++large_in;
    if (!conn_) {
      if (!IsConnectionRequest(s)) return;
      // Set before the connection exists, because Output addresses its packets to client_ and can
      // be called from the moment the callback is handed over.
      client_ = AddrPort{ip->src, h.src_port};
      Config config;
      // The SYN uses up 0x7ffffff0, so the sixteenth data byte already has sequence number
      // 0x80000000.
      config.iss = 0x7ffffff0u;  // crosses the sign boundary of sequence arithmetic early
      // For IPv4 this is 1500 - 20 - 20 = 1460, for IPv6 1500 - 40 - 20 = 1440.
      config.mss = static_cast<std::uint16_t>(1500 - wire::IpHeaderSize(server_.addr) - wire::kTcpHeaderSize);
      config.default_peer_mss = c_.ipv6 ? 1220 : 536;
      config.send_buffer = c_.buffer;
      config.receive_buffer = c_.buffer;
      config.time_wait = seconds(1);
      // The limit is on payload, so both headers and the largest possible option block are
      // subtracted; a full segment then still fits kMaxSegmentationPacket.
      if (c_.offload)
        config.max_segment = trelk::tunlink::kMaxSegmentationPacket - wire::IpHeaderSize(server_.addr) -
                             wire::kTcpHeaderSize - wire::kTcpMaxOptionsSize;
      // The callback captures this, so the Pump must stay at its address for as long as the
      // connection lives.
      conn_ = std::make_unique<Connection>(s, now, config,
                                           Callbacks{[this](const Segment& out) { Output(out); }, {}});
      return;
    }
    conn_->Input(s, now);
  }

  // The connection's output callback. It mirrors the field copying of Inbound, with server_ as
  // source and client_ as destination.
  void Output(const Segment& s) {
    wire::TcpHeader h;
    h.src_port = server_.port;
    h.dst_port = client_.port;
    h.seq = s.seq;
    h.ack = s.ack;
    h.flags = s.flags;
    h.window = s.window;
    h.options.mss = s.mss;
    h.options.window_scale = s.window_scale;
    h.options.sack_permitted = s.sack_permitted;
    if (s.timestamps) h.options.timestamps = wire::TcpTimestamps{s.timestamps->value, s.timestamps->echo};
    h.options.sack_count = s.sack_count;
    for (std::size_t i = 0; i < s.sack_count; ++i) h.options.sack[i] = {s.sack[i].left, s.sack[i].right};
    // A segment's data may come in two pieces, which are joined in stream order.
    std::vector<std::uint8_t> payload(s.payload.begin(), s.payload.end());
    payload.insert(payload.end(), s.payload_tail.begin(), s.payload_tail.end());
    std::vector<std::uint8_t> packet = netstack::testing::TcpPacket(server_, client_, h, payload);
    if (c_.offload) {
      // The kernel finishes a segment's checksum and splits it; a plain packet goes as it is.
      const std::size_t ip = wire::IpHeaderSize(server_.addr);
      if (s.segment_size != 0) {
        ++large_out;
        // For a segment the kernel is to split, the checksum field must hold only the sum of the
        // pseudo header, with the TCP length, header included, in it. The kernel adds the rest for
        // each piece it makes. This overwrites the value TcpPacket left there.
        const std::uint16_t partial = wire::Checksum()
                                          .AddPseudoHeader(server_.addr, client_.addr, wire::kProtoTcp,
                                                           static_cast<std::uint32_t>(packet.size() - ip))
                                          .Sum();
        // The checksum sits at offset 16 of the TCP header, high byte first; with a 20-byte IPv4
        // header these are bytes 36 and 37 of the packet.
        packet[ip + 16] = static_cast<std::uint8_t>(partial >> 8);
        packet[ip + 17] = static_cast<std::uint8_t>(partial);
      }
      std::vector<std::uint8_t> framed(trelk::tunlink::kVnetHeaderSize);
      // Header and packet must go out in one write, since each write to the tun is one packet.
      trelk::tunlink::WriteVnetHeader(framed, trelk::tunlink::HeaderForOutbound(packet, s.segment_size));
      framed.insert(framed.end(), packet.begin(), packet.end());
      packet = std::move(framed);
    }
    // With loss, our first data packet is always lost: a run with large segments sends few, so
    // chance alone may lose none of them and leave recovery untried.
    if (c_.loss > 0 && !payload.empty() && !lost_first_data_) {
      // Set once, so the retransmission is left to chance like any other packet. The dropped
      // packet also gives the retransmit check at the end of the test something to count.
      lost_first_data_ = true;
      return;
    }
    Impair(std::move(packet), outbound_held_, [&](const std::vector<std::uint8_t>& p) {
      EXPECT_EQ(write(tun_, p.data(), p.size()), ssize_t(p.size()));
    });
  }

 private:
  // Loses, duplicates or holds back a packet (a held one goes after the next).
  template <typename F>
  void Impair(std::vector<std::uint8_t> p, std::deque<std::vector<std::uint8_t>>& held, F&& pass) {
    // A probability of zero returns before drawing, so an impairment that is switched off does not
    // shift the random series for the others.
    auto chance = [&](double x) { return x > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < x; };
    if (chance(c_.loss)) return;
    if (chance(c_.reorder)) {
      // If packets 1, 2 and 3 arrive and only 2 is held, they leave as 1, 3, 2. A lost packet
      // releases nothing, so a held one waits until some later packet in its direction passes.
      held.push_back(std::move(p));
      return;
    }
    pass(p);
    if (chance(c_.duplicate)) pass(p);
    // Passing an inbound packet can make the connection send, which enters Impair again from
    // Output. That call works on outbound_held_, so the queue being emptied here does not change
    // under the loop.
    while (!held.empty()) {
      pass(held.front());
      held.pop_front();
    }
  }

  // A reference, so the case must outlive the Pump.
  const KernelCase& c_;
  int tun_;
  AddrPort server_;
  AddrPort client_;
  std::mt19937_64 rng_;
  std::unique_ptr<Connection> conn_;
  bool lost_first_data_ = false;
  std::deque<std::vector<std::uint8_t>> inbound_held_;
  std::deque<std::vector<std::uint8_t>> outbound_held_;
};

TEST_P(KernelPeerTest, StreamsBothWaysArriveIntact) {
  const KernelCase& c = GetParam();
  TunNamespace ns;
  const std::string failed = ns.Create(c.ipv6, c.sack, c.timestamps, c.offload);
  ASSERT_EQ(failed, "");

  // No interface in the namespace owns this address. It only lies in the subnet of the tun's
  // address, so the kernel routes packets for it into the device, where the test answers.
  const AddrPort server{Address::Parse(c.ipv6 ? "fd00:77::2" : "10.77.0.2"), 5001};
  const int sock = ns.Socket(c.ipv6 ? AF_INET6 : AF_INET);
  ASSERT_GE(sock, 0);
  sockaddr_storage sa{};
  socklen_t sa_len = 0;
  if (c.ipv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(server.port);
    std::memcpy(&s6->sin6_addr, server.addr.Data(), 16);
    sa_len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(server.port);
    std::memcpy(&s4->sin_addr, server.addr.Data(), 4);
    sa_len = sizeof(sockaddr_in);
  }
  // A non-blocking connect normally reports EINPROGRESS. The SYN waits in the tun until the loop
  // first reads it.
  ASSERT_TRUE(connect(sock, reinterpret_cast<sockaddr*>(&sa), sa_len) == 0 || errno == EINPROGRESS);

  Pump pump(c, ns.tun(), server);
  // Each direction has two records with the same seed, one for the writer and one for the reader,
  // so the two ends advance independently.
  Stream to_kernel{.seed = 1, .total = c.bytes};    // our machine writes, the kernel reads
  Stream from_kernel{.seed = 2, .total = c.bytes};  // the kernel writes, our machine reads
  Stream kernel_reads{.seed = 1, .total = c.bytes};
  Stream kernel_writes{.seed = 2, .total = c.bytes};
  bool kernel_eof = false;
  bool kernel_shut = false;
  bool machine_shut = false;
  std::vector<std::uint8_t> chunk(64 * 1024);

  // A bound against hanging, not a measurement.
  const auto give_up = Clock::now() + seconds(120);
  while (Clock::now() < give_up) {
    Connection* conn = pump.conn();
    int timeout_ms = 20;
    if (conn) {
      if (const auto t = conn->NextDeadline()) {
        const auto left = std::chrono::duration_cast<milliseconds>(*t - Clock::now()).count();
        // A deadline already past gives a negative value, which becomes 0 and makes poll return at
        // once. One 35 ms away waits 20 ms and is looked at again in the next round.
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 20));
      }
    }
    pollfd fds[2] = {{ns.tun(), POLLIN, 0},
                     {sock, static_cast<short>(POLLIN | (kernel_writes.done < c.bytes ? POLLOUT : 0)), 0}};
    poll(fds, 2, timeout_ms);
    const Time now = Clock::now();
    pump.ReadTun(now);
    // Fetched again, because ReadTun may just have created the connection.
    conn = pump.conn();
    if (conn) {
      // Timers run after the input, and the deadline is asked for anew, since a segment just read
      // may have moved or cancelled it.
      if (const auto t = conn->NextDeadline(); t && *t <= now) conn->OnTimer(now);
      // Our side: read and check, write, then FIN.
      while (conn->Readable() > 0) {
        const std::size_t n = conn->Read(chunk, now);
        from_kernel.Check(std::span(chunk).first(n));
      }
      // Nothing is written before the handshake completes. Each piece is limited by the free
      // buffer, the chunk and the bytes left, and a Write that takes nothing ends the loop until
      // the next round.
      while (conn->state() != State::kSynReceived && to_kernel.done < c.bytes && conn->Writable() > 0) {
        const std::size_t n = std::min({conn->Writable(), chunk.size(), c.bytes - to_kernel.done});
        to_kernel.Fill(std::span(chunk).first(n));
        const std::size_t took = conn->Write(std::span(chunk).first(n), now);
        to_kernel.done += took;
        if (took == 0) break;
      }
      if (to_kernel.done == c.bytes && !machine_shut) {
        conn->Shutdown(now);
        machine_shut = true;
      }
    }
    // The kernel's side.
    for (;;) {
      const ssize_t n = recv(sock, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        kernel_reads.Check(std::span(chunk).first(static_cast<std::size_t>(n)));
        continue;
      }
      // Zero means the machine's FIN has arrived after all its data. A negative result, such as no
      // data yet, just ends this round's reading.
      if (n == 0) kernel_eof = true;
      break;
    }
    while (kernel_writes.done < c.bytes) {
      const std::size_t n = std::min(chunk.size(), c.bytes - kernel_writes.done);
      kernel_writes.Fill(std::span(chunk).first(n));
      // MSG_NOSIGNAL turns a broken connection into an error return; SIGPIPE would kill the whole
      // test process.
      const ssize_t sent = send(sock, chunk.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      kernel_writes.done += static_cast<std::size_t>(sent);
    }
    if (kernel_writes.done == c.bytes && !kernel_shut) {
      // Closes only the sending half, so the kernel can still read what the machine has left to
      // send.
      shutdown(sock, SHUT_WR);
      kernel_shut = true;
    }
    // Done only when each side has seen the other's end of stream. If time runs out first, the
    // checks below show which part is missing.
    if (conn && kernel_eof && conn->ReadClosed() &&
        (conn->state() == State::kTimeWait || conn->state() == State::kClosed)) {
      break;
    }
  }
  close(sock);

  Connection* conn = pump.conn();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(from_kernel.done, c.bytes);
  EXPECT_EQ(kernel_reads.done, c.bytes);
  EXPECT_FALSE(from_kernel.corrupt);
  EXPECT_FALSE(kernel_reads.corrupt);
  EXPECT_TRUE(kernel_eof);
  EXPECT_TRUE(conn->ReadClosed());
  EXPECT_TRUE(conn->state() == State::kTimeWait || conn->state() == State::kClosed)
      << StateName(conn->state());
  EXPECT_EQ(conn->error(), Error::kNone) << ErrorName(conn->error());
  if (c.loss > 0) {
    EXPECT_GT(conn->counters().retransmits, 0u);
  }
  if (c.offload) {
    // Without these, an offload case could pass with ordinary packets only.
    EXPECT_GT(pump.large_in, 0u);
    EXPECT_GT(pump.large_out, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelPeerTest,
    ::testing::Values(
        KernelCase{.name = "ipv4"}, KernelCase{.name = "ipv6", .ipv6 = true},
        KernelCase{.name = "ipv4_loss_dup_reorder", .loss = 0.02, .duplicate = 0.01, .reorder = 0.02},
        KernelCase{
            .name = "ipv6_loss_big_buffers", .ipv6 = true, .loss = 0.01, .reorder = 0.01, .buffer = 1 << 20},
        KernelCase{.name = "ipv4_loss_no_sack", .loss = 0.02, .sack = false},
        KernelCase{.name = "ipv4_loss_no_timestamps", .loss = 0.02, .reorder = 0.01, .timestamps = false},
        KernelCase{.name = "ipv4_offload", .offload = true},
        KernelCase{.name = "ipv4_offload_loss_dup_reorder",
                   .loss = 0.02,
                   .duplicate = 0.01,
                   .reorder = 0.02,
                   .offload = true},
        KernelCase{.name = "ipv6_offload_loss_big_buffers",
                   .ipv6 = true,
                   .loss = 0.01,
                   .reorder = 0.01,
                   .buffer = 1 << 20,
                   .offload = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netstack::tcp
