/*
 * Converts bytes to and from base64 and hex text. Encoding cannot refuse its input, while decoding
 * returns nullopt at the first violation and drops what it had decoded so far. Both base64
 * directions share one alphabet, from which the decode table is computed at compile time, so the
 * two cannot drift apart.
 */
#include "common/crypto/base64.hpp"

#include <array>

namespace zorvik::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Outside the range 0 to 63 of real values, so it cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xff;

// Inverts kAlphabet: 'A' maps to 0 and '/' to 63. With an entry for all 256 byte values, a lookup
// needs no range check.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "foo" is 0x666f6f, which splits into 25, 38, 61, 47
    // and reads "Zm9v".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            bytes[i + 2];
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero, so the unused low bits of the last character are zero, as
    // base64_decode demands.
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Padding, when used, fills the last group of four exactly.
  if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are cut off. A third stays in data and fails the table lookup, as in "Z===",
  // which leaves "Z=".
  const std::string_view data = text.substr(0, text.size() - pad);
  const std::size_t rest = data.size() % 4;
  // One character carries 6 bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  if (pad > 0 && pad + rest != 4) return std::nullopt;

  Bytes out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    const std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;  // also a "=" anywhere but the end
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "Zg" acc is 25 * 64 + 32 = 1632 with 12 bits; shifting by 4 gives 102, 'f', and leaves
      // 0. "Zh" would leave 1 and be refused below.
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // What is left over are the unused low bits of the last character.
  if (acc != 0) return std::nullopt;
  return out;
}

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    // Checked before combining, since -1 would otherwise set all the bits of the byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace zorvik::crypto
