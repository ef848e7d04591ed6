/*
 * Converts failures between errno values, Boost error codes, ErrorKind and display text. An errno
 * value enters through from_errno, which stores both its kind and its number; from_code sends
 * system codes down the same path and turns other codes into a kind or a message. On the way out,
 * code() prefers the number and falls back to a private category whose values are the ErrorKind
 * values. That category lets a kind survive a trip through an error_code.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include <boost/asio/error.hpp>

namespace zorvik {

std::string_view kind_text(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::other: return "other error";
    case ErrorKind::not_found: return "entity not found";
    case ErrorKind::permission_denied: return "permission denied";
    case ErrorKind::connection_refused: return "connection refused";
    case ErrorKind::connection_reset: return "connection reset";
    case ErrorKind::connection_aborted: return "connection aborted";
    case ErrorKind::not_connected: return "not connected";
    case ErrorKind::addr_in_use: return "address in use";
    case ErrorKind::addr_not_available: return "address not available";
    case ErrorKind::broken_pipe: return "broken pipe";
    case ErrorKind::already_exists: return "entity already exists";
    case ErrorKind::would_block: return "operation would block";
    case ErrorKind::invalid_input: return "invalid input parameter";
    case ErrorKind::invalid_data: return "invalid data";
    case ErrorKind::timed_out: return "timed out";
    case ErrorKind::write_zero: return "write zero";
    case ErrorKind::interrupted: return "operation interrupted";
    case ErrorKind::unsupported: return "unsupported";
    case ErrorKind::unexpected_eof: return "unexpected end of file";
    case ErrorKind::out_of_memory: return "out of memory";
  }
  // Reached when an integer outside the enumerators was cast to ErrorKind, as
  // KindCategory::message can do with a value of 20 or more.
  return "other error";
}

ErrorKind kind_of_errno(int err) noexcept {
  switch (err) {
    case ENOENT: return ErrorKind::not_found;
    case EPERM:
    case EACCES: return ErrorKind::permission_denied;
    case ECONNREFUSED: return ErrorKind::connection_refused;
    case ECONNRESET: return ErrorKind::connection_reset;
    case ECONNABORTED: return ErrorKind::connection_aborted;
    case ENOTCONN: return ErrorKind::not_connected;
    case EADDRINUSE: return ErrorKind::addr_in_use;
    case EADDRNOTAVAIL: return ErrorKind::addr_not_available;
    case EPIPE: return ErrorKind::broken_pipe;
    case EEXIST: return ErrorKind::already_exists;
    // EWOULDBLOCK has the same value on Linux, so a second label for it would be a duplicate case.
    case EAGAIN: return ErrorKind::would_block;
    case EINVAL: return ErrorKind::invalid_input;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case EINTR: return ErrorKind::interrupted;
    case ENOMEM: return ErrorKind::out_of_memory;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::unsupported;
    default: return ErrorKind::other;
  }
}

// The number is kept beside the kind because the mapping loses detail: EPERM and EACCES both
// become permission_denied but keep different texts.
Error Error::from_errno(int err) noexcept {
  Error e(kind_of_errno(err));
  e.os_error_ = err;
  return e;
}

// errno must be read before another library call can overwrite it, so call this directly after the
// failure.
Error Error::last_os_error() noexcept { return from_errno(errno); }

Error Error::from_code(const boost::system::error_code& ec) {
  // This tests failed(), not the value, so a code of kind other (value 0) in our own category
  // passes on to the branches below.
  if (!ec) return Error(ErrorKind::other, "no error");
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return from_errno(ec.value());
  }
  if (ec.category() == error_category()) {
    return Error(static_cast<ErrorKind>(ec.value()));
  }
  // Asio's eof belongs to a category of its own and has no errno, so without this line it would
  // end up as kind other with a message.
  if (ec == boost::asio::error::eof) return Error(ErrorKind::unexpected_eof);
  return Error(ErrorKind::other, ec.message());
}

boost::system::error_code Error::code() const noexcept {
  // Zero means that no system number is stored. Otherwise the number goes out, and from_code can
  // rebuild both number and kind from it.
  if (os_error_ != 0) return {os_error_, boost::system::system_category()};
  return make_error_code(kind_);
}

std::string Error::to_string() const {
  if (!message_.empty()) return message_;
  if (os_error_ != 0) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(os_error_, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(os_error_) + ")";
  }
  return std::string(kind_text(kind_));
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

namespace {
class KindCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zorvik"; }
  std::string message(int ev) const override {
    return std::string(kind_text(static_cast<ErrorKind>(ev)));
  }
  // Every code of this category is a failure, `other` (value 0) included:
  // otherwise an error of kind other would read as success once it travels
  // as an error_code.
  bool failed(int) const noexcept override { return true; }
};
}  // namespace

const boost::system::error_category& error_category() noexcept {
  // Boost compares categories without an id by address, so from_code recognises our codes only
  // because every caller gets this one object.
  static const KindCategory category;
  return category;
}

boost::system::error_code make_error_code(ErrorKind kind) noexcept {
  return {static_cast<int>(kind), error_category()};
}

// Boost.System's result finds this function by argument-dependent lookup on Error when value() is
// called on a failed result.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error("value of a failed result: " + e.to_string());
}

}  // namespace zorvik
