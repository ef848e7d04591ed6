/*
 * Carries a byte stream over HTTP/2 requests in one of three modes: a single POST for both
 * directions, a GET for the download with one streaming POST for the upload, or a GET with a
 * series of numbered POSTs. Opening picks the mode, sends the first requests and fills a
 * StreamCore, to which XhttpStream and the Asio adapter forward their calls. Reads, writes and
 * shutdowns run on one strand per stream, so the shared state needs no locks. The numbered POSTs
 * are fed by a queue with a byte budget that holds writers back when the server is slow.
 */
#include "relay/xhttp/stream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <array>
#include <deque>

#include "relay/xhttp/request.hpp"
#include "relay/xhttp/stream_core.hpp"

namespace zorvik::xhttp {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

Error other(std::string text) { return Error(ErrorKind::other, std::move(text)); }
// A cancelled operation is passed on unwrapped: Reader does not record it as a lasting failure,
// and to_code turns it into operation_aborted.
bool is_cancel(const Error& e) { return e.kind() == ErrorKind::interrupted; }

// Wakes the one coroutine waiting on it; a wake-up with nobody waiting is
// not kept, so waiters test their condition before every wait (all on one
// strand, so nothing can slip in between the test and the wait).
class Signal {
 public:
  // The expiry lies at the end of time, so a wait ends only through notify() or a cancellation.
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // False when the wait itself was cancelled.
  awaitable<bool> wait() {
    // Setting the expiry also cancels a wait already pending on the timer, so a second waiter
    // would wake the first.
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::as_tuple(use_awaitable));
    // A notify and a cancellation both end the timer wait with an error, so the coroutine's own
    // cancellation state has to tell them apart.
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

// Gives the number and its reason, such as "404 Not Found"; a code that Boost.Beast does not know,
// say 299, gives "299 <unknown status code>".
std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  const http::status s = http::int_to_status(status);
  std::string out = std::to_string(status) + " ";
  if (status == 418) return out + "I'm a teapot";
  // Codes some servers use that no standard registers.
  const bool unregistered = status == 444 || status == 499 || status == 599;
  if (s == http::status::unknown || unregistered) {
    out += "<unknown status code>";
  } else {
    out += std::string(http::obsolete_reason(s));
  }
  return out;
}

// Hands the count over to the caller, who must subtract it later, as ~StreamCore does. The
// moved-from pointer is null, so a second call throws instead of returning an empty counter.
Counter ActiveStreamGuard::defuse() {
  if (!counter_) throw std::logic_error("defuse called on an already-defused ActiveStreamGuard");
  return std::move(counter_);
}

// ---------------------------------------------------------------------------
// The download side: the response body of a GET or of the stream-one POST.

namespace {

// The response head is not awaited when the stream is opened but on the first read, so uploading
// can start before the server has answered. A bad status therefore shows up as a read error.
class Reader final : public detail::DownloadSide {
 public:
  Reader(std::shared_ptr<h2::Stream> stream, std::string status_prefix)
      : stream_(std::move(stream)), status_prefix_(std::move(status_prefix)) {}

  awaitable<Result<std::size_t>> read(asio::mutable_buffer b) override {
    // An error stays: a later read reports it again rather than an end of
    // stream that would pass a cut-off download for a complete one.
    if (failed_) co_return *failed_;
    if (!head_done_) {
      auto head = co_await stream_->read_response();
      if (!head) {
        // A cancelled wait leaves head_done_ false and failed_ empty, so the next read asks for
        // the head again.
        if (is_cancel(head.error())) co_return head.error();
        co_return fail(other("xhttp h2 response failed: " + head.error().to_string()));
      }
      head_done_ = true;
      if (head->status < 200 || head->status > 299) {
        // The body of a refusal is not tunnel data, so the stream is dropped before any of it can
        // reach the caller.
        stream_->cancel();
        co_return fail(other(status_prefix_ + status_text(head->status)));
      }
    }
    // This test comes after the head, so even a read into an empty buffer waits for the status and
    // reports a bad one. Once the body has ended, each further read returns 0 without touching the
    // stream.
    if (b.size() == 0 || ended_) co_return std::size_t{0};
    auto n = co_await stream_->read_some(b);
    if (!n) {
      if (is_cancel(n.error())) co_return n.error();
      co_return fail(other("xhttp h2 recv error: " + n.error().to_string()));
    }
    if (*n == 0) ended_ = true;
    co_return *n;
  }

  void cancel() override { stream_->cancel(); }

 private:
  Error fail(Error e) {
    failed_ = e;
    return e;
  }
  std::shared_ptr<h2::Stream> stream_;
  std::string status_prefix_;
  bool head_done_ = false;
  bool ended_ = false;
  std::optional<Error> failed_;
};

// The upload side of stream-one and stream-up: the streaming POST's body.
class Writer final : public detail::UploadSide {
 public:
  explicit Writer(std::shared_ptr<h2::Stream> stream) : stream_(std::move(stream)) {}

  awaitable<Result<std::size_t>> write(asio::const_buffer b) override {
    if (b.size() == 0) co_return std::size_t{0};
    auto n = co_await stream_->write_some(b);
    if (!n) {
      if (is_cancel(n.error())) co_return n.error();
      co_return other("xhttp h2 send_data failed: " + n.error().to_string());
    }
    co_return *n;
  }
  // Ends only the request body; the response can still be read. The flag makes a repeated call
  // harmless and tells ~StreamCore that the body was finished properly.
  void shutdown() override {
    if (shut_) return;
    shut_ = true;
    stream_->close_write();
  }
  bool shut() const noexcept override { return shut_; }
  void cancel() override { stream_->cancel(); }

 private:
  std::shared_ptr<h2::Stream> stream_;
  bool shut_ = false;
};

// ---------------------------------------------------------------------------
// Packet-up: the budget, the queue, the uploader and its POST tasks, all on
// one strand.

}  // namespace

namespace detail {

// write() cuts data into chunks and queues them, run_uploader() merges them into bodies and
// numbers them, and a post_task() per body sends it and returns its budget. The coroutines hold a
// shared_ptr to this object, so an upload goes on after the stream itself is gone. The members
// must be touched on the strand only.
struct PacketUp : std::enable_shared_from_this<PacketUp> {
  PacketUp(const asio::any_io_executor& strand, PacketPoster p, std::uint32_t max_post,
           std::uint32_t interval_ms)
      : ex(strand),
        poster(std::move(p)),
        sizes(PacketUpSizes::from(max_post)),
        available(sizes.budget),
        interval(interval_ms),
        writer_wake(strand),
        uploader_wake(strand),
        pace(strand) {}

  asio::any_io_executor ex;
  PacketPoster poster;
  PacketUpSizes sizes;
  // Budget left for data not yet confirmed. A chunk costs its length plus kChunkOverhead, so many
  // tiny writes cannot fill the queue unnoticed.
  std::size_t available;
  std::chrono::milliseconds interval;
  // Set on failure only. It releases a writer waiting for budget that will not come back.
  bool budget_closed = false;
  // The text of the first failed POST; later writes report it.
  std::optional<std::string> failure;
  std::deque<Chunk> queue;
  bool shut = false;            // the writer shut down or went away
  bool uploader_ended = false;
  // Limits which sequence numbers may be sent while earlier POSTs are still unanswered.
  SeqWindow window;
  // Signal serves a single waiter, so only one write may be in progress at a time.
  Signal writer_wake;
  Signal uploader_wake;
  asio::steady_timer pace;

  Error stopped() const { return other(failure ? *failure : "xhttp packet-up uploader stopped"); }

  // Accepts at most one chunk and returns its size, so a caller with more data must call again.
  // With max_chunk at 1000, a buffer of 2500 bytes takes three calls: 1000, 1000 and 500. Success
  // means queued, not delivered; a failed POST is reported by a later write.
  awaitable<Result<std::size_t>> write(asio::const_buffer b) {
    if (b.size() == 0) co_return std::size_t{0};
    if (failure) co_return other(*failure);
    if (shut) co_return Error(ErrorKind::broken_pipe, "xhttp packet-up writer already shut down");
    const std::size_t n = std::min(b.size(), sizes.max_chunk);
    const std::size_t need = n + kChunkOverhead;
    // Tested again after every wake-up, because the budget returned by one POST may still be too
    // small.
    while (available < need && !budget_closed) {
      // Nothing has been reserved or queued yet, so a cancelled write has taken none of the
      // caller's bytes.
      if (!co_await writer_wake.wait()) co_return Error(ErrorKind::interrupted, "xhttp write cancelled");
    }
    if (budget_closed) co_return stopped();
    // The units travel with the chunk and come back when its POST succeeded.
    available -= need;
    // A shutdown or the uploader's end may have come during the wait, and a chunk queued after
    // that might never be sent.
    if (shut || uploader_ended) co_return stopped();
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    queue.push_back(Chunk{std::vector<std::uint8_t>(p, p + n), need});
    uploader_wake.notify();
    co_return n;
  }

  // The queue is left alone: the uploader stops only once it is empty, so data already accepted
  // still goes out.
  void shutdown() {
    shut = true;
    uploader_wake.notify();
  }

  // Ends the whole upload, since a missing number would leave a gap in the data. POSTs in flight
  // may fail after this one, but the first reason is kept. Both sides are woken because either may
  // be waiting for something that will no longer happen.
  void fail(std::uint64_t seq, const Error& e) {
    if (!failure) {
      failure = "xhttp packet-up POST seq=" + std::to_string(seq) + " failed: " + e.to_string();
    }
    budget_closed = true;
    writer_wake.notify();
    uploader_wake.notify();
  }

  // On failure the reservation is not returned; fail() has closed the budget, so no writer waits
  // for it.
  static awaitable<void> post_task(std::shared_ptr<PacketUp> self, std::uint64_t seq, Body body) {
    auto r = co_await self->poster(seq, std::move(body.bytes));
    if (!r) {
      self->fail(seq, r.error());
      co_return;
    }
    // The answer may open the window for the next number, while the returned bytes may let a
    // waiting writer go on; these are two separate waits.
    if (self->window.ack(seq)) self->uploader_wake.notify();
    self->available += body.reserved;
    self->writer_wake.notify();
  }

  // Runs until the writer has shut down and the queue is empty, or until a POST fails. One round
  // takes a chunk, waits for the pace, merges what has queued up, waits for the window and starts
  // the POST.
  static awaitable<void> run_uploader(std::shared_ptr<PacketUp> self) {
    std::optional<Chunk> held;
    std::uint64_t next_seq = 0;
    std::optional<std::chrono::steady_clock::time_point> last_post;
    for (;;) {
      Chunk chunk;
      // A chunk that merge_chunks left in held is older than anything in the queue, so it must go
      // first or the bytes would change order.
      if (held) {
        chunk = std::move(*held);
        held.reset();
      } else {
        while (self->queue.empty() && !self->shut && !self->failure) {
          co_await self->uploader_wake.wait();
        }
        // An empty queue here means shutdown or failure. A shutdown with chunks still queued goes
        // on until they are sent.
        if (self->queue.empty()) break;
        chunk = std::move(self->queue.front());
        self->queue.pop_front();
      }
      // The interval counts from the start of the last POST, not from its answer. With 30 ms and a
      // POST started at 100 ms, the next one waits until 130 ms; at 200 ms the expiry has passed
      // and the wait ends at once.
      if (last_post) {
        self->pace.expires_at(*last_post + self->interval);
        co_await self->pace.async_wait(asio::as_tuple(use_awaitable));
      }
      // Merging after the pause lets chunks that arrived meanwhile share this POST, so slow pacing
      // gives larger bodies instead of a longer queue.
      Body body = merge_chunks(std::move(chunk), self->queue, self->sizes.max_chunk, held);
      while (!self->window.admits(next_seq) && !self->failure) {
        co_await self->uploader_wake.wait();
      }
      if (self->failure) break;
      last_post = std::chrono::steady_clock::now();
      // The POST is not awaited, so several can be in flight and may finish in any order; the
      // number in the URI marks each body's place.
      asio::co_spawn(self->ex, post_task(self, next_seq, std::move(body)), asio::detached);
      ++next_seq;
    }
    if (self->failure) {
      self->budget_closed = true;
    }
    // Set before the queue is cleared and the writer woken, so that a write resuming later sees
    // that nobody will take its chunk.
    self->uploader_ended = true;
    self->queue.clear();
    self->writer_wake.notify();
  }
};


// ---------------------------------------------------------------------------
// The stream.

StreamCore::~StreamCore() {
  // The counters are set only after a successful open, so a core dropped halfway through opening
  // subtracts nothing.
  if (up_active) up_active->fetch_sub(1);
  if (down_active) down_active->fetch_sub(1);
  if (packet_up) {
    // Dropping the writer ends the upload as a shutdown does: what is
    // queued still goes out.
    auto pu = packet_up;
    // The destructor may run outside the strand, so the shutdown is posted there; the captured
    // pointer keeps the uploader's state alive until then.
    asio::post(pu->ex, [pu] { pu->shutdown(); });
  }
  // A body already ended by shutdown() is left to finish; one still open is cancelled.
  if (writer && !writer->shut()) writer->cancel();
}

awaitable<Result<std::size_t>> StreamCore::read(asio::mutable_buffer b) {
  // A stream made by packet_up_writer has no download side and reads as ended at once.
  if (!reader) co_return std::size_t{0};
  co_return co_await reader->read(b);
}

awaitable<Result<std::size_t>> StreamCore::write(asio::const_buffer b) {
  // Either packet_up or writer is set, depending on the mode, never both.
  if (packet_up) co_return co_await packet_up->write(b);
  co_return co_await writer->write(b);
}

void StreamCore::shutdown() {
  if (packet_up) packet_up->shutdown();
  if (writer) writer->shutdown();
}

// Cancels the streaming requests in both directions, but packet-up is only shut down, so chunks
// already queued are still posted.
void StreamCore::close() {
  if (reader) reader->cancel();
  if (writer) writer->cancel();
  if (packet_up) packet_up->shutdown();
}

std::shared_ptr<PacketUp> start_packet_up(const asio::any_io_executor& strand, PacketPoster poster,
                                          std::uint32_t max_post, std::uint32_t interval_ms) {
  auto pu = std::make_shared<PacketUp>(strand, std::move(poster), max_post, interval_ms);
  // The detached uploader owns a reference of its own and ends by itself after shutdown() or a
  // failure. Without a shutdown it would wait for chunks forever.
  asio::co_spawn(strand, PacketUp::run_uploader(pu), asio::detached);
  return pu;
}

}  // namespace detail

XhttpStream::XhttpStream(asio::any_io_executor strand, std::shared_ptr<detail::StreamCore> core)
    : strand_(std::move(strand)), core_(std::move(core)) {}

XhttpStream::~XhttpStream() = default;

namespace {

// Free coroutines, not lambdas: the stream core travels as an argument.
awaitable<Result<std::size_t>> core_read(std::shared_ptr<detail::StreamCore> core,
                                         asio::mutable_buffer b) {
  co_return co_await core->read(b);
}
awaitable<Result<std::size_t>> core_write(std::shared_ptr<detail::StreamCore> core,
                                          asio::const_buffer b) {
  co_return co_await core->write(b);
}

}  // namespace

// Runs on the strand whatever executor the caller uses. The coroutine shares ownership of the core
// but not of the buffer, which the caller must keep alive until completion.
awaitable<Result<std::size_t>> XhttpStream::read_some(asio::mutable_buffer b) {
  return asio::co_spawn(strand_, core_read(core_, b), use_awaitable);
}

awaitable<Result<std::size_t>> XhttpStream::write_some(asio::const_buffer b) {
  return asio::co_spawn(strand_, core_write(core_, b), use_awaitable);
}

void XhttpStream::shutdown() {
  asio::dispatch(strand_, [core = core_] { core->shutdown(); });
}

namespace {

boost::system::error_code to_code(const Error& e) {
  if (e.kind() == ErrorKind::interrupted) return asio::error::operation_aborted;
  return e.code();
}

// Offers the same core through Asio's handler style: errors become error codes, and the end of the
// download becomes eof.
class Adapter final : public StreamInterface {
 public:
  Adapter(asio::any_io_executor strand, std::shared_ptr<detail::StreamCore> core)
      : strand_(std::move(strand)), core_(std::move(core)) {}
  ~Adapter() override {
    // Lets go of the core on the strand, so that it is not destroyed here while strand work is
    // using it.
    if (core_) asio::dispatch(strand_, [core = std::move(core_)] {});
  }

  asio::any_io_executor get_executor() override { return strand_; }

  void async_read_some(const MutableBufferArray& buffers, IoHandler handler) override {
    // Only the first buffer is used, which is allowed because a read_some may transfer less than
    // was offered.
    asio::mutable_buffer b = buffers.empty() ? asio::mutable_buffer() : buffers[0];
    start(core_read(core_, b), std::move(handler), true, b.size());
  }

  void async_write_some(const ConstBufferArray& buffers, IoHandler handler) override {
    asio::const_buffer b = buffers.empty() ? asio::const_buffer() : buffers[0];
    start(core_write(core_, b), std::move(handler), false, b.size());
  }

  void async_shutdown(ShutdownHandler handler) override {
    asio::dispatch(strand_, [core = core_] { core->shutdown(); });
    // Completes without waiting for the upload to drain, so success does not mean that the server
    // has everything.
    zorvik::detail::post_shutdown_result(strand_, std::move(handler), {});
  }

  void close() noexcept override {
    if (core_) asio::dispatch(strand_, [core = core_] { core->close(); });
  }

 private:
  void start(awaitable<Result<std::size_t>> op, IoHandler handler, bool is_read,
             std::size_t requested) {
    // The slot must be fetched before the handler is moved into the lambda. Binding it lets the
    // caller's cancellation reach the coroutine, down to Signal::wait().
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(
        strand_, std::move(op),
        asio::bind_cancellation_slot(
            slot, [h = std::move(handler), ex = strand_, is_read, requested](
                      std::exception_ptr ep, Result<std::size_t> r) mutable {
              boost::system::error_code ec;
              std::size_t n = 0;
              if (ep) {
                ec = asio::error::fault;
              } else if (!r) {
                ec = to_code(r.error());
              } else {
                n = *r;
                // Zero bytes mean the end only when bytes were asked for; a read into an empty
                // buffer succeeds with 0.
                if (is_read && n == 0 && requested > 0) ec = asio::error::eof;
              }
              asio::post(ex, asio::append(std::move(h), ec, n));
            }));
  }

  asio::any_io_executor strand_;
  std::shared_ptr<detail::StreamCore> core_;
};

}  // namespace

AnyStream XhttpStream::into_any_stream() && {
  return AnyStream::make_impl<Adapter>(std::move(strand_), std::move(core_));
}

// ---------------------------------------------------------------------------
// Requests.

namespace {

// Takes the URI as a Result so that a failed build_uri can be passed straight in and its error
// comes out unchanged. Padding and signature are made anew on each call, so a request must not be
// built once and reused.
Result<h2::Request> make_request(std::string method, const Result<RequestUri>& uri,
                                 const XhttpConf& conf, bool grpc) {
  if (!uri) return uri.error();
  h2::Request req;
  req.method = std::move(method);
  req.authority = uri->authority;
  req.path = uri->path;
  req.headers = apply_all_headers(conf, build_referer(conf), grpc).take();
  return req;
}

awaitable<Result<h2::Stream>> send(const h2::Connection& conn, Result<h2::Request> req,
                                   bool end_stream) {
  if (!req) co_return req.error();
  auto s = co_await conn.open(std::move(*req), end_stream);
  if (!s) {
    // Separates a request that could not be formed from a connection that failed to send it.
    if (s.error().kind() == ErrorKind::invalid_input) {
      co_return other("xhttp request build failed: " + s.error().to_string());
    }
    co_return other("xhttp h2 send_request failed: " + s.error().to_string());
  }
  co_return std::move(*s);
}

// Reads the stream-up POST's response to its end and throws it away.
awaitable<void> drain(std::shared_ptr<h2::Stream> post) {
  // The response has to be consumed, as unread data would use up the HTTP/2 flow-control window.
  // Holding the shared stream also keeps it alive for as long as the server answers.
  auto head = co_await post->read_response();
  if (!head) co_return;
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    auto n = co_await post->read_some(asio::buffer(scratch));
    if (!n || *n == 0) co_return;
  }
}

constexpr std::string_view kDownloadStatus = "xhttp h2 download stream unexpected status: ";
constexpr std::string_view kOneStatus = "xhttp h2 unexpected status: ";

using detail::start_packet_up;

struct Opened {
  std::shared_ptr<detail::StreamCore> core;
};

// Sends the opening requests and returns once they are open, without waiting for any response. up
// and down may be the same connection.
awaitable<Result<std::shared_ptr<detail::StreamCore>>> open_mode(
    const asio::any_io_executor& strand, std::uint8_t mode, const h2::Connection& up,
    const h2::Connection& down, const XhttpConf& up_conf, const XhttpConf& down_conf,
    Counter up_requests) {
  auto core = std::make_shared<detail::StreamCore>();
  if (mode == kStreamOne) {
    // Both directions share this one request, so no session id is needed; Reader and Writer own
    // the stream together.
    auto post = co_await send(up, make_request("POST", build_uri(up_conf, std::nullopt), up_conf, true),
                              false);
    if (!post) co_return post.error();
    auto shared = std::make_shared<h2::Stream>(std::move(*post));
    core->reader = std::make_unique<Reader>(shared, std::string(kOneStatus));
    core->writer = std::make_unique<Writer>(shared);
    co_return core;
  }
  auto session = std::make_shared<const std::string>(generate_session_id());
  // The GET has no body, so it is closed at once. Its session id is repeated in the upload's URIs
  // and ties the two halves together, even over different connections.
  auto get = co_await send(down, make_request("GET", build_uri(down_conf, *session), down_conf, false),
                           true);
  if (!get) co_return get.error();
  core->reader = std::make_unique<Reader>(std::make_shared<h2::Stream>(std::move(*get)),
                                         std::string(kDownloadStatus));
  if (mode == kStreamUp) {
    auto post = co_await send(up, make_request("POST", build_uri(up_conf, *session), up_conf, true),
                              false);
    if (!post) co_return post.error();
    up_requests->fetch_add(1);
    auto shared = std::make_shared<h2::Stream>(std::move(*post));
    core->writer = std::make_unique<Writer>(shared);
    asio::co_spawn(strand, drain(shared), asio::detached);
    co_return core;
  }
  // The POSTs go on long after this call, while up_conf is only a reference, so they share a copy.
  auto conf = std::make_shared<const XhttpConf>(up_conf);
  core->packet_up = start_packet_up(strand, h2_poster(up, conf, session, std::move(up_requests)),
                                    up_conf.sc_max_each_post_bytes, up_conf.sc_min_posts_interval_ms);
  co_return core;
}

// Turns every other value, kAuto included, into packet-up, so open_mode needs no error case for an
// unknown mode.
std::uint8_t normal_mode(std::uint8_t m) {
  return (m == kStreamOne || m == kStreamUp) ? m : kPacketUp;
}

}  // namespace

PacketPoster h2_poster(h2::Connection conn, std::shared_ptr<const XhttpConf> conf,
                       std::shared_ptr<const std::string> session_id, Counter requests) {
  // This lambda is a coroutine and reads its captures from the closure after each suspension, so
  // the PacketPoster must outlive every POST it started. PacketUp ensures this by storing it and
  // having post_task hold the PacketUp.
  return [conn = std::move(conn), conf = std::move(conf), session_id = std::move(session_id),
          requests = std::move(requests)](std::uint64_t seq, std::vector<std::uint8_t> body)
             -> awaitable<Result<void>> {
    auto req = make_request("POST", build_packet_uri(*conf, *session_id, seq), *conf, false);
    if (!req) co_return req.error();
    // Fails without trying to open a stream. As a failed POST ends the upload, a connection that
    // stops taking streams ends it too; there is no move to another one.
    if (!conn.can_open()) {
      co_return other("xhttp h2 connection not ready: h2 connection is not accepting new streams");
    }
    auto stream = co_await send(conn, std::move(req), false);
    if (!stream) co_return stream.error();
    requests->fetch_add(1);
    if (auto w = co_await stream->write(asio::buffer(body.data(), body.size())); !w) {
      // A server that refuses the POST may answer before taking the body and
      // close the stream: its status is then the reason to report.
      auto early = co_await stream->read_response();
      if (early && (early->status < 200 || early->status > 299)) {
        co_return other("unexpected status " + status_text(early->status));
      }
      co_return other("xhttp h2 send_data failed: " + w.error().to_string());
    }
    stream->close_write();
    auto head = co_await stream->read_response();
    if (!head) co_return other("xhttp h2 response failed: " + head.error().to_string());
    if (head->status < 200 || head->status > 299) {
      co_return other("unexpected status " + status_text(head->status));
    }
    std::array<char, 4096> scratch;
    // Reads the answer to its end before reporting success. An error here is not a failure, as the
    // 2xx status has already confirmed the POST.
    for (;;) {
      auto n = co_await stream->read_some(asio::buffer(scratch));
      if (!n || *n == 0) break;
    }
    co_return Result<void>();
  };
}

// Makes an upload-only stream over any poster, with no HTTP/2 connection of its own.
XhttpStream packet_up_writer(const asio::any_io_executor& ex, PacketPoster poster,
                             std::uint32_t max_post_bytes, std::uint32_t min_interval_ms) {
  asio::any_io_executor strand = asio::make_strand(ex);
  auto core = std::make_shared<detail::StreamCore>();
  core->packet_up = start_packet_up(strand, std::move(poster), max_post_bytes, min_interval_ms);
  return XhttpStream(strand, std::move(core));
}

awaitable<Result<h2::Connection>> h2_handshake(AnyStream tls) {
  auto conn = co_await h2::Connection::handshake(std::move(tls), h2::ConnectionOptions{});
  if (!conn) co_return other("xhttp h2 handshake failed: " + conn.error().to_string());
  co_return std::move(*conn);
}

awaitable<Result<XhttpStream>> open_new(AnyStream tls, XhttpConf conf, std::uint8_t auto_mode) {
  // The caller's auto_mode counts only when the configuration leaves the choice open.
  const std::uint8_t mode = normal_mode(conf.mode == kAuto ? auto_mode : conf.mode);
  auto conn = co_await h2_handshake(std::move(tls));
  if (!conn) co_return conn.error();
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  // open_mode needs a request counter, and with a connection of its own this stream starts a new
  // one at zero.
  auto requests = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto core = co_await open_mode(strand, mode, *conn, *conn, conf, conf, requests);
  if (!core) co_return core.error();
  (*core)->up_active = std::make_shared<std::atomic<std::uint32_t>>(1);
  co_return XhttpStream(strand, std::move(*core));
}

awaitable<Result<XhttpStream>> open_on(PooledOpen a) {
  std::uint8_t mode = a.up_conf.mode;
  if (mode == kAuto) {
    // Over REALITY, one POST serves both directions unless the download has its own connection,
    // which a single request cannot span; then stream-up is chosen. Without REALITY the choice is
    // packet-up.
    mode = a.over_reality ? (a.separate_download ? kStreamUp : kStreamOne) : kPacketUp;
  }
  mode = normal_mode(mode);
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto core = co_await open_mode(strand, mode, a.up, a.down, a.up_conf, a.down_conf, a.up_requests);
  if (!core) co_return core.error();  // the guards give their counts back
  (*core)->up_active = a.up_guard.defuse();
  // The counts now belong to the core, whose destructor gives them back. This must follow the
  // successful open, or an early return would drop a count that no guard returns.
  if (a.down_guard) (*core)->down_active = a.down_guard->defuse();
  co_return XhttpStream(strand, std::move(*core));
}

}  // namespace zorvik::xhttp
