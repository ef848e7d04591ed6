/*
 * Turns text or raw labels into the length-prefixed byte form that a name stores, and back into
 * text. Both builders check each label and the running length before they write, and set the size
 * last, so a failed build returns an error and no partial name. The other methods rely on those
 * checks: they step from one length byte to the next without testing bounds again. Comparison, the
 * subdomain test and the hash share one case-folding helper, which keeps them consistent with each
 * other.
 */
#include "app/dns/message/name.hpp"

#include <cstring>

namespace zorvik::dns {
namespace {

// Folds only A to Z, whatever the locale; bytes from 0x80 up pass through unchanged.
constexpr std::uint8_t lower(std::uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

Error name_error(std::string_view what) {
  return Error(ErrorKind::invalid_data, "dns name: " + std::string(what));
}

}  // namespace

Name::Name(const Name& other) noexcept : size_(other.size_) {
  std::memcpy(wire_.data(), other.wire_.data(), size_);
}

Name& Name::operator=(const Name& other) noexcept {
  size_ = other.size_;
  // Self-assignment makes source and destination overlap, which memmove permits and memcpy does
  // not.
  std::memmove(wire_.data(), other.wire_.data(), size_);
  return *this;
}

Result<Name> Name::from_text(std::string_view text) {
  if (text.empty()) return name_error("empty text");
  Name out;
  if (text == ".") return out;
  std::array<std::uint8_t, max_label_length + 1> label;
  std::size_t label_len = 0;
  std::size_t total = 0;  // bytes of wire form written so far, final zero excluded

  auto finish_label = [&]() -> Result<void> {
    if (label_len == 0) return name_error("empty label in \"" + std::string(text) + "\"");
    // +1 for the length byte, +1 for the final zero that ends every name.
    if (total + 1 + label_len + 1 > max_wire_length) return name_error("name longer than 255 bytes");
    // The length check above keeps the last byte written at or below index 253, the end of the
    // 254-byte buffer.
    out.wire_[total] = static_cast<std::uint8_t>(label_len);
    std::memcpy(out.wire_.data() + total + 1, label.data(), label_len);
    total += 1 + label_len;
    label_len = 0;
    return {};
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint8_t c = static_cast<std::uint8_t>(text[i]);
    // Only an unescaped dot reaches this test as a separator. Escapes are decoded further down, so
    // "\." and "\046" both put a dot inside the label.
    if (c == '.') {
      if (auto r = finish_label(); !r) return r.error();
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return name_error("dangling escape at the end");
      const auto is_digit = [](char d) { return d >= '0' && d <= '9'; };
      if (is_digit(text[i + 1])) {
        if (i + 3 >= text.size() || !is_digit(text[i + 2]) || !is_digit(text[i + 3])) {
          return name_error("\\DDD escape needs three digits");
        }
        const int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        // Three digits can reach 999. Without this test the cast would wrap, turning "\256" into
        // byte 0.
        if (v > 255) return name_error("\\DDD escape above 255");
        c = static_cast<std::uint8_t>(v);
        // Stops on the last digit; the loop's own increment then moves past it.
        i += 3;
      } else {
        c = static_cast<std::uint8_t>(text[i + 1]);
        i += 1;
      }
    }
    if (label_len == max_label_length) return name_error("label longer than 63 bytes");
    label[label_len++] = c;
  }
  // A text without the final dot still names an absolute name.
  if (label_len > 0) {
    if (auto r = finish_label(); !r) return r.error();
  }
  out.size_ = static_cast<std::uint8_t>(total);
  return out;
}

// Takes bytes as they are, with no escape handling, so a dot in a label stays part of it. An empty
// span gives the root.
Result<Name> Name::from_labels(std::span<const std::string_view> labels) {
  Name out;
  std::size_t total = 0;
  for (std::string_view l : labels) {
    if (l.empty()) return name_error("empty label");
    if (l.size() > max_label_length) return name_error("label longer than 63 bytes");
    if (total + 1 + l.size() + 1 > max_wire_length) return name_error("name longer than 255 bytes");
    out.wire_[total] = static_cast<std::uint8_t>(l.size());
    std::memcpy(out.wire_.data() + total + 1, l.data(), l.size());
    total += 1 + l.size();
  }
  out.size_ = static_cast<std::uint8_t>(total);
  return out;
}

std::size_t Name::label_count() const noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < size_; i += 1u + wire_[i]) ++count;
  return count;
}

// The views point into this object's buffer, so they must not be used after the name is destroyed
// or assigned to.
std::vector<std::string_view> Name::labels() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < size_; i += 1u + wire_[i]) {
    out.emplace_back(reinterpret_cast<const char*>(wire_.data() + i + 1), wire_[i]);
  }
  return out;
}

std::string Name::to_text() const {
  if (size_ == 0) return ".";
  std::string out;
  // Without escapes this is enough: each length byte becomes one dot, so "example.com." has 12
  // characters for 12 stored bytes. Escapes make the string grow.
  out.reserve(size_ + 1u);
  for (std::size_t i = 0; i < size_; i += 1u + wire_[i]) {
    const std::size_t len = wire_[i];
    for (std::size_t j = i + 1; j <= i + len; ++j) {
      const std::uint8_t c = wire_[j];
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c <= 0x20 || c >= 0x7f) {
        out.push_back('\\');
        // Leading zeros are kept because from_text() demands exactly three digits: byte 0 before
        // "z" becomes "\000z".
        out.push_back(static_cast<char>('0' + c / 100));
        out.push_back(static_cast<char>('0' + (c / 10) % 10));
        out.push_back(static_cast<char>('0' + c % 10));
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
  }
  return out;
}

bool Name::equals_exact(const Name& other) const noexcept {
  return size_ == other.size_ && std::memcmp(wire_.data(), other.wire_.data(), size_) == 0;
}

bool operator==(const Name& a, const Name& b) noexcept {
  if (a.size_ != b.size_) return false;
  // Length bytes are below 64 and are left unchanged by lower(), so the whole
  // wire form can be compared byte by byte.
  for (std::size_t i = 0; i < a.size_; ++i) {
    if (lower(a.wire_[i]) != lower(b.wire_[i])) return false;
  }
  return true;
}

bool Name::is_subdomain_of(const Name& other) const noexcept {
  if (other.size_ > size_) return false;
  // Walk our label boundaries until the remaining suffix is as long as `other`;
  // a suffix that starts inside a label is no match.
  std::size_t i = 0;
  while (size_ - i > other.size_) i += 1u + wire_[i];
  // For "badexample.com" (15 bytes) against "example.com" (12), the walk jumps from 15 bytes left
  // to 4, so it ends here.
  if (size_ - i != other.size_) return false;
  for (std::size_t j = 0; j < other.size_; ++j) {
    if (lower(wire_[i + j]) != lower(other.wire_[j])) return false;
  }
  return true;
}

std::size_t Name::hash() const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size_; ++i) {
    // Folding here must match operator==, or equal names could land in different hash buckets.
    h ^= lower(wire_[i]);
    h *= 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace zorvik::dns
