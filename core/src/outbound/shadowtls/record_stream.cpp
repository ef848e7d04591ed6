#include "outbound/shadowtls/record_stream.hpp"

#include "common/io/layer_stream.hpp"
#include "outbound/shadowtls/shadowtls.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <algorithm>
#include <cstring>

namespace zorvik::shadowtls {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The input starts small (an idle connection keeps little) and grows as the
// records need, up to room for two whole records.
constexpr std::size_t kInitialInput = 4096;
constexpr std::size_t kMaxInput = 2 * (kRecordHeader + 0xFFFF);

std::size_t copy_out(const MutableBufferArray& buffers, const std::uint8_t* from,
                     std::size_t avail) {
  std::size_t done = 0;
  for (const auto& b : buffers) {
    const std::size_t n = std::min(b.size(), avail - done);
    std::memcpy(b.data(), from + done, n);
    done += n;
    if (done == avail) break;
  }
  return done;
}

struct Core : std::enable_shared_from_this<Core> {
  Core(AnyStream s, std::unique_ptr<RecordProtocol> p, asio::any_io_executor e)
      : inner(std::move(s)), protocol(std::move(p)), ex(std::move(e)) {}

  AnyStream inner;
  std::unique_ptr<RecordProtocol> protocol;
  asio::any_io_executor ex;

  // Reading: received bytes in in[begin, end); data being delivered in
  // in[deliver, deliver_end), always before `begin`.
  std::vector<std::uint8_t> in;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t deliver = 0;
  std::size_t deliver_end = 0;
  MutableBufferArray read_buffers;
  IoHandler read_handler;
  error_code read_failure;

  // Writing: one whole record and how much of it is out.
  std::vector<std::uint8_t> out;
  std::size_t out_data = 0;
  std::size_t written = 0;
  bool record_pending = false;
  IoHandler write_handler;
  error_code write_failure;

  template <class Fn>
  auto bound(const IoHandler& h, Fn fn) {
    return asio::bind_cancellation_slot(
        asio::get_associated_cancellation_slot(h),
        asio::bind_executor(asio::get_associated_executor(h, inner.get_executor()),
                            asio::bind_allocator(asio::recycling_allocator<void>(),
                                                 std::move(fn))));
  }

  // A result ready at once (buffered data, a stored failure) is deferred as a
  // continuation of the running handler: the layer above usually reads a
  // record in several small pieces, and each piece then resumes on the same
  // worker right away instead of waking another one.
  void post_result(IoHandler h, error_code ec, std::size_t n) {
    asio::defer(ex, asio::append(std::move(h), ec, n));
  }

  // ---- writing

  void start_write(const ConstBufferArray& data, IoHandler handler) {
    if (write_failure) {
      post_result(std::move(handler), write_failure, 0);
      return;
    }
    if (!record_pending) {
      // A call after a suspended one offers the same data again; the record
      // already built for it goes on.
      out.clear();
      out_data = protocol->frame(data, out);
      written = 0;
      record_pending = true;
    }
    write_handler.swap(handler);
    write_more();
  }

  void write_more() {
    inner.async_write_some(
        asio::buffer(out.data() + written, out.size() - written),
        bound(write_handler, [self = shared_from_this()](error_code ec, std::size_t n) {
          self->on_written(ec, n);
        }));
  }

  void on_written(error_code ec, std::size_t n) {
    if (!ec && n == 0) ec = StreamError::write_zero;
    if (ec) {
      // A cancelled write keeps its record for the next call; anything else
      // leaves the stream out of step with the peer.
      if (ec != asio::error::operation_aborted) write_failure = ec;
      std::move(write_handler)(ec, 0);
      return;
    }
    written += n;
    if (written < out.size()) {
      write_more();
      return;
    }
    record_pending = false;
    std::move(write_handler)(error_code{}, out_data);
  }

  // ---- reading

  void start_read(const MutableBufferArray& buffers, IoHandler handler) {
    if (buffers.total_size() == 0) {
      post_result(std::move(handler), {}, 0);
      return;
    }
    if (deliver < deliver_end) {
      const std::size_t n = copy_out(buffers, in.data() + deliver, deliver_end - deliver);
      deliver += n;
      post_result(std::move(handler), {}, n);
      return;
    }
    if (read_failure) {
      post_result(std::move(handler), read_failure, 0);
      return;
    }
    read_buffers = buffers;
    read_handler.swap(handler);
    parse(true);
  }

  void finish_read(error_code ec, std::size_t n, bool initiating) {
    if (initiating) {
      post_result(std::move(read_handler), ec, n);
    } else {
      std::move(read_handler)(ec, n);
    }
  }

  // Takes whole records off the input until one has data for the caller,
  // reading more when the input holds no whole record.
  void parse(bool initiating) {
    for (;;) {
      const std::size_t avail = end - begin;
      std::size_t need = kRecordHeader;
      if (avail >= kRecordHeader) {
        const std::size_t body = (std::size_t{in[begin + 3]} << 8) | in[begin + 4];
        need = kRecordHeader + body;
        if (avail >= need) {
          std::uint8_t* record = in.data() + begin;
          const RecordProtocol::Verdict v = protocol->accept(record, body);
          begin += need;
          if (v.what == RecordProtocol::Verdict::What::fail) {
            read_failure = v.error;
            finish_read(read_failure, 0, initiating);
            return;
          }
          if (v.what == RecordProtocol::Verdict::What::drop || v.offset >= body) continue;
          // The body stays where it is; it lies before `begin`, which the
          // next read below only moves once it has been handed out.
          deliver = static_cast<std::size_t>(record - in.data()) + kRecordHeader + v.offset;
          deliver_end = static_cast<std::size_t>(record - in.data()) + need;
          const std::size_t n = copy_out(read_buffers, in.data() + deliver, deliver_end - deliver);
          deliver += n;
          finish_read({}, n, initiating);
          return;
        }
      }
      if (begin == end) {
        begin = end = 0;
      } else if (in.size() - begin < need) {
        std::memmove(in.data(), in.data() + begin, avail);
        begin = 0;
        end = avail;
      }
      if (in.size() - begin < need || end == in.size()) {
        in.resize(std::min(kMaxInput, std::max({need, kInitialInput, 2 * in.size()})));
      }
      inner.async_read_some(
          asio::buffer(in.data() + end, in.size() - end),
          bound(read_handler,
                [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n); }));
      return;
    }
  }

  void on_read(error_code ec, std::size_t n) {
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec == asio::error::eof) {
      // Between records the stream simply ends; inside one it is cut short.
      if (begin != end) read_failure = StreamError::unexpected_eof;
      finish_read(begin != end ? read_failure : ec, 0, false);
      return;
    }
    if (ec) {
      if (ec != asio::error::operation_aborted) read_failure = ec;
      finish_read(ec, 0, false);
      return;
    }
    end += n;
    parse(false);
  }
};

}  // namespace

AnyStream make_record_stream(AnyStream inner, std::unique_ptr<RecordProtocol> protocol,
                             std::optional<asio::any_io_executor> ex) {
  asio::any_io_executor e = ex ? *ex : inner.get_executor();
  return AnyStream::make_impl<LayerStream<Core>>(
      std::make_shared<Core>(std::move(inner), std::move(protocol), std::move(e)));
}

}  // namespace zorvik::shadowtls
