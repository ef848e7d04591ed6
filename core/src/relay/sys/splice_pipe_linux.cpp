/*
 * Moves bytes between sockets through a kernel pipe, with held_ counting what has gone in and not
 * yet come out. fill raises that count and drain works it down, so a caller refills only once
 * drain has emptied the pipe. Both report a failed splice through last_error, which relies on the
 * SIGPIPE mask that usable checks.
 */
#include "relay/sys/splice_pipe.hpp"

#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace zorvik::sys {

namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_opened{0};


boost::system::error_code last_error() {
  // Saved first because sigtimedwait below sets errno itself, to EAGAIN when no signal is pending.
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return boost::asio::error::would_block;
  if (e == EPIPE) {
    // Splicing into a socket whose peer has gone raises SIGPIPE at the
    // calling thread (there is no MSG_NOSIGNAL for splice). The engine's
    // threads block it; take the pending one so it never reaches anyone.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
  }
  return {e, boost::system::system_category()};
}

}  // namespace

std::optional<SplicePipe> SplicePipe::take() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  g_in_use.fetch_add(1, std::memory_order_relaxed);
  g_opened.fetch_add(1, std::memory_order_relaxed);
  return SplicePipe(fds[0], fds[1]);
}

// The -1 left in the source makes its destructor return early, so moving a pipe out of take()
// neither closes the descriptors twice nor lowers g_in_use twice.
SplicePipe::SplicePipe(SplicePipe&& o) noexcept
    : read_(std::exchange(o.read_, -1)),
      write_(std::exchange(o.write_, -1)),
      held_(std::exchange(o.held_, 0)) {}

SplicePipe::~SplicePipe() {
  if (read_ < 0) return;
  ::close(read_);
  ::close(write_);
  g_in_use.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t SplicePipe::in_use() noexcept { return g_in_use.load(std::memory_order_relaxed); }
std::size_t SplicePipe::opened() noexcept { return g_opened.load(std::memory_order_relaxed); }

bool SplicePipe::usable(int fd) noexcept {
  if (fd < 0) return false;
  // The sockets' own blocking mode decides whether splice waits.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  // SIGPIPE must be blocked on this thread (see last_error).
  sigset_t current;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return false;
  return sigismember(&current, SIGPIPE) == 1;
}

std::size_t SplicePipe::fill(int from, std::size_t max, boost::system::error_code& ec) noexcept {
  for (;;) {
    const ssize_t n =
        ::splice(from, nullptr, write_, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      ec.clear();
      held_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // A full pipe would also give EAGAIN, which looks the same as a socket with nothing to read;
    // hence the empty pipe required on entry.
    ec = last_error();
    return 0;
  }
}

std::size_t SplicePipe::drain(int to, boost::system::error_code& ec) noexcept {
  std::size_t moved = 0;
  while (held_ > 0) {
    const ssize_t n =
        ::splice(read_, nullptr, to, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      held_ -= static_cast<std::size_t>(n);
      moved += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Progress made before the error still counts: with 5000 bytes held and a socket that takes
    // 3000, the result is 3000 with would_block, and 2000 stay in held_ for the next call.
    ec = n == 0 ? boost::system::error_code(boost::asio::error::broken_pipe) : last_error();
    return moved;
  }
  ec.clear();
  return moved;
}

}  // namespace zorvik::sys
