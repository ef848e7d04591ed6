/*
 * Runs the client side of an HTTP/2 connection over any byte stream, with nghttp2 keeping the
 * protocol state and the I/O done here. Connection::handshake sends the opening frames, then
 * starts a read loop, a write pump and an optional keep-alive loop on one strand. Calls on a
 * Stream become operations on that strand that check a StreamState and park on its conditions
 * until an nghttp2 callback changes it. Session calls merely queue frames, so code that queues one
 * must also wake the pump. Handles share a ConnectionOwner, whose destruction begins a graceful
 * close.
 */
#include "relay/h2/connection.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/io/strand_op.hpp"

#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

namespace zorvik::h2 {

namespace asio = boost::asio;
using asio::awaitable;
using Strand = strand_op::Strand;
using strand_op::Condition;

namespace {

// Completion results arrive as a tuple with the error code in it, so the loops below choose what a
// failed read or write means instead of catching exceptions.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Frames gathered before one transport write: large enough to batch a window's worth of DATA
// frames, small enough to keep latency of control frames low.
constexpr std::size_t kFlushBytes = 64 * 1024;
constexpr std::size_t kReadBytes = 64 * 1024;
// A write smaller than one full DATA frame (16 KiB payload and its header) is
// pushed out at once, past Nagle's algorithm; see ConnectionCore::push.
constexpr std::size_t kPushBelow = 16 * 1024 + 9;

Error cancelled_error() { return Error(ErrorKind::interrupted, "h2 operation cancelled"); }
Error closed_error() { return Error(ErrorKind::not_connected, "h2 connection closed"); }

std::string http2_code_text(std::uint32_t code) { return nghttp2_http2_strerror(code); }

}  // namespace

// Compares names exactly and returns the first match. HTTP/2 field names are lower case, so the
// caller must ask in lower case. The pointer is into this Response and lives no longer than its
// headers.
const std::string* Response::find(std::string_view name) const noexcept {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

namespace detail {

// The state of one request stream, shared by its handle, its parked operations and the core's map.
// It outlives its removal from the map, which lets a reader collect body bytes that arrived before
// the stream closed.
struct StreamState {
  explicit StreamState(const Strand& strand) : read_cv(strand), write_cv(strand) {}

  std::int32_t id = -1;

  // Response head being received, then complete.
  unsigned pending_status = 0;
  HeaderList pending_headers;
  // Running size of the header block being received, set back to zero when a new block begins.
  std::size_t header_bytes = 0;
  bool head_done = false;
  Response head;
  HeaderList trailers;

  // Received body not yet read out.
  std::deque<std::vector<std::uint8_t>> chunks;
  // Bytes of the first chunk that were already read out; it returns to 0 when that chunk is
  // popped.
  std::size_t front_offset = 0;
  // Unread bytes over all chunks. This much window credit is still withheld from the peer.
  std::size_t buffered = 0;
  bool remote_ended = false;

  // Request body queued for the session.
  bool has_body = false;
  std::vector<std::uint8_t> out;
  // Bytes of out before this offset have been handed to the session; the rest is what out_pending
  // and queued_bytes count.
  std::size_t out_offset = 0;
  bool write_ended = false;
  // The session was told that there is no data and will not ask again by itself; resume() has to
  // wake it.
  bool deferred = false;

  bool closed = false;   // the session has closed the stream (or never started it)
  bool dropped = false;  // the handle is gone; data arriving now is thrown away
  // The first error stays: the places that set it check that it is empty, so a later consequence
  // does not hide the cause.
  std::optional<Error> error;
  // The code of a RST_STREAM received from the peer. It is -1 for none, since 0 is a valid code,
  // and atomic because reset_code() reads it outside the strand.
  std::atomic<std::int64_t> peer_reset{-1};

  Condition read_cv;   // head, data, end, close
  Condition write_cv;  // queue space, close

  std::size_t out_pending() const { return out.size() - out_offset; }
};

// One ping under way. It is shared by its operation and the core's list, and its payload is what
// ties an acknowledgement to it.
struct PingState {
  explicit PingState(const Strand& strand) : limit(strand), cv(strand) {}
  std::array<std::uint8_t, 8> opaque{};
  asio::steady_timer limit;
  Condition cv;  // acknowledgement, time limit, connection end
  std::chrono::steady_clock::time_point sent;
  std::optional<std::chrono::steady_clock::duration> rtt;
  std::optional<Error> error;
  bool started = false;
  bool expired = false;
};

// Operations run as step machines on the connection's strand (common/io/strand_op.hpp); a
// cancelled one completes with "h2 operation cancelled".
template <class T>
using Op = strand_op::Op<T>;
using strand_op::await_op;

// Adds the cancellation error as the last argument, so the operations made here report a
// cancellation with the same text.
template <class T, class... Args>
std::shared_ptr<Op<T>> make_op(Args&&... args) {
  return std::make_shared<Op<T>>(std::forward<Args>(args)..., cancelled_error());
}

// Owns the transport and the nghttp2 session. The loops and operations keep it alive through
// shared pointers, while the session holds a plain pointer to it as user data, so the object must
// stay at one address. Once start() has spawned the loops, the session, the stream map and the
// buffers belong to the strand.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  // strand is declared ahead of transport_, so it is initialised first and takes its executor from
  // the parameter before that is moved away. Swapping the two declarations would ask a moved-from
  // stream.
  ConnectionCore(AnyStream transport, const ConnectionOptions& options)
      : strand(asio::make_strand(transport.get_executor())),
        transport_(std::move(transport)),
        options_(options),
        pump_cv_(strand),
        closed_cv_(strand),
        close_deadline_(strand),
        keepalive_timer_(strand) {}

  ~ConnectionCore() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  Strand strand;
  // The atomics are what Connection's getters read from other threads; they are written on the
  // strand.
  std::atomic<bool> accepting{true};
  // -1 means that no GOAWAY came, because 0 is a valid code.
  std::atomic<std::int64_t> goaway_code{-1};
  std::atomic<std::size_t> open_streams{0};
  std::atomic<std::size_t> buffered_bytes{0};
  std::atomic<std::size_t> queued_bytes{0};
  std::atomic<std::size_t> keepalive_acks{0};

  // Builds the session and writes the preface, SETTINGS and the connection WINDOW_UPDATE.
  // Runs before the loops exist, so nothing else touches the core yet.
  awaitable<Result<void>> start() {
    if (auto r = make_session(); !r) co_return r.error();
    std::vector<std::uint8_t> first;
    // No size limit here, so everything the session has queued goes out in a single write.
    if (auto r = drain_session(first, std::numeric_limits<std::size_t>::max()); !r) {
      co_return r.error();
    }
    auto [ec, n] = co_await asio::async_write(transport_, asio::buffer(first), kAwait);
    (void)n;
    if (ec) co_return Error::from_code(ec);
    push_fd_ = nagled_tcp_socket(transport_.native_handle());
    auto self = shared_from_this();
    // Starts the silence clock. With the default time point the keep-alive loop would take the
    // peer for silent from the start.
    last_read_ = std::chrono::steady_clock::now();
    asio::co_spawn(strand, read_loop(self), asio::detached);
    asio::co_spawn(strand, write_pump(self), asio::detached);
    // An interval of zero turns keep-alive off.
    if (options_.keepalive_interval.count() > 0) {
      asio::co_spawn(strand, keepalive_loop(self), asio::detached);
    }
    co_return Result<void>();
  }

  // --- operations; all run on the strand ---

  Result<std::shared_ptr<StreamState>> open(const Request& request, bool end_stream) {
    // Tested here on the strand even though can_open() exists, because the connection may have
    // ended since the caller asked.
    if (!accepting.load() || ended_ || closing_) {
      return Error(ErrorKind::not_connected, "h2 connection is not accepting new streams");
    }
    if (request.method.empty() || request.path.empty() || request.scheme.empty()) {
      return Error(ErrorKind::invalid_input, "h2 request needs a method, a scheme and a path");
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(4 + request.headers.size());
    // The entries point into the request's strings. With NGHTTP2_NV_FLAG_NONE nghttp2 copies names
    // and values on submission, so the strings are needed no longer than that call. The const_cast
    // is there because nghttp2_nv has non-const pointers.
    auto add = [&nva](const std::string& name, const std::string& value) {
      nva.push_back(nghttp2_nv{
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    // Pseudo-header fields must come before the regular ones in HTTP/2, so these are added first.
    static const std::string kMethod = ":method", kScheme = ":scheme",
                             kAuthority = ":authority", kPath = ":path";
    add(kMethod, request.method);
    add(kScheme, request.scheme);
    if (!request.authority.empty()) add(kAuthority, request.authority);
    add(kPath, request.path);
    for (const auto& h : request.headers) {
      if (!valid_field(h)) {
        return Error(ErrorKind::invalid_input, "h2 invalid header field: " + h.name);
      }
      add(h.name, h.value);
    }
    // valid_field covers the caller's own header fields; the values of the pseudo-header fields
    // are checked here, before anything is submitted.
    for (const auto& h : {std::cref(request.method), std::cref(request.path),
                          std::cref(request.authority), std::cref(request.scheme)}) {
      if (!nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(h.get().data()),
                                      h.get().size())) {
        return Error(ErrorKind::invalid_input, "h2 invalid request line value");
      }
    }

    auto st = std::make_shared<StreamState>(strand);
    st->has_body = !end_stream;
    nghttp2_data_provider provider{};
    provider.read_callback = &ConnectionCore::on_data_source_read;
    // Queues the request and returns its id; the frame leaves when the pump runs. Without a
    // provider the head itself ends the stream. Since sending can still fail later, success here
    // does not mean that the peer saw the request: see on_frame_not_send.
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                   end_stream ? nullptr : &provider, nullptr);
    if (id < 0) {
      return Error(ErrorKind::other, std::string("h2 request not submitted: ") +
                                         nghttp2_strerror(id));
    }
    st->id = id;
    // Entered before the strand is given up, so that the callbacks, which look a stream up by its
    // id, find it when the pump sends the head.
    streams_.emplace(id, st);
    open_streams.fetch_add(1);
    notify_pump();
    return st;
  }

  // --- checks of the parked operations; each gives the result or nothing (wait) ---

  std::optional<Result<Response>> check_response(StreamState& st) {
    // The head is tested before the error, so a response that arrived in full can still be read
    // after the stream failed. It is returned as a copy and can be asked for again.
    if (st.head_done) return Result<Response>(st.head);
    if (st.error) return Result<Response>(*st.error);
    if (st.closed) {
      return Result<Response>(
          Error(ErrorKind::unexpected_eof, "h2 stream closed before the response head"));
    }
    return std::nullopt;
  }

  // The order of the tests decides what a reader sees: bytes already received first, then the
  // proper end of the body, then an error. A failure after a complete body is therefore not
  // reported, and one in mid-body shows up after the bytes before it. A result of 0 for a
  // non-empty buffer means the end.
  std::optional<Result<std::size_t>> check_read(StreamState& st, asio::mutable_buffer buffer) {
    if (buffer.size() == 0) return Result<std::size_t>(std::size_t{0});
    if (st.buffered > 0) return Result<std::size_t>(take_body(st, buffer));
    if (st.remote_ended) return Result<std::size_t>(std::size_t{0});
    if (st.error) return Result<std::size_t>(*st.error);
    if (st.closed) return Result<std::size_t>(std::size_t{0});
    return std::nullopt;
  }

  std::optional<Result<std::size_t>> check_write(StreamState& st, asio::const_buffer buffer) {
    if (st.error) return Result<std::size_t>(*st.error);
    if (!st.has_body || st.write_ended) {
      return Result<std::size_t>(
          Error(ErrorKind::broken_pipe, "h2 request body already ended"));
    }
    if (st.closed) return Result<std::size_t>(Error(ErrorKind::broken_pipe, "h2 stream closed"));
    if (buffer.size() == 0) return Result<std::size_t>(std::size_t{0});
    const std::size_t pending = st.out_pending();
    // Waits while the queue is full, otherwise takes what fits. With a limit of 100 bytes, 70
    // pending and 50 offered, 30 are taken and 30 is returned; the next write then parks until the
    // session has fetched some.
    if (pending >= options_.max_send_buffer) return std::nullopt;
    const std::size_t n = std::min(options_.max_send_buffer - pending, buffer.size());
    const auto* p = static_cast<const std::uint8_t*>(buffer.data());
    st.out.insert(st.out.end(), p, p + n);
    queued_bytes.fetch_add(n);
    resume(st);
    return Result<std::size_t>(n);
  }

  // --- operations as parked step machines ---

  std::shared_ptr<Op<std::shared_ptr<StreamState>>> open_op(std::shared_ptr<Request> request,
                                                            bool end_stream) {
    // No condition is given, because the check yields a result on its first run and the operation
    // has nothing to wait for.
    auto self = shared_from_this();
    return make_op<std::shared_ptr<StreamState>>(
        strand, nullptr, nullptr,
        [self, request, end_stream]() -> std::optional<Result<std::shared_ptr<StreamState>>> {
          return self->open(*request, end_stream);
        });
  }

  std::shared_ptr<Op<Response>> read_response_op(std::shared_ptr<StreamState> st) {
    auto self = shared_from_this();
    // The check uses a plain pointer and relies on st, passed next to the condition, to keep the
    // state alive.
    StreamState* raw = st.get();
    return make_op<Response>(strand, &raw->read_cv, st,
                                          [self, raw] { return self->check_response(*raw); });
  }

  std::shared_ptr<Op<std::size_t>> read_some_op(std::shared_ptr<StreamState> st,
                                                asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    StreamState* raw = st.get();
    return make_op<std::size_t>(
        strand, &raw->read_cv, st, [self, raw, buffer] { return self->check_read(*raw, buffer); });
  }

  // A read of the stream used as a byte stream: the head first (a 2xx status is skipped, any
  // other fails the read), then the body.
  std::shared_ptr<Op<std::size_t>> read_body_op(std::shared_ptr<StreamState> st,
                                                std::shared_ptr<bool> head_seen,
                                                asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    StreamState* raw = st.get();
    return make_op<std::size_t>(
        strand, &raw->read_cv, st,
        [self, raw, head_seen, buffer]() -> std::optional<Result<std::size_t>> {
          // The flag is shared by the reads of one adapter, so the head is judged once. A refused
          // status leaves it false, and later reads fail in the same way: 204 goes on to the body,
          // 302 fails.
          if (!*head_seen) {
            auto head = self->check_response(*raw);
            if (!head) return std::nullopt;
            if (!*head) return Result<std::size_t>(head->error());
            const unsigned status = (*head)->status;
            if (status < 200 || status > 299) {
              return Result<std::size_t>(
                  Error(ErrorKind::other, "h2 unexpected status " + std::to_string(status)));
            }
            *head_seen = true;
          }
          return self->check_read(*raw, buffer);
        });
  }

  std::shared_ptr<Op<std::size_t>> write_some_op(std::shared_ptr<StreamState> st,
                                                 asio::const_buffer buffer) {
    auto self = shared_from_this();
    StreamState* raw = st.get();
    return make_op<std::size_t>(
        strand, &raw->write_cv, st,
        [self, raw, buffer] { return self->check_write(*raw, buffer); });
  }

  void close_write(StreamState& st) {
    // Repeated calls, and calls on a request without a body, do nothing.
    if (!st.has_body || st.write_ended) return;
    st.write_ended = true;
    // Needed even when the queue is empty: the session has to ask the data source again to learn
    // that the body has ended.
    resume(st);
  }

  // Ends the stream from our side. The error is stored before the conditions are notified, so the
  // woken operations find it, and unread body bytes are given back as window credit. RST_STREAM is
  // queued only while the session still has the stream.
  void reset(StreamState& st, std::uint32_t code, std::optional<Error> error) {
    if (!st.error && error) st.error = std::move(error);
    st.write_ended = true;
    drop_buffered(st);
    if (!st.closed && !ended_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
      notify_pump();
    }
    st.read_cv.notify();
    st.write_cv.notify();
  }

  // The handle went away: the stream is reset unless it already ended both ways.
  void drop(StreamState& st) {
    // Set first, so body data that arrives before the session closes the stream is discarded with
    // its credit returned. No error is stored, as no handle is left to read it.
    st.dropped = true;
    reset(st, kCancel, std::nullopt);
  }

  using Duration = std::chrono::steady_clock::duration;

  std::shared_ptr<Op<Duration>> ping_op(Duration limit) {
    auto self = shared_from_this();
    auto p = std::make_shared<PingState>(strand);
    auto op = make_op<Duration>(
        strand, &p->cv, p, [self, p, limit]() -> std::optional<Result<Duration>> {
          // The check runs once to send the ping and again after each wake-up. An acknowledgement
          // is tested before the time limit, so it wins when both have happened by then.
          if (!p->started) {
            p->started = true;
            if (auto r = self->send_ping(p, limit); !r) return Result<Duration>(r.error());
            return std::nullopt;
          }
          if (p->rtt) return Result<Duration>(*p->rtt);
          if (p->error) return Result<Duration>(*p->error);
          if (p->expired) return Result<Duration>(Error(ErrorKind::timed_out, "h2 ping timed out"));
          return std::nullopt;
        });
    // Takes the finished ping off the core's list, so later acknowledgements are not compared with
    // it, and stops its timer.
    op->on_done([self, p] {
      std::erase(self->pings_, p);
      p->limit.cancel();
    });
    return op;
  }

  std::shared_ptr<Op<void>> wait_closed_op() {
    auto self = shared_from_this();
    return make_op<void>(
        strand, &closed_cv_, self, [self]() -> std::optional<Result<void>> {
          // finish() sets ended_ and end_error_ together; without a stored error the end was a
          // clean one.
          if (!self->ended_) return std::nullopt;
          if (self->end_error_) return Result<void>(*self->end_error_);
          return Result<void>();
        });
  }

  // Graceful close: GOAWAY, no new streams, the open ones run to their end.
  void begin_close() {
    // A second call does nothing, so an explicit close() and the last handle going away can both
    // lead here.
    if (ended_ || closing_) return;
    closing_ = true;
    accepting.store(false);
    // Once GOAWAY is out and the last stream has ended, the session wants neither to read nor to
    // write, which write_pump takes as the clean end.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    notify_pump();
  }

  void abort() { finish(Error(ErrorKind::connection_aborted, "h2 connection aborted")); }

 private:
  Result<void> send_ping(const std::shared_ptr<PingState>& p, Duration limit) {
    if (ended_) return end_error_.value_or(closed_error());
    // The counter is shared with keepalive_loop, so no two pings under way carry the same payload
    // and an acknowledgement matches just one of them.
    const std::uint64_t n = ++ping_counter_;
    std::memcpy(p->opaque.data(), &n, sizeof n);
    const int rv = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, p->opaque.data());
    if (rv != 0) return Error(ErrorKind::other, std::string("h2 ping: ") + nghttp2_strerror(rv));
    pings_.push_back(p);
    // Taken when the ping is queued, so the measured time includes any wait behind a write in
    // progress.
    p->sent = std::chrono::steady_clock::now();
    notify_pump();
    p->limit.expires_after(limit);
    // The handler holds a weak pointer, as the timer is part of the ping and should not keep it
    // alive. A cancelled wait arrives with an error code and is ignored.
    p->limit.async_wait([weak = std::weak_ptr<PingState>(p)](boost::system::error_code ec) {
      if (ec) return;
      if (auto ping = weak.lock()) {
        ping->expired = true;
        ping->cv.notify();
      }
    });
    return Result<void>();
  }

  static bool valid_field(const Header& h) {
    const auto* name = reinterpret_cast<const std::uint8_t*>(h.name.data());
    const auto* value = reinterpret_cast<const std::uint8_t*>(h.value.data());
    // A leading colon marks a pseudo-header field; those are built by open() and not accepted from
    // the caller's list.
    if (h.name.empty() || h.name[0] == ':') return false;
    if (!nghttp2_check_header_name(name, h.name.size())) return false;
    if (!nghttp2_check_header_value(value, h.value.size())) return false;
    // Connection-specific fields are malformed in HTTP/2; the peer would reset the stream.
    static constexpr std::string_view kBanned[] = {"connection", "keep-alive",
                                                   "proxy-connection", "transfer-encoding",
                                                   "upgrade"};
    // Exact comparison is enough, since nghttp2_check_header_name has already refused names with
    // upper-case letters.
    for (auto b : kBanned) {
      if (h.name == b) return false;
    }
    // HTTP/2 allows the te field with the value "trailers" alone, so "te: gzip" is refused.
    return h.name != "te" || h.value == "trailers";
  }

  Result<void> make_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Error(ErrorKind::out_of_memory);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &on_frame_not_send);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return Error(ErrorKind::out_of_memory);
    }
    // Window credit is given back as the consumer reads, not as data arrives.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // nghttp2 copies the callbacks and the options, so both are freed straight away, whether this
    // succeeded or not. Passing this as user data is what lets the static callbacks find the core.
    const int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Error(ErrorKind::other, std::string("h2 session: ") + nghttp2_strerror(rv));

    // This setting covers the window of single streams; the connection's window is not part of
    // SETTINGS and is raised separately below.
    nghttp2_settings_entry iv{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.stream_window};
    if (int r = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &iv, 1); r != 0) {
      return Error(ErrorKind::invalid_input, std::string("h2 settings: ") + nghttp2_strerror(r));
    }
    // The window can be raised here but not lowered: a value at or under the protocol's initial
    // 65535 leaves it as it is. The cap at 2147483647 keeps the cast to a signed integer from
    // going negative.
    if (options_.connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<std::int32_t>(std::min<std::uint32_t>(
                                                options_.connection_window, NGHTTP2_MAX_WINDOW_SIZE)));
    }
    return Result<void>();
  }

  // Appends the session's pending output to `out`, up to about `limit` bytes.
  Result<void> drain_session(std::vector<std::uint8_t>& out, std::size_t limit) {
    // The limit is tested before a block is added, so the result can pass it by one block. With a
    // limit of 65536 and 65535 bytes gathered, a full DATA frame of 16393 bytes still goes in,
    // making 81928.
    while (out.size() < limit) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        return Error(ErrorKind::other,
                     std::string("h2 session error: ") + nghttp2_strerror(static_cast<int>(n)));
      }
      if (n == 0) break;
      // Copied at once, because the session's buffer is valid only until the next
      // nghttp2_session_mem_send call.
      out.insert(out.end(), data, data + n);
    }
    return Result<void>();
  }

  // Copies across chunk borders. With chunks of 5 and 4 bytes and room for 7, the first chunk is
  // copied and popped, 2 bytes come from the second, front_offset becomes 2, and credit for 7
  // bytes is returned.
  std::size_t take_body(StreamState& st, asio::mutable_buffer buffer) {
    auto* dst = static_cast<std::uint8_t*>(buffer.data());
    std::size_t copied = 0;
    while (copied < buffer.size() && !st.chunks.empty()) {
      auto& front = st.chunks.front();
      const std::size_t n = std::min(front.size() - st.front_offset, buffer.size() - copied);
      std::memcpy(dst + copied, front.data() + st.front_offset, n);
      copied += n;
      st.front_offset += n;
      if (st.front_offset == front.size()) {
        st.chunks.pop_front();
        st.front_offset = 0;
      }
    }
    give_credit(st, copied);
    return copied;
  }

  // Gives `n` bytes that left the stream's buffer back to the peer's windows.
  void give_credit(StreamState& st, std::size_t n) {
    if (n == 0) return;
    st.buffered -= n;
    buffered_bytes.fetch_sub(n);
    // Consuming may queue a WINDOW_UPDATE, hence the wake-up. It also matters for a stream that
    // the session has closed, since the bytes still count against the connection's window, which
    // the other streams share.
    if (!ended_) {
      nghttp2_session_consume(session_, st.id, n);
      notify_pump();
    }
  }

  void drop_buffered(StreamState& st) {
    const std::size_t n = st.buffered;
    st.chunks.clear();
    st.front_offset = 0;
    give_credit(st, n);
  }

  void resume(StreamState& st) {
    // The session is asked again only if it was told to wait. The pump is woken in either case, so
    // one that had gone to sleep looks at the session anew.
    if (st.deferred && !st.closed && !ended_) {
      st.deferred = false;
      nghttp2_session_resume_data(session_, st.id);
    }
    notify_pump();
  }

  void notify_pump() { pump_cv_.notify(); }

  StreamState* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The stream is over as far as the session goes.
  void retire(std::int32_t id) {
    // An id that is not in the map is ignored, so a second report about the same stream changes no
    // counter.
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    StreamState& st = *it->second;
    st.closed = true;
    // Bytes that were queued but not sent will not go out any more, so they leave the connection's
    // total here.
    queued_bytes.fetch_sub(st.out_pending());
    st.out.clear();
    st.out_offset = 0;
    // Body bytes stay in place for a handle that still exists and may read them; with the handle
    // gone they are returned as credit.
    if (st.dropped) drop_buffered(st);
    st.read_cv.notify();
    st.write_cv.notify();
    // Erased at the end, because st refers to the object that this map entry may be the last to
    // own.
    streams_.erase(it);
    open_streams.fetch_sub(1);
  }

  // Ends the connection: with an error every unfinished stream and wait fails with it and the
  // transport is cut; a clean end shuts the transport down after the last frames.
  void finish(std::optional<Error> error) {
    // The first call decides how the connection ended. Both loops, keep-alive and abort() can come
    // here, and the later ones do nothing.
    if (ended_) return;
    ended_ = true;
    accepting.store(false);
    // A quiet end after the session itself reported a connection error is not a clean one; the
    // error recorded by on_frame_send takes its place.
    if (!error && pending_error_) error = pending_error_;
    end_error_ = error;
    // Streams that are still open need an error even when the connection ends cleanly, or their
    // readers would take the cut for the end of the body.
    const Error stream_error = error.value_or(closed_error());
    // Received chunks are left alone, so a reader still gets them before it meets the error. The
    // states live on through their handles after the map is cleared.
    for (auto& [id, st] : streams_) {
      if (!st->error) st->error = stream_error;
      st->closed = true;
      queued_bytes.fetch_sub(st->out_pending());
      st->read_cv.notify();
      st->write_cv.notify();
    }
    open_streams.store(0);
    streams_.clear();
    for (auto& p : pings_) {
      p->error = stream_error;
      p->cv.notify();
    }
    // Wakes those who wait for the close, then the pump, which sees ended_ and leaves its loop.
    closed_cv_.notify();
    pump_cv_.notify();
    close_deadline_.cancel();
    keepalive_timer_.cancel();
    // Closing the transport also ends the read that read_loop has pending. The clean path keeps it
    // open for an orderly shutdown.
    if (error) {
      transport_.close();
    } else {
      asio::co_spawn(strand, shutdown_transport(shared_from_this()), asio::detached);
    }
  }

  static awaitable<void> shutdown_transport(std::shared_ptr<ConnectionCore> self) {
    // Keeps a cancellation from being thrown out of a detached coroutine that has no handler for
    // it.
    co_await asio::this_coro::throw_if_cancelled(false);
    // A peer that stops reading must not hold the close up: the deadline cuts the transport.
    self->close_deadline_.expires_after(self->options_.close_timeout);
    self->close_deadline_.async_wait([weak = std::weak_ptr<ConnectionCore>(self)](auto ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->transport_.close();
    });
    // If the deadline closes the transport, this wait ends too and the coroutine goes on; its
    // result makes no difference, since the transport is closed either way.
    co_await self->transport_.async_shutdown(kAwait);
    self->close_deadline_.cancel();
    self->transport_.close();
  }

  static awaitable<void> read_loop(std::shared_ptr<ConnectionCore> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
      std::vector<std::uint8_t> buf(kReadBytes);
      while (!self->ended_) {
        auto [ec, n] = co_await self->transport_.async_read_some(asio::buffer(buf), kAwait);
        // The connection may have ended while the read was pending, in which case its result no
        // longer matters.
        if (self->ended_) break;
        if (ec) {
          // An end of input is clean only if a close was under way, ours or one announced by the
          // peer's GOAWAY, and no stream is open. Otherwise data may be missing, so it is reported
          // as an unexpected end.
          if (ec == asio::error::eof && (self->closing_ || self->goaway_code.load() >= 0) &&
              self->streams_.empty()) {
            self->finish(std::nullopt);
          } else if (ec == asio::error::eof) {
            self->finish(Error(ErrorKind::unexpected_eof, "h2 connection closed by peer"));
          } else {
            self->finish(Error::from_code(ec));
          }
          break;
        }
        // Whatever the peer sends counts as a sign of life, not just a ping acknowledgement.
        self->last_read_ = std::chrono::steady_clock::now();
        const ssize_t rv = nghttp2_session_mem_recv(self->session_, buf.data(), n);
        if (rv < 0) {
          self->finish(Error(ErrorKind::invalid_data, std::string("h2 protocol error: ") +
                                                          nghttp2_strerror(static_cast<int>(rv))));
          break;
        }
        // The callbacks run inside the call above, and the session may have queued answers such as
        // SETTINGS or PING acknowledgements, which leave only when the pump runs.
        self->notify_pump();
      }
    } catch (const std::exception& e) {
      self->finish(Error(ErrorKind::other, std::string("h2 read loop: ") + e.what()));
    }
  }

  // Asks a peer that has been silent for an interval, while streams are open, for a sign of
  // life, and ends the connection when none comes in time.
  static awaitable<void> keepalive_loop(std::shared_ptr<ConnectionCore> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto interval = self->options_.keepalive_interval;
    while (!self->ended_) {
      const auto now = std::chrono::steady_clock::now();
      const auto due = self->last_read_ + interval;
      // With an interval of 30 s and the last read at second 100, the loop sleeps until 130. If
      // data arrived at 125 meanwhile, the next round finds 155 as the due time and sleeps again.
      // With no open stream it just looks again one interval later.
      if (self->streams_.empty() || due > now) {
        self->keepalive_timer_.expires_at(self->streams_.empty() ? now + interval : due);
        co_await self->keepalive_timer_.async_wait(kAwait);
        continue;
      }
      const std::uint64_t n = ++self->ping_counter_;
      std::memcpy(self->keepalive_opaque_.data(), &n, sizeof n);
      if (nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE,
                              self->keepalive_opaque_.data()) != 0) {
        co_return;
      }
      self->keepalive_waiting_ = true;
      self->notify_pump();
      self->keepalive_timer_.expires_after(self->options_.keepalive_timeout);
      co_await self->keepalive_timer_.async_wait(kAwait);
      if (self->ended_) break;
      // The flag is cleared by the matching acknowledgement, which also cancels the timer and so
      // ends the wait early. Still set here, it means the whole timeout went by.
      if (self->keepalive_waiting_) {
        self->finish(Error(ErrorKind::timed_out, "h2 keep-alive timed out"));
        break;
      }
    }
  }

  static awaitable<void> write_pump(std::shared_ptr<ConnectionCore> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
      std::vector<std::uint8_t> out;
      // Room for the flush limit plus one more full DATA frame, the most that drain_session can
      // add beyond it, so the buffer normally does not grow.
      out.reserve(kFlushBytes + 16 * 1024 + 64);
      while (!self->ended_) {
        out.clear();
        if (auto r = self->drain_session(out, kFlushBytes); !r) {
          self->finish(r.error());
          break;
        }
        if (out.empty()) {
          // With nothing to send and nothing more expected the session is over, for example after
          // GOAWAY and the last stream.
          if (!nghttp2_session_want_read(self->session_) &&
              !nghttp2_session_want_write(self->session_)) {
            self->finish(std::nullopt);
            break;
          }
          // Sleeps until something is queued. A notification that comes during a write needs no
          // memory of its own, because the loop drains the session again before it gets here.
          co_await self->pump_cv_.wait();
          continue;
        }
        // After start() this is the one place that writes to the transport, so frames cannot
        // interleave. out stays untouched until the write has finished.
        auto [ec, n] = co_await asio::async_write(self->transport_, asio::buffer(out), kAwait);
        (void)n;
        if (ec) {
          self->finish(Error::from_code(ec));
          break;
        }
        // ended_ is tested again after the write, because finish() may have closed the transport
        // and the descriptor would no longer be ours.
        if (out.size() < kPushBelow && !self->ended_) self->push();
      }
    } catch (const std::exception& e) {
      self->finish(Error(ErrorKind::other, std::string("h2 write pump: ") + e.what()));
    }
  }

  // The TCP socket under the transport when Nagle's algorithm is on for it,
  // else -1 (no socket, not TCP, or TCP_NODELAY already set).
  static int nagled_tcp_socket(int fd) {
    if (fd < 0) return -1;
    int on = 0;
    socklen_t len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0 || on != 0) return -1;
    return fd;
  }

  // Sends what the socket still holds back now. Under Nagle's algorithm a
  // small write waits until everything sent before it is acknowledged. The
  // frames that go out alone are small (WINDOW_UPDATE, PING, SETTINGS
  // acknowledgements, request heads, short bodies), and the peer delays its
  // acknowledgement of them when it has nothing to send back: a peer that has
  // used up its window waits for our WINDOW_UPDATE while we wait for its
  // delayed ACK, up to 40 ms each time. Turning TCP_NODELAY on pushes the
  // pending bytes out; it is turned off again at once, so bulk DATA keeps
  // being gathered into full segments. Only on the strand, while the
  // transport is open (the descriptor is ours until then).
  void push() {
    if (push_fd_ < 0) return;
    int on = 1;
    if (::setsockopt(push_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      // A failing option turns pushing off for the rest of the connection; the data still goes
      // out, at the pace Nagle's algorithm sets.
      push_fd_ = -1;
      return;
    }
    on = 0;
    if (::setsockopt(push_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) push_fd_ = -1;
  }

  // --- nghttp2 callbacks (run inside mem_recv / mem_send on the strand) ---

  static ConnectionCore& core(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Runs for each header block of a stream, be it informational, final or trailers, so the
    // fields of one do not run into the next.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (StreamState* st = core(user_data).find(frame->hd.stream_id)) {
      st->pending_status = 0;
      st->pending_headers.clear();
      st->header_bytes = 0;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data) {
    auto& self = core(user_data);
    StreamState* st = self.find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    // HTTP/2 counts a field as its name, its value and 32 bytes on top: ":status" with "200" is 7
    // + 3 + 32 = 42.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > self.options_.max_header_list_size) {
      if (!st->error) {
        st->error = Error(ErrorKind::invalid_data, "h2 response header list too large");
      }
      // The session resets the stream (INTERNAL_ERROR) and keeps decoding the block, so the
      // connection's header compression state stays intact.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      unsigned status = 0;
      // Builds the number digit by digit: "204" goes through 2 and 20 to 204.
      for (char c : v) status = status * 10 + static_cast<unsigned>(c - '0');
      st->pending_status = status;  // the session has checked it is three digits
    } else if (!n.empty() && n[0] != ':') {
      st->pending_headers.push_back(Header{std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = core(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        StreamState* st = self.find(frame->hd.stream_id);
        if (st == nullptr) break;
        // The first block that is not informational becomes the response head, and one after it
        // holds the trailers. An informational block leaves without waking the reader, who keeps
        // waiting for the final head.
        if (!st->head_done) {
          if (st->pending_status >= 100 && st->pending_status < 200) break;  // informational
          st->head.status = st->pending_status;
          st->head.headers = std::move(st->pending_headers);
          st->head_done = true;
        } else {
          st->trailers = std::move(st->pending_headers);
        }
        st->pending_headers.clear();
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->remote_ended = true;
        st->read_cv.notify();
        break;
      }
      case NGHTTP2_DATA:
        // The bytes themselves were delivered through on_data_chunk_recv; what is left to note
        // here is the end of the body.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (StreamState* st = self.find(frame->hd.stream_id)) {
            st->remote_ended = true;
            st->read_cv.notify();
          }
        }
        break;
      case NGHTTP2_RST_STREAM:
        // Only the code is kept. The session calls on_stream_close next, which uses it to tell a
        // reset by the peer from an error found on our side.
        if (StreamState* st = self.find(frame->hd.stream_id)) {
          st->peer_reset.store(frame->rst_stream.error_code);
        }
        break;
      case NGHTTP2_GOAWAY:
        // New streams are refused from now on, while those already open may still run to their
        // end.
        self.accepting.store(false);
        self.goaway_code.store(frame->goaway.error_code);
        break;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
          // The payload is compared, so an acknowledgement of an ordinary ping does not satisfy
          // the keep-alive. Cancelling the timer lets keepalive_loop go on at once.
          if (self.keepalive_waiting_ &&
              std::memcmp(self.keepalive_opaque_.data(), frame->ping.opaque_data, 8) == 0) {
            self.keepalive_waiting_ = false;
            self.keepalive_acks.fetch_add(1);
            self.keepalive_timer_.cancel();
          }
          for (auto& p : self.pings_) {
            // The test of rtt keeps the first measurement if the same acknowledgement comes twice.
            if (std::memcmp(p->opaque.data(), frame->ping.opaque_data, 8) == 0 && !p->rtt) {
              p->rtt = std::chrono::steady_clock::now() - p->sent;
              p->cv.notify();
            }
          }
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = core(user_data);
    // A GOAWAY with an error code means the session found a connection error: the connection
    // ends with it even though both loops then finish quietly.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
        !self.pending_error_) {
      self.pending_error_ =
          Error(ErrorKind::invalid_data,
                "h2 connection error: " + http2_code_text(frame->goaway.error_code));
      self.accepting.store(false);
    }
    return 0;
  }

  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error,
                               void* user_data) {
    // A request head can fail to go out, for example when a GOAWAY came in after open() had queued
    // it. open() has returned its stream by then, so the failure reaches the caller through the
    // next read or write. If a close callback follows for the same id, it finds no entry.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& self = core(user_data);
    if (StreamState* st = self.find(frame->hd.stream_id)) {
      if (!st->error) {
        st->error = Error(ErrorKind::connection_refused,
                          std::string("h2 stream not started: ") + nghttp2_strerror(lib_error));
      }
      self.retire(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data) {
    auto& self = core(user_data);
    StreamState* st = self.find(stream_id);
    // Data for a stream that already has an error is discarded as well. Without the credit the
    // connection's window would shrink for good. read_loop wakes the pump afterwards.
    if (st == nullptr || st->dropped || st->error) {
      // Nobody will read it: give the credit back at once.
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    if (len == 0) return 0;
    // Copied, because data points into the read loop's buffer, which the next read overwrites. No
    // credit is given yet, so what can pile up here is bounded by the windows.
    st->chunks.emplace_back(data, data + len);
    st->buffered += len;
    self.buffered_bytes.fetch_add(len);
    st->read_cv.notify();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t code,
                             void* user_data) {
    auto& self = core(user_data);
    StreamState* st = self.find(stream_id);
    if (st == nullptr) return 0;
    // Whether the peer sent a reset decides the kind of error below: connection_reset if it did,
    // invalid_data if the session closed the stream itself. A refusal is tested first, so callers
    // can tell it from a request that was cut off.
    const std::int64_t peer = st->peer_reset.load();
    if (code == NGHTTP2_NO_ERROR) {
      // A reset with NO_ERROR after the response: the body ends with what came before it.
      if (peer >= 0 && st->head_done) st->remote_ended = true;
    } else if (!st->error) {
      if (code == NGHTTP2_REFUSED_STREAM) {
        st->error = Error(ErrorKind::connection_refused, "h2 stream refused by peer");
      } else if (peer >= 0) {
        st->error = Error(ErrorKind::connection_reset,
                          "h2 stream reset by peer: " + http2_code_text(code));
      } else {
        st->error = Error(ErrorKind::invalid_data, "h2 stream error: " + http2_code_text(code));
      }
    }
    // Comes last, since it wakes the waiting operations, which must find the error already set,
    // and drops the map's hold on st.
    self.retire(stream_id);
    return 0;
  }

  static ssize_t on_data_source_read(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                     std::size_t length, std::uint32_t* data_flags,
                                     nghttp2_data_source*, void* user_data) {
    auto& self = core(user_data);
    StreamState* st = self.find(stream_id);
    // This code makes the session reset the one stream and leaves the connection running.
    if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, st->out_pending());
    if (n > 0) {
      std::memcpy(buf, st->out.data() + st->out_offset, n);
      st->out_offset += n;
      self.queued_bytes.fetch_sub(n);
      if (st->out_offset == st->out.size()) {
        st->out.clear();
        st->out_offset = 0;
      } else if (st->out_offset > st->out.size() / 2) {
        // Moves the rest to the front once more than half has been sent, so fewer bytes are moved
        // than were sent. Of 100 bytes with 60 sent, 40 are moved; at exactly 50 nothing happens
        // yet.
        st->out.erase(st->out.begin(), st->out.begin() + static_cast<std::ptrdiff_t>(st->out_offset));
        st->out_offset = 0;
      }
      st->write_cv.notify();
    }
    // The end can go out together with the last bytes, or with n = 0 when close_write() came after
    // the queue had run dry.
    if (st->out_pending() == 0 && st->write_ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      // Returning 0 without the end flag would not tell the session to wait; DEFERRED does, until
      // resume() is called by a write or by close_write().
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  AnyStream transport_;
  ConnectionOptions options_;
  // Owned here and freed by the destructor; it stays null if the session could not be made.
  nghttp2_session* session_ = nullptr;
  // Streams the session has not closed yet. Closed ones live on in their handles only.
  std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<PingState>> pings_;
  std::uint64_t ping_counter_ = 0;
  Condition pump_cv_;
  Condition closed_cv_;
  asio::steady_timer close_deadline_;
  asio::steady_timer keepalive_timer_;
  // The time of the last successful read, from which keepalive_loop works out when a ping is due.
  std::chrono::steady_clock::time_point last_read_{};
  std::array<std::uint8_t, 8> keepalive_opaque_{};
  bool keepalive_waiting_ = false;  // a keep-alive PING awaits its acknowledgement
  int push_fd_ = -1;                // see push()
  bool ended_ = false;
  // Our own graceful close has begun but streams may still be running; ended_ is set when the
  // connection is over.
  bool closing_ = false;
  std::optional<Error> end_error_;
  // Set when the session sends a GOAWAY with an error code, and used by finish() if it is called
  // without an error.
  std::optional<Error> pending_error_;
};

// Shared by every Connection handle and Stream: when the last one goes, the connection
// closes gracefully.
class ConnectionOwner {
 public:
  explicit ConnectionOwner(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
  ~ConnectionOwner() {
    // Posted and not dispatched, so it does not run inside the code that let the last handle go.
    // The loops hold the core and not the owner; otherwise they would keep the connection open
    // after its handles are gone.
    asio::post(core->strand, [c = core] { c->begin_close(); });
  }
  ConnectionOwner(const ConnectionOwner&) = delete;
  ConnectionOwner& operator=(const ConnectionOwner&) = delete;
  std::shared_ptr<ConnectionCore> core;
};

}  // namespace detail

// --- Connection ---

Connection::Connection(std::shared_ptr<detail::ConnectionOwner> owner) noexcept
    : owner_(std::move(owner)) {}

// Completes when our opening frames have been written; it does not wait for the peer's SETTINGS.
// If start() fails, no loop exists yet and the core goes away with the transport.
awaitable<Result<Connection>> Connection::handshake(AnyStream transport,
                                                    ConnectionOptions options) {
  if (!transport.valid()) co_return Error(ErrorKind::invalid_input, "h2 handshake without a transport");
  auto core = std::make_shared<detail::ConnectionCore>(std::move(transport), options);
  if (auto r = co_await core->start(); !r) co_return r.error();
  co_return Connection(std::make_shared<detail::ConnectionOwner>(std::move(core)));
}

awaitable<Result<Stream>> Connection::open(Request request, bool end_stream) const {
  if (!owner_) {
    co_return Error(ErrorKind::not_connected, "h2 connection is not accepting new streams");
  }
  // A copy of its own, so the connection stays open while the operation runs even if this handle
  // is reassigned, and is then passed on to the new Stream.
  std::shared_ptr<detail::ConnectionOwner> owner = owner_;
  auto op = owner->core->open_op(std::make_shared<Request>(std::move(request)), end_stream);
  Result<std::shared_ptr<detail::StreamState>> r = co_await detail::await_op(std::move(op));
  if (!r) co_return r.error();
  co_return Stream(std::move(owner), std::move(*r));
}

awaitable<Result<std::chrono::steady_clock::duration>> Connection::ping(
    std::chrono::steady_clock::duration limit) const {
  if (!owner_) co_return closed_error();
  auto op = owner_->core->ping_op(limit);
  Result<std::chrono::steady_clock::duration> r = co_await detail::await_op(std::move(op));
  co_return r;
}

void Connection::close() const {
  if (!owner_) return;
  // Runs at once when called on the strand, otherwise it is queued there. The lambda holds the
  // core, so the handle may go away in between.
  asio::dispatch(owner_->core->strand, [c = owner_->core] { c->begin_close(); });
}

void Connection::abort() const {
  if (!owner_) return;
  asio::dispatch(owner_->core->strand, [c = owner_->core] { c->abort(); });
}

awaitable<Result<void>> Connection::wait_closed() const {
  if (!owner_) co_return Result<void>();
  auto op = owner_->core->wait_closed_op();
  Result<void> r = co_await detail::await_op(std::move(op));
  co_return r;
}

// A hint for choosing a connection: the answer can be out of date by the time open() runs, which
// checks again.
bool Connection::can_open() const noexcept { return owner_ && owner_->core->accepting.load(); }

std::optional<std::uint32_t> Connection::goaway_code() const noexcept {
  if (!owner_) return std::nullopt;
  const auto c = owner_->core->goaway_code.load();
  if (c < 0) return std::nullopt;
  return static_cast<std::uint32_t>(c);
}

ConnectionStats Connection::stats() const noexcept {
  if (!owner_) return {};
  const auto& c = *owner_->core;
  // The counters are loaded one after another and need not belong to the same moment.
  return ConnectionStats{c.open_streams.load(), c.buffered_bytes.load(), c.queued_bytes.load(),
                         c.keepalive_acks.load()};
}

// Needs a connection that holds an owner; unlike the methods above it does not test for an empty
// handle.
Connection::executor_type Connection::get_executor() const { return owner_->core->strand; }

// --- Stream ---

Stream::Stream(std::shared_ptr<detail::ConnectionOwner> owner,
               std::shared_ptr<detail::StreamState> state) noexcept
    : owner_(std::move(owner)), state_(std::move(state)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // Takes over the stream held so far, so that its destructor resets it at the end of this block
    // instead of the stream being silently lost.
    Stream old(std::move(*this));
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Stream::~Stream() {
  if (!state_ || !owner_) return;
  auto core = owner_->core;
  // The lambda carries the owner, which is released after drop() has run. If it was the last one,
  // the stream's reset is therefore queued ahead of the connection's GOAWAY.
  asio::dispatch(core->strand, [core, st = std::move(state_), owner = std::move(owner_)] {
    core->drop(*st);
  });
}

std::int32_t Stream::id() const noexcept { return state_ ? state_->id : -1; }

awaitable<Result<Response>> Stream::read_response() const {
  if (!state_) co_return Error(ErrorKind::not_connected, "h2 stream closed");
  auto op = owner_->core->read_response_op(state_);
  Result<Response> r = co_await detail::await_op(std::move(op));
  co_return r;
}

awaitable<Result<std::size_t>> Stream::read_some(asio::mutable_buffer buffer) const {
  if (!state_) co_return Error(ErrorKind::not_connected, "h2 stream closed");
  auto op = owner_->core->read_some_op(state_, buffer);
  Result<std::size_t> r = co_await detail::await_op(std::move(op));
  co_return r;
}

// The number returned says how many bytes were queued, which may be fewer than offered and does
// not mean that they were sent. The buffer must stay valid until the operation has completed.
awaitable<Result<std::size_t>> Stream::write_some(asio::const_buffer buffer) const {
  if (!state_) co_return Error(ErrorKind::broken_pipe, "h2 stream closed");
  auto op = owner_->core->write_some_op(state_, buffer);
  Result<std::size_t> r = co_await detail::await_op(std::move(op));
  co_return r;
}

awaitable<Result<void>> Stream::write(asio::const_buffer buffer) const {
  // Repeats until the whole buffer is queued, moving its start on by what was taken. An empty
  // buffer succeeds without looking at the stream's state.
  while (buffer.size() > 0) {
    auto n = co_await write_some(buffer);
    if (!n) co_return n.error();
    buffer += *n;
  }
  co_return Result<void>();
}

void Stream::close_write() const {
  if (!state_) return;
  auto core = owner_->core;
  // Body bytes that are already queued still go out: the data source reports the end only once the
  // queue is empty.
  asio::dispatch(core->strand, [core, st = state_] { core->close_write(*st); });
}

void Stream::cancel(std::uint32_t code) const {
  if (!state_) return;
  auto core = owner_->core;
  // The error is stored if the stream has none yet, so parked reads and writes end with it; a
  // failure that was recorded earlier is kept.
  asio::dispatch(core->strand, [core, st = state_, code] {
    core->reset(*st, code, Error(ErrorKind::connection_aborted, "h2 stream cancelled"));
  });
}

HeaderList Stream::trailers() const {
  if (!state_) return {};
  // Written once, before remote_ended is seen by the reader that asks for it.
  return state_->remote_ended ? state_->trailers : HeaderList{};
}

std::optional<std::uint32_t> Stream::reset_code() const noexcept {
  if (!state_) return std::nullopt;
  // Holds the peer's code alone; a reset sent by our own cancel() does not appear here.
  const auto c = state_->peer_reset.load();
  if (c < 0) return std::nullopt;
  return static_cast<std::uint32_t>(c);
}

Stream::executor_type Stream::get_executor() const { return owner_->core->strand; }

// --- Stream as an AnyStream ---

namespace {

using strand_op::CompleteIo;

// Makes a Stream usable as an AnyStream. It goes to the core directly for reads, because they must
// deal with the response head first. Holding the Stream itself means that destroying the adapter
// resets the stream if it is still open.
class StreamAdapter final : public StreamInterface {
 public:
  StreamAdapter(Stream s, std::shared_ptr<detail::ConnectionCore> core,
                std::shared_ptr<detail::StreamState> state)
      : stream_(std::move(s)),
        core_(std::move(core)),
        state_(std::move(state)),
        head_(std::make_shared<bool>(false)) {}
  ~StreamAdapter() override = default;

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  void async_read_some(const MutableBufferArray& buffers, IoHandler handler) override {
    // Just the first buffer is filled. A short read is allowed by the contract of read_some, and
    // composed reads call again for the rest.
    asio::mutable_buffer first = buffers.empty() ? asio::mutable_buffer() : buffers[0];
    auto op = core_->read_body_op(state_, head_, first);
    start(std::move(op), std::move(handler), true, first.size());
  }

  void async_write_some(const ConstBufferArray& buffers, IoHandler handler) override {
    asio::const_buffer first = buffers.empty() ? asio::const_buffer() : buffers[0];
    auto op = core_->write_some_op(state_, first);
    start(std::move(op), std::move(handler), false, first.size());
  }

  void async_shutdown(ShutdownHandler handler) override {
    // Ends the sending direction only; reading can go on. The handler is told of success without
    // waiting for queued body bytes to leave.
    stream_.close_write();
    zorvik::detail::post_shutdown_result(stream_.get_executor(), std::move(handler), {});
  }

  void close() noexcept override {
    if (stream_.valid()) stream_.cancel();
  }

 private:

  void start(std::shared_ptr<detail::Op<std::size_t>> op, IoHandler handler, bool is_read,
             std::size_t requested) {
    // Fetched before the handler is moved into CompleteIo, since the slot is looked up through the
    // handler.
    auto slot = asio::get_associated_cancellation_slot(handler);
    op->start(CompleteIo{std::move(handler), stream_.get_executor(), is_read, requested}, slot);
  }

  Stream stream_;
  std::shared_ptr<detail::ConnectionCore> core_;
  std::shared_ptr<detail::StreamState> state_;
  // Shared, because a read operation keeps using the flag and may outlast the adapter.
  std::shared_ptr<bool> head_;
};

}  // namespace

AnyStream Stream::into_any_stream() && {
  // Both are copied in statements of their own. Within the call below the order of evaluation is
  // not fixed, and *this might already have been moved from.
  auto core = owner_->core;
  auto state = state_;
  return AnyStream::make_impl<StreamAdapter>(std::move(*this), std::move(core), std::move(state));
}

// --- fetch ---

awaitable<Result<FullResponse>> fetch(const Connection& connection, Request request,
                                      std::string_view body, bool has_body, std::size_t max_body) {
  // Without a body the request head ends the stream. On the early returns below, the Stream's
  // destructor resets whatever is still open.
  auto stream = co_await connection.open(std::move(request), !has_body);
  if (!stream) co_return stream.error();
  // An empty body with has_body set still passes through here, so the end of the stream is sent
  // after the head and not with it.
  if (has_body) {
    if (auto w = co_await stream->write(asio::buffer(body.data(), body.size())); !w) {
      co_return w.error();
    }
    stream->close_write();
  }
  auto head = co_await stream->read_response();
  if (!head) co_return head.error();
  FullResponse out{std::move(*head), {}};
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto n = co_await stream->read_some(asio::buffer(buf));
    if (!n) co_return n.error();
    if (*n == 0) break;
    // Tested before appending, so the body kept stays within the limit. With max_body 10 and 8
    // bytes held, 2 more are accepted and 3 more fail.
    if (out.body.size() + *n > max_body) {
      stream->cancel();
      co_return Error(ErrorKind::invalid_data, "h2 response body too large");
    }
    out.body.append(buf.data(), *n);
  }
  co_return out;
}

}  // namespace zorvik::h2
