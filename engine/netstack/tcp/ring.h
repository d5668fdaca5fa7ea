// A byte ring of fixed capacity, the storage behind both directions of a connection. Memory is
// taken on first use and given back by Release, so idle and finished connections cost little.
// Positions are offsets from the oldest byte; bytes past size() can be written ahead of time
// (out-of-order data) and become part of the contents with Extend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace netstack::tcp {

class RingBuffer {
 public:
  using Views = std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>;

  explicit RingBuffer(std::size_t capacity = 0) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  std::size_t free() const { return capacity_ - size_; }
  bool empty() const { return size_ == 0; }
  // The bytes of memory it holds now (none until first used, or after Release).
  std::size_t held() const { return data_ ? capacity_ : 0; }

  // Copies as much of `data` as fits after the contents; returns the bytes taken.
  std::size_t Append(std::span<const std::uint8_t> data);
  // Writes `data` at `offset` (which may lie past size()); the caller keeps offset + length within
  // capacity(). The contents do not change until Extend.
  void WriteAt(std::size_t offset, std::span<const std::uint8_t> data);
  void Extend(std::size_t n) { size_ += n; }
  // The bytes [offset, offset + length) of the contents, as up to two views.
  Views View(std::size_t offset, std::size_t length) const;
  // The free room after the contents, as up to two views to fill and then Extend over.
  std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> Room();
  void CopyOut(std::size_t offset, std::span<std::uint8_t> out) const;
  void Consume(std::size_t n);
  // Empty, and with nothing written ahead (the caller knows): starts again at the beginning of
  // its memory, so a ring drained as fast as it fills keeps to the same few warm pages instead
  // of touching all of its capacity.
  void Rewind() {
    if (size_ == 0) head_ = 0;
  }
  // Changes the capacity, keeping every byte up to `keep` (contents and data written ahead).
  void Resize(std::size_t capacity, std::size_t keep);
  // Drops the contents and the memory; the capacity stays.
  void Release();

 private:
  void Allocate();
  std::size_t Index(std::size_t offset) const {
    const std::size_t i = head_ + offset;
    return i >= capacity_ ? i - capacity_ : i;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace netstack::tcp
