// The client side of a multiplexed session over one established stream (TCP, TLS, REALITY,
// ShadowTLS: anything that is an AnyStream).
//
// Threads: the session and its transport live on a strand of the transport's executor (the
// worker that dialled it). Its driver is three coroutines on that strand: a reader that decodes
// frames and routes them to their streams, a writer that encodes queued frames onto the
// transport, and the keep-alive. Sub-streams are used by connections on any worker: each of
// their operations runs on the session's strand and completes on the caller's own executor.
//
// Flow control: every sub-stream starts with a 262,144-byte window each way; the first window
// update (with SYN) raises the receive window to `max_stream_window_size`, and a reader gives
// credit back once half of that window has been read. Received data is kept per stream up to
// its receive window, so a slow sub-stream never stops the session from reading the transport
// for the others; a peer that sends beyond a window breaks the protocol (go-away with code 1).
// A writer waiting for credit is woken when the session routes the peer's window update (or the
// stream's FIN, RST, or the session's end), whether or not a read is outstanding.
//
// Reading through a sub-stream's byte-stream view (into_any_stream): a read that finds bytes
// also takes about a quarter of the window more out of the session for the reader's side (the
// received bodies themselves, no copy), and the reads after it are served there, on the
// reader's own executor, until it is empty; only then does a read go to the session's strand
// again. The reader's side has taken those bytes, so up to a quarter of the window of them
// counts as read at once and its credit may go back to the peer while they are still being
// read (a larger hand-over counts as unread beyond that until the reader's side comes back):
// what a stream holds stays within its window and a quarter.
//
// Writing through that view: a write that goes to the session's strand also takes the send
// credit left after it for the writer's side; the writes after it spend that credit there, on
// the writer's own executor, complete at once, and hand their frames to the strand in batches
// (one trip for all the frames that gather before it runs). Only a write that finds no leased
// credit goes to the strand (and waits there for the peer's window update), so what is sent
// never exceeds what the peer granted. Frames written on leased credit for a stream that the
// peer has reset meanwhile are dropped, as a socket drops its unsent bytes on a reset.
//
// Receiving: a data body with 64 KiB or more still to come is read from the transport straight
// into the buffer it is delivered in. Large bodies come from the body store (frame.hpp) and go
// back to it once read.
//
// Sending: window updates that only give credit, and pings, go out ahead of queued data frames,
// so that one stream's queued data never holds back another's credit; a window update that
// opens, ends or resets a stream keeps its place among that stream's frames.
//
// Keep-alive: a ping (SYN, values 1, 2, ...) every `keepalive_interval`; at a tick that finds a
// ping unanswered for more than 30 s the session fails (kind timed out). Go-away: the peer's is
// answered with code 0 and ends the session; a protocol violation sends code 1, after which own
// streams go on and peer streams are refused until one write time-out later.
//
// Ending: a clean end (transport end between frames, go-away both ways) and a failure both fail
// waiting operations of every sub-stream: reads give what was already received, then
// "Session shutdown"; writes fail with broken pipe, "Session shutdown".
#pragma once

#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "relay/sarnix/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zorvik::sarnix {

// The window every sub-stream starts with, in both directions.
inline constexpr std::uint32_t INITIAL_STREAM_WINDOW = 262144;
// An unanswered ping older than this fails the session at the next keep-alive tick.
inline constexpr std::chrono::seconds kPingTimeout{30};
// The highest id this side may give its own streams.
inline constexpr std::uint32_t kMaxOwnStreamId = 4294967293u;

using Clock = std::chrono::steady_clock;

struct SessionConfig {
  Clock::duration keepalive_interval = std::chrono::seconds(30);
  // The go-away wait, and the limit on one write to the transport (at least 1 s for that).
  Clock::duration connection_write_timeout = std::chrono::seconds(10);
  std::size_t accept_backlog = 256;
  std::size_t max_stream_count = 65535;
  std::uint32_t max_stream_window_size = 2097152;
  bool enable_keepalive = true;
  // The clock pings are dated with; null means the steady clock. Tests move it on.
  std::function<Clock::time_point()> now;
};

enum class StreamState : std::uint8_t {
  Init,
  SynSent,
  SynReceived,
  Established,
  LocalClosed,
  RemoteClosed,
  Closed,
  Reset,
};

namespace detail {
class SessionCore;
struct StreamData;
}  // namespace detail

// Counters for tests and monitoring; read on any thread.
struct SessionStats {
  std::size_t streams = 0;         // sub-streams in the session's table
  std::size_t buffered_bytes = 0;  // received bytes not yet read, all streams
  std::uint32_t pings_sent = 0;
  bool ended = false;
};

class StreamHandle;

class Session {
 public:
  Session() noexcept = default;

  // A session over `transport`, on which the handshake has been written. Nothing is sent and
  // nothing runs until spawn_driver. `max_stream_window_size` below INITIAL_STREAM_WINDOW is
  // raised to it; keep-alive and write time-outs are bounded to 100 years.
  static Session new_client(AnyStream transport, SessionConfig config);

  // Opens a sub-stream from any executor; the handle's operations complete on that executor.
  // Fails with SessionShutdown (ended), RemoteGoAway (the peer sent go-away) or
  // StreamsExhausted.
  boost::asio::awaitable<Result<StreamHandle, Error>> open_stream() const;

  // Ends the session now: the transport is closed, every sub-stream's waiting operation fails.
  void abort() const;
  // Waits until the session has ended: success for a clean end, else the error that ended it.
  boost::asio::awaitable<Result<void>> wait_closed() const;

  SessionStats stats() const noexcept;
  bool valid() const noexcept { return core_ != nullptr; }
  boost::asio::any_io_executor get_executor() const;

  // Sessions alive in the process (for leak checks).
  static std::size_t live_count() noexcept;

 private:
  friend void spawn_driver(const Session& session);
  explicit Session(std::shared_ptr<detail::SessionCore> core) noexcept : core_(std::move(core)) {}
  std::shared_ptr<detail::SessionCore> core_;
};

// Starts the session's reader, writer and keep-alive on its strand.
void spawn_driver(const Session& session);

// One sub-stream. Move-only; dropping it resets the stream (RST) unless it has closed both ways.
class StreamHandle {
 public:
  StreamHandle() noexcept = default;
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&& other) noexcept;
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle();

  bool valid() const noexcept { return data_ != nullptr; }
  std::uint32_t id() const noexcept;
  StreamState state() const noexcept;

  // Reads at least one byte; 0 at the end of the stream (or for an empty buffer). Errors: the
  // peer reset the stream (kind connection reset), a protocol violation on this stream (kind
  // invalid data), the session's end (kind other, "Session shutdown").
  boost::asio::awaitable<Result<std::size_t>> read_some(boost::asio::mutable_buffer buffer) const;
  // Sends up to the send credit; waits while there is none. Errors (kind broken pipe): after
  // close "The local is closed and data cannot be written.", after the peer's reset (no
  // text), after the session's end "Session shutdown".
  boost::asio::awaitable<Result<std::size_t>> write_some(boost::asio::const_buffer buffer) const;
  // Half-closes (FIN) or finishes the stream; SessionShutdown when the session has gone (the
  // state changes all the same).
  boost::asio::awaitable<Result<void, Error>> close() const;

  // The sub-stream as a byte stream; `keep` is held as long as the stream (the session's
  // connection). Shutdown sends FIN; close resets the stream.
  AnyStream into_any_stream(std::shared_ptr<void> keep) &&;

  // The executor operations complete on (the one that opened the stream).
  boost::asio::any_io_executor get_executor() const { return caller_; }

 private:
  friend class detail::SessionCore;
  friend class Session;
  StreamHandle(std::shared_ptr<detail::SessionCore> core, std::shared_ptr<detail::StreamData> data,
               boost::asio::any_io_executor caller) noexcept
      : core_(std::move(core)), data_(std::move(data)), caller_(std::move(caller)) {}
  void drop() noexcept;

  std::shared_ptr<detail::SessionCore> core_;
  std::shared_ptr<detail::StreamData> data_;
  boost::asio::any_io_executor caller_;
};

}  // namespace zorvik::sarnix
