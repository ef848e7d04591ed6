// A read position over a borrowed byte slice, for parsing packets and protocol
// headers. Every read checks the bytes left first and consumes nothing when
// they do not suffice, so a parser can never step past the end of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zorvik {

class ByteCursor {
 public:
  ByteCursor() noexcept = default;
  explicit ByteCursor(std::span<const std::uint8_t> data) noexcept : data_(data) {}

  // The whole slice, independent of the position.
  std::span<const std::uint8_t> data() const noexcept { return data_; }
  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool empty() const noexcept { return pos_ == data_.size(); }
  // The bytes after the position (the payload once a header has been read).
  std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(pos_); }

  // Moves the position; a value past the end stops at the end.
  void set_position(std::size_t pos) noexcept { pos_ = pos < data_.size() ? pos : data_.size(); }

  // Consumes n bytes when at least n are left.
  bool skip(std::size_t n) noexcept {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

  // The next n bytes, consumed; nothing when fewer are left.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) noexcept {
    if (n > remaining()) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // Copies exactly out.size() bytes, or consumes nothing and returns false.
  bool read_into(std::span<std::uint8_t> out) noexcept {
    if (out.size() > remaining()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = data_[pos_ + i];
    pos_ += out.size();
    return true;
  }

  std::optional<std::uint8_t> read_u8() noexcept {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }

  std::optional<std::uint16_t> read_u16_be() noexcept {
    if (remaining() < 2) return std::nullopt;
    auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }

  std::optional<std::uint32_t> read_u32_be() noexcept {
    if (remaining() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += 4;
    return v;
  }

  std::optional<std::uint64_t> read_u64_be() noexcept {
    if (remaining() < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += 8;
    return v;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace zorvik
