// A domain name as DNS carries it: a sequence of labels of arbitrary bytes.
#pragma once

#include "common/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::dns {

// The name is held in its uncompressed wire form (length-prefixed labels, the
// final zero label left out) in a fixed inline buffer, so that parsing and
// copying a name never allocates. Letters keep the case in which they were
// received or built; equality, ordering and hashing ignore ASCII case, as DNS
// does. The wire form of every Name is valid: labels of 1..63 bytes and at
// most 255 bytes in all, counting the final zero.
class Name {
 public:
  static constexpr std::size_t max_wire_length = 255;
  static constexpr std::size_t max_label_length = 63;

  // The root name ".".
  Name() noexcept {}
  // Copies only the bytes in use: names are copied often and are usually far
  // shorter than the buffer.
  Name(const Name& other) noexcept;
  Name& operator=(const Name& other) noexcept;

  // Reads the presentation form: labels separated by ".", a final "." optional,
  // "\X" for a literal X (so "\." is a dot inside a label) and "\DDD" for the
  // byte of decimal value DDD. "." alone is the root; empty labels are refused.
  static Result<Name> from_text(std::string_view text);
  // Builds a name from raw labels (any bytes, 1..63 each).
  static Result<Name> from_labels(std::span<const std::string_view> labels);

  bool is_root() const noexcept { return size_ == 0; }
  std::size_t label_count() const noexcept;
  std::vector<std::string_view> labels() const;
  // Length of the uncompressed wire form, final zero included.
  std::size_t wire_length() const noexcept { return size_ + 1u; }
  // The length-prefixed labels without the final zero.
  std::span<const std::uint8_t> wire_labels() const noexcept { return {wire_.data(), size_}; }

  // Presentation form, always ending in "." ("." for the root). Case is kept;
  // "." and "\" inside a label are written "\." and "\\", bytes outside the
  // printable ASCII range (space included) as "\DDD". Two names have the same
  // text exactly when they have the same labels byte for byte, so the text
  // serves as a case-sensitive key.
  std::string to_text() const;

  // Byte-for-byte comparison, for callers that must tell "Example" from "example".
  bool equals_exact(const Name& other) const noexcept;
  // True when this name is `other` or below it (case-insensitive).
  bool is_subdomain_of(const Name& other) const noexcept;
  // Case-insensitive hash matching operator==.
  std::size_t hash() const noexcept;

  friend bool operator==(const Name& a, const Name& b) noexcept;

 private:
  friend struct NameWireAccess;  // lets the message reader fill a name in place

  // Only the first size_ bytes are meaningful; the rest is left uninitialised.
  std::array<std::uint8_t, max_wire_length - 1> wire_;
  std::uint8_t size_ = 0;
};

struct NameHash {
  std::size_t operator()(const Name& n) const noexcept { return n.hash(); }
};

}  // namespace zorvik::dns
