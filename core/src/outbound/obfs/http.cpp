/*
 * Layers an HTTP upgrade exchange over another AnyStream. wrap builds the constant part of the
 * request head and hands it with the inner stream to a shared Core, which runs writing and reading
 * as two separate state machines. While a direction is still busy with its head, the caller's
 * handler is parked in Core and lambdas owning a shared_ptr to Core drive the inner stream. Once a
 * direction reaches passing, calls go to the inner stream with the caller's own handler. A failure
 * other than cancellation is kept per direction and answers later calls.
 */
#include "outbound/obfs/http.hpp"

#include "common/io/layer_stream.hpp"

#include "common/crypto/base64.hpp"
#include "common/crypto/random.hpp"
#include "common/error.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace zorvik::obfs {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Values outside ObfsError fall through the switch to the general text, so message works for every
// int.
class ObfsErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "obfs"; }
  std::string message(int ev) const override {
    switch (static_cast<ObfsError>(ev)) {
      case ObfsError::response_too_large: return "obfs response too large";
      case ObfsError::response_too_short: return "obfs response too short";
    }
    return "obfs error";
  }
};

std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> b{};
  crypto::random_bytes(b);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

struct Core : std::enable_shared_from_this<Core> {
  Core(AnyStream s, std::string prefix) : inner(std::move(s)), head_prefix(std::move(prefix)) {}

  enum class WriteState { head_pending, sending_head, passing };
  enum class ReadState { reading_head, leftover, passing };

  AnyStream inner;

  WriteState wstate = WriteState::head_pending;
  std::string head_prefix;
  std::vector<std::uint8_t> request;
  std::size_t request_pos = 0;
  // Caller bytes within request. Completion reports this number and not request.size(), since the
  // caller knows nothing of the head.
  std::size_t request_count = 0;
  // Room for one handler only, so a write must complete before the next one starts; the same holds
  // for read_handler.
  IoHandler write_handler;
  error_code write_failure;

  ReadState rstate = ReadState::reading_head;
  std::array<std::uint8_t, kMaxResponseHead> head{};
  // Counts the valid bytes in head, including payload that arrived behind the blank line;
  // leftover_pos marks the first of them not yet handed out.
  std::size_t head_len = 0;
  std::size_t leftover_pos = 0;
  IoHandler read_handler;
  // Buffer descriptors kept across several inner reads; the memory they point to must stay valid
  // until the handler runs.
  MutableBufferArray read_buffers;
  error_code read_failure;

  // Carries the caller's executor and cancellation slot over to the internal callback. Without the
  // slot, cancelling the caller's operation would not reach the inner one.
  template <class Fn>
  auto bound(const IoHandler& h, Fn fn) {
    return asio::bind_cancellation_slot(
        asio::get_associated_cancellation_slot(h),
        asio::bind_executor(asio::get_associated_executor(h, inner.get_executor()),
                            asio::bind_allocator(asio::recycling_allocator<void>(),
                                                 std::move(fn))));
  }

  // Goes through post so that a handler never runs inside the call that started the operation.
  void post_result(IoHandler h, error_code ec, std::size_t n) {
    asio::post(inner.get_executor(), asio::append(std::move(h), ec, n));
  }

  // ---- writing

  void start_write(const ConstBufferArray& data, IoHandler handler) {
    if (write_failure) {
      post_result(std::move(handler), write_failure, 0);
      return;
    }
    if (wstate == WriteState::passing) {
      inner.async_write_some(data, std::move(handler));
      return;
    }
    if (wstate == WriteState::head_pending) {
      // The whole first write becomes the request body, whatever its size.
      std::array<std::uint8_t, 16> key{};
      crypto::random_bytes(key);
      std::string key_text = crypto::base64_encode(key);
      // These swaps give the URL-safe base64 alphabet. The 16 key bytes become 22 characters
      // followed by "==".
      std::replace(key_text.begin(), key_text.end(), '+', '-');
      std::replace(key_text.begin(), key_text.end(), '/', '_');
      // An empty first write is valid too: it sends the head alone with Content-Length: 0.
      const std::size_t body = data.total_size();
      std::string tail = key_text + "\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
      request.reserve(head_prefix.size() + tail.size() + body);
      request.assign(head_prefix.begin(), head_prefix.end());
      request.insert(request.end(), tail.begin(), tail.end());
      for (const auto& b : data) {
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        request.insert(request.end(), p, p + b.size());
      }
      request_count = body;
      request_pos = 0;
      head_prefix.clear();
      head_prefix.shrink_to_fit();
      wstate = WriteState::sending_head;
    }
    // sending_head: a call made while the request is still going out finishes it and reports
    // the request's caller bytes.
    write_handler.swap(handler);
    write_more();
  }

  void write_more() {
    inner.async_write_some(
        asio::buffer(request.data() + request_pos, request.size() - request_pos),
        bound(write_handler,
              [self = shared_from_this()](error_code ec, std::size_t n) { self->on_written(ec, n); }));
  }

  void on_written(error_code ec, std::size_t n) {
    // The rest to send is never empty here, so a successful write of 0 bytes would repeat forever;
    // it becomes an error instead.
    if (!ec && n == 0) ec = zorvik::make_error_code(ErrorKind::write_zero);
    if (ec) {
      // Cancellation is not kept, so a later write can resume from request_pos in state
      // sending_head.
      if (ec != asio::error::operation_aborted) write_failure = ec;
      std::move(write_handler)(ec, 0);
      return;
    }
    request_pos += n;
    // Partial writes loop: a request of 5200 bytes over a stream that takes 700 at a time needs
    // eight rounds.
    if (request_pos < request.size()) {
      write_more();
      return;
    }
    request.clear();
    request.shrink_to_fit();
    // Must be set before the handler runs, because the handler may start the next write at once.
    wstate = WriteState::passing;
    std::move(write_handler)(error_code{}, request_count);
  }

  // ---- reading

  void start_read(const MutableBufferArray& buffers, IoHandler handler) {
    if (read_failure) {
      post_result(std::move(handler), read_failure, 0);
      return;
    }
    if (rstate == ReadState::passing) {
      inner.async_read_some(buffers, std::move(handler));
      return;
    }
    if (buffers.empty()) {
      post_result(std::move(handler), {}, 0);
      return;
    }
    read_handler.swap(handler);
    read_buffers = buffers;
    read_step(true);
  }

  // While start_read is still on the stack the result has to be posted; from on_read, already a
  // completion, the handler can be called directly.
  void finish_read(error_code ec, std::size_t n, bool initiating) {
    if (initiating) {
      post_result(std::move(read_handler), ec, n);
    } else {
      std::move(read_handler)(ec, n);
    }
  }

  void read_step(bool initiating) {
    if (rstate == ReadState::reading_head) {
      // Reached only after on_read has searched the bytes, so a blank line ending at byte 1024 is
      // accepted, while 1024 bytes without one fail.
      if (head_len >= head.size()) {
        read_failure = ObfsError::response_too_large;
        finish_read(read_failure, 0, initiating);
        return;
      }
      inner.async_read_some(
          asio::buffer(head.data() + head_len, head.size() - head_len),
          bound(read_handler,
                [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n); }));
      return;
    }
    if (rstate == ReadState::leftover) {
      std::size_t done = 0;
      // Spreads the leftover over the caller's buffers. Ten leftover bytes read through a 4-byte
      // buffer come out as 4, 4 and 2, and only the last read switches to passing.
      for (const auto& b : read_buffers) {
        const std::size_t n = std::min(b.size(), head_len - leftover_pos);
        std::memcpy(b.data(), head.data() + leftover_pos, n);
        leftover_pos += n;
        done += n;
      }
      if (leftover_pos == head_len) rstate = ReadState::passing;
      if (done > 0) {
        finish_read({}, done, initiating);
        return;
      }
    }
    // The head ended exactly where the bytes read so far end: read on, so that a read never
    // completes empty while the stream is open.
    IoHandler h;
    // Core has nothing more to do for this read, so the inner stream gets the handler itself and
    // read_handler is left empty.
    h.swap(read_handler);
    inner.async_read_some(read_buffers, std::move(h));
  }

  void on_read(error_code ec, std::size_t n) {
    // A successful read of 0 bytes counts as end of stream, which before the blank line means a
    // cut-off response.
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec == asio::error::eof) {
      read_failure = ObfsError::response_too_short;
      finish_read(read_failure, 0, false);
      return;
    }
    if (ec) {
      if (ec != asio::error::operation_aborted) read_failure = ec;
      finish_read(ec, 0, false);
      return;
    }
    // Look for the blank line only where it can newly end.
    const std::size_t from = head_len >= 3 ? head_len - 3 : 0;
    // If 80 bytes are in and the last two are the first half of the blank line, the search starts
    // at 77 and finds the end once the other half arrives.
    head_len += n;
    static constexpr std::string_view kEnd = "\r\n\r\n";
    const auto begin = head.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = head.begin() + static_cast<std::ptrdiff_t>(head_len);
    const auto it = std::search(begin, end, kEnd.begin(), kEnd.end());
    if (it != end) {
      leftover_pos = static_cast<std::size_t>(it - head.begin()) + kEnd.size();
      rstate = ReadState::leftover;
    }
    read_step(false);
  }
};

using StreamImpl = LayerStream<Core>;

}  // namespace

const boost::system::error_category& obfs_error_category() noexcept {
  // One shared instance, because such categories are compared by address.
  static const ObfsErrorCategory category;
  return category;
}

// Together with the is_error_code_enum specialization this lets an ObfsError be assigned straight
// to an error_code, as read_step does.
boost::system::error_code make_error_code(ObfsError e) noexcept {
  return {static_cast<int>(e), obfs_error_category()};
}

// The prefix stops after the key's header name, since the key and the length are added by the
// first write. Host and url are inserted unchanged, so they must be free of line breaks
// beforehand.
AnyStream ObfsHttpStream::wrap(AnyStream inner, const ObfsLayer& layer) {
  // The remainder gives 0 to 50 and the low bit below gives 0 or 1, so versions run from 7.0.0 to
  // 7.50.1.
  const std::uint32_t minor = random_u32() % 51;
  const std::uint32_t patch = random_u32() & 1;
  std::string prefix;
  prefix.reserve(256);
  prefix += "GET " + layer.url + " HTTP/1.1\r\n";
  prefix += "Host: " + layer.host + "\r\n";
  prefix += "User-Agent: curl/7." + std::to_string(minor) + "." + std::to_string(patch) + "\r\n";
  prefix += "Upgrade: websocket\r\n";
  prefix += "Connection: Upgrade\r\n";
  prefix += "Sec-Websocket-Key: ";
  return AnyStream::make_impl<StreamImpl>(std::make_shared<Core>(std::move(inner), std::move(prefix)));
}

}  // namespace zorvik::obfs
