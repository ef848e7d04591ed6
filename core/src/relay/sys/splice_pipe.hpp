// A kernel pipe that moves a direct tunnel's bytes from one socket to the
// other without copying them through the engine (Linux splice): the bytes go
// socket -> pipe -> socket as page references.
//
// A pipe is only held while bytes move: a direction opens one when its socket
// has something to give and closes it once the socket runs dry (two system
// calls per burst; an idle tunnel holds no pipe and no descriptor for one).
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>

namespace zorvik::sys {

class SplicePipe {
 public:
  // True when `fd` can take part: a socket in non-blocking mode (set here if
  // it is not) on a thread that blocks SIGPIPE, as the engine's workers do.
  static bool usable(int fd) noexcept;

  // A new pipe; none when the system has no pipe to give (the caller copies
  // through a buffer instead).
  static std::optional<SplicePipe> take();

  SplicePipe(SplicePipe&& o) noexcept;
  SplicePipe& operator=(SplicePipe&& o) = delete;
  SplicePipe(const SplicePipe&) = delete;
  ~SplicePipe();

  // Moves what socket `from` has at once, at most `max` bytes, into the pipe.
  // Returns the bytes moved; 0 with `ec` clear at the end of the stream, 0
  // with would_block when there is nothing yet, 0 with the error otherwise.
  // Call only when the pipe is empty.
  std::size_t fill(int from, std::size_t max, boost::system::error_code& ec) noexcept;
  // Moves what the pipe holds to socket `to`, as far as the socket takes it
  // now. Returns the bytes moved; would_block when the socket is full.
  std::size_t drain(int to, boost::system::error_code& ec) noexcept;
  // Bytes in the pipe.
  std::size_t held() const noexcept { return held_; }

  // Pipes open now, process-wide (what moving tunnels hold), and pipes
  // opened since the start (for tests and diagnostics).
  static std::size_t in_use() noexcept;
  static std::size_t opened() noexcept;

 private:
  SplicePipe(int read_end, int write_end) noexcept : read_(read_end), write_(write_end) {}

  int read_ = -1;
  int write_ = -1;
  std::size_t held_ = 0;
};

}  // namespace zorvik::sys
