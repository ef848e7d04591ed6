// The engine's error value. Failures on the data path travel as values
// (Result<T>), never as exceptions across an asynchronous boundary.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace zorvik {

// What went wrong, coarsely; callers branch on this, users read the text.
enum class ErrorKind : std::uint8_t {
  other,
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  connection_aborted,
  not_connected,
  addr_in_use,
  addr_not_available,
  broken_pipe,
  already_exists,
  would_block,
  invalid_input,
  invalid_data,
  timed_out,
  write_zero,
  interrupted,
  unsupported,
  unexpected_eof,
  out_of_memory,
};

// Short description of a kind ("timed out", "unexpected end of file", ...).
std::string_view kind_text(ErrorKind kind) noexcept;

// An I/O error: a kind, and either a system error number or a message of its
// own. Display text: the message when there is one; for a system error its
// description followed by " (os error N)"; else the kind's description.
class Error {
 public:
  Error() noexcept = default;
  explicit Error(ErrorKind kind) noexcept : kind_(kind) {}
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // A system error number (errno) with the kind it maps to.
  static Error from_errno(int err) noexcept;
  // The calling thread's errno.
  static Error last_os_error() noexcept;
  // An Asio / system error code: system errors keep their number; our own
  // category keeps its kind; anything else becomes a message.
  static Error from_code(const boost::system::error_code& ec);

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  int raw_os_error() const noexcept { return os_error_; }

  // The error as an error_code, for completion handlers that only carry one
  // (a message of our own is not carried; the kind is).
  boost::system::error_code code() const noexcept;

  std::string to_string() const;

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.kind_ == b.kind_ && a.os_error_ == b.os_error_ && a.message_ == b.message_;
  }

 private:
  ErrorKind kind_ = ErrorKind::other;
  int os_error_ = 0;
  std::string message_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// The error category of codes made from an ErrorKind (see Error::code).
const boost::system::error_category& error_category() noexcept;
boost::system::error_code make_error_code(ErrorKind kind) noexcept;

// Maps an errno value to its kind.
ErrorKind kind_of_errno(int err) noexcept;

// Result<T> holds a T or an Error. Result<void> holds nothing or an Error.
template <class T, class E = Error>
using Result = boost::system::result<T, E>;

// Called by Result::value() on an error; throws std::system_error-like
// BadResultAccess. Only misuse reaches it: callers test before they take.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace zorvik
