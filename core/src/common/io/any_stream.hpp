// AnyStream: a type-erased, move-only asynchronous byte stream.
//
// Every layer of a connection (TCP socket, TLS, multiplexed sub-stream, tunnel stream, protocol
// client) is handed around as an AnyStream so that the layer above need not know what is below.
// AnyStream models Asio's AsyncReadStream and AsyncWriteStream: it works with
// boost::asio::async_read / async_write, ssl::stream<AnyStream>, Beast's HTTP functions and any
// completion token (use_awaitable, deferred, as_tuple(...), plain callbacks).
//
// The erased part is a small virtual interface (StreamInterface) that takes an
// any_completion_handler, so the handler's associated executor, allocator and per-operation
// cancellation slot travel with it down to the wrapped stream: cancelling an operation on an
// AnyStream (an `||` that loses, a bound cancellation signal) cancels the wrapped socket's
// operation.
//
// Buffer sequences are flattened without allocation into a fixed array of at most
// kMaxIoBuffers non-empty buffers. Buffers past that limit are left out of the operation, which
// is allowed for a *_some operation: it then transfers fewer bytes, and composed operations
// (async_read, async_write) simply continue with the rest.
//
// A wrapped ssl::stream's read gives every complete TLS record already received (up to the
// buffers' size), not the single record SSL_read returns, so small records do not make every
// layer above run once per record.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/assert.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace zorvik {

// Most buffers one read or write operation of an AnyStream passes to the wrapped stream.
inline constexpr std::size_t kMaxIoBuffers = 16;

// A buffer sequence flattened into a fixed array (no allocation); empty buffers are dropped.
// It is itself a buffer sequence, so it can be passed straight to another stream.
template <class Buffer>
class BufferArray {
 public:
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  BufferArray() noexcept = default;

  // Takes the first kMaxIoBuffers non-empty buffers of `sequence`.
  template <class Sequence>
  static BufferArray from(const Sequence& sequence) noexcept {
    BufferArray out;
    auto it = boost::asio::buffer_sequence_begin(sequence);
    const auto end = boost::asio::buffer_sequence_end(sequence);
    for (; it != end && out.count_ < kMaxIoBuffers; ++it) {
      Buffer b(*it);
      if (b.size() != 0) out.buffers_[out.count_++] = b;
    }
    return out;
  }

  const Buffer* begin() const noexcept { return buffers_.data(); }
  const Buffer* end() const noexcept { return buffers_.data() + count_; }
  std::size_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  const Buffer& operator[](std::size_t i) const noexcept { return buffers_[i]; }

  std::size_t total_size() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) n += buffers_[i].size();
    return n;
  }

 private:
  std::array<Buffer, kMaxIoBuffers> buffers_{};
  std::size_t count_ = 0;
};

using MutableBufferArray = BufferArray<boost::asio::mutable_buffer>;
using ConstBufferArray = BufferArray<boost::asio::const_buffer>;

using IoHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using ShutdownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// The interface a hand-written stream layer implements to be wrapped in an AnyStream.
//
// Rules, as for every Asio operation:
// - a handler is never invoked from inside the call that started its operation (complete
//   through boost::asio::post / dispatch on the handler's associated executor);
// - the buffer array itself need not outlive the call, the memory it points to does;
// - at most one read and one write are outstanding at a time;
// - an operation honours the handler's cancellation slot where it can (at least for terminal
//   cancellation) and then completes with operation_aborted;
// - close() makes every outstanding operation complete with operation_aborted.
class StreamInterface {
 public:
  virtual ~StreamInterface() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;
  virtual void async_read_some(const MutableBufferArray& buffers, IoHandler handler) = 0;
  virtual void async_write_some(const ConstBufferArray& buffers, IoHandler handler) = 0;
  // Graceful close of the sending direction (TCP FIN, TLS close_notify, ...); reading goes on.
  virtual void async_shutdown(ShutdownHandler handler) = 0;
  // Aborts everything and releases the underlying resources; never throws.
  virtual void close() noexcept = 0;
  // The socket descriptor at the bottom of the stream, or -1 when there is none.
  virtual int native_handle() noexcept { return -1; }
  // Waits until the socket at the bottom of the stream reports an error or a hang-up (Asio's
  // wait_error) and completes with success; it reads nothing. A stream with no such socket
  // completes at once with operation_not_supported. Honours the handler's cancellation slot
  // like any other operation; at most one such wait is outstanding at a time.
  virtual void async_wait_error(ShutdownHandler handler) {
    boost::asio::post(get_executor(),
                      boost::asio::append(std::move(handler),
                                          boost::system::error_code(
                                              boost::asio::error::operation_not_supported)));
  }
  // Waits, without reading, until the stream has bytes (or an end of stream, or an error) to
  // give, and completes with success; afterwards try_read_some takes them. Only a stream that
  // keeps no bytes of its own above its socket can offer this (a TLS layer may hold decrypted
  // bytes the socket knows nothing about); the others complete at once with
  // operation_not_supported. Honours the handler's cancellation slot; close() completes it
  // with operation_aborted; at most one such wait is outstanding at a time, and never together
  // with a read.
  virtual void async_wait_read(ShutdownHandler handler) {
    boost::asio::post(get_executor(),
                      boost::asio::append(std::move(handler),
                                          boost::system::error_code(
                                              boost::asio::error::operation_not_supported)));
  }
  // Reads what the stream can give at once, without waiting: the bytes, or would_block when
  // there are none yet, eof at the end of the stream, or the read's error. A stream that does
  // not offer async_wait_read reports operation_not_supported.
  virtual std::size_t try_read_some(const MutableBufferArray& buffers,
                                    boost::system::error_code& ec) noexcept {
    (void)buffers;
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
  // Waits until the socket can take bytes; like async_wait_read, only a bare socket offers it
  // (at most one such wait at a time, never together with a write).
  virtual void async_wait_write(ShutdownHandler handler) {
    boost::asio::post(get_executor(),
                      boost::asio::append(std::move(handler),
                                          boost::system::error_code(
                                              boost::asio::error::operation_not_supported)));
  }
  // The descriptor of a stream that is a bare stream socket and nothing above it (its bytes
  // may be moved by the kernel directly, e.g. with splice), or -1.
  virtual int bare_socket_handle() noexcept { return -1; }
};

class AnyStream;

namespace detail {

// Sends a TLS close_notify without waiting for the peer's: asio's ssl::stream::async_shutdown
// would go on to read the peer's close_notify, which competes with a read in progress and may
// never come while the peer still sends. The received-shutdown flag is raised while asio runs
// SSL_shutdown (which it does synchronously inside async_shutdown's initiation, queuing the
// alert for writing) and put back right after, so reading carries on normally.
int ssl_begin_send_only_shutdown(void* ssl) noexcept;
void ssl_end_send_only_shutdown(void* ssl, int saved) noexcept;

// Moves into `buffers`, past their first `skip` bytes, the plaintext a TLS connection can give
// without more input: the records OpenSSL's input buffer already holds complete (SSL_read
// returns one record at a time). It never waits and never writes: it stops at the first read
// that wants input or output, or that would produce output (an alert, a renegotiation), which
// then happens in the next operation of the ssl::stream. A failure or the peer's close_notify
// met here is stored in `held` (as the ssl::stream would have reported it) so that the next read
// reports it after the bytes returned now. Returns the bytes added.
std::size_t ssl_read_buffered(void* ssl, const MutableBufferArray& buffers, std::size_t skip,
                              boost::system::error_code& held) noexcept;

template <class T>
inline constexpr bool is_ssl_stream_v = false;
template <class Next>
inline constexpr bool is_ssl_stream_v<boost::asio::ssl::stream<Next>> = true;

template <class T>
concept async_byte_stream = requires(T& s, MutableBufferArray mb, ConstBufferArray cb) {
  s.get_executor();
  s.async_read_some(mb, [](boost::system::error_code, std::size_t) {});
  s.async_write_some(cb, [](boost::system::error_code, std::size_t) {});
};

// Completes `handler` with `ec` through its associated executor (never inline).
template <class Executor>
void post_shutdown_result(const Executor& io_ex, ShutdownHandler handler,
                          boost::system::error_code ec) {
  boost::asio::post(io_ex, boost::asio::append(std::move(handler), ec));
}

template <class S>
void shutdown_layer(S& s, ShutdownHandler handler);

template <class S>
void close_layer(S& s) noexcept;

template <class S>
int native_handle_of(S& s) noexcept;

template <class S>
void wait_error_layer(S& s, ShutdownHandler handler);

template <class S>
void wait_ready_layer(S& s, boost::asio::socket_base::wait_type type, ShutdownHandler handler);

template <class S>
int bare_handle_layer(S& s) noexcept;

template <class S>
std::size_t try_read_layer(S& s, const MutableBufferArray& buffers,
                           boost::system::error_code& ec) noexcept;

// A non-blocking receive on a stream socket's descriptor (see try_read_some).
std::size_t try_receive(int fd, const MutableBufferArray& buffers,
                        boost::system::error_code& ec) noexcept;

// A handler that continues the chain of work that starts its operation. An
// operation that completes at once (a read finding data already there, a
// write the socket takes whole) then resumes its caller on the same worker
// right after the current handler, instead of queueing it for another worker
// and waking one: a copy loop is one chain, and handing each step to a new
// thread costs a wake-up and the caches per chunk. Everything else (executor,
// allocator, cancellation slot) is the wrapped handler's.
template <class Handler>
struct ContinuationHandler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuationHandler*) noexcept { return true; }
};

// Wraps a stream that already models the Asio stream concepts.
template <class Stream>
class StreamAdapter final : public StreamInterface {
 public:
  explicit StreamAdapter(Stream&& s) : stream_(std::move(s)) {}
  ~StreamAdapter() override { close_layer(stream_); }

  boost::asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  void async_read_some(const MutableBufferArray& buffers, IoHandler handler) override {
    if constexpr (is_ssl_stream_v<Stream>) {
      read_ssl(buffers, std::move(handler));
    } else {
      stream_.async_read_some(buffers, ContinuationHandler<IoHandler>{std::move(handler)});
    }
  }
  void async_write_some(const ConstBufferArray& buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, ContinuationHandler<IoHandler>{std::move(handler)});
  }
  void async_shutdown(ShutdownHandler handler) override {
    shutdown_layer(stream_, std::move(handler));
  }
  void close() noexcept override { close_layer(stream_); }
  int native_handle() noexcept override { return native_handle_of(stream_); }
  void async_wait_error(ShutdownHandler handler) override {
    wait_error_layer(stream_, std::move(handler));
  }
  void async_wait_read(ShutdownHandler handler) override {
    wait_ready_layer(stream_, boost::asio::socket_base::wait_read, std::move(handler));
  }
  void async_wait_write(ShutdownHandler handler) override {
    wait_ready_layer(stream_, boost::asio::socket_base::wait_write, std::move(handler));
  }
  int bare_socket_handle() noexcept override { return bare_handle_layer(stream_); }
  std::size_t try_read_some(const MutableBufferArray& buffers,
                            boost::system::error_code& ec) noexcept override {
    return try_read_layer(stream_, buffers, ec);
  }

  Stream& stream() noexcept { return stream_; }

 private:
  // An ssl::stream read completes with one TLS record, and servers often send records of 1 to
  // 4 KiB, so every layer above would run once per record. When the read brings data and the
  // buffers have room, the records the engine already holds are taken as well.
  void read_ssl(const MutableBufferArray& buffers, IoHandler handler) {
    if (held_read_error_ && !buffers.empty()) {
      // What ended the previous read's extra records, after the bytes it returned.
      const auto ec = std::exchange(held_read_error_, boost::system::error_code());
      boost::asio::post(stream_.get_executor(),
                        boost::asio::append(std::move(handler), ec, std::size_t{0}));
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler, stream_.get_executor());
    auto alloc = boost::asio::get_associated_allocator(handler);
    auto take_buffered = [this, buffers, h = std::move(handler)](boost::system::error_code ec,
                                                                 std::size_t n) mutable {
      if (!ec && n != 0) {
        n += ssl_read_buffered(stream_.native_handle(), buffers, n, held_read_error_);
      }
      std::move(h)(ec, n);
    };
    auto bound = boost::asio::bind_cancellation_slot(
        slot, boost::asio::bind_executor(
                  ex, boost::asio::bind_allocator(alloc, std::move(take_buffered))));
    stream_.async_read_some(buffers, ContinuationHandler<decltype(bound)>{std::move(bound)});
  }

  Stream stream_;
  // Only used by an ssl::stream; see read_ssl.
  boost::system::error_code held_read_error_;
};

}  // namespace detail

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  // For ssl::stream<AnyStream> and other layers that ask for the lowest layer.
  using lowest_layer_type = AnyStream;

  // An empty stream; only assignment, destruction and valid() may be used on it.
  AnyStream() noexcept = default;
  explicit AnyStream(std::unique_ptr<StreamInterface> impl) noexcept : impl_(std::move(impl)) {}

  // Wraps (by move) any stream modelling AsyncReadStream and AsyncWriteStream.
  template <class Stream>
    requires(!std::same_as<std::remove_cvref_t<Stream>, AnyStream> &&
             !std::is_lvalue_reference_v<Stream> && detail::async_byte_stream<Stream>)
  explicit AnyStream(Stream&& s)
      : impl_(std::make_unique<detail::StreamAdapter<Stream>>(std::move(s))) {}

  template <class Stream>
    requires(!std::is_lvalue_reference_v<Stream>)
  static AnyStream make(Stream&& s) {
    if constexpr (std::same_as<Stream, AnyStream>) {
      return std::move(s);
    } else {
      return AnyStream(std::move(s));
    }
  }

  template <class Impl, class... Args>
  static AnyStream make_impl(Args&&... args) {
    return AnyStream(std::make_unique<Impl>(std::forward<Args>(args)...));
  }

  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;
  AnyStream(const AnyStream&) = delete;
  AnyStream& operator=(const AnyStream&) = delete;
  ~AnyStream() = default;

  bool valid() const noexcept { return impl_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  executor_type get_executor() const {
    BOOST_ASSERT(impl_);
    return impl_->get_executor();
  }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  // The implementation, e.g. to reach a particular layer's own interface by dynamic_cast.
  StreamInterface* get() const noexcept { return impl_.get(); }

  template <class MutableBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = Token()) {
    BOOST_ASSERT(impl_);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        ReadInit{impl_.get()}, token, MutableBufferArray::from(buffers));
  }

  template <class ConstBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = Token()) {
    BOOST_ASSERT(impl_);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        WriteInit{impl_.get()}, token, ConstBufferArray::from(buffers));
  }

  // Graceful close of the sending direction: the peer reads end of stream once it has read
  // everything sent before; this side can still read. Completes with void(error_code).
  // A wrapped TCP socket shuts down its sending side; a wrapped ssl::stream sends close_notify
  // (without waiting for the peer's) and then half-closes the layer below it.
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_shutdown(Token&& token = Token()) {
    BOOST_ASSERT(impl_);
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        ShutdownInit{impl_.get()}, token);
  }

  // Aborts both directions: outstanding operations complete with operation_aborted.
  void close() noexcept {
    if (impl_) impl_->close();
  }

  // The socket descriptor at the bottom of the stream, or -1.
  int native_handle() noexcept { return impl_ ? impl_->native_handle() : -1; }

  // Waits, without reading, until the socket at the bottom of the stream reports an error or a
  // hang-up; completes with void(error_code): success when it did, operation_not_supported when
  // the stream has no such socket. Lets a caller that is not reading notice a peer's reset.
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_wait_error(Token&& token = Token()) {
    BOOST_ASSERT(impl_);
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        WaitErrorInit{impl_.get()}, token);
  }

  // Waits, without reading and so without a buffer, until the stream has something to give
  // (bytes, its end, an error); completes with void(error_code): success, or
  // operation_not_supported for a stream whose layers may hold bytes of their own (only a
  // bare socket offers it). A caller then takes the bytes with try_read_some.
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_wait_read(Token&& token = Token()) {
    BOOST_ASSERT(impl_);
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        WaitReadInit{impl_.get()}, token);
  }

  // Reads what is there without waiting: the bytes read, or 0 with `ec` set to would_block
  // (nothing yet), eof (end of stream), operation_not_supported (see async_wait_read) or the
  // read's error.
  template <class MutableBufferSequence>
  std::size_t try_read_some(const MutableBufferSequence& buffers,
                            boost::system::error_code& ec) noexcept {
    if (!impl_) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    return impl_->try_read_some(MutableBufferArray::from(buffers), ec);
  }

  // Waits until the stream's socket can take bytes; only a bare socket offers it (else
  // operation_not_supported, as async_wait_read).
  template <class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_wait_write(Token&& token = Token()) {
    BOOST_ASSERT(impl_);
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        WaitWriteInit{impl_.get()}, token);
  }

  // The descriptor when the stream is a bare stream socket with nothing above it, else -1.
  int bare_socket_handle() noexcept { return impl_ ? impl_->bare_socket_handle() : -1; }

 private:
  struct ReadInit {
    StreamInterface* impl;
    template <class Handler>
    void operator()(Handler&& handler, const MutableBufferArray& buffers) const {
      impl->async_read_some(buffers, IoHandler(std::forward<Handler>(handler)));
    }
  };
  struct WriteInit {
    StreamInterface* impl;
    template <class Handler>
    void operator()(Handler&& handler, const ConstBufferArray& buffers) const {
      impl->async_write_some(buffers, IoHandler(std::forward<Handler>(handler)));
    }
  };
  struct ShutdownInit {
    StreamInterface* impl;
    template <class Handler>
    void operator()(Handler&& handler) const {
      impl->async_shutdown(ShutdownHandler(std::forward<Handler>(handler)));
    }
  };

  struct WaitErrorInit {
    StreamInterface* impl;
    template <class Handler>
    void operator()(Handler&& handler) const {
      impl->async_wait_error(ShutdownHandler(std::forward<Handler>(handler)));
    }
  };

  struct WaitReadInit {
    StreamInterface* impl;
    template <class Handler>
    void operator()(Handler&& handler) const {
      impl->async_wait_read(ShutdownHandler(std::forward<Handler>(handler)));
    }
  };

  struct WaitWriteInit {
    StreamInterface* impl;
    template <class Handler>
    void operator()(Handler&& handler) const {
      impl->async_wait_write(ShutdownHandler(std::forward<Handler>(handler)));
    }
  };

  std::unique_ptr<StreamInterface> impl_;
};

namespace detail {

template <class S>
concept has_socket_shutdown = requires(S& s, boost::system::error_code& ec) {
  s.shutdown(boost::asio::socket_base::shutdown_send, ec);
};
template <class S>
concept has_async_shutdown = requires(S& s) {
  s.async_shutdown([](boost::system::error_code) {});
};
template <class S>
concept has_close_ec = requires(S& s, boost::system::error_code& ec) { s.close(ec); };
template <class S>
concept has_close = requires(S& s) { s.close(); };
template <class S>
concept has_socket_wait = requires(S& s) {
  s.async_wait(boost::asio::socket_base::wait_error, [](boost::system::error_code) {});
};
template <class S>
concept has_int_native_handle = requires(S& s) {
  { s.native_handle() } -> std::convertible_to<int>;
};

// A bare stream socket: everything it has to give is in the kernel, so a readiness wait on its
// descriptor and a non-blocking receive see all of it.
template <class S>
inline constexpr bool is_bare_stream_socket_v = false;
template <class Protocol, class Executor>
inline constexpr bool is_bare_stream_socket_v<boost::asio::basic_stream_socket<Protocol, Executor>> =
    true;

template <class S>
void shutdown_layer(S& s, ShutdownHandler handler) {
  if constexpr (std::same_as<S, AnyStream>) {
    s.async_shutdown(std::move(handler));
  } else if constexpr (is_ssl_stream_v<S>) {
    // close_notify, then the same half-close on the layer below so that a peer that waits
    // for the transport's end of stream sees it too.
    auto io_ex = s.get_executor();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto handler_ex = boost::asio::get_associated_executor(handler, io_ex);
    auto next = [&next_layer = s.next_layer(),
                 h = std::move(handler)](boost::system::error_code ec) mutable {
      if (ec) {
        std::move(h)(ec);
      } else {
        shutdown_layer(next_layer, std::move(h));
      }
    };
    const int saved = ssl_begin_send_only_shutdown(s.native_handle());
    s.async_shutdown(boost::asio::bind_cancellation_slot(
        slot, boost::asio::bind_executor(handler_ex, std::move(next))));
    ssl_end_send_only_shutdown(s.native_handle(), saved);
  } else if constexpr (has_socket_shutdown<S>) {
    boost::system::error_code ec;
    s.shutdown(boost::asio::socket_base::shutdown_send, ec);
    post_shutdown_result(s.get_executor(), std::move(handler), ec);
  } else if constexpr (has_async_shutdown<S>) {
    s.async_shutdown(std::move(handler));
  } else {
    post_shutdown_result(s.get_executor(), std::move(handler),
                         boost::asio::error::operation_not_supported);
  }
}

template <class S>
void close_layer(S& s) noexcept {
  if constexpr (std::same_as<S, AnyStream>) {
    s.close();
  } else if constexpr (is_ssl_stream_v<S>) {
    close_layer(s.next_layer());
  } else if constexpr (has_close_ec<S>) {
    boost::system::error_code ignored;
    s.close(ignored);
  } else if constexpr (has_close<S>) {
    try {
      s.close();
    } catch (...) {
    }
  }
}

template <class S>
int native_handle_of(S& s) noexcept {
  if constexpr (std::same_as<S, AnyStream>) {
    return s.native_handle();
  } else if constexpr (is_ssl_stream_v<S>) {
    return native_handle_of(s.next_layer());
  } else if constexpr (has_int_native_handle<S>) {
    return static_cast<int>(s.native_handle());
  } else {
    return -1;
  }
}

template <class S>
void wait_error_layer(S& s, ShutdownHandler handler) {
  if constexpr (std::same_as<S, AnyStream>) {
    s.async_wait_error(std::move(handler));
  } else if constexpr (is_ssl_stream_v<S>) {
    wait_error_layer(s.next_layer(), std::move(handler));
  } else if constexpr (has_socket_wait<S>) {
    s.async_wait(boost::asio::socket_base::wait_error, std::move(handler));
  } else {
    post_shutdown_result(s.get_executor(), std::move(handler),
                         boost::asio::error::operation_not_supported);
  }
}

template <class S>
void wait_ready_layer(S& s, boost::asio::socket_base::wait_type type, ShutdownHandler handler) {
  if constexpr (std::same_as<S, AnyStream>) {
    if (type == boost::asio::socket_base::wait_read) {
      s.async_wait_read(std::move(handler));
    } else {
      s.async_wait_write(std::move(handler));
    }
  } else if constexpr (is_bare_stream_socket_v<S>) {
    // Not speculative: Asio re-arms the descriptor in epoll when the wait starts, so bytes (or
    // room) that are already there complete it at once.
    s.async_wait(type, std::move(handler));
  } else {
    post_shutdown_result(s.get_executor(), std::move(handler),
                         boost::asio::error::operation_not_supported);
  }
}

template <class S>
int bare_handle_layer(S& s) noexcept {
  if constexpr (std::same_as<S, AnyStream>) {
    return s.bare_socket_handle();
  } else if constexpr (is_bare_stream_socket_v<S>) {
    return s.is_open() ? static_cast<int>(s.native_handle()) : -1;
  } else {
    (void)s;
    return -1;
  }
}

template <class S>
std::size_t try_read_layer(S& s, const MutableBufferArray& buffers,
                           boost::system::error_code& ec) noexcept {
  if constexpr (std::same_as<S, AnyStream>) {
    return s.try_read_some(buffers, ec);
  } else if constexpr (is_bare_stream_socket_v<S>) {
    if (!s.is_open()) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    return try_receive(static_cast<int>(s.native_handle()), buffers, ec);
  } else {
    (void)s;
    (void)buffers;
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
}

}  // namespace detail

}  // namespace zorvik

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, zorvik::detail::ContinuationHandler<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const zorvik::detail::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const zorvik::detail::ContinuationHandler<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
