/*
 * Turns a JSON text into a tree of Values, or stops at the first failure with a message and
 * position, and renders doubles and values as text for messages. parse() runs a Parser over the
 * text. Its methods share one cursor and one depth budget, and each returns false after storing an
 * error, which callers pass straight up. Lines and columns are worked out from a byte offset only
 * when something fails, so a successful read carries no line bookkeeping. The tree holds byte
 * offsets into the text, which is why the resulting Document keeps its own copy.
 */
#include "common/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "common/utf8.hpp"

namespace zorvik::json {

// Only the line decides whether a position is printed; column 0 is a real position and is still
// shown.
std::string Error::to_string() const {
  if (line_ == 0) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

// Declared [[noreturn]], so it has to throw on every path. The source location is accepted but not
// used.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error("value of a failed result: " + e.to_string());
}

Position position_of(std::string_view text, std::size_t offset) noexcept {
  offset = std::min(offset, text.size());
  const std::string_view taken = text.substr(0, offset);
  const std::size_t last_nl = taken.rfind('\n');
  const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  const auto lines =
      static_cast<std::size_t>(std::count(taken.begin(), taken.begin() + line_start, '\n'));
  return Position{1 + lines, offset - line_start};
}

// For integers the sign flag tells which union member was written, so it must be consulted before
// reading. Kinds that are not numbers give 0.0.
double Value::as_double() const noexcept {
  switch (kind_) {
    case Kind::floating: return num_.d;
    case Kind::integer:
      return negative_ ? static_cast<double>(num_.i) : static_cast<double>(num_.u);
    default: return 0.0;
  }
}

// Linear scan in text order, so a repeated key yields its first occurrence. The pointer refers
// into this value's own member list and lives no longer than that list.
const Value* Value::find(std::string_view key) const noexcept {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace {

// The budget is decremented before it is tested against zero, so 128 here lets 127 containers be
// open at once.
constexpr int kMaxDepth = 128;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, which hex4 detects by its sign.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes. U+00E9 takes the second branch: 0xE9 >> 6 is 3,
// giving C3, and the low six bits 0x29 give A9. Surrogates are not checked here; unicode_escape
// refuses or combines them beforehand.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decimal exponent of the leading significant digit of a JSON number text
// (sign, digits, optional fraction, optional exponent); tells overflow from
// underflow when the conversion reports a value out of range.
long long leading_exponent(std::string_view num) {
  // Expects text that number() has already checked: it is not empty, and an exponent mark is
  // followed by at least one digit, so the reads after it stay in bounds.
  std::size_t p = num.front() == '-' ? 1 : 0;
  const std::size_t int_begin = p;
  while (p < num.size() && is_digit(num[p])) ++p;
  const std::size_t int_end = p;
  std::size_t frac_begin = p, frac_end = p;
  if (p < num.size() && num[p] == '.') {
    frac_begin = ++p;
    while (p < num.size() && is_digit(num[p])) ++p;
    frac_end = p;
  }
  long long exp = 0;
  if (p < num.size() && (num[p] == 'e' || num[p] == 'E')) {
    ++p;
    bool neg = false;
    if (num[p] == '+' || num[p] == '-') neg = num[p++] == '-';
    // Capping at a billion keeps a very long exponent from overflowing; only the sign of the
    // result matters to the caller.
    for (; p < num.size(); ++p) exp = std::min<long long>(exp * 10 + (num[p] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  for (std::size_t k = int_begin; k < int_end; ++k) {
    // The first nonzero integer digit fixes the magnitude: in "1500" it has three digits after it,
    // so the result is the written exponent plus 3.
    if (num[k] != '0') return exp + static_cast<long long>(int_end - k - 1);
  }
  for (std::size_t k = frac_begin; k < frac_end; ++k) {
    // With no nonzero integer digit, the fraction decides: "0.001" has its first nonzero digit at
    // index 2, giving -3.
    if (num[k] != '0') return exp - static_cast<long long>(k - frac_begin + 1);
  }
  return 0;
}

}  // namespace

// Recursive descent over the text. The depth is bounded, so the recursion is
// too; every loop advances through the text, so the work is linear.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text), n_(text.size()) {}

  // Reads one value, then allows whitespace only. The tree in root is usable only when this
  // returns true.
  bool document(Value& root) {
    if (!value(root)) return false;
    skip_ws();
    if (i_ < n_) return peek_error("trailing characters");
    return true;
  }

  // Meaningful after document() has returned false. It moves the error out, so take it once.
  Error take_error() { return std::move(error_); }

 private:
  // The failing byte was taken in (or the reader stands at the end).
  bool error(const char* message) { return fail_at(i_, message); }
  // The failing byte is the next one, not yet taken.
  bool peek_error(const char* message) { return fail_at(std::min(i_ + 1, n_), message); }
  // Records the error and returns false, so a caller can fail with a single return statement. The
  // scan for the line runs only here.
  bool fail_at(std::size_t offset, const char* message) {
    const Position p = position_of(t_, offset);
    error_ = Error(message, p.line, p.column);
    return false;
  }

  // Stops without complaint at the end of the text, so callers test for the end themselves before
  // reading the next byte.
  void skip_ws() {
    while (i_ < n_) {
      const char c = t_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }

  // Dispatches on the first byte after whitespace. On success the cursor stands one past the
  // value, and that becomes end_. On failure out may be half filled; parse() then drops the whole
  // tree.
  bool value(Value& out) {
    skip_ws();
    if (i_ == n_) return peek_error("EOF while parsing a value");
    out.begin_ = i_;
    bool ok = false;
    switch (t_[i_]) {
      case 'n':
        ++i_;
        // The first letter chose the word, and ident() checks the rest. A letter after a complete
        // word, as in "nullx", is left for the caller to refuse.
        ok = ident("ull");
        out.kind_ = Kind::null;
        break;
      case 't':
        ++i_;
        ok = ident("rue");
        out.kind_ = Kind::boolean;
        out.num_.b = true;
        break;
      case 'f':
        ++i_;
        ok = ident("alse");
        out.kind_ = Kind::boolean;
        out.num_.b = false;
        break;
      case '-':
        ++i_;
        ok = number(out, false);
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': ok = number(out, true); break;
      case '"':
        ++i_;
        out.kind_ = Kind::string;
        ok = string(out.text_);
        break;
      case '[':
        // The budget is given back after the container closes, so it limits nesting and not the
        // number of containers. The failing path need not restore it, because parsing stops there.
        if (--depth_left_ == 0) return peek_error("recursion limit exceeded");
        ++i_;
        out.kind_ = Kind::array;
        ok = array(out);
        ++depth_left_;
        break;
      case '{':
        if (--depth_left_ == 0) return peek_error("recursion limit exceeded");
        ++i_;
        out.kind_ = Kind::object;
        ok = object(out);
        ++depth_left_;
        break;
      default: return peek_error("expected value");
    }
    out.end_ = i_;
    return ok;
  }

  // Takes each byte before comparing it, so a mismatch is reported at the wrong byte itself:
  // "nulx" fails at column 4.
  bool ident(std::string_view rest) {
    for (const char expected : rest) {
      if (i_ == n_) return error("EOF while parsing a value");
      if (t_[i_++] != expected) return error("expected ident");
    }
    return true;
  }

  // Reads digits, fraction and exponent by the JSON grammar while gathering an exact integer, and
  // falls back to a double when that integer does not fit or the text is not a plain integer.
  bool number(Value& out, bool positive) {
    // For a negative number the caller has already taken the minus sign, so stepping back one byte
    // puts it into the text converted later.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ == n_) return error("EOF while parsing a value");
    const char first = t_[i_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
      if (i_ < n_ && is_digit(t_[i_])) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (i_ < n_ && is_digit(t_[i_])) {
        const auto digit = static_cast<std::uint64_t>(t_[i_] - '0');
        // Tests before multiplying, so the significand cannot wrap. With 1844674407370955161
        // gathered, a next digit 5 still fits and gives UINT64_MAX, while 6 switches to floating.
        // The remaining digits are still consumed.
        if (!is_float && significand > (UINT64_MAX - digit) / 10) is_float = true;
        if (!is_float) significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      return error("invalid number");
    }
    if (i_ < n_ && t_[i_] == '.') {
      is_float = true;
      ++i_;
      const std::size_t digits = i_;
      while (i_ < n_ && is_digit(t_[i_])) ++i_;
      if (i_ == digits) {
        return i_ < n_ ? peek_error("invalid number") : peek_error("EOF while parsing a value");
      }
    }
    if (i_ < n_ && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (i_ == n_) return error("EOF while parsing a value");
      // The byte is taken before the test, so "1ex" is reported at the x, column 3.
      if (!is_digit(t_[i_++])) return error("invalid number");
      while (i_ < n_ && is_digit(t_[i_])) ++i_;
    }
    if (!is_float) {
      out.kind_ = Kind::integer;
      if (positive) {
        out.num_.u = significand;
        return true;
      }
      // "-0" and magnitudes beyond the signed range become doubles.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        out.negative_ = true;
        // Negates in unsigned arithmetic, which also works for 2^63: the result has the bit
        // pattern of INT64_MIN, where negating a signed value would overflow.
        out.num_.i = static_cast<std::int64_t>(~significand + 1);
        return true;
      }
    }
    const std::string_view num = t_.substr(start, i_ - start);
    double d = 0.0;
    // from_chars ignores the locale and accepts a leading minus, so the checked slice can be
    // handed over as it is.
    const auto res = std::from_chars(num.data(), num.data() + num.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // An out-of-range result can mean too large or too small. "1e400" has leading exponent 400
      // and is refused; "1e-400" has -400 and becomes zero with its sign kept.
      if (leading_exponent(num) > 0) return error("number out of range");
      d = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || !std::isfinite(d)) {
      return error("number out of range");
    }
    out.kind_ = Kind::floating;
    out.num_.d = d;
    return true;
  }

  // Copies runs of plain bytes in one go and handles what ends each run: a closing quote, a
  // backslash or a control character. The opening quote has already been taken.
  bool string(std::string& out) {
    bool bad_utf8 = false;
    for (;;) {
      std::size_t j = i_;
      while (j < n_) {
        const auto c = static_cast<unsigned char>(t_[j]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++j;
      }
      const std::string_view raw = t_.substr(i_, j - i_);
      // Checking run by run is enough, since a run ends only at an ASCII byte or the end of the
      // text, and neither can split a valid multibyte sequence. The failure is held back until the
      // closing quote, so a bad escape or control character met earlier is reported instead.
      if (!bad_utf8 && !is_valid_utf8(raw)) bad_utf8 = true;
      out.append(raw);
      i_ = j;
      if (i_ == n_) return error("EOF while parsing a string");
      const char c = t_[i_++];
      if (c == '"') {
        if (bad_utf8) return error("invalid unicode code point");
        return true;
      }
      if (c != '\\')
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape(out)) return false;
    }
  }

  // The backslash is already taken; this takes the letter after it and appends the decoded result.
  bool escape(std::string& out) {
    if (i_ == n_) return error("EOF while parsing a string");
    switch (t_[i_++]) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return unicode_escape(out);
      default: return error("invalid escape");
    }
  }

  bool hex4(std::uint32_t& out) {
    // With fewer than four bytes left the failure is placed at the end of the text, even if one of
    // those bytes is the closing quote.
    if (n_ - i_ < 4) {
      i_ = n_;
      return error("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(t_[i_++]);
      if (v < 0) return error("invalid escape");
      out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Code points outside the surrogate range are appended directly. A pair is joined into one code
  // point, so surrogates never reach the output separately.
  bool unicode_escape(std::string& out) {
    std::uint32_t n1 = 0;
    if (!hex4(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, n1);
      return true;
    }
    // A leading surrogate must be followed at once by \u and a trailing one.
    for (const char expected : {'\\', 'u'}) {
      if (i_ == n_) return error("EOF while parsing a string");
      if (t_[i_++] != expected) return error("unexpected end of hex escape");
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    // Each half carries ten bits. For D83D and DE00 these are 0x3D and 0x200, which join to
    // 0xF600, and adding 0x10000 gives U+1F600.
    append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // The opening bracket is already taken. A closing bracket is accepted at the top of the loop,
  // where it follows either the opening one or a finished element.
  bool array(Value& out) {
    bool first = true;
    for (;;) {
      skip_ws();
      if (i_ == n_) return peek_error("EOF while parsing a list");
      const char c = t_[i_];
      if (c == ']') {
        ++i_;
        return true;
      }
      if (!first) {
        if (c != ',') return peek_error("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (i_ == n_) return peek_error("EOF while parsing a value");
        // Caught here so that the message names the comma; value() would only report an unexpected
        // byte.
        if (t_[i_] == ']') return peek_error("trailing comma");
      }
      first = false;
      out.items_.emplace_back();
      // The element is built in place. The reference stays valid because nested calls append to
      // the element's own lists and not to this one.
      if (!value(out.items_.back())) return false;
    }
  }

  bool object(Value& out) {
    bool first = true;
    for (;;) {
      skip_ws();
      if (i_ == n_) return peek_error("EOF while parsing an object");
      char c = t_[i_];
      if (c == '}') {
        ++i_;
        return true;
      }
      if (!first) {
        if (c != ',') return peek_error("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (i_ == n_) return peek_error("EOF while parsing a value");
        c = t_[i_];
        if (c == '}') return peek_error("trailing comma");
      }
      first = false;
      if (c != '"') return peek_error("key must be a string");
      ++i_;
      // Appended without looking for an equal key, so duplicates stay in the tree in text order.
      Member& m = out.members_.emplace_back();
      if (!string(m.key)) return false;
      // Recorded before whitespace is skipped, so it marks the end of the key and not the colon.
      m.key_end = i_;
      skip_ws();
      if (i_ == n_) return peek_error("EOF while parsing an object");
      if (t_[i_] != ':') return peek_error("expected `:`");
      ++i_;
      if (!value(m.value)) return false;
    }
  }

  std::string_view t_;
  std::size_t n_;
  // Offset of the next byte to take; it never exceeds n_, which keeps the unsigned subtraction in
  // hex4 valid.
  std::size_t i_ = 0;
  int depth_left_ = kMaxDepth;
  Error error_;
};

// The parser only views the caller's text, while the Document receives a copy of identical bytes,
// so the offsets stored in the tree fit that copy.
Result<Document, Error> parse(std::string_view text) {
  Parser parser(text);
  Value root;
  if (!parser.document(root)) return parser.take_error();
  return Document(std::string(text), std::move(root));
}

// Expects a finite number, since the layout below splits scientific notation at its exponent mark.
std::string format_double(double d) {
  std::string out;
  // signbit also recognises negative zero, which a comparison with 0 would miss, so "-0.0" keeps
  // its sign.
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0.0) return out + "0.0";
  // Shortest round-trip digits, then laid out by the decimal point position:
  // plain notation for moderate magnitudes, exponent notation otherwise.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars does not accept a plus sign, so it is skipped; a minus sign is left in place to be
  // read.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first digit
  const int k = kk - length;
  // Whole numbers: 1e15 has one digit and kk 16, so 15 zeros and ".0" follow. 1e16 has kk 17 and
  // goes to exponent notation.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // Small numbers: 1e-5 has kk -4 and gets four zeros, giving 0.00001, while 1e-6 has kk -5 and
    // is written with an exponent.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Text quoted the way the messages show strings: in double quotes, with
// quotes, backslashes and control characters escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default: break;
    }
    char hex[16];
    if (c < 0x20 || c == 0x7F) {
      const int len = std::snprintf(hex, sizeof hex, "\\u{%x}", c);
      out.append(hex, static_cast<std::size_t>(len));
      ++i;
      continue;
    }
    // C1 control characters (U+0080 to U+009F, encoded C2 80 to C2 9F).
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto c2 = static_cast<unsigned char>(s[i + 1]);
      if (c2 >= 0x80 && c2 <= 0x9F) {
        const int len = std::snprintf(hex, sizeof hex, "\\u{%x}", c2);
        out.append(hex, static_cast<std::size_t>(len));
        i += 2;
        continue;
      }
    }
    // Other bytes pass through one at a time, so multibyte UTF-8 characters come out unchanged.
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::integer:
      // The sign selects the accessor, because a negative integer is stored signed and the others
      // unsigned.
      return "integer `" +
             (v.is_negative() ? std::to_string(v.as_i64()) : std::to_string(v.as_u64())) + "`";
    case Kind::floating: return "floating point `" + format_double(v.as_double()) + "`";
    case Kind::string: return "string " + quote(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

}  // namespace zorvik::json
