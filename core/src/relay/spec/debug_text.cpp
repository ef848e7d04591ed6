/*
 * Builds one-line diagnostic texts by appending to a string the caller owns. A Record writes its
 * opening in the constructor, its field methods put separator and name through key() before the
 * value, and finish() closes the brace. key() and finish() share first_, so the order is
 * construct, add fields, then finish once.
 */
#include "relay/spec/debug_text.hpp"

#include <cctype>
#include <cstdio>

namespace zorvik::debug_text {

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test; as
    // unsigned they are copied unchanged, so UTF-8 text stays intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

Record::Record(std::string& out, std::string_view name) : out_(out) {
  out_ += name;
  out_ += " {";
}

void Record::key(std::string_view k) {
  out_ += first_ ? " " : ", ";
  first_ = false;
  out_ += k;
  out_ += ": ";
}

Record& Record::raw(std::string_view k, std::string_view formatted) {
  key(k);
  out_ += formatted;
  return *this;
}

Record& Record::text(std::string_view k, std::string_view value) {
  key(k);
  append_quoted(out_, value);
  return *this;
}

Record& Record::text_list(std::string_view k, std::span<const std::string> values) {
  key(k);
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ", ";
    append_quoted(out_, values[i]);
  }
  out_ += ']';
  return *this;
}

Record& Record::optional_text(std::string_view k, const std::optional<std::string>& value) {
  key(k);
  if (value) {
    out_ += "Some(";
    append_quoted(out_, *value);
    out_ += ')';
  } else {
    out_ += "None";
  }
  return *this;
}

Record& Record::flag(std::string_view k, bool value) { return raw(k, value ? "true" : "false"); }

Record& Record::secret(std::string_view k) { return raw(k, kMask); }

Record& Record::secret_list(std::string_view k, std::size_t count) {
  key(k);
  out_ += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out_ += ", ";
    out_ += kMask;
  }
  out_ += ']';
  return *this;
}

void Record::finish(bool more) {
  // No fields gives "Name {}", or "Name { .. }" with more; one field gives "Name { a: 1 }" or
  // "Name { a: 1, .. }".
  if (more) out_ += first_ ? " .." : ", ..";
  out_ += first_ && !more ? "}" : " }";
}

bool is_secret_header(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view word :
       {"auth", "cookie", "token", "secret", "password", "passwd", "key", "session", "signature",
        "sig"}) {
    // Matches anywhere in the lowercased name, so "X-Api-Key" is caught by "key".
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zorvik::debug_text
