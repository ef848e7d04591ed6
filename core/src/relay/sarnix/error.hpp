// The multiplexer's own failures: a plain enumeration with fixed texts, shared by the session
// and its sub-streams. Where one has to travel as an engine error it becomes an error of kind
// other with the same text (to_io_error).
#pragma once

#include "common/error.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string_view>

namespace zorvik::sarnix {

enum class Error : std::uint8_t {
  InvalidVersion,
  InvalidMsgType,
  SessionShutdown,
  StreamsExhausted,
  DuplicateStream,
  RecvWindowExceeded,
  Timeout,
  StreamClosed,
  UnexpectedFlag,
  RemoteGoAway,
  ConnectionReset,
  ConnectionWriteTimeout,
  KeepAliveTimeout,
  SubStreamRemoteClosing,
  WouldBlock,
};

// The display text ("Session shutdown", ...).
std::string_view text(Error e) noexcept;
// The variant's name ("SessionShutdown", ...).
std::string_view debug_name(Error e) noexcept;
// The error as an engine error: kind other, the same text.
zorvik::Error to_io_error(Error e);
// The same text with another kind (a write on a session that has gone is a broken pipe).
zorvik::Error to_io_error(Error e, ErrorKind kind);

// The error as an error_code of the multiplexer's own category (value = variant + 1), for a
// sub-stream used through AnyStream: Error::from_code gives back its text (kind other).
const boost::system::error_category& error_category() noexcept;
boost::system::error_code make_error_code(Error e) noexcept;

}  // namespace zorvik::sarnix
