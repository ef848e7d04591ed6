#include "proxy/tunnel.hpp"

#include "proxy/client_watch.hpp"
#include "relay/sys/splice_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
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

// ---------------------------------------------------------------------------
// Copy buffers. A tunnel takes them from a free list of the thread it runs on
// and gives them back to the free list of the thread it is on then, so that a
// direction that goes idle and wakes up again allocates nothing in steady
// state. Each list keeps buffers of one size, at most kFreeListCount of them
// and about kFreeListBytes in all; the rest go back to the heap.

constexpr std::size_t kFreeListSizes = 4;
constexpr std::size_t kFreeListCount = 64;
constexpr std::size_t kFreeListBytes = std::size_t{1} << 20;

std::atomic<std::size_t> g_buffers_in_use{0};

using BufferMemory = std::unique_ptr<std::uint8_t[]>;

struct FreeList {
  std::size_t size = 0;
  std::vector<BufferMemory> items;
};

// Raised when this thread's free lists are destroyed (at thread exit): a
// buffer given back after that (a coroutine frame destroyed late) is freed.
// Trivially destructible, so it can still be read then.
thread_local bool t_free_lists_gone = false;

struct FreeLists {
  std::array<FreeList, kFreeListSizes> lists;
  ~FreeLists() { t_free_lists_gone = true; }
};
thread_local FreeLists t_free_lists;

BufferMemory take_buffer(std::size_t size) {
  if (!t_free_lists_gone) {
    for (auto& list : t_free_lists.lists) {
      if (list.size == size && !list.items.empty()) {
        BufferMemory m = std::move(list.items.back());
        list.items.pop_back();
        return m;
      }
    }
  }
  return std::make_unique_for_overwrite<std::uint8_t[]>(size);
}

void give_back_buffer(BufferMemory m, std::size_t size) {
  if (t_free_lists_gone) return;
  FreeList* home = nullptr;
  for (auto& list : t_free_lists.lists) {
    if (list.size == size) {
      home = &list;
      break;
    }
    // An empty list can start keeping another size.
    if (home == nullptr && list.items.empty()) home = &list;
  }
  if (home == nullptr) return;
  home->size = size;
  const std::size_t limit = std::clamp<std::size_t>(kFreeListBytes / size, 1, kFreeListCount);
  if (home->items.size() < limit) home->items.push_back(std::move(m));
}

// One direction's buffer while it holds one; empty once released.
class CopyBuffer {
 public:
  CopyBuffer() = default;
  explicit CopyBuffer(std::size_t size) : memory_(take_buffer(size)), size_(size) {
    g_buffers_in_use.fetch_add(1, std::memory_order_relaxed);
  }
  CopyBuffer(CopyBuffer&& o) noexcept
      : memory_(std::move(o.memory_)), size_(std::exchange(o.size_, 0)) {}
  CopyBuffer& operator=(CopyBuffer&& o) noexcept {
    if (this != &o) {
      release();
      memory_ = std::move(o.memory_);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~CopyBuffer() { release(); }

  void release() noexcept {
    if (!memory_) return;
    g_buffers_in_use.fetch_sub(1, std::memory_order_relaxed);
    try {
      give_back_buffer(std::move(memory_), size_);
    } catch (...) {
      // A free list that cannot grow: the buffer goes back to the heap.
    }
    memory_.reset();
    size_ = 0;
  }

  std::uint8_t* data() const noexcept { return memory_.get(); }
  std::size_t size() const noexcept { return size_; }
  asio::mutable_buffer buffer() const noexcept { return {memory_.get(), size_}; }

 private:
  BufferMemory memory_;
  std::size_t size_ = 0;
};

// The opening phase's buffer: the most the client's first read takes.
constexpr std::size_t kOpeningBuffer = 16384;

// The client's first read, started in the opening phase. Its handler may run
// after the coroutine that started it is gone (when the tunnel is dropped),
// so everything it touches lives here, shared. A bare client socket is only
// waited on (`wait_only`): no buffer is held while the client is silent, and
// its bytes are read once they are there.
struct FirstRead {
  explicit FirstRead(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::vector<std::uint8_t> buffer;
  bool wait_only = false;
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

enum class PlainCopy : std::uint8_t { ended, stopped, unsupported };

// The copy from a bare socket `r` to `w` while r has bytes to give, holding
// no buffer while it has none: wait for r to be readable, take a buffer,
// read without waiting and write until a read finds nothing, give the buffer
// back, wait again. A direction that keeps moving data reads chunk after
// chunk without a readiness wait; it only waits once it has run dry. The
// buffer stays taken while a write waits, so nothing read is lost. Returns
// ended at r's end of stream, stopped when the copy failed (st.fail() has
// run) and unsupported, before anything was read, when r is no bare socket.
template <class W>
asio::awaitable<PlainCopy> copy_when_readable(AnyStream& r, W& w, std::size_t capacity,
                                              CopyState& st) {
  for (;;) {
    auto [wec] = co_await r.async_wait_read(kTuple);
    if (st.failed) co_return PlainCopy::stopped;
    if (wec == asio::error::operation_not_supported) co_return PlainCopy::unsupported;
    if (wec) {
      st.fail();
      co_return PlainCopy::stopped;
    }
    CopyBuffer buffer(capacity);
    for (;;) {
      error_code rec;
      const std::size_t n = r.try_read_some(buffer.buffer(), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec == asio::error::operation_not_supported) co_return PlainCopy::unsupported;
      if (is_end_of_stream(rec)) co_return PlainCopy::ended;
      if (rec) {
        st.fail();
        co_return PlainCopy::stopped;
      }
      if (co_await write_all(w, buffer.data(), n)) {
        st.fail();
        co_return PlainCopy::stopped;
      }
      if (st.failed) co_return PlainCopy::stopped;
    }
  }
}

// The most one splice call moves into the pipe (the pipe's own capacity, 64
// KiB by default, is the real bound).
constexpr std::size_t kSpliceChunk = std::size_t{1} << 20;

// The copy between two bare sockets: the kernel moves the bytes from r
// through a pipe to w (splice), so they never pass through the engine's
// memory. Like copy_when_readable it holds nothing while r is idle: it waits
// for r, opens a pipe, moves chunks while r has them and closes the pipe,
// empty, when r runs dry. A chunk moved in
// part waits for w to take the rest. Returns as copy_when_readable does;
// unsupported (before anything moved) when a socket cannot take part or no
// pipe can be had.
asio::awaitable<PlainCopy> splice_when_readable(AnyStream& r, AnyStream& w, CopyState& st) {
  const int from = r.bare_socket_handle();
  const int to = w.bare_socket_handle();
  if (!sys::SplicePipe::usable(from) || !sys::SplicePipe::usable(to)) {
    co_return PlainCopy::unsupported;
  }
  const auto ex = co_await asio::this_coro::executor;
  // Both descriptors are used only right after checking st.failed: once the
  // other direction has failed they are closed, and their numbers may
  // already name someone else's sockets.
  for (;;) {
    auto [wec] = co_await r.async_wait_read(kTuple);
    if (st.failed) co_return PlainCopy::stopped;
    if (wec) {
      st.fail();
      co_return PlainCopy::stopped;
    }
    auto pipe = sys::SplicePipe::take();
    if (!pipe) co_return PlainCopy::unsupported;
    for (;;) {
      error_code ec;
      const std::size_t n = pipe->fill(from, kSpliceChunk, ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        st.fail();
        co_return PlainCopy::stopped;
      }
      if (n == 0) co_return PlainCopy::ended;
      for (;;) {
        pipe->drain(to, ec);
        if (!ec) break;
        if (ec != asio::error::would_block) {
          st.fail();
          co_return PlainCopy::stopped;
        }
        auto [wwec] = co_await w.async_wait_write(kTuple);
        if (st.failed) co_return PlainCopy::stopped;
        if (wwec) {
          st.fail();
          co_return PlainCopy::stopped;
        }
      }
      // Let the worker's other connections run between chunks.
      co_await asio::post(ex, asio::use_awaitable);
      if (st.failed) co_return PlainCopy::stopped;
    }
  }
}

// Copies from r to w until r ends, then half-closes w. `plain` is r's bare
// socket when it has one (then the direction holds no buffer while idle),
// else null; `plain_w` is w's bare socket when it has one (with `plain`, the
// kernel moves the bytes itself). `pending` is the client's first read still
// under way (upload direction only).
template <class R, class W>
asio::awaitable<void> copy_direction(R& r, AnyStream* plain, W& w, AnyStream* plain_w,
                                     std::size_t capacity, CopyState& st,
                                     std::shared_ptr<FirstRead> pending) {
  if (pending) {
    co_await await_first_read(*pending);
    if (st.failed) co_return;
    if (pending->ec && !is_end_of_stream(pending->ec)) co_return st.fail();
    // The client's bytes are there now: the copy below reads them.
    if (pending->wait_only) pending.reset();
  }
  if (pending) {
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
  bool ended = false;
  if (plain != nullptr && plain_w != nullptr) {
    switch (co_await splice_when_readable(*plain, *plain_w, st)) {
      case PlainCopy::ended:
        ended = true;
        break;
      case PlainCopy::stopped:
        co_return;
      case PlainCopy::unsupported:
        break;
    }
  }
  if (plain != nullptr && !ended) {
    switch (co_await copy_when_readable(*plain, w, capacity, st)) {
      case PlainCopy::ended:
        ended = true;
        break;
      case PlainCopy::stopped:
        co_return;
      case PlainCopy::unsupported:
        break;
    }
  }
  if (!ended) {
    // One buffer for the life of the direction: nothing is allocated per chunk.
    CopyBuffer buffer(capacity);
    for (;;) {
      auto [rec, n] = co_await r.async_read_some(buffer.buffer(), kTuple);
      if (st.failed) co_return;
      if (rec && !is_end_of_stream(rec)) co_return st.fail();
      if (rec || n == 0) break;
      if (auto wec = co_await write_all(w, buffer.data(), n)) co_return st.fail();
      if (st.failed) co_return;
    }
  }
  auto [ec] = co_await w.async_shutdown(kTuple);
  if (ec && !st.failed) st.fail();
}

// The remote-to-client direction. Once it has stopped the client's socket
// needs no watching any more.
asio::awaitable<void> download(AutoProxyStream& remote, AnyStream& client, std::size_t capacity,
                               CopyState& st, ClientGoneWatch& watch) {
  // A direct remote is a bare socket whose reads go straight through.
  AnyStream* plain = remote.is_direct() ? &remote.inner() : nullptr;
  co_await copy_direction(remote, plain, client, &client, capacity, st, nullptr);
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
  // Writes to a direct remote go straight to its socket as well.
  AnyStream* plain_w = remote.is_direct() ? &remote.inner() : nullptr;
  co_await copy_direction(client, &client, remote, plain_w, capacity, st, std::move(pending));
  if (st.failed || st.download_done) co_return;
  const auto ex = co_await asio::this_coro::executor;
  watch.start(client, ex, [&st] { st.fail(); });
}

}  // namespace

std::size_t tunnel_copy_buffers_in_use() noexcept {
  return g_buffers_in_use.load(std::memory_order_relaxed);
}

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
    first->timer.expires_after(kTunnelOpeningWait);
    auto on_done = [first](error_code ec, std::size_t n) {
      first->done = true;
      first->ec = ec;
      first->n = n;
      first->timer.cancel();
    };
    if (client.bare_socket_handle() >= 0) {
      first->wait_only = true;
      client.async_wait_read(
          asio::bind_executor(ex, [on_done](error_code ec) mutable { on_done(ec, 0); }));
    } else {
      first->buffer.resize(kOpeningBuffer);
      client.async_read_some(asio::buffer(first->buffer), asio::bind_executor(ex, on_done));
    }
    co_await first->timer.async_wait(kTuple);
    CopyBuffer opening;
    const std::uint8_t* opening_bytes = first->buffer.data();
    bool spoke = first->done;
    if (first->done && first->wait_only && !first->ec) {
      // The client has spoken (or ended): take what it sent.
      opening = CopyBuffer(kOpeningBuffer);
      opening_bytes = opening.data();
      first->n = client.try_read_some(opening.buffer(), first->ec);
      // Readable yet nothing to read: as if the client had not spoken.
      if (first->ec == asio::error::would_block) spoke = false;
    }
    if (spoke) {
      if (first->ec && is_end_of_stream(first->ec)) co_return Result<void>{};
      if (first->ec) co_return Error::from_code(first->ec);
      if (first->n == 0) co_return Result<void>{};
      if (auto ec = co_await write_all(remote, opening_bytes, first->n)) {
        co_return Error::from_code(ec);
      }
    } else {
      // The client waits for the server: one empty write, which must reach
      // the protocol stream itself. The first read goes on as the start of
      // the upload direction.
      auto [ec, n] = co_await remote.async_write_some(asio::const_buffer(), kTuple);
      (void)n;
      if (ec) co_return Error::from_code(ec);
      // The first read (or wait) still under way opens the upload direction.
      if (!first->done) pending = std::move(first);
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
