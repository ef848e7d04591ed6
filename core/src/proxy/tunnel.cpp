#include "proxy/tunnel.hpp"

#include "proxy/client_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace zorvik {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Asio reports the end of a stream as an error, not as a read of 0 bytes; a
// TLS peer that closes without close_notify ends it the same way.
bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Writes all of `data`. A write that accepts nothing is write-zero: Asio's
// own composed write would stop there without an error.
template <class Stream>
asio::awaitable<error_code> write_all(Stream& w, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto [ec, n] = co_await w.async_write_some(asio::buffer(data + done, size - done), kTuple);
    if (ec) co_return ec;
    if (n == 0) co_return make_error_code(ErrorKind::write_zero);
    done += n;
  }
  co_return error_code{};
}

// The client's first read, started in the opening phase. Its handler may run
// after the coroutine that started it is gone (when the tunnel is dropped),
// so everything it touches lives here, shared.
struct FirstRead {
  explicit FirstRead(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::vector<std::uint8_t> buffer;
  bool done = false;
  error_code ec;
  std::size_t n = 0;
};

// Waits, on the coroutine's executor, until the first read has completed.
asio::awaitable<void> await_first_read(FirstRead& first) {
  while (!first.done) {
    first.timer.expires_at(asio::steady_timer::time_point::max());
    co_await first.timer.async_wait(kTuple);
  }
}

struct CopyState {
  AnyStream* client;
  AutoProxyStream* remote;
  bool failed = false;
  bool download_done = false;

  // One direction failed: the copy is over. Closing both streams makes the
  // other direction's pending operation complete, so it stops too.
  void fail() {
    if (failed) return;
    failed = true;
    client->close();
    remote->close();
  }
};

// Copies from r to w until r ends, then half-closes w. `pending` is the
// client's first read still under way (upload direction only).
template <class R, class W>
asio::awaitable<void> copy_direction(R& r, W& w, std::size_t capacity, CopyState& st,
                                     std::shared_ptr<FirstRead> pending) {
  if (pending) {
    co_await await_first_read(*pending);
    if (st.failed) co_return;
    if (pending->ec && !is_end_of_stream(pending->ec)) co_return st.fail();
    if (!pending->ec && pending->n > 0) {
      if (auto ec = co_await write_all(w, pending->buffer.data(), pending->n)) co_return st.fail();
    }
    if (pending->ec || pending->n == 0) {
      auto [ec] = co_await w.async_shutdown(kTuple);
      if (ec) st.fail();
      co_return;
    }
    pending.reset();
  }
  // One buffer for the life of the direction: nothing is allocated per chunk.
  std::vector<std::uint8_t> buffer(capacity);
  for (;;) {
    auto [rec, n] = co_await r.async_read_some(asio::buffer(buffer), kTuple);
    if (st.failed) co_return;
    if (rec && !is_end_of_stream(rec)) co_return st.fail();
    if (rec || n == 0) break;
    if (auto wec = co_await write_all(w, buffer.data(), n)) co_return st.fail();
    if (st.failed) co_return;
  }
  auto [ec] = co_await w.async_shutdown(kTuple);
  if (ec && !st.failed) st.fail();
}

// The remote-to-client direction. Once it has stopped the client's socket
// needs no watching any more.
asio::awaitable<void> download(AutoProxyStream& remote, AnyStream& client, std::size_t capacity,
                               CopyState& st, ClientGoneWatch& watch) {
  co_await copy_direction(remote, client, capacity, st, nullptr);
  st.download_done = true;
  watch.stop();
}

// The client-to-remote direction. After it has stopped nothing reads the
// client any more while the answer may still be awaited: a client that goes
// away now (a reset, a failed keep-alive) would go unnoticed for as long as
// the remote stays silent, so its socket is watched for an error, which ends
// the tunnel. An orderly end of stream from the client is no such error: a
// client that only stopped sending still gets the whole answer.
asio::awaitable<void> upload(AnyStream& client, AutoProxyStream& remote, std::size_t capacity,
                             CopyState& st, std::shared_ptr<FirstRead> pending,
                             ClientGoneWatch& watch) {
  co_await copy_direction(client, remote, capacity, st, std::move(pending));
  if (st.failed || st.download_done) co_return;
  const auto ex = co_await asio::this_coro::executor;
  watch.start(client, ex, [&st] { st.fail(); });
}

}  // namespace

asio::awaitable<Result<void>> establish_tcp_tunnel(AnyStream& client, AutoProxyStream& remote,
                                                   std::span<const std::uint8_t> first_bytes) {
  const auto ex = co_await asio::this_coro::executor;
  CopyState st{&client, &remote};
  std::shared_ptr<FirstRead> pending;

  if (!first_bytes.empty()) {
    // The client's opening bytes are already here.
    if (auto ec = co_await write_all(remote, first_bytes.data(), first_bytes.size())) {
      co_return Error::from_code(ec);
    }
  } else if (!remote.is_direct()) {
    // Opening phase: one read from the client, raced against the timer
    // without cancelling the read, so none of its bytes can be lost.
    auto first = std::make_shared<FirstRead>(ex);
    first->buffer.resize(16384);
    first->timer.expires_after(kTunnelOpeningWait);
    client.async_read_some(asio::buffer(first->buffer),
                           asio::bind_executor(ex, [first](error_code ec, std::size_t n) {
                             first->done = true;
                             first->ec = ec;
                             first->n = n;
                             first->timer.cancel();
                           }));
    co_await first->timer.async_wait(kTuple);
    if (first->done) {
      if (first->ec && is_end_of_stream(first->ec)) co_return Result<void>{};
      if (first->ec) co_return Error::from_code(first->ec);
      if (first->n == 0) co_return Result<void>{};
      if (auto ec = co_await write_all(remote, first->buffer.data(), first->n)) {
        co_return Error::from_code(ec);
      }
    } else {
      // The client waits for the server: one empty write, which must reach
      // the protocol stream itself. The first read goes on as the start of
      // the upload direction.
      auto [ec, n] = co_await remote.async_write_some(asio::const_buffer(), kTuple);
      (void)n;
      if (ec) co_return Error::from_code(ec);
      pending = std::move(first);
    }
  }

  const std::size_t down = remote.is_direct() ? kDirectCopyBuffer : remote.read_block_size();
  const std::size_t up = remote.is_direct() ? kDirectCopyBuffer : remote.upload_block_size();
  // Declared after `st`, which its handler refers to: it stops first.
  ClientGoneWatch watch;
  co_await (download(remote, client, down, st, watch) &&
            upload(client, remote, up, st, std::move(pending), watch));
  co_return Result<void>{};
}

}  // namespace zorvik
