// A strict JSON reader producing a small document tree.
//
// Why our own: configuration texts must refuse a key given twice and every
// failure must say where it happened; general-purpose parsers keep the last of
// duplicate keys silently and report no line or column.
//
// Syntax is RFC 8259 without extensions: no comments, no trailing commas, no
// leading zeros, no NaN or infinities, standard escapes only, \u surrogates in
// pairs, no raw control characters in strings, strings valid UTF-8, and only
// space, tab, LF and CR around the single top-level value. At most 127
// containers may be open at once; the 128th opening bracket fails with
// "recursion limit exceeded".
//
// Positions. Every failure names a line (1-based) and a column. The column is
// the number of bytes of that line that the reader had taken in when it gave
// up, so it is the 1-based column of the last byte taken, and 0 when nothing of
// the line was taken (an empty text fails at line 1 column 0). Which byte is
// "taken" follows one fixed rule per failure:
//   - a byte that cannot start or continue what is expected (a stray
//     character, a missing comma or colon, a trailing comma, text after the
//     top-level value, a too-deep bracket): that byte itself;
//   - the end of the text where more was needed: the end of the text;
//   - inside a string (bad escape, control character): the offending byte;
//     invalid UTF-8 in a string: its closing quote;
//   - a number that is malformed after its first byte: the offending byte
//     (or the end), a number too large for a double: its last byte.
// The record layer (reader.hpp) adds its own rules for type failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zorvik::json {

// A read failure: a message, and the line and column where the reader stood.
// A line of 0 means "no position" (the text is then the message alone).
class Error {
 public:
  Error() = default;
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

  // "<message> at line L column C".
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// Taking the value of a failed Result<T, Error> lands here (misuse only).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column after the first `offset` bytes of `text` were taken in.
Position position_of(std::string_view text, std::size_t offset) noexcept;

enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

struct Member;

// One JSON value with its extent in the text. Integers are kept exactly: a
// non-negative one as unsigned 64-bit, a negative one as signed 64-bit; an
// integer outside both ranges, a number with a fraction or exponent, and "-0"
// are floating. Objects keep their members in text order, repeated keys
// included, so that the record layer can refuse them.
class Value {
 public:
  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_bool() const noexcept { return kind_ == Kind::boolean; }
  bool is_integer() const noexcept { return kind_ == Kind::integer; }
  bool is_floating() const noexcept { return kind_ == Kind::floating; }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }
  bool is_container() const noexcept { return is_array() || is_object(); }

  bool as_bool() const noexcept { return num_.b; }
  // For integers: negative ones are read with as_i64, the others with as_u64.
  bool is_negative() const noexcept { return negative_; }
  std::uint64_t as_u64() const noexcept { return num_.u; }
  std::int64_t as_i64() const noexcept { return num_.i; }
  // Any number as a double (integers converted).
  double as_double() const noexcept;
  // The unescaped text of a string (empty for other kinds).
  const std::string& as_string() const noexcept { return text_; }

  std::span<const Value> items() const noexcept { return items_; }
  std::span<const Member> members() const noexcept;
  // The first member with this key, or null.
  const Value* find(std::string_view key) const noexcept;

  // Byte offsets in the document text: the first byte of the value and one
  // past its last byte.
  std::size_t begin() const noexcept { return begin_; }
  std::size_t end() const noexcept { return end_; }

 private:
  friend class Parser;

  Kind kind_ = Kind::null;
  bool negative_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
  } num_{.u = 0};
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  // One past the closing quote of the key.
  std::size_t key_end = 0;
  Value value;
};

inline std::span<const Member> Value::members() const noexcept { return members_; }

// A parsed text: owns a copy of the text (for positions) and the value tree.
class Document {
 public:
  Document() = default;
  Document(std::string text, Value root) : text_(std::move(text)), root_(std::move(root)) {}

  const Value& root() const noexcept { return root_; }
  std::string_view text() const noexcept { return text_; }

 private:
  std::string text_;
  Value root_;
};

// Parses a whole text: exactly one value, optionally surrounded by whitespace.
Result<Document, Error> parse(std::string_view text);

// How a value is named in "invalid type" and "invalid value" messages:
// null, boolean `true`, integer `5`, floating point `1.5`, string "a", sequence, map.
std::string describe(const Value& v);

// A double in the shortest form that reads back to the same value, written
// the way the messages above show numbers: "1.0", "1.5", "1e300", "1.5e-7".
std::string format_double(double d);

}  // namespace zorvik::json
