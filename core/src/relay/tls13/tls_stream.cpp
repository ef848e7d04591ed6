/*
 * Runs a TLS client over another asynchronous stream, with ClientConnection doing the protocol
 * work and this code moving its bytes. client_handshake() exchanges handshake bytes under a time
 * limit, then hands the stream and the connection to a TlsStream. From there reads feed received
 * bytes to the connection and deliver its plaintext, and writes seal the caller's data and send
 * the connection's output. The operations share the connection, the buffers, the first error and
 * the writing_ flag, so at most one read and one write may be under way at a time.
 */
#include "relay/tls13/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <variant>

namespace zorvik::tls13 {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One read below takes up to a few whole records, so that a bulk transfer
// costs one system call per several records.
constexpr std::size_t kReadChunk = 4 * (kRecordHeaderSize + kMaxCiphertext);
// One write seals at most this much of the caller's data; a larger request
// is reported partly taken and the caller writes the rest.
constexpr std::size_t kWriteChunk = 4 * kMaxPlaintext;

// A bare end of stream becomes unexpected_eof, so a cut connection can be told from a proper
// close, which try_deliver() reports as plain eof. Other codes pass through from_code().
Error transport_error(const error_code& ec, const char* during) {
  if (ec == asio::error::eof) {
    return Error(ErrorKind::unexpected_eof,
                 std::string("tls: connection closed by the peer ") + during);
  }
  return Error::from_code(ec);
}

}  // namespace

// `conn` may already hold plaintext that arrived with the last handshake bytes; the first read
// delivers it before touching the network.
TlsStream::TlsStream(AnyStream next, ClientConnection conn)
    : next_(std::move(next)), conn_(std::move(conn)) {
  read_buf_.resize(kReadChunk);
}

// Closes the transport without sending a closing alert; for an orderly end, async_shutdown() has
// to complete first.
TlsStream::~TlsStream() { next_.close(); }

// Keeps the first error and returns its code, even when called with a later one, so reads and
// writes that fail afterwards report the original cause.
error_code TlsStream::fail(Error e) {
  if (!error_) error_ = std::move(e);
  return error_->code();
}

void TlsStream::send_alert_best_effort() {
  // During another write the alert would land in the middle of that write's records, so it is left
  // out.
  if (writing_ || !conn_.has_output()) return;
  auto bytes = std::make_shared<Bytes>(conn_.take_output());
  writing_ = true;
  // The handler holds the shared pointer, which keeps the bytes alive until the write ends. It
  // leaves writing_ set; the caller has already recorded an error, and that stops later writes.
  asio::async_write(next_, asio::buffer(*bytes), [bytes](error_code, std::size_t) {});
}

// Answers a read from what is already known, or returns nullopt when more bytes must come from the
// network. Plaintext goes first, then the stored error, then end of stream, so data decrypted
// before a failure or close still reaches the caller.
std::optional<std::pair<error_code, std::size_t>> TlsStream::try_deliver(
    const MutableBufferArray& buffers) {
  if (buffers.total_size() == 0) return std::pair{error_code{}, std::size_t{0}};
  if (conn_.readable() > 0) {
    std::size_t total = 0;
    for (const auto& b : buffers) {
      std::size_t n = conn_.read({static_cast<std::uint8_t*>(b.data()), b.size()});
      total += n;
      // A short count means the plaintext has run out: with buffers of 10 and 20 bytes and counts
      // of 10 and 5, the total is 15.
      if (n < b.size()) break;
    }
    return std::pair{error_code{}, total};
  }
  if (error_) return std::pair{error_->code(), std::size_t{0}};
  if (conn_.peer_closed()) return std::pair{error_code(asio::error::eof), std::size_t{0}};
  return std::nullopt;
}

// One read as a state machine: each completion calls the operator again, and `step` tells where to
// go on. It holds a bare pointer to the stream, which must outlive the operation.
struct TlsStream::ReadOp {
  TlsStream* s;
  MutableBufferArray buffers;
  enum class Step { start, reading, finish } step = Step::start;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (step) {
      case Step::start:
        if (auto ready = s->try_deliver(buffers)) {
          // Never complete inside the initiating call.
          step = Step::finish;
          // append() carries the result through the post, so it arrives as ec and n in the finish
          // step.
          return asio::post(s->next_.get_executor(),
                            asio::append(std::move(self), ready->first, ready->second));
        }
        break;
      case Step::reading:
        if (ec) {
          ec = s->fail(transport_error(ec, "without close_notify"));
          return self.complete(ec, 0);
        }
        // Received bytes need not yield plaintext: they may be part of a record or a handshake
        // message, and then the loop reads again. Output queued here is not sent by the read but
        // leaves with the next write.
        if (auto r = s->conn_.receive(ByteView(s->read_buf_.data(), n)); !r) {
          ec = s->fail(r.error());
          // The error is stored first, so that no new write can start once the alert is on its
          // way.
          s->send_alert_best_effort();
          return self.complete(ec, 0);
        }
        if (auto ready = s->try_deliver(buffers)) return self.complete(ready->first, ready->second);
        break;
      case Step::finish:
        return self.complete(ec, n);
    }
    // Must be set before `self` is moved into the next call, since the step travels with it.
    step = Step::reading;
    s->next_.async_read_some(asio::buffer(s->read_buf_), std::move(self));
  }
};

// One write: seals a chunk into write_buf_, sends all of it, then reports how much of the caller's
// data it took. write_buf_ belongs to the stream, so a second write must not start before this one
// completes.
struct TlsStream::WriteOp {
  TlsStream* s;
  ConstBufferArray buffers;
  std::size_t taken = 0;
  enum class Step { start, writing, finish } step = Step::start;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (step) {
      case Step::start: {
        std::optional<error_code> now;
        if (s->error_) {
          now = s->error_->code();
        } else if (buffers.total_size() == 0) {
          // An empty request succeeds without sending anything.
          now = error_code{};
        } else if (auto r = seal(); !r) {
          now = s->fail(r.error());
        }
        if (now) {
          step = Step::finish;
          return asio::post(s->next_.get_executor(),
                            asio::append(std::move(self), *now, std::size_t{0}));
        }
        step = Step::writing;
        s->writing_ = true;
        return asio::async_write(s->next_, asio::buffer(s->write_buf_), std::move(self));
      }
      case Step::writing:
        s->writing_ = false;
        s->write_buf_.clear();
        if (ec) return self.complete(s->fail(transport_error(ec, "while writing")), 0);
        // Reports plaintext bytes, not n, which counts the sealed bytes. A request of 100000 bytes
        // reports 65536, and the caller writes the other 34464.
        return self.complete(ec, taken);
      case Step::finish:
        return self.complete(ec, n);
    }
  }

  // Seals up to kWriteChunk bytes of the caller's buffers; small buffers of
  // one call share records instead of getting one record each.
  Result<void> seal() {
    Bytes gathered;
    for (const auto& b : buffers) {
      // Never goes past the chunk limit: after a buffer of 60000 bytes, a second one of 10000
      // gives just 5536.
      std::size_t n = std::min(b.size(), kWriteChunk - taken);
      ByteView piece(static_cast<const std::uint8_t*>(b.data()), n);
      // A single buffer goes to the connection directly, which saves the copy.
      if (buffers.count() == 1) {
        if (auto r = s->conn_.write(piece); !r) return r;
      } else {
        gathered.insert(gathered.end(), piece.begin(), piece.end());
      }
      taken += n;
      if (taken == kWriteChunk) break;
    }
    if (!gathered.empty()) {
      if (auto r = s->conn_.write(gathered); !r) return r;
    }
    // Anything queued by reading (a KeyUpdate answer) leaves first, in order.
    s->write_buf_ = s->conn_.take_output();
    return {};
  }
};

// Sends the closing alert, then shuts down the transport below. The order matters, because the
// alert could not follow once the transport's sending side is shut.
struct TlsStream::ShutdownOp {
  TlsStream* s;
  enum class Step { start, alert_sent, finish } step = Step::start;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    switch (step) {
      case Step::start:
        if (s->error_ || s->writing_) {
          // After a failure nothing more can be sent; during a write the
          // alert would cut into that write's records.
          step = Step::finish;
          error_code now = s->error_ ? s->error_->code() : error_code(asio::error::in_progress);
          return asio::post(s->next_.get_executor(),
                            asio::append(std::move(self), now, std::size_t{0}));
        }
        s->conn_.close();
        s->write_buf_ = s->conn_.take_output();
        step = Step::alert_sent;
        s->writing_ = true;
        return asio::async_write(s->next_, asio::buffer(s->write_buf_), std::move(self));
      case Step::alert_sent:
        s->writing_ = false;
        s->write_buf_.clear();
        if (ec) return self.complete(s->fail(transport_error(ec, "while closing")));
        step = Step::finish;
        // The added size fits this completion to the arguments the operator takes after a write.
        return s->next_.async_shutdown(asio::append(std::move(self), std::size_t{0}));
      case Step::finish:
        return self.complete(ec);
    }
  }
};

void TlsStream::async_read_some(const MutableBufferArray& buffers, IoHandler handler) {
  asio::async_compose<IoHandler, void(error_code, std::size_t)>(ReadOp{this, buffers}, handler,
                                                                 next_);
}

void TlsStream::async_write_some(const ConstBufferArray& buffers, IoHandler handler) {
  asio::async_compose<IoHandler, void(error_code, std::size_t)>(WriteOp{this, buffers}, handler,
                                                                 next_);
}

// Completes with in_progress if a write is still running, so the caller should let writes finish
// first.
void TlsStream::async_shutdown(ShutdownHandler handler) {
  asio::async_compose<ShutdownHandler, void(error_code)>(ShutdownOp{this}, handler, next_);
}

// Looks at the outermost layer alone and gives null when that is not a TlsStream.
const TlsStream* tls_stream_of(const AnyStream& s) {
  return dynamic_cast<const TlsStream*>(s.get());
}

namespace {

// Exchanges handshake bytes until the connection is established or fails.
asio::awaitable<Result<void>> drive_handshake(AnyStream& next, ClientConnection& conn) {
  Bytes buf(kReadChunk);
  auto flush = [&]() -> asio::awaitable<error_code> {
    if (!conn.has_output()) co_return error_code{};
    Bytes out = conn.take_output();
    // as_tuple returns the error as a value instead of throwing it. `out` stays in the coroutine
    // frame until the write ends.
    auto [ec, n] = co_await asio::async_write(next, asio::buffer(out),
                                              asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  for (;;) {
    // Flushing comes before the completion check, so the client's last handshake message is sent
    // before success is reported. It also sends the opening message before the first read.
    if (error_code ec = co_await flush()) {
      co_return transport_error(ec, "during the handshake");
    }
    if (conn.handshake_complete()) co_return Result<void>{};
    auto [ec, n] = co_await next.async_read_some(asio::buffer(buf),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return transport_error(ec, "during the handshake");
    if (auto r = conn.receive(ByteView(buf.data(), n)); !r) {
      // The alert that reports the fault goes out on a best-effort basis.
      (void)co_await flush();
      co_return r.error();
    }
  }
}

}  // namespace

asio::awaitable<Result<AnyStream>> client_handshake(AnyStream next, ClientConnection conn,
                                                    std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The first to finish wins and the other is cancelled and awaited, so neither still uses `next`
  // or `conn` afterwards. A failed handshake also counts as finished, because it returns its error
  // rather than throwing. Index 0 is the handshake, index 1 the timer.
  auto outcome = co_await (drive_handshake(next, conn) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    next.close();
    co_return Error(ErrorKind::timed_out, "tls: handshake timed out");
  }
  Result<void> r = std::get<0>(std::move(outcome));
  if (!r) {
    next.close();
    co_return r.error();
  }
  co_return AnyStream::make_impl<TlsStream>(std::move(next), std::move(conn));
}

asio::awaitable<Result<AnyStream>> TlsConnector::connect(std::string server_name,
                                                         AnyStream stream,
                                                         std::chrono::milliseconds timeout) const {
  // This is no coroutine itself: it passes on the awaitable, which starts when awaited and reads
  // config_ then, so the connector must still exist at that point.
  return connect_with_session_id_generator(std::move(server_name), std::move(stream), nullptr,
                                           timeout);
}

asio::awaitable<Result<AnyStream>> TlsConnector::connect_with_session_id_generator(
    std::string server_name, AnyStream stream, SessionIdGenerator generator,
    std::chrono::milliseconds timeout) const {
  auto conn = ClientConnection::start(config_, std::move(server_name), std::move(generator));
  if (!conn) {
    // The stream was handed over by the caller, so it is closed here even though no byte was sent.
    stream.close();
    co_return Error(ErrorKind::other, conn.error().message());
  }
  co_return co_await client_handshake(std::move(stream), std::move(*conn), timeout);
}

}  // namespace zorvik::tls13
