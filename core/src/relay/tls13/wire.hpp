// Small helpers for the TLS wire format: big-endian integers and the
// length-prefixed vectors (<0..2^8-1>, <0..2^16-1>, <0..2^24-1>) that every
// handshake structure is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvik::tls13 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Appends to a byte vector. Length prefixes are written as placeholders by
// open_block() and patched by close_block(), so nested structures need no
// second pass.
class WireWriter {
 public:
  explicit WireWriter(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u24(std::uint32_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 16));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // Starts a block with a length prefix of `width` bytes (1, 2 or 3); returns
  // the handle for close_block().
  std::size_t open_block(int width) {
    std::size_t at = out_.size();
    out_.insert(out_.end(), static_cast<std::size_t>(width), 0);
    widths_.push_back(width);
    return at;
  }
  void close_block(std::size_t at) {
    int width = widths_.back();
    widths_.pop_back();
    std::size_t len = out_.size() - at - static_cast<std::size_t>(width);
    for (int i = width - 1; i >= 0; --i) {
      out_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len);
      len >>= 8;
    }
  }

 private:
  Bytes& out_;
  std::vector<int> widths_;
};

// Reads from a borrowed byte slice. A read past the end sets the failed flag
// and yields zeros, so a parser checks ok() once at the end of a structure.
class WireReader {
 public:
  explicit WireReader(ByteView data) : data_(data) {}

  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  std::size_t position() const { return pos_; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(be(2)); }
  std::uint32_t u24() { return static_cast<std::uint32_t>(be(3)); }

  ByteView bytes(std::size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A vector with a length prefix of `width` bytes.
  ByteView block(int width) { return bytes(be(width)); }

 private:
  std::size_t be(int width) {
    ByteView b = bytes(static_cast<std::size_t>(width));
    std::size_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    return v;
  }

  ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace zorvik::tls13
