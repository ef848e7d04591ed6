#include "relay/sarnix/session.hpp"

#include "common/io/strand_op.hpp"
#include "relay/sarnix/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zorvik::sarnix {

namespace asio = boost::asio;
using asio::awaitable;
using strand_op::Condition;
using strand_op::Strand;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBytes = 64 * 1024;
// A data body with at least this much still to come is read into its own buffer; a shorter
// rest comes with the next transport read, together with the frames after it.
constexpr std::size_t kDirectBody = kReadBytes;
// Encoded bytes gathered before one transport write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Bodies at least this long are written in place rather than copied next to their heads.
constexpr std::size_t kCopyBelow = 4096;
constexpr Clock::duration kMaxTimer = std::chrono::hours(24 * 365 * 100);
constexpr Clock::duration kMinKeepalive = std::chrono::milliseconds(1);
constexpr Clock::duration kMinWriteLimit = std::chrono::seconds(1);

std::atomic<std::size_t> g_live_sessions{0};

zorvik::Error cancelled_error() {
  return zorvik::Error(ErrorKind::interrupted, "sarnix operation cancelled");
}
zorvik::Error local_closed_error() {
  return zorvik::Error(ErrorKind::broken_pipe, "The local is closed and data cannot be written.");
}
zorvik::Error shutdown_read_error() { return to_io_error(Error::SessionShutdown); }
zorvik::Error shutdown_write_error() {
  return to_io_error(Error::SessionShutdown, ErrorKind::broken_pipe);
}

bool open_for_frames(StreamState s) noexcept { return s <= StreamState::LocalClosed; }

// This side may still send data on a stream in state `s`.
bool may_send(StreamState s) noexcept {
  return s == StreamState::SynSent || s == StreamState::Established ||
         s == StreamState::RemoteClosed;
}

zorvik::Error ended_inside_frame_error() {
  return zorvik::Error(ErrorKind::unexpected_eof, "sarnix transport ended inside a frame");
}

// Copies received bodies from the front of `chunks` into `buffers`, `offset` bytes of the first
// one having been read before; a body read to its end goes back to the body store.
std::size_t copy_out(std::deque<Bytes>& chunks, std::size_t& offset,
                     const MutableBufferArray& buffers) {
  std::size_t copied = 0;
  for (const auto& b : buffers) {
    auto* out = static_cast<std::uint8_t*>(b.data());
    std::size_t room = b.size();
    while (room > 0 && !chunks.empty()) {
      auto& front = chunks.front();
      const std::size_t n = std::min(room, front.size() - offset);
      std::memcpy(out, front.data() + offset, n);
      out += n;
      room -= n;
      copied += n;
      offset += n;
      if (offset == front.size()) {
        recycle_body(std::move(front));
        chunks.pop_front();
        offset = 0;
      }
    }
    if (chunks.empty()) break;
  }
  return copied;
}

}  // namespace

namespace detail {

struct StreamData {
  StreamData(const Strand& strand, std::uint32_t id, StreamState state, std::uint32_t max_window)
      : id(id), state(state), max_window(max_window), read_cv(strand), write_cv(strand) {}

  const std::uint32_t id;
  std::atomic<StreamState> state;
  const std::uint32_t max_window;
  std::uint32_t recv_window = INITIAL_STREAM_WINDOW;
  std::uint32_t send_window = INITIAL_STREAM_WINDOW;

  std::deque<Bytes> read_buffer;
  std::size_t front_offset = 0;
  std::size_t buffered = 0;
  // Of the bytes handed over to the reader's side (ReadAhead), those beyond a quarter of the
  // window: they count as unread until the reader's side comes back, so that what a stream
  // holds stays within its window and a quarter.
  std::size_t ahead_unread = 0;

  std::optional<Error> violation;  // reported once by the next read
  bool in_table = true;
  // Set on the strand; the writer's side reads it before it writes on leased credit.
  std::atomic<bool> session_gone{false};
  bool aborted = false;  // closed (reset) by its owner; operations fail as cancelled

  Condition read_cv;
  Condition write_cv;

  StreamState get() const noexcept { return state.load(std::memory_order_relaxed); }
  void set(StreamState s) noexcept { state.store(s, std::memory_order_relaxed); }
};

// Received bytes of one sub-stream taken out of the session for its reader's side (the
// received bodies themselves). Filled on the session's strand by the read that completes while
// it is empty; from that completion on only the reader's side touches it, until it is empty
// again.
struct ReadAhead {
  std::deque<Bytes> chunks;
  std::size_t offset = 0;  // bytes of the first chunk already read
  std::size_t bytes = 0;

  std::size_t take(const MutableBufferArray& buffers) {
    const std::size_t copied = copy_out(chunks, offset, buffers);
    bytes -= copied;
    return copied;
  }
};

// Send credit of one sub-stream taken out of the session for its writer's side, and the data
// frames written on it that wait for the session's strand. `credit` is filled on the strand by
// the write that completes while it is empty; from that completion on only the writer's side
// touches it. The writer's side puts frames in `outbox` and schedules one trip to the strand
// for all the frames that gather there before it runs.
struct WriteLease {
  std::size_t credit = 0;
  std::mutex mutex;
  std::vector<Frame> outbox;  // guarded by mutex
  bool scheduled = false;     // guarded by mutex: a trip to the strand is on its way
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(AnyStream transport, SessionConfig config)
      : strand(asio::make_strand(transport.get_executor())),
        transport_(std::move(transport)),
        config_(normalise(std::move(config))),
        codec_(config_.max_stream_window_size),
        pump_cv_(strand),
        closed_cv_(strand),
        keepalive_(strand),
        goaway_timer_(strand) {
    g_live_sessions.fetch_add(1);
  }
  ~SessionCore() { g_live_sessions.fetch_sub(1); }

  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  Strand strand;
  std::atomic<std::size_t> stream_count{0};
  std::atomic<std::size_t> buffered_total{0};
  std::atomic<std::uint32_t> pings_sent{0};
  std::atomic<bool> ended_flag{false};

  static SessionConfig normalise(SessionConfig c) {
    c.max_stream_window_size = std::max(c.max_stream_window_size, INITIAL_STREAM_WINDOW);
    c.keepalive_interval = std::clamp(c.keepalive_interval, kMinKeepalive, kMaxTimer);
    c.connection_write_timeout =
        std::clamp(c.connection_write_timeout, Clock::duration::zero(), kMaxTimer);
    if (!c.now) c.now = [] { return Clock::now(); };
    return c;
  }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand, read_loop(self), asio::detached);
    asio::co_spawn(strand, write_loop(self), asio::detached);
    if (config_.enable_keepalive) asio::co_spawn(strand, keepalive_loop(self), asio::detached);
  }

  // --- operations (on the strand) ---

  Result<std::shared_ptr<StreamData>, Error> open() {
    if (ended_) return Error::SessionShutdown;
    if (remote_go_away_) return Error::RemoteGoAway;
    if (next_stream_id_ > kMaxOwnStreamId) return Error::StreamsExhausted;
    const std::uint32_t id = next_stream_id_;
    next_stream_id_ += 2;
    if (streams_.contains(id)) return Error::DuplicateStream;
    auto st = std::make_shared<StreamData>(strand, id, StreamState::Init,
                                           config_.max_stream_window_size);
    streams_.emplace(id, st);
    stream_count.store(streams_.size());
    (void)send_window_update(*st);
    return st;
  }

  std::optional<Result<std::size_t>> check_read(StreamData& st, const MutableBufferArray& buffers) {
    if (st.aborted) return Result<std::size_t>(cancelled_error());
    if (st.violation) {
      const Error v = *std::exchange(st.violation, std::nullopt);
      return Result<std::size_t>(zorvik::Error(ErrorKind::invalid_data, std::string(text(v))));
    }
    if (buffers.total_size() == 0) return Result<std::size_t>(std::size_t{0});
    if (st.buffered > 0) {
      const std::size_t n = take(st, buffers);
      // The credit goes back while the session still runs; once it has gone the bytes that
      // were received are still handed out, and the next read reports the end.
      if (!st.session_gone && open_for_frames(st.get())) (void)send_window_update(st);
      return Result<std::size_t>(n);
    }
    switch (st.get()) {
      case StreamState::RemoteClosed:
      case StreamState::Closed:
        return Result<std::size_t>(std::size_t{0});
      case StreamState::Reset:
        return Result<std::size_t>(zorvik::Error(ErrorKind::connection_reset));
      default:
        break;
    }
    if (st.session_gone) return Result<std::size_t>(shutdown_read_error());
    return std::nullopt;
  }

  // A read of a sub-stream's byte-stream view. The reader's side comes here only once it has
  // read everything handed to it before. After a read that found bytes, more of them (about a
  // quarter of the window) go to `ahead`, so that the reader's next reads need no trip to this
  // strand; the reader's side has taken them, so their credit may go back at once.
  std::optional<Result<std::size_t>> check_read_ahead(StreamData& st,
                                                      const MutableBufferArray& buffers,
                                                      ReadAhead& ahead) {
    // All that was handed over before has been read: the credit held back for it goes now,
    // even when nothing new has come.
    st.ahead_unread = 0;
    const StreamState s = st.get();
    if (!st.session_gone && open_for_frames(s) && s != StreamState::Init &&
        s != StreamState::SynReceived) {
      (void)send_window_update(st);
    }
    auto r = check_read(st, buffers);
    if (r && *r && **r > 0 && st.buffered > 0) {
      hand_over(st, ahead, st.max_window / 4);
      if (!st.session_gone && open_for_frames(st.get())) (void)send_window_update(st);
    }
    return r;
  }

  std::optional<Result<std::size_t>> check_write(StreamData& st, asio::const_buffer buffer) {
    if (st.aborted) return Result<std::size_t>(cancelled_error());
    switch (st.get()) {
      case StreamState::LocalClosed:
      case StreamState::Closed:
        return Result<std::size_t>(local_closed_error());
      case StreamState::Reset:
        return Result<std::size_t>(zorvik::Error(ErrorKind::broken_pipe));
      default:
        break;
    }
    if (st.session_gone) return Result<std::size_t>(shutdown_write_error());
    if (st.send_window == 0) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(buffer.size(), st.send_window);
    const std::uint16_t flags = first_frame_flags(st);
    const auto* p = static_cast<const std::uint8_t*>(buffer.data());
    queue(Frame::data(flags, st.id, copy_bytes(p, n)));
    st.send_window -= static_cast<std::uint32_t>(n);
    return Result<std::size_t>(n);
  }

  // A write of a sub-stream's byte-stream view: as check_write, and what credit is left after
  // it goes to the writer's side, so that the writes after it need no trip to this strand
  // until it is spent.
  std::optional<Result<std::size_t>> check_write_lease(StreamData& st, asio::const_buffer buffer,
                                                       WriteLease& lease) {
    auto r = check_write(st, buffer);
    if (r && *r && **r > 0 && st.get() != StreamState::Init &&
        st.get() != StreamState::SynReceived) {
      lease.credit = st.send_window;
      st.send_window = 0;
    }
    return r;
  }

  // The data frames written on leased credit, in the order they were written. A stream that
  // can no longer send (the peer reset it, its owner dropped it, the session ended) drops them,
  // as a socket drops what it still holds on a reset.
  void drain(StreamData& st, WriteLease& lease) {
    std::vector<Frame> frames;
    {
      std::lock_guard lock(lease.mutex);
      frames.swap(lease.outbox);
      lease.scheduled = false;
    }
    if (ended_ || st.session_gone || !st.in_table || st.aborted || !may_send(st.get())) return;
    for (auto& f : frames) pending_.push_back(std::move(f));
    pump_cv_.notify();
  }

  Result<void, Error> close(StreamData& st) {
    const StreamState before = st.get();
    switch (before) {
      case StreamState::Init:
      case StreamState::SynSent:
      case StreamState::SynReceived:
      case StreamState::Established:
        st.set(StreamState::LocalClosed);
        if (st.session_gone) return Error::SessionShutdown;
        queue(Frame::window_update(kFin, st.id, 0));
        break;
      case StreamState::RemoteClosed:
        st.set(StreamState::Closed);
        if (st.session_gone) return Error::SessionShutdown;
        queue(Frame::window_update(kFin, st.id, 0));
        forget(st);
        break;
      case StreamState::LocalClosed:
      case StreamState::Closed:
      case StreamState::Reset:
        st.set(StreamState::Closed);
        if (st.session_gone) return Error::SessionShutdown;
        forget(st);
        break;
    }
    st.write_cv.notify();
    return {};
  }

  // The handle is gone (or was closed by its owner): reset what is still open.
  void drop(StreamData& st) {
    st.read_cv.notify();
    st.write_cv.notify();
    if (st.session_gone || !st.in_table) {
      st.in_table = false;
      return;
    }
    switch (st.get()) {
      case StreamState::Init:
        queue(Frame::window_update(kSyn | kRst, st.id, 0));
        break;
      case StreamState::SynReceived:
        queue(Frame::window_update(kAck | kRst, st.id, 0));
        break;
      case StreamState::SynSent:
      case StreamState::Established:
      case StreamState::RemoteClosed:
        queue(Frame::window_update(kRst, st.id, 0));
        break;
      default:
        break;
    }
    forget(st);
  }

  void abort_stream(StreamData& st) {
    st.aborted = true;
    drop(st);
  }

  void abort() { finish(zorvik::Error(ErrorKind::connection_aborted, "Session shutdown"), false); }

  std::optional<Result<void>> check_closed() {
    if (!ended_) return std::nullopt;
    if (end_error_) return Result<void>(*end_error_);
    return Result<void>();
  }

  Condition& closed_cv() { return closed_cv_; }

 private:
  // --- flow control of one stream ---

  // The flags of the stream's next frame: SYN on an own stream's first, ACK on the first of a
  // stream the peer opened (the stream moves on as that frame goes out).
  static std::uint16_t first_frame_flags(StreamData& st) {
    if (st.get() == StreamState::Init) {
      st.set(StreamState::SynSent);
      return kSyn;
    }
    if (st.get() == StreamState::SynReceived) {
      st.set(StreamState::Established);
      return kAck;
    }
    return 0;
  }

  Result<void, Error> send_window_update(StreamData& st) {
    const auto buffered = static_cast<std::uint32_t>(st.buffered + st.ahead_unread);
    const std::uint32_t delta = st.max_window - buffered - st.recv_window;
    const bool first = st.get() == StreamState::Init || st.get() == StreamState::SynReceived;
    if (!first && delta < st.max_window / 2) return {};
    const std::uint16_t flags = first_frame_flags(st);
    st.recv_window = st.max_window - buffered;
    if (st.session_gone) return Error::SessionShutdown;
    queue(Frame::window_update(flags, st.id, delta));
    return {};
  }

  std::size_t take(StreamData& st, const MutableBufferArray& buffers) {
    const std::size_t copied = copy_out(st.read_buffer, st.front_offset, buffers);
    st.buffered -= copied;
    if (st.in_table) buffered_total.fetch_sub(copied);
    return copied;
  }

  void hand_over(StreamData& st, ReadAhead& ahead, std::size_t limit) {
    std::size_t moved = 0;
    ahead.offset = st.front_offset;
    st.front_offset = 0;
    while (!st.read_buffer.empty() && moved < limit) {
      moved += st.read_buffer.front().size();
      ahead.chunks.push_back(std::move(st.read_buffer.front()));
      st.read_buffer.pop_front();
    }
    moved -= ahead.offset;
    ahead.bytes = moved;
    st.buffered -= moved;
    st.ahead_unread = moved > limit ? moved - limit : 0;
    if (st.in_table) buffered_total.fetch_sub(moved);
  }

  void forget(StreamData& st) {
    if (!st.in_table) return;
    st.in_table = false;
    buffered_total.fetch_sub(st.buffered);
    streams_.erase(st.id);
    stream_count.store(streams_.size());
  }

  // --- frames in ---

  void violate(StreamData& st, Error e) {
    st.set(StreamState::LocalClosed);
    st.violation = e;
    st.read_cv.notify();
    st.write_cv.notify();
    send_go_away(kGoAwayProtocolError);
  }

  // Applies one data or window-update frame to its stream (or refuses the peer's new stream).
  void route(Frame f) {
    auto it = streams_.find(f.stream_id);
    if (f.has(kSyn)) {
      if (it != streams_.end()) {
        send_go_away(kGoAwayProtocolError);  // the peer reuses an id in use
        return;
      }
      refuse_peer_stream(f.stream_id);
      return;
    }
    if (it == streams_.end()) return;
    const std::shared_ptr<StreamData> keep = it->second;
    StreamData& st = *keep;
    const StreamState s = st.get();

    if (!open_for_frames(s)) {
      // After the peer's FIN its window updates still count: this side may go on writing.
      if (s == StreamState::RemoteClosed && f.type == kWindowUpdate) {
        if (f.has(kRst)) {
          st.set(StreamState::Reset);
          st.read_cv.notify();
          st.write_cv.notify();
          return;
        }
        apply_credit(st, f.length);
      }
      return;
    }
    if (f.has(kAck) && s == StreamState::SynSent) st.set(StreamState::Established);
    bool wake = false;
    if (f.has(kFin)) {
      wake = true;
      if (st.get() == StreamState::LocalClosed) {
        (void)close(st);
      } else {
        st.set(StreamState::RemoteClosed);
        if (f.has(kRst)) st.set(StreamState::Reset);
      }
    } else if (f.has(kRst)) {
      st.set(StreamState::Reset);
      wake = true;
    }
    if (f.type == kWindowUpdate) {
      if (!apply_credit(st, f.length)) return;
    } else {
      if (f.length > st.recv_window) {
        violate(st, Error::RecvWindowExceeded);
        return;
      }
      st.recv_window -= f.length;
      if (f.length != 0 && f.body && !f.body->empty()) {
        st.buffered += f.body->size();
        if (st.in_table) buffered_total.fetch_add(f.body->size());
        st.read_buffer.push_back(std::move(*f.body));
        wake = true;
      }
    }
    if (wake) {
      st.read_cv.notify();
      st.write_cv.notify();
    }
  }

  bool apply_credit(StreamData& st, std::uint32_t delta) {
    if (st.send_window > UINT32_MAX - delta) {
      violate(st, Error::InvalidMsgType);
      return false;
    }
    st.send_window += delta;
    if (delta != 0) st.write_cv.notify();
    return true;
  }

  // A client takes no streams from its server: the stream is answered (ACK) and reset at
  // once; after this side's go-away or beyond the stream limit it is refused outright.
  void refuse_peer_stream(std::uint32_t id) {
    if (local_go_away_) {
      queue(Frame::window_update(kRst, id, 0));
    } else if (streams_.size() >= config_.max_stream_count) {
      queue(Frame::window_update(kAck | kRst, id, 0));
    } else {
      queue(Frame::window_update(kAck, id, config_.max_stream_window_size - INITIAL_STREAM_WINDOW));
      queue(Frame::window_update(kRst, id, 0));
    }
  }

  void handle(Frame f) {
    switch (f.type) {
      case kData:
      case kWindowUpdate:
        route(std::move(f));
        break;
      case kPing:
        if (f.has(kSyn)) {
          queue(Frame::ping(kAck, f.length));
        } else if (f.has(kAck)) {
          pings_.erase(pings_.begin(), pings_.upper_bound(f.length));
        }
        break;
      case kGoAway:
        remote_go_away_ = true;
        clear_queued();
        if (!local_go_away_) send_go_away(kGoAwayNormal);
        finish(std::nullopt, true);
        break;
      default:
        break;
    }
  }

  void send_go_away(std::uint32_t code) {
    if (ended_) return;
    clear_queued();
    queue(Frame::go_away(code));
    if (local_go_away_) return;
    local_go_away_ = true;
    keepalive_.cancel();
    if (remote_go_away_) return;
    goaway_timer_.expires_after(config_.connection_write_timeout);
    goaway_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->remote_go_away_ = true;
        self->finish(std::nullopt, true);
      }
    });
  }

  // --- frames out ---

  // Credit and pings go out before queued data frames, so that a window update never waits
  // behind other streams' data; a window update that opens, ends or resets a stream keeps its
  // place among that stream's data.
  void queue(Frame f) {
    if (ended_) return;
    if (f.type == kPing || (f.type == kWindowUpdate && !f.has(kFin) && !f.has(kRst))) {
      control_.push_back(std::move(f));
    } else {
      pending_.push_back(std::move(f));
    }
    pump_cv_.notify();
  }

  void clear_queued() {
    pending_.clear();
    control_.clear();
  }

  // --- ending ---

  // Ends the session. A clean end lets the writer put out what is already encoded (under the
  // write limit) before the transport closes; a failure closes it at once.
  void finish(std::optional<zorvik::Error> error, bool flush) {
    if (ended_) return;
    ended_ = true;
    ended_flag.store(true);
    end_error_ = std::move(error);
    keepalive_.cancel();
    goaway_timer_.cancel();
    for (auto& [id, st] : streams_) {
      st->session_gone = true;
      st->in_table = false;
      st->read_cv.notify();
      st->write_cv.notify();
    }
    streams_.clear();
    stream_count.store(0);
    buffered_total.store(0);
    if (!flush) {
      // A write in progress still refers to out_ and sent_: the writer lets go of them.
      clear_queued();
      transport_.close();
    } else if (pending_.empty() && control_.empty() && out_.empty() && !writing_) {
      transport_.close();
    }
    pump_cv_.notify();
    closed_cv_.notify();
  }

  static awaitable<void> read_loop(std::shared_ptr<SessionCore> self) {
    for (;;) {
      for (;;) {
        if (self->ended_) co_return;
        auto r = self->codec_.decode(self->recv_);
        if (!r) {
          self->finish(r.error(), false);
          co_return;
        }
        if (!*r) break;
        self->handle(std::move(**r));
      }
      if (self->codec_.pending_length() >= self->recv_.size() + kDirectBody) {
        // A large body is read from the transport straight into the buffer it is delivered
        // in, rather than into the receive buffer and then copied out.
        Frame f = *self->codec_.take_pending();
        Bytes body = take_body(f.length);
        const std::size_t have = std::min<std::size_t>(self->recv_.size(), f.length);
        std::memcpy(body.data(), self->recv_.data(), have);
        self->recv_.consume(have);
        auto [ec, n] = co_await asio::async_read(
            self->transport_, asio::buffer(body.data() + have, body.size() - have), kAwait);
        (void)n;
        if (self->ended_) co_return;
        if (ec) {
          self->finish(
              ec == asio::error::eof ? ended_inside_frame_error() : zorvik::Error::from_code(ec),
              false);
          co_return;
        }
        f.body = std::move(body);
        self->handle(std::move(f));
        continue;
      }
      auto room = self->recv_.prepare(kReadBytes);
      auto [ec, n] = co_await self->transport_.async_read_some(
          asio::buffer(room.data(), room.size()), kAwait);
      if (self->ended_) co_return;
      self->recv_.commit(n);
      if (ec == asio::error::eof && n == 0) {
        if (self->recv_.size() == 0 && !self->codec_.pending()) {
          self->finish(std::nullopt, false);
        } else {
          self->finish(ended_inside_frame_error(), false);
        }
        co_return;
      }
      if (ec && n == 0) {
        self->finish(zorvik::Error::from_code(ec), false);
        co_return;
      }
    }
  }

  // Encodes queued frames for one transport write of about kWriteBatch bytes, control frames
  // first: heads and small bodies are copied into out_, large bodies are written from the frames
  // themselves (kept in sent_ until the write is over).
  std::vector<asio::const_buffer> encode_batch() {
    for (const Frame& f : control_) FrameCodec::encode(f, out_);
    control_.clear();
    struct Seg {
      const std::uint8_t* body;  // null: out_[offset, offset + length)
      std::size_t offset, length;
    };
    std::vector<Seg> segs;
    std::size_t mark = 0, total = 0;
    while (!pending_.empty() && total < kWriteBatch) {
      Frame f = std::move(pending_.front());
      pending_.pop_front();
      const std::size_t body = f.body ? f.body->size() : 0;
      total += kHeadLen + body;
      if (body < kCopyBelow) {
        FrameCodec::encode(f, out_);
        continue;
      }
      FrameCodec::encode_head(f, out_);
      segs.push_back({nullptr, mark, out_.size() - mark});
      mark = out_.size();
      segs.push_back({f.body->data(), 0, body});
      sent_.push_back(std::move(f));
    }
    if (out_.size() > mark) segs.push_back({nullptr, mark, out_.size() - mark});
    std::vector<asio::const_buffer> gather;
    gather.reserve(segs.size());
    for (const auto& g : segs) {
      gather.emplace_back(g.body != nullptr ? g.body : out_.data() + g.offset, g.length);
    }
    return gather;
  }

  static awaitable<void> write_loop(std::shared_ptr<SessionCore> self) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(self->strand);
    const Clock::duration write_limit =
        std::max(self->config_.connection_write_timeout, kMinWriteLimit);
    for (;;) {
      if (self->pending_.empty() && self->control_.empty() && self->out_.empty()) {
        if (self->ended_) break;
        co_await self->pump_cv_.wait();
        continue;
      }
      const auto gather = self->encode_batch();
      self->writing_ = true;
      limit.expires_after(write_limit);
      auto outcome = co_await (asio::async_write(self->transport_, gather, kAwait) ||
                               limit.async_wait(kAwait));
      self->writing_ = false;
      self->out_.clear();
      self->sent_.clear();
      if (outcome.index() == 1) {
        self->finish(to_io_error(Error::ConnectionWriteTimeout, ErrorKind::timed_out), false);
        break;
      }
      auto [ec, n] = std::get<0>(outcome);
      (void)n;
      if (ec) {
        self->finish(zorvik::Error::from_code(ec), false);
        break;
      }
      if (self->ended_ && self->pending_.empty() && self->control_.empty()) break;
    }
    self->transport_.close();
  }

  static awaitable<void> keepalive_loop(std::shared_ptr<SessionCore> self) {
    // The deadline steps by whole intervals, so a tick that came late is not skipped.
    auto deadline = Clock::now() + self->config_.keepalive_interval;
    for (;;) {
      self->keepalive_.expires_at(deadline);
      auto [ec] = co_await self->keepalive_.async_wait(kAwait);
      if (self->ended_ || self->local_go_away_) co_return;
      (void)ec;
      if (Clock::now() < deadline) continue;  // woken early; wait again
      deadline += self->config_.keepalive_interval;
      self->tick();
      if (self->ended_) co_return;
    }
  }

  void tick() {
    const auto now = config_.now();
    for (const auto& [value, sent] : pings_) {
      const auto age = now > sent ? now - sent : Clock::duration::zero();
      if (age > kPingTimeout) {
        finish(zorvik::Error(ErrorKind::timed_out), false);
        return;
      }
    }
    ++ping_id_;
    queue(Frame::ping(kSyn, ping_id_));
    pings_[ping_id_] = now;
    pings_sent.store(ping_id_);
  }

  AnyStream transport_;
  SessionConfig config_;
  FrameCodec codec_;
  RecvBuffer recv_;
  std::deque<Frame> pending_;
  std::vector<Frame> control_;  // window updates that only give credit, and pings
  std::vector<std::uint8_t> out_;
  std::vector<Frame> sent_;
  bool writing_ = false;
  Condition pump_cv_;
  Condition closed_cv_;
  asio::steady_timer keepalive_;
  asio::steady_timer goaway_timer_;

  bool ended_ = false;
  std::optional<zorvik::Error> end_error_;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  std::uint32_t next_stream_id_ = 1;
  std::map<std::uint32_t, Clock::time_point> pings_;
  std::uint32_t ping_id_ = 0;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamData>> streams_;
};

}  // namespace detail

using detail::ReadAhead;
using detail::WriteLease;
using detail::SessionCore;
using detail::StreamData;

namespace {

template <class T>
std::shared_ptr<strand_op::Op<T>> make_op(const std::shared_ptr<SessionCore>& core,
                                          strand_op::Condition* cv, std::shared_ptr<void> keep,
                                          typename strand_op::Op<T>::Check check) {
  return std::make_shared<strand_op::Op<T>>(core->strand, cv, std::move(keep), std::move(check),
                                            cancelled_error());
}

}  // namespace

// --- Session ---

Session Session::new_client(AnyStream transport, SessionConfig config) {
  return Session(std::make_shared<SessionCore>(std::move(transport), std::move(config)));
}

void spawn_driver(const Session& session) {
  auto core = session.core_;
  asio::dispatch(core->strand, [core] { core->start(); });
}

awaitable<Result<StreamHandle, Error>> Session::open_stream() const {
  if (!core_) co_return Error::SessionShutdown;
  auto caller = co_await asio::this_coro::executor;
  auto core = core_;
  // The op's own result carries the engine error type; the multiplexer's error rides in a
  // holder beside it.
  auto failure = std::make_shared<std::optional<Error>>();
  auto op = make_op<std::shared_ptr<StreamData>>(
      core, nullptr, nullptr, [core, failure]() -> std::optional<Result<std::shared_ptr<StreamData>>> {
        auto r = core->open();
        if (!r) {
          *failure = r.error();
          return Result<std::shared_ptr<StreamData>>(to_io_error(r.error()));
        }
        return Result<std::shared_ptr<StreamData>>(std::move(*r));
      });
  auto r = co_await strand_op::await_op(std::move(op));
  if (!r) co_return failure->value_or(Error::SessionShutdown);
  co_return StreamHandle(core, std::move(*r), caller);
}

void Session::abort() const {
  if (!core_) return;
  asio::dispatch(core_->strand, [core = core_] { core->abort(); });
}

awaitable<Result<void>> Session::wait_closed() const {
  if (!core_) co_return Result<void>();
  auto core = core_;
  auto op = make_op<void>(core, &core->closed_cv(), core, [core] { return core->check_closed(); });
  co_return co_await strand_op::await_op(std::move(op));
}

SessionStats Session::stats() const noexcept {
  if (!core_) return {};
  return SessionStats{core_->stream_count.load(), core_->buffered_total.load(),
                      core_->pings_sent.load(), core_->ended_flag.load()};
}

asio::any_io_executor Session::get_executor() const { return core_->strand; }

std::size_t Session::live_count() noexcept { return g_live_sessions.load(); }

// --- StreamHandle ---

StreamHandle& StreamHandle::operator=(StreamHandle&& other) noexcept {
  if (this != &other) {
    drop();
    core_ = std::move(other.core_);
    data_ = std::move(other.data_);
    caller_ = std::move(other.caller_);
  }
  return *this;
}

StreamHandle::~StreamHandle() { drop(); }

void StreamHandle::drop() noexcept {
  if (!data_) return;
  auto core = std::move(core_);
  auto st = std::move(data_);
  auto strand = core->strand;
  asio::dispatch(strand, [core = std::move(core), st = std::move(st)] { core->drop(*st); });
}

std::uint32_t StreamHandle::id() const noexcept { return data_ ? data_->id : 0; }
StreamState StreamHandle::state() const noexcept {
  return data_ ? data_->get() : StreamState::Closed;
}

awaitable<Result<std::size_t>> StreamHandle::read_some(asio::mutable_buffer buffer) const {
  if (!data_) co_return shutdown_read_error();
  auto core = core_;
  StreamData* st = data_.get();
  const auto buffers = MutableBufferArray::from(buffer);
  auto op = make_op<std::size_t>(core, &st->read_cv, data_,
                                 [core, st, buffers] { return core->check_read(*st, buffers); });
  co_return co_await strand_op::await_op(std::move(op));
}

awaitable<Result<std::size_t>> StreamHandle::write_some(asio::const_buffer buffer) const {
  if (!data_) co_return shutdown_write_error();
  auto core = core_;
  StreamData* st = data_.get();
  auto op = make_op<std::size_t>(core, &st->write_cv, data_,
                                 [core, st, buffer] { return core->check_write(*st, buffer); });
  co_return co_await strand_op::await_op(std::move(op));
}

awaitable<Result<void, Error>> StreamHandle::close() const {
  if (!data_) co_return Error::SessionShutdown;
  auto core = core_;
  StreamData* st = data_.get();
  auto failure = std::make_shared<std::optional<Error>>();
  auto op = make_op<void>(core, nullptr, data_, [core, st, failure]() -> std::optional<Result<void>> {
    auto r = core->close(*st);
    if (!r) *failure = r.error();
    return Result<void>();
  });
  (void)co_await strand_op::await_op(std::move(op));
  if (*failure) co_return **failure;
  co_return Result<void, Error>();
}

// --- the sub-stream as an AnyStream ---

namespace {

// A failure of kind other is the session's end ("Session shutdown"): it travels with its text.
boost::system::error_code stream_code(const zorvik::Error& e) {
  if (e.kind() == ErrorKind::other && e.message() == text(Error::SessionShutdown)) {
    return make_error_code(Error::SessionShutdown);
  }
  return e.code();
}

class SubStream final : public StreamInterface {
 public:
  SubStream(StreamHandle handle, std::shared_ptr<SessionCore> core, std::shared_ptr<StreamData> data,
            std::shared_ptr<void> keep)
      : handle_(std::move(handle)),
        core_(std::move(core)),
        data_(std::move(data)),
        keep_(std::move(keep)) {}
  ~SubStream() override {
    // The handle resets the stream before the session's last reference may go.
    handle_ = StreamHandle();
  }

  asio::any_io_executor get_executor() override { return handle_.get_executor(); }

  void async_read_some(const MutableBufferArray& buffers, IoHandler handler) override {
    if (ahead_ && ahead_->bytes > 0) {
      // Bytes handed over earlier: no trip to the session.
      const std::size_t n = ahead_->take(buffers);
      asio::post(handle_.get_executor(),
                 asio::append(std::move(handler), boost::system::error_code(), n));
      return;
    }
    if (!ahead_) ahead_ = std::make_shared<ReadAhead>();
    auto core = core_;
    StreamData* st = data_.get();
    auto op = make_op<std::size_t>(
        core, &st->read_cv, data_, [core, st, buffers, ahead = ahead_] {
          return core->check_read_ahead(*st, buffers, *ahead);
        });
    start(std::move(op), std::move(handler), true, buffers.total_size());
  }

  void async_write_some(const ConstBufferArray& buffers, IoHandler handler) override {
    asio::const_buffer first = buffers.empty() ? asio::const_buffer() : buffers[0];
    if (lease_ && lease_->credit > 0 && first.size() > 0 && writable_here()) {
      // Credit taken earlier: the frame goes to the session without waiting for it.
      const std::size_t n = std::min(first.size(), lease_->credit);
      lease_->credit -= n;
      const auto* p = static_cast<const std::uint8_t*>(first.data());
      Frame f = Frame::data(0, data_->id, copy_bytes(p, n));
      bool trip = false;
      {
        std::lock_guard lock(lease_->mutex);
        lease_->outbox.push_back(std::move(f));
        trip = !std::exchange(lease_->scheduled, true);
      }
      if (trip) {
        asio::post(core_->strand,
                   [core = core_, st = data_, lease = lease_] { core->drain(*st, *lease); });
      }
      asio::post(handle_.get_executor(),
                 asio::append(std::move(handler), boost::system::error_code(), n));
      return;
    }
    if (!lease_) lease_ = std::make_shared<WriteLease>();
    auto core = core_;
    StreamData* st = data_.get();
    auto op = make_op<std::size_t>(
        core, &st->write_cv, data_, [core, st, first, lease = lease_] {
          return core->check_write_lease(*st, first, *lease);
        });
    start(std::move(op), std::move(handler), false, first.size());
  }

  void async_shutdown(ShutdownHandler handler) override {
    auto core = core_;
    auto st = data_;
    asio::any_io_executor ex = handle_.get_executor();
    asio::dispatch(core->strand, [core, st, ex, h = std::move(handler)]() mutable {
      auto r = core->close(*st);
      const boost::system::error_code ec =
          r ? boost::system::error_code() : boost::system::error_code(asio::error::broken_pipe);
      asio::post(ex, asio::append(std::move(h), ec));
    });
  }

  void close() noexcept override {
    ahead_.reset();  // what was handed over is dropped with the stream
    lease_.reset();  // and so is the credit not yet written on
    asio::dispatch(core_->strand, [core = core_, st = data_] { core->abort_stream(*st); });
  }

 private:
  void start(std::shared_ptr<strand_op::Op<std::size_t>> op, IoHandler handler, bool is_read,
             std::size_t requested) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    op->start(strand_op::CompleteIo{std::move(handler), handle_.get_executor(), is_read, requested,
                                    &stream_code},
              slot);
  }

  // A write on leased credit is only taken while the stream may still send as far as this side
  // knows; otherwise the write goes to the strand, which gives the exact error.
  bool writable_here() const noexcept {
    return may_send(data_->get()) && !data_->session_gone.load();
  }

  StreamHandle handle_;
  std::shared_ptr<SessionCore> core_;
  std::shared_ptr<StreamData> data_;
  std::shared_ptr<void> keep_;
  std::shared_ptr<ReadAhead> ahead_;  // made at the first read
  std::shared_ptr<WriteLease> lease_;  // made at the first write
};

}  // namespace

AnyStream StreamHandle::into_any_stream(std::shared_ptr<void> keep) && {
  auto core = core_;
  auto data = data_;
  return AnyStream::make_impl<SubStream>(std::move(*this), std::move(core), std::move(data),
                                         std::move(keep));
}

}  // namespace zorvik::sarnix
