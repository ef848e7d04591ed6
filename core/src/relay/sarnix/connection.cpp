/*
 * Turns a dialled leaf stream into a running multiplexed session and hands out sub-streams of it.
 * new_session wraps the leaf in the configured inner layer, sends the handshake and starts the
 * session. wrap_stream spends one such session on a single sub-stream, while acquire keeps one in
 * a caller-owned slot and replaces it through rebuild when it is used up, too old or refuses to
 * open. A sub-stream carries a reference to its connection, so a replaced session runs on until
 * its last sub-stream is gone.
 */
#include "relay/sarnix/connection.hpp"

#include "outbound/shadowtls/shadowtls.hpp"
#include "relay/reality/reality.hpp"
#include "relay/sarnix/chain.hpp"
#include "relay/tls/tls_layer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvik::sarnix {

namespace asio = boost::asio;
using asio::awaitable;

std::atomic<std::uint64_t> NEXT_CONNECTION_ID{1};

// --- SarnixConnection ---

SarnixConnection::SarnixConnection(Session session)
    : id_(NEXT_CONNECTION_ID.fetch_add(1)),
      session_(std::move(session)),
      control_(session_),
      created_at_(Clock::now()) {
  // control_ has copied session_ by now, which relies on session_ being declared before it in the
  // class.
  spawn_driver(session_);
}

SarnixConnection::~SarnixConnection() { session_.abort(); }

awaitable<Result<StreamHandle>> SarnixConnection::open_stream() const {
  auto r = co_await control_.open_stream();
  if (!r) co_return to_io_error(r.error());
  co_return std::move(*r);
}

AnyStream SarnixStream::into_any_stream() && {
  return std::move(stream).into_any_stream(std::move(connection));
}

// --- SarnixLayer ---

Result<SarnixLayer> SarnixLayer::from_spec(const SarnixSpec& spec) {
  auto params = spec.effective();
  if (!params) return zorvik::Error(ErrorKind::other, params.error().to_string());
  SarnixLayer layer;
  layer.inner_ = spec.inner;
  layer.psk_ = spec.psk;
  layer.route_ = spec.route;
  layer.padding_min_ = params->padding_min;
  layer.padding_max_ = params->padding_max;
  layer.max_streams_per_connection_ = params->max_streams_per_connection;
  layer.max_connection_age_ = params->max_connection_age;
  layer.config_.enable_keepalive = params->keepalive_interval.has_value();
  if (params->keepalive_interval) layer.config_.keepalive_interval = *params->keepalive_interval;
  layer.config_.connection_write_timeout = params->write_timeout;
  layer.config_.max_stream_window_size = params->max_stream_window_size;
  return layer;
}

awaitable<Result<std::shared_ptr<SarnixConnection>>> SarnixLayer::new_session(AnyStream leaf) const {
  AnyStream stream = std::move(leaf);
  if (const auto* t = std::get_if<SarnixInner::Tls>(&inner_.value)) {
    tls::TlsLayer layer{t->sni, t->alpn, t->use_client_cert};
    auto wrapped = co_await layer.wrap_stream(std::move(stream));
    if (!wrapped) co_return wrapped.error();
    stream = std::move(*wrapped);
  } else if (const auto* r = std::get_if<SarnixInner::Reality>(&inner_.value)) {
    reality::RealityLayer layer(reality::RealitySettings{r->sni, r->public_key, r->short_id,
                                                         r->client_version, r->alpn,
                                                         r->use_client_cert});
    auto wrapped = co_await layer.wrap_stream(std::move(stream));
    if (!wrapped) co_return wrapped.error();
    stream = std::move(*wrapped);
  } else if (const auto* s = std::get_if<SarnixInner::ShadowTls>(&inner_.value)) {
    // The client settings are made anew for every session.
    shadowtls::ShadowTlsLayer layer(
        shadowtls::ShadowTlsConf::create(s->password, s->sni, s->alpn, s->mode));
    auto wrapped = co_await layer.wrap_stream(std::move(stream));
    if (!wrapped) co_return wrapped.error();
    stream = std::move(*wrapped);
  }
  // Every sub-stream's small frames (a stream's SYN, window updates, FIN) share this one
  // socket: Nagle's wait for the previous segment's acknowledgement would hold each of them
  // behind the peer's delayed acknowledgement, per request.
  if (const int fd = stream.native_handle(); fd >= 0) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The handshake has to be out in full before the session takes the stream, as frames follow it
  // directly. After a failure part of it may already be sent, so the stream is closed and not used
  // again.
  if (auto w = co_await chain::write_handshake(stream, route_, psk_, padding_min_, padding_max_);
      !w) {
    stream.close();
    co_return w.error();
  }
  co_return std::make_shared<SarnixConnection>(Session::new_client(std::move(stream), config_));
}

awaitable<Result<AnyStream>> SarnixLayer::wrap_stream(AnyStream leaf) const {
  auto connection = co_await new_session(std::move(leaf));
  if (!connection) co_return connection.error();
  // If this fails, the only reference to the connection goes on return, which aborts the session.
  auto stream = co_await (*connection)->open_stream();
  if (!stream) co_return stream.error();
  co_return SarnixStream{std::move(*stream), std::move(*connection)}.into_any_stream();
}

awaitable<Result<std::shared_ptr<SarnixConnection>>> SarnixLayer::rebuild(
    const ContextDialer& dialer) const {
  using namespace asio::experimental::awaitable_operators;
  // Captures nothing: layer and dialer are parameters, so the coroutine frame holds the references
  // and does not depend on the lambda object.
  auto build = [](const SarnixLayer& layer,
                  const ContextDialer& dialer) -> awaitable<Result<std::shared_ptr<SarnixConnection>>> {
    auto leaf = co_await leaf::dial_context(layer.inner_.leaf(), dialer);
    if (!leaf) co_return leaf.error();
    co_return co_await layer.new_session(std::move(*leaf).into_stream());
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, rebuild_timeout_);
  // The first to finish cancels the other, which is waited for as well, so the references given to
  // build stay valid. A failed build returns its error as a value and still counts as finishing
  // first.
  auto outcome = co_await (build(*this, dialer) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return zorvik::Error(ErrorKind::timed_out, "sarnix connection rebuild timed out");
  }
  co_return std::move(std::get<0>(outcome));
}

awaitable<Result<SarnixStream>> SarnixLayer::acquire(AsyncMutex& mutex,
                                                      std::shared_ptr<SarnixPoolState>& state,
                                                      const ContextDialer& dialer) const {
  auto guard = co_await mutex.lock();
  if (!guard) co_return guard.error();
  std::optional<zorvik::Error> last_open_error;
  for (int rebuilds = 0;;) {
    // opened counts streams handed out and is not lowered when one closes: at a limit of 128 the
    // 129th acquisition builds a new session.
    if (state && state->opened < max_streams_per_connection_) {
      const auto t = now();
      const auto age = t > state->created_at ? t - state->created_at : Clock::duration::zero();
      if (age < max_connection_age_) {
        auto connection = state->connection;
        auto stream = co_await connection->open_stream();
        if (stream) {
          ++state->opened;
          co_return SarnixStream{std::move(*stream), std::move(connection)};
        }
        last_open_error = stream.error();
      }
    }
    // A filled slot allows up to four open attempts, one on the old session and one after each of
    // three rebuilds. With a stream limit or maximum age of zero no attempt is made, and the
    // shutdown error is returned.
    if (rebuilds == kMaxRebuilds) {
      co_return last_open_error.value_or(to_io_error(Error::SessionShutdown));
    }
    ++rebuilds;
    auto built = co_await rebuild(dialer);
    // A failed rebuild ends the acquisition at once and leaves the slot as it was.
    if (!built) co_return built.error();
    // Stamped with now(), not the connection's created_at(), so that the age check compares two
    // times of the same, possibly replaced, clock. The count starts at 0; the next pass opens the
    // first stream and raises it to 1.
    state = std::make_shared<SarnixPoolState>(SarnixPoolState{0, std::move(*built), now()});
  }
}

}  // namespace zorvik::sarnix
