#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zorvik {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept {
  return is_valid_utf8(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace zorvik
