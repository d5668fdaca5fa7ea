// Feeds arbitrary frames, as a tun with the virtio-net header would hand them over, to the
// header parser. What it accepts must name only bytes inside the frame, and its header must
// survive being written out and parsed again. A UDP segment it accepts is cut into datagrams,
// each built within its own room and as long as it says.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunlink/udp_segment.h"
#include "tunlink/vnet_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelk::tunlink;
  // A copy of the exact size, so that a read past the end is one past the allocation.
  std::vector<std::uint8_t> frame(data, data + size);
  auto parsed = ParseVnetPacket(frame);
  if (!parsed) return 0;
  const VnetHeader& h = parsed->header;
  volatile std::uint8_t touch = 0;
  for (std::uint8_t b : parsed->packet) touch = touch + b;
  if (h.needs_checksum) {
    const std::size_t at = std::size_t{h.checksum_start} + h.checksum_offset;
    touch = touch + parsed->packet[at] + parsed->packet[at + 1];
  }
  if (h.segmentation != Segmentation::kNone) {
    if (h.segment_size == 0 || h.header_length > parsed->packet.size()) std::abort();
  }
  if (auto segment = UdpSegment::Parse(parsed->packet, h)) {
    for (std::size_t i = 0; i < segment->Count(); ++i) {
      const std::size_t size = segment->PacketSize(i);
      if (size > parsed->packet.size()) std::abort();
      std::vector<std::uint8_t> out(size);
      if (segment->Build(i, out).size() != size) std::abort();
    }
  }
  std::vector<std::uint8_t> again(frame);
  WriteVnetHeader(again, h);
  auto reparsed = ParseVnetPacket(again);
  if (!reparsed || std::memcmp(again.data(), frame.data(), kVnetHeaderSize - 2) != 0) std::abort();
  return 0;
}
