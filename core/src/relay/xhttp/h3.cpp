/*
 * Carries XHTTP streams over shared HTTP/3 connections. A caller asks the pool for a connection,
 * or dials one with dial_h3 and registers it, then passes it to open_on_h3, which opens the
 * requests of the chosen mode and wraps their halves in a StreamCore. Downloads come through
 * H3Reader; uploads go through H3Writer or, in packet-up, through one POST per packet from
 * h3_poster. The pool and the streams share the request and active counters, and the `dead` flag
 * goes from the connection's close callback to the next try_acquire. Background tasks of a stream
 * run on its own strand.
 */
#include "relay/xhttp/h3.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>

#include "relay/xhttp/request.hpp"
#include "relay/xhttp/stream_core.hpp"

namespace zorvik {

namespace asio = boost::asio;
using asio::awaitable;

XmuxH3Pool::XmuxH3Pool(XmuxConf conf, Clock clock) : conf_(conf), clock_(std::move(clock)) {}

std::optional<AcquiredH3Conn> XmuxH3Pool::try_acquire() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Erasing an entry drops only the pool's handle. Streams still open on a spent connection keep
  // it through their core's `held` copies and run on.
  std::erase_if(entries_, [&](const Entry& e) {
    if (e.dead->load() || e.sender.is_closed()) return true;
    return !xhttp::within_limits(conf_, e.reuse_count, e.requests->load(), e.created_at, now);
  });
  Entry* e = xhttp::pick_entry(conf_, entries_);
  if (e == nullptr) return std::nullopt;
  // The counters are handed out as shared pointers, so what a stream counts later is what the next
  // acquisition checks against the limits.
  return AcquiredH3Conn{e->sender, e->local_addr, e->active, e->requests};
}

RegisteredH3Conn XmuxH3Pool::register_conn(quic::Connection sender,
                                           std::optional<SocketAddr> local_addr, DeadFlag dead) {
  Entry e;
  e.local_addr = local_addr;
  e.sender = std::move(sender);
  // Both counters start at 1 for the stream the connection was dialled for and its first request.
  // open_on_h3 therefore adds only what comes after that: a stream-up stream on one fresh
  // connection brings `requests` to 2, its GET and its POST.
  e.requests = std::make_shared<std::atomic<std::uint32_t>>(1);
  e.active = std::make_shared<std::atomic<std::uint32_t>>(1);
  e.dead = std::move(dead);
  // Taken before the entry is moved into the list below, which would leave these pointers empty.
  RegisteredH3Conn out{e.active, e.requests};
  // As in the HTTP/2 pool: with a concurrency limit of 0 nothing could be
  // handed out again, so the stream alone keeps its connection.
  if (conf_.limit == XmuxConf::Limit::MaxConcurrency && conf_.limit_value == 0) return out;
  std::lock_guard lock(mutex_);
  // The age limit counts from registration, not from the start of the dial.
  e.created_at = clock_();
  entries_.push_back(std::move(e));
  return out;
}

std::size_t XmuxH3Pool::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace xhttp {

namespace {

Error other(std::string text) { return Error(ErrorKind::other, std::move(text)); }
Error h3_io_err(std::string_view context, const Error& e) {
  return other("xhttp h3 " + std::string(context) + ": " + e.to_string());
}

// The download: a response body read one DATA frame at a time.
class H3Reader final : public detail::DownloadSide {
 public:
  explicit H3Reader(quic::RecvHalf recv) : recv_(std::move(recv)) {}

  // Gives out what is left of the last frame before asking for another. A frame of 10 bytes read
  // with a 4-byte buffer comes as 4, 4 and 2 bytes, the last from `leftover_` as well.
  awaitable<Result<std::size_t>> read(asio::mutable_buffer b) override {
    // An error stays, so a cut-off download never reads as a complete one.
    if (failed_) co_return *failed_;
    for (;;) {
      if (offset_ < leftover_.size()) {
        const std::size_t n = std::min(b.size(), leftover_.size() - offset_);
        std::memcpy(b.data(), leftover_.data() + offset_, n);
        offset_ += n;
        co_return n;
      }
      // The response head is awaited on the first read and not when the stream is opened, so
      // opening needs no answer from the server and a refusal shows up here.
      if (!head_done_) {
        auto head = co_await recv_.read_response();
        if (!head) co_return fail(h3_io_err("response failed", head.error()));
        if (head->status < 200 || head->status > 299) {
          co_return fail(other("xhttp h3 unexpected status: " + status_text(head->status)));
        }
        head_done_ = true;
      }
      // Zero means the end of the body or an empty buffer. Once `ended_` is set the receive half
      // is not asked again.
      if (ended_ || b.size() == 0) co_return std::size_t{0};
      auto chunk = co_await recv_.recv_data();
      if (!chunk) co_return fail(h3_io_err("recv_data failed", chunk.error()));
      if (chunk->empty()) {
        ended_ = true;
        co_return std::size_t{0};
      }
      leftover_ = std::move(*chunk);
      offset_ = 0;
    }
  }

  // Puts an empty half in place of the real one. Bytes already in `leftover_` can still be read.
  void cancel() override { recv_ = quic::RecvHalf(); }

 private:
  Error fail(Error e) {
    failed_ = e;
    return e;
  }
  quic::RecvHalf recv_;
  bool head_done_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> leftover_;
  std::size_t offset_ = 0;
  std::optional<Error> failed_;
};

// The upload of stream-one and stream-up: every write one DATA frame.
class H3Writer final : public detail::UploadSide {
 public:
  // `ex`: the stream's strand, where the finish task runs.
  H3Writer(quic::SendHalf send, asio::any_io_executor ex)
      : send_(std::make_shared<quic::SendHalf>(std::move(send))), ex_(std::move(ex)) {}

  // Takes one write at a time and accepts the whole buffer or fails. A second write during the
  // first, or one after shutdown() or cancel(), gets the state error; an empty write returns 0 in
  // any state and sends no frame.
  awaitable<Result<std::size_t>> write(asio::const_buffer b) override {
    if (b.size() == 0) co_return std::size_t{0};
    if (state_ != State::idle) co_return other("xhttp h3 writer in an unexpected state");
    state_ = State::writing;
    auto r = co_await send_->send_data(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(b.data()), b.size()));
    // After a failed send the half is dropped without a finish, even if a shut-down was waiting
    // for this write.
    if (!r) {
      state_ = State::done;
      send_.reset();
      co_return h3_io_err("send_data failed", r.error());
    }
    // cancel() may have run while the send was pending; its `done` must not be turned back into
    // `idle`, which would let a later write use the dropped half.
    if (state_ == State::writing) state_ = State::idle;
    if (finish_wanted_) start_finish();
    co_return b.size();
  }

  // Ends the body; a shut-down during a write takes effect once the write is done.
  void shutdown() override {
    if (shut_) return;
    shut_ = true;
    if (state_ == State::writing) {
      finish_wanted_ = true;
      return;
    }
    if (state_ == State::idle) start_finish();
  }
  bool shut() const noexcept override { return shut_; }
  void cancel() override {
    state_ = State::done;
    send_.reset();
  }

 private:
  enum class State : std::uint8_t { idle, writing, finishing, done };

  // Hands the send half to a detached task that owns it until finish() returns, so the writer may
  // be destroyed meanwhile.
  void start_finish() {
    finish_wanted_ = false;
    state_ = State::finishing;
    auto send = std::move(send_);
    // Reached when a shut-down and then cancel() arrive during one write: the half is already
    // gone. The state stays `finishing`, which refuses writes just as `done` does.
    if (!send) return;
    asio::co_spawn(
        ex_, [send]() -> awaitable<void> { (void)co_await send->finish(); }, asio::detached);
    // Set as soon as the task is started, not when the finish has completed.
    state_ = State::done;
  }

  std::shared_ptr<quic::SendHalf> send_;
  asio::any_io_executor ex_;
  State state_ = State::idle;
  bool shut_ = false;
  bool finish_wanted_ = false;
};

// Finishes a request body nobody writes, then drops it.
void drop_finish(const asio::any_io_executor& ex, quic::SendHalf send) {
  auto half = std::make_shared<quic::SendHalf>(std::move(send));
  asio::co_spawn(ex, [half]() -> awaitable<void> { (void)co_await half->finish(); },
                 asio::detached);
}

// Reads a response nobody reads to its end and throws it away.
void drain_in_background(const asio::any_io_executor& ex, quic::RecvHalf recv) {
  // The task alone owns the half. It ends at a failed or non-2xx head, at a read error, or at the
  // empty chunk that marks the end of the body.
  auto half = std::make_shared<quic::RecvHalf>(std::move(recv));
  asio::co_spawn(
      ex,
      [half]() -> awaitable<void> {
        auto head = co_await half->read_response();
        if (!head || head->status < 200 || head->status > 299) co_return;
        for (;;) {
          auto chunk = co_await half->recv_data();
          if (!chunk || chunk->empty()) co_return;
        }
      },
      asio::detached);
}

// Takes the URI as a result so that calls can be nested: a URI error passes through here and
// open_bidi to the caller, and no request is opened.
Result<quic::HeaderList> make_head(std::string method, const Result<RequestUri>& uri,
                                   const XhttpConf& conf, bool grpc) {
  if (!uri) return uri.error();
  // HTTP/3 requires the pseudo-header fields to come before all regular ones, so the configured
  // headers are appended after these four.
  quic::HeaderList head = {{":method", std::move(method)},
                           {":scheme", "https"},
                           {":authority", uri->authority},
                           {":path", uri->path}};
  for (auto& h : apply_all_headers(conf, build_referer(conf), grpc).take()) {
    // One bad field refuses the whole request; it is not left out silently.
    if (h.name.empty() || !valid_header_name(h.name) || !valid_header_value(h.value)) {
      return other("xhttp request build failed: invalid header field: " + h.name);
    }
    head.push_back({std::move(h.name), std::move(h.value)});
  }
  return head;
}

awaitable<Result<std::pair<quic::SendHalf, quic::RecvHalf>>> open_bidi(
    const quic::Connection& conn, Result<quic::HeaderList> head) {
  if (!head) co_return head.error();
  // When the server's limit of open request streams is reached, this waits for one to become free
  // instead of failing, so opening a stream can last as long as another stream does.
  auto halves = co_await conn.open_request(std::move(*head));
  if (!halves) co_return h3_io_err("send_request failed", halves.error());
  co_return std::move(*halves);
}

// A copy of the connection handle with its type hidden, for the core to own. It keeps the
// connection independent of the pool's entry.
std::shared_ptr<const void> hold(const quic::Connection& c) {
  return std::make_shared<const quic::Connection>(c);
}

}  // namespace

Result<std::shared_ptr<XmuxH3Pool>> h3_pool(ConnPools& pools, const PoolId& id,
                                            const std::optional<XmuxSpec>& xmux) {
  return pools.h3(id, [&]() -> Result<std::shared_ptr<XmuxH3Pool>> {
    auto conf = XmuxConf::resolve(xmux);
    if (!conf) return conf.error().to_error();
    return std::make_shared<XmuxH3Pool>(*conf);
  });
}

awaitable<Result<DialedH3Conn>> dial_h3(quic::QuicClientEndpoint endpoint, std::string server_name,
                                        bool use_client_cert) {
  quic::ConnectOptions options;
  options.server_name = std::move(server_name);
  options.alpn = {"h3"};
  options.use_client_cert = use_client_cert;
  // Must be read before the endpoint is moved into connect().
  auto transport = quic::client_transport_config(endpoint.max_udp_payload);
  auto conn = co_await quic::Connection::connect(std::move(endpoint), std::move(options),
                                                 std::move(transport));
  if (!conn) {
    const auto& e = conn.error();
    switch (e.stage) {
      case quic::ConnectStage::config: co_return other(e.text);
      case quic::ConnectStage::local_addr: co_return other("xhttp h3 quic local addr: " + e.text);
      case quic::ConnectStage::connect: co_return other("xhttp h3 quic connect: " + e.text);
      case quic::ConnectStage::handshake:
        co_return other("xhttp h3 quic handshake failed: " + e.text);
      case quic::ConnectStage::http3: co_return other("xhttp h3 handshake failed: " + e.text);
    }
  }
  auto dead = std::make_shared<std::atomic<bool>>(false);
  // The callback captures only the flag, not the connection, so it does not keep the connection
  // alive. Whoever registers the connection passes the same flag to the pool.
  conn->on_closed([dead](const Error&) { dead->exchange(true); });
  // Braced initialisers are evaluated left to right, so the address is read before the connection
  // is moved from.
  co_return DialedH3Conn{conn->local_address(), std::move(*conn), std::move(dead)};
}

PacketPoster h3_poster(quic::Connection conn, std::shared_ptr<const XhttpConf> conf,
                       std::shared_ptr<const std::string> session_id, Counter requests) {
  // The running coroutine reads these captures from the function object, so the poster must
  // outlive each call in progress. `body` is a parameter and lives in the coroutine itself, which
  // keeps the span given to send_data valid.
  return [conn = std::move(conn), conf = std::move(conf), session_id = std::move(session_id),
          requests = std::move(requests)](std::uint64_t seq, std::vector<std::uint8_t> body)
             -> awaitable<Result<void>> {
    auto uri = build_packet_uri(*conf, *session_id, seq);
    if (!uri) co_return uri.error();
    auto head = make_head("POST", uri, *conf, false);
    if (!head) co_return head.error();
    // Counted only once the URI and head are good; a request that could not be built uses up
    // nothing of the connection's limit.
    requests->fetch_add(1);
    auto halves = co_await open_bidi(conn, std::move(head));
    if (!halves) co_return halves.error();
    auto& [send, recv] = *halves;
    // A server that refuses the POST may answer before taking the body and
    // stop the upload: its status is then the reason to report.
    std::optional<Error> upload_failed;
    if (auto r = co_await send.send_data(body); !r) {
      upload_failed = h3_io_err("send_data failed", r.error());
    } else if (auto f = co_await send.finish(); !f) {
      upload_failed = h3_io_err("finish failed", f.error());
    }
    auto response = co_await recv.read_response();
    // With a failed upload, a 403 answer is reported as the status, while a 200 or no answer at
    // all leaves the upload error as the reason.
    if (upload_failed && (!response || (response->status >= 200 && response->status <= 299))) {
      co_return *upload_failed;
    }
    if (!response) co_return h3_io_err("response failed", response.error());
    if (response->status < 200 || response->status > 299) {
      co_return other("unexpected status " + status_text(response->status));
    }
    // The body is read out and dropped. An error here does not fail the packet, since the 2xx
    // status has already accepted it.
    for (;;) {
      auto chunk = co_await recv.recv_data();
      if (!chunk || chunk->empty()) break;
    }
    co_return Result<void>();
  };
}

awaitable<Result<XhttpStream>> open_on_h3(H3PooledOpen a) {
  const auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(ex);
  auto core = std::make_shared<detail::StreamCore>();
  // Held before the first request is opened, so both connections last as long as the core,
  // whatever the pool prunes.
  core->held = {hold(a.up), hold(a.down)};
  // Automatic, and every code but stream-one and stream-up, is packet-up.
  std::uint8_t mode = a.up_conf.mode;
  if (mode != kStreamOne && mode != kStreamUp) mode = kPacketUp;

  if (mode == kStreamOne) {
    // One POST carries both directions, so the download connection and its settings open no
    // request in this mode.
    auto post = co_await open_bidi(a.up, make_head("POST", build_uri(a.up_conf, std::nullopt),
                                                   a.up_conf, true));
    if (!post) co_return post.error();  // the guards give their counts back
    core->reader = std::make_unique<H3Reader>(std::move(post->second));
    core->writer = std::make_unique<H3Writer>(std::move(post->first), strand);
  } else {
    // The session id is what ties the GET to the POSTs, which are separate requests and may even
    // run on different connections.
    auto session = std::make_shared<const std::string>(generate_session_id());
    auto get = co_await open_bidi(a.down, make_head("GET", build_uri(a.down_conf, *session),
                                                    a.down_conf, false));
    if (!get) co_return get.error();
    // A GET has no body, so its sending side is ended at once.
    drop_finish(strand, std::move(get->first));
    core->reader = std::make_unique<H3Reader>(std::move(get->second));
    if (mode == kStreamUp) {
      a.up_requests->fetch_add(1);
      auto post = co_await open_bidi(a.up, make_head("POST", build_uri(a.up_conf, *session),
                                                     a.up_conf, true));
      if (!post) co_return post.error();  // drops the GET's receive half with the core
      drain_in_background(strand, std::move(post->second));
      core->writer = std::make_unique<H3Writer>(std::move(post->first), strand);
    } else {
      // The poster is used after this coroutine has returned, so it gets its own shared copy of
      // the settings instead of a reference into `a`.
      auto conf = std::make_shared<const XhttpConf>(a.up_conf);
      core->packet_up = detail::start_packet_up(
          strand, h3_poster(a.up, conf, session, a.up_requests), a.up_conf.sc_max_each_post_bytes,
          a.up_conf.sc_min_posts_interval_ms);
    }
  }
  // The guards give up their counts only now that every request needed for opening is there; any
  // earlier return lets them undo the counts. From here the core carries them. Without a separate
  // download connection there is no second guard, so the stream counts once on the shared one.
  core->up_active = a.up_guard.defuse();
  if (a.down_guard) core->down_active = a.down_guard->defuse();
  co_return XhttpStream(strand, std::move(core));
}

}  // namespace xhttp
}  // namespace zorvik
