// Building the diagnostic texts of settings records: a record prints as
// `Name { field: value, ... }`, texts quoted with backslash escapes, lists in
// brackets, optional values as None or Some(...).
//
// Secret values never reach these texts. Fields that hold keys or passwords
// print the mask instead of their value, whatever the value is (an empty key
// prints the mask too, so the text does not even tell whether one was set).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::debug_text {

inline constexpr std::string_view kMask = "<redacted>";

// "text" with \" \\ \n \r \t and \u{..} for other control characters.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Writes `Name { a: 1, b: "x" }` one field at a time.
class Record {
 public:
  Record(std::string& out, std::string_view name);
  // The value is written as given (already formatted).
  Record& raw(std::string_view key, std::string_view formatted);
  Record& text(std::string_view key, std::string_view value);
  Record& text_list(std::string_view key, std::span<const std::string> values);
  Record& optional_text(std::string_view key, const std::optional<std::string>& value);
  Record& flag(std::string_view key, bool value);
  Record& secret(std::string_view key);
  // A list of secrets: the mask once per element.
  Record& secret_list(std::string_view key, std::size_t count);
  template <class Int>
  Record& number(std::string_view key, Int value) {
    return raw(key, std::to_string(value));
  }
  template <class Int>
  Record& optional_number(std::string_view key, const std::optional<Int>& value) {
    return raw(key, value ? "Some(" + std::to_string(*value) + ")" : std::string("None"));
  }
  // Closes the record; `more` ends it with ", .." (fields left out on purpose).
  void finish(bool more = false);

 private:
  void key(std::string_view k);
  std::string& out_;
  bool first_ = true;
};

// Whether an HTTP header of this name carries credentials (authorization,
// cookies, tokens, keys), so that its value must not be printed.
bool is_secret_header(std::string_view name);

}  // namespace zorvik::debug_text
