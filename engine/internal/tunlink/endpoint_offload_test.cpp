// The link over a tun that carries the virtio-net header, with and without segmentation.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <vector>

#include "tunlink/endpoint.h"
#include "tunlink/fake_packet_file.h"
#include "tunlink/vnet_header.h"

namespace trelk::tunlink {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Delivered {
  int version;
  std::size_t size;
  bool trusted;
  bool operator==(const Delivered&) const = default;
};

class Recorder : public netstack::NetworkDispatcher {
 public:
  std::vector<Delivered> packets;
  void DeliverNetworkPacket(int version, std::span<const std::uint8_t> packet) override {
    packets.push_back({version, packet.size(), false});
  }
  void DeliverTrustedPacket(int version, std::span<const std::uint8_t> packet) override {
    packets.push_back({version, packet.size(), true});
  }
};

// A header, then a packet of `size` bytes whose first byte is `first` (an IPv4 header with a
// 20-byte TCP header behind it for a segment).
Bytes Framed(const VnetHeader& header, std::uint8_t first, std::size_t size) {
  Bytes frame(kVnetHeaderSize + size, 0);
  WriteVnetHeader(frame, header);
  if (size > 0) frame[kVnetHeaderSize] = first;
  if (size > 32) frame[kVnetHeaderSize + 20 + 12] = 5 << 4;
  return frame;
}

const VnetHeader kPlain{};
const VnetHeader kPartialChecksum{true, false, Segmentation::kNone, false, 0, 0, 20, 16};
const VnetHeader kChecked{false, true, Segmentation::kNone, false, 0, 0, 0, 0};
const VnetHeader kSegment{true, false, Segmentation::kTcpV4, false, 40, 1460, 20, 16};

class OffloadTest : public ::testing::Test {
 protected:
  asio::io_context io;
  FakePacketFile file{io};
};

TEST_F(OffloadTest, ReadsTakeSegmentsWholeAndDropWhatTheHeaderDoesNotExplain) {
  Endpoint link{io.get_executor(), file, 1500, {.header = true, .segmentation = true}};
  VnetHeader udp_segment = kSegment;
  udp_segment.segmentation = Segmentation::kTcpV6;  // an IPv4 packet marked IPv6
  file.reads = {
      Framed(kPlain, 0x45, 1500),          // plain, checksums to verify
      Framed(kPlain, 0x45, 1501),          // over-long, not a segment: dropped
      Framed(kPartialChecksum, 0x60, 80),  // a checksum left to be trusted
      Framed(kChecked, 0x45, 60),          // one the kernel checked
      Framed(kSegment, 0x45, 64000),       // a segment of 44 packets, taken whole
      Framed(udp_segment, 0x45, 3000),     // a header that does not fit its packet: dropped
      Bytes(kVnetHeaderSize - 1, 0),       // shorter than the header: dropped
      Framed(kPlain, 0x00, 40),            // not IP: dropped
  };
  Recorder stack;
  link.Attach(&stack);
  io.run();
  EXPECT_EQ(stack.packets,
            (std::vector<Delivered>{{4, 1500, false}, {6, 80, true}, {4, 60, true}, {4, 64000, true}}));
  EXPECT_GE(file.read_sizes.front(), kVnetHeaderSize + 65535);
}

// A UDP segment of IPv4 datagrams: `payload` bytes behind one IP and UDP header.
Bytes UdpSegmentFrame(std::size_t payload, std::uint16_t segment_size) {
  const VnetHeader header{true, false, Segmentation::kUdp, false, 28, segment_size, 20, 6};
  Bytes frame = Framed(header, 0x45, 28 + payload);
  std::uint8_t* ip = frame.data() + kVnetHeaderSize;
  ip[2] = static_cast<std::uint8_t>((28 + payload) >> 8);
  ip[3] = static_cast<std::uint8_t>(28 + payload);
  ip[9] = 17;
  return frame;
}

TEST_F(OffloadTest, AUdpSegmentReachesTheStackAsItsDatagrams) {
  Endpoint link{
      io.get_executor(), file, 1500, {.header = true, .segmentation = true, .udp_segmentation = true}};
  file.reads = {
      UdpSegmentFrame(2 * 1400 + 100, 1400),  // three datagrams
      UdpSegmentFrame(2 * 1480 + 10, 1480),   // two over-long datagrams and a short one
  };
  Recorder stack;
  link.Attach(&stack);
  io.run();
  EXPECT_EQ(stack.packets,
            (std::vector<Delivered>{{4, 1428, true}, {4, 1428, true}, {4, 128, true}, {4, 38, true}}));
}

TEST_F(OffloadTest, WithoutUdpSegmentationAUdpSegmentIsDropped) {
  Endpoint link{io.get_executor(), file, 1500, {.header = true, .segmentation = true}};
  file.reads = {UdpSegmentFrame(1000, 1400), Framed(kPlain, 0x45, 60)};
  Recorder stack;
  link.Attach(&stack);
  io.run();
  EXPECT_EQ(stack.packets, (std::vector<Delivered>{{4, 60, false}}));
}

TEST_F(OffloadTest, WithoutSegmentationASegmentIsOverLong) {
  Endpoint link{io.get_executor(), file, 1500, {.header = true, .segmentation = false}};
  file.reads = {Framed(kSegment, 0x45, 3000), Framed(kSegment, 0x45, 1500)};
  Recorder stack;
  link.Attach(&stack);
  io.run();
  EXPECT_EQ(stack.packets, (std::vector<Delivered>{{4, 1500, true}}));
  EXPECT_EQ(file.read_sizes.front(), kVnetHeaderSize + 1501);
}

TEST_F(OffloadTest, WritesPutTheHeaderInFrontAndMarkSegments) {
  Endpoint link{io.get_executor(), file, 1500, {.header = true, .segmentation = true}};
  file.hold = true;
  Recorder stack;
  link.Attach(&stack);
  const auto queue = [&](std::size_t size, std::uint16_t segment_size) {
    auto room = link.Reserve(size);
    ASSERT_EQ(room.size(), size);
    room[0] = 0x45;
    room[20 + 12] = 8 << 4;  // a TCP header with 12 bytes of options
    room[size - 1] = 0xee;
    link.Commit(segment_size);
  };
  queue(60, 0);        // an ACK, kept in its slot
  queue(1500, 0);      // a full packet
  queue(40000, 1448);  // a segment for the kernel to split
  EXPECT_TRUE(link.Reserve(kMaxSegmentationPacket + 1).empty());
  io.poll();
  const auto writes = file.Writes();
  ASSERT_EQ(writes.size(), 3u);
  const std::size_t sizes[] = {60, 1500, 40000};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(writes[i].size(), kVnetHeaderSize + sizes[i]);
    EXPECT_EQ(writes[i].back(), 0xee);
    auto parsed = ParseVnetPacket(writes[i]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.segmentation, i < 2 ? Segmentation::kNone : Segmentation::kTcpV4);
    EXPECT_EQ(parsed->header.needs_checksum, i == 2);
  }
  const VnetHeader segment = ParseVnetPacket(writes[2])->header;
  EXPECT_EQ(segment.segment_size, 1448);
  EXPECT_EQ(segment.header_length, 20 + 32);
  EXPECT_EQ(segment.checksum_start, 20);
  EXPECT_EQ(segment.checksum_offset, 16);
}

// Large segments crowd the queue by their bytes, long before their number would.
TEST_F(OffloadTest, SegmentsCrowdTheQueueByTheirBytes) {
  Endpoint link{io.get_executor(), file, 1500, {.header = true, .segmentation = true}};
  std::size_t queued = 0;
  while (!link.Crowded()) {
    auto room = link.Reserve(60000);
    ASSERT_FALSE(room.empty());
    room[0] = 0x45;
    room[20 + 12] = 5 << 4;
    link.Commit(1460);
    ++queued;
  }
  EXPECT_LT(queued, 40u);
  EXPECT_LT(link.Queued(), link.Capacity() / 2);
  while (link.Crowded()) {
    ASSERT_FALSE(link.Front().empty());
    link.Pop();
  }
  EXPECT_GT(link.Queued(), 0u);
}

TEST_F(OffloadTest, WithoutSegmentationNothingPastTheMtuIsQueued) {
  for (const Offload offload : {Offload{}, Offload{.header = true}, Offload{.segmentation = true}}) {
    Endpoint link{io.get_executor(), file, 1500, offload};
    EXPECT_TRUE(link.Reserve(1501).empty());
    EXPECT_EQ(link.Reserve(1500).size(), 1500u);
    EXPECT_EQ(link.MaxSegmentationPacket(), 0u);  // segmentation needs the header
  }
}

}  // namespace
}  // namespace trelk::tunlink
