/*
 * Stores bytes circularly: head_ is the memory position of the oldest byte, size_ counts the
 * contents, and Index maps an offset to memory. A run that crosses the end of memory is handled as
 * two pieces, the second starting at position 0. Writing and Room allocate the block on demand,
 * whereas View yields empty spans until it exists. Append both writes and grows size_; WriteAt
 * only places bytes, which Extend counts later.
 */
#include "netstack/tcp/ring.h"

#include <algorithm>
#include <cstring>

namespace netstack::tcp {

void RingBuffer::Allocate() {
  if (!data_ && capacity_ > 0) data_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
}

std::size_t RingBuffer::Append(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), free());
  if (n == 0) return 0;
  WriteAt(size_, data.first(n));
  size_ += n;
  return n;
}

void RingBuffer::WriteAt(std::size_t offset, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  Allocate();
  const std::size_t start = Index(offset);
  // With capacity 10 and head 5, eight bytes at offset 2 start at position 7: three fit before the
  // end and five go to the front.
  const std::size_t first = std::min(data.size(), capacity_ - start);
  std::memcpy(data_.get() + start, data.data(), first);
  if (first < data.size()) std::memcpy(data_.get(), data.data() + first, data.size() - first);
}

RingBuffer::Views RingBuffer::View(std::size_t offset, std::size_t length) const {
  if (length == 0 || !data_) return {};
  const std::size_t start = Index(offset);
  const std::size_t first = std::min(length, capacity_ - start);
  return {std::span<const std::uint8_t>(data_.get() + start, first),
          std::span<const std::uint8_t>(data_.get(), length - first)};
}

std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> RingBuffer::Room() {
  if (free() == 0) return {};
  Allocate();
  const std::size_t start = Index(size_);
  const std::size_t first = std::min(free(), capacity_ - start);
  return {std::span<std::uint8_t>(data_.get() + start, first),
          std::span<std::uint8_t>(data_.get(), free() - first)};
}

void RingBuffer::CopyOut(std::size_t offset, std::span<std::uint8_t> out) const {
  const auto [a, b] = View(offset, out.size());
  if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
}

void RingBuffer::Consume(std::size_t n) {
  // The head only moves forward: data written ahead of the contents must stay at its offset.
  n = std::min(n, size_);
  // Consuming a full ring's whole capacity wraps head_ back to where it was.
  head_ = Index(n);
  size_ -= n;
}

void RingBuffer::Resize(std::size_t capacity, std::size_t keep) {
  // size_ is not adjusted here, so `keep` has to cover the contents as well as data written ahead,
  // and has to fit in the new capacity.
  keep = std::min(keep, capacity_);
  if (capacity == capacity_) return;
  if (keep == 0) data_.reset();  // nothing to carry over: the memory comes with the next write
  if (!data_) {
    capacity_ = capacity;
    head_ = 0;
    return;
  }
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  // View does not check against size_, which lets this copy include bytes not yet extended over.
  // The copy straightens a wrapped ring, so head_ restarts at 0.
  const auto [a, b] = View(0, keep);
  std::memcpy(fresh.get(), a.data(), a.size());
  if (!b.empty()) std::memcpy(fresh.get() + a.size(), b.data(), b.size());
  data_ = std::move(fresh);
  capacity_ = capacity;
  head_ = 0;
}

void RingBuffer::Release() {
  data_.reset();
  head_ = 0;
  size_ = 0;
}

}  // namespace netstack::tcp
