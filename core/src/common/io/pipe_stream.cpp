/*
 * Connects two in-memory streams through a shared state with one ring buffer per direction, all
 * guarded by one mutex. A read or write is parked in its channel, then pump() completes whatever
 * the buffered data, free space or end-of-stream flags allow. Completions are gathered in a list
 * under the lock and posted to the operation's executor after it is released. An operation that
 * cannot complete stays parked until the other end acts, its cancellation slot fires or its own
 * end closes.
 */
#include "common/io/pipe_stream.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace zorvik {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A parked read or write. pump() copies bytes through `buffers` later, so the memory they point at
// must stay valid until the handler runs. `id` lets a Canceller recognise its own operation.
template <class Buffers>
struct PendingOp {
  PendingOp(IoHandler h, const Buffers& b, std::uint64_t i, asio::any_io_executor e)
      : handler(std::move(h)), buffers(b), id(i), ex(std::move(e)) {}
  IoHandler handler;
  Buffers buffers;
  std::uint64_t id;
  asio::any_io_executor ex;
};

// A completion decided under the lock and posted after it is released, so that no handler is
// destroyed or run while the lock is held.
struct Done {
  Done(IoHandler h, error_code e, std::size_t count, asio::any_io_executor x)
      : handler(std::move(h)), ec(e), n(count), ex(std::move(x)) {}
  IoHandler handler;
  error_code ec;
  std::size_t n;
  asio::any_io_executor ex;
};
using DoneList = std::vector<Done>;

// Posting, even for an operation that completed at once, keeps a handler from running inside the
// call that started it.
void post_all(DoneList& done) {
  for (auto& d : done) {
    asio::post(d.ex, asio::append(std::move(d.handler), d.ec, d.n));
  }
  done.clear();
}

// One direction of the pipe: a ring buffer with at most one waiting reader and one waiting
// writer.
struct Channel {
  std::vector<unsigned char> ring;
  std::size_t head = 0;
  // Bytes stored, starting at `head` and wrapping at the end of `ring`. Kept as a count because
  // head and tail coincide both when the ring is empty and when it is full.
  std::size_t size = 0;
  bool eof = false;          // the writing end shut down or closed
  bool reader_gone = false;  // the reading end closed
  std::optional<PendingOp<MutableBufferArray>> reader;
  std::optional<PendingOp<ConstBufferArray>> writer;

  std::size_t free_space() const { return ring.size() - size; }

  // Appends up to `limit` bytes, which must not exceed free_space() or unread data is overwritten.
  // With 8 slots, head 6 and size 1, writing 3 bytes puts one at index 7, then two at 0 and 1.
  std::size_t put(const ConstBufferArray& bufs, std::size_t limit) {
    std::size_t moved = 0;
    for (const auto& b : bufs) {
      const auto* src = static_cast<const unsigned char*>(b.data());
      std::size_t len = std::min(b.size(), limit - moved);
      while (len > 0) {
        const std::size_t tail = (head + size) % ring.size();
        const std::size_t chunk = std::min(len, ring.size() - tail);
        std::memcpy(ring.data() + tail, src, chunk);
        size += chunk;
        src += chunk;
        len -= chunk;
        moved += chunk;
      }
      if (moved == limit) break;
    }
    return moved;
  }

  // Removes up to `limit` bytes, which must not exceed `size` or the count wraps below zero. With
  // 8 slots, head 6 and size 4, taking 3 copies indexes 6 and 7, then 0, and leaves head 1 and
  // size 1.
  std::size_t take(const MutableBufferArray& bufs, std::size_t limit) {
    std::size_t moved = 0;
    for (const auto& b : bufs) {
      auto* dst = static_cast<unsigned char*>(b.data());
      std::size_t len = std::min(b.size(), limit - moved);
      while (len > 0) {
        const std::size_t chunk = std::min(len, ring.size() - head);
        std::memcpy(dst, ring.data() + head, chunk);
        head = (head + chunk) % ring.size();
        size -= chunk;
        dst += chunk;
        len -= chunk;
        moved += chunk;
      }
      if (moved == limit) break;
    }
    return moved;
  }
};

struct Shared {
  // Both limits are raised to at least 1: an empty ring would mean a modulo by zero in put(), and
  // a zero transfer limit would complete operations without moving a byte.
  explicit Shared(const PipeOptions& o) : options(o) {
    options.capacity = std::max<std::size_t>(options.capacity, 1);
    options.max_transfer = std::max<std::size_t>(options.max_transfer, 1);
    for (auto& c : channels) c.ring.resize(options.capacity);
  }

  // Completes whatever the state of `c` allows; called after every change.
  void pump(Channel& c, DoneList& done) {
    // Loops because one side's completion can unblock the other: a read frees space for the
    // waiting writer, whose bytes may then serve a waiting reader. Each pass that makes progress
    // uses up a parked operation, so the loop ends.
    for (;;) {
      bool progress = false;
      if (c.reader && c.size > 0) {
        const std::size_t n =
            c.take(c.reader->buffers, std::min({c.size, options.max_transfer}));
        done.emplace_back(std::move(c.reader->handler), error_code{}, n, c.reader->ex);
        c.reader.reset();
        progress = true;
      }
      // Tested before free space, since close() empties the ring and a write would otherwise
      // succeed with nobody left to read it.
      if (c.writer && c.reader_gone) {
        done.emplace_back(std::move(c.writer->handler), asio::error::broken_pipe, 0,
                          c.writer->ex);
        c.writer.reset();
      } else if (c.writer && c.free_space() > 0) {
        const std::size_t n =
            c.put(c.writer->buffers, std::min(c.free_space(), options.max_transfer));
        done.emplace_back(std::move(c.writer->handler), error_code{}, n, c.writer->ex);
        c.writer.reset();
        progress = true;
      }
      if (!progress) break;
    }
    // End of stream is reported once the ring is drained, so bytes written before the shutdown
    // still arrive first.
    if (c.reader && c.size == 0 && c.eof) {
      done.emplace_back(std::move(c.reader->handler), asio::error::eof, 0, c.reader->ex);
      c.reader.reset();
    }
  }

  std::mutex mutex;
  PipeOptions options;
  Channel channels[2];
  // One counter for both ends and directions, so an old Canceller cannot match a later operation.
  std::uint64_t next_id = 1;
};

class PipeEnd final : public StreamInterface {
 public:
  PipeEnd(std::shared_ptr<Shared> shared, int side, asio::any_io_executor ex)
      : shared_(std::move(shared)), side_(side), ex_(std::move(ex)) {}
  ~PipeEnd() override { close(); }

  asio::any_io_executor get_executor() override { return ex_; }

  void async_read_some(const MutableBufferArray& buffers, IoHandler handler) override {
    DoneList done;
    {
      std::lock_guard lock(shared_->mutex);
      Channel& c = in();
      if (closed_) {
        done.emplace_back(std::move(handler), asio::error::bad_descriptor, 0, ex_);
      } else if (c.reader) {
        done.emplace_back(std::move(handler), asio::error::already_started, 0, ex_);
      } else if (buffers.empty()) {
        done.emplace_back(std::move(handler), error_code{}, 0, ex_);
      } else {
        // Fetched before the handler is moved into the channel, where its associated slot could no
        // longer be read from `handler`.
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id = shared_->next_id++;
        c.reader.emplace(std::move(handler), buffers, id, ex_);
        shared_->pump(c, done);
        // An operation that pump() has already completed needs no canceller.
        if (c.reader && slot.is_connected()) {
          slot.template emplace<Canceller>(shared_, side_, true, id);
        }
      }
    }
    post_all(done);
  }

  // Success means the bytes are in the ring, not that the peer has read them. Writing after this
  // end's shutdown or the peer's close gives broken_pipe.
  void async_write_some(const ConstBufferArray& buffers, IoHandler handler) override {
    DoneList done;
    {
      std::lock_guard lock(shared_->mutex);
      Channel& c = out();
      if (closed_) {
        done.emplace_back(std::move(handler), asio::error::bad_descriptor, 0, ex_);
      } else if (c.eof || c.reader_gone) {
        done.emplace_back(std::move(handler), asio::error::broken_pipe, 0, ex_);
      } else if (c.writer) {
        done.emplace_back(std::move(handler), asio::error::already_started, 0, ex_);
      } else if (buffers.empty()) {
        done.emplace_back(std::move(handler), error_code{}, 0, ex_);
      } else {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id = shared_->next_id++;
        c.writer.emplace(std::move(handler), buffers, id, ex_);
        shared_->pump(c, done);
        if (c.writer && slot.is_connected()) {
          slot.template emplace<Canceller>(shared_, 1 - side_, false, id);
        }
      }
    }
    post_all(done);
  }

  // Ends the outgoing direction alone; this end can still read. It does not wait for the peer to
  // drain the ring, and repeating it before close() succeeds again.
  void async_shutdown(ShutdownHandler handler) override {
    DoneList done;
    error_code ec;
    {
      std::lock_guard lock(shared_->mutex);
      if (closed_) {
        ec = asio::error::bad_descriptor;
      } else {
        out().eof = true;
        shared_->pump(out(), done);
      }
    }
    post_all(done);
    asio::post(ex_, asio::append(std::move(handler), ec));
  }

  void close() noexcept override {
    DoneList done;
    {
      std::lock_guard lock(shared_->mutex);
      if (closed_) return;
      closed_ = true;
      Channel& i = in();
      i.reader_gone = true;
      // Unread incoming bytes are dropped, while bytes this end already wrote stay in the other
      // channel for the peer to read.
      i.size = 0;
      if (i.reader) {
        done.emplace_back(std::move(i.reader->handler), asio::error::operation_aborted, 0,
                          i.reader->ex);
        i.reader.reset();
      }
      shared_->pump(i, done);
      Channel& o = out();
      o.eof = true;
      if (o.writer) {
        done.emplace_back(std::move(o.writer->handler), asio::error::operation_aborted, 0,
                          o.writer->ex);
        o.writer.reset();
      }
      shared_->pump(o, done);
    }
    post_all(done);
  }

 private:
  // Installed in a waiting operation's cancellation slot. It may outlive the operation (a
  // slot keeps its handler until the next operation replaces it), so it finds the operation
  // again by id and does nothing when that one is gone.
  struct Canceller {
    Canceller(std::weak_ptr<Shared> s, int ch, bool rd, std::uint64_t i)
        : shared(std::move(s)), channel(ch), read(rd), id(i) {}
    void operator()(asio::cancellation_type_t type) const {
      // A parked operation has transferred nothing, so it can honour all three cancellation types
      // alike.
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none) {
        return;
      }
      // The weak pointer keeps a slot that still holds this object from extending the pipe's life.
      auto s = shared.lock();
      if (!s) return;
      DoneList done;
      {
        std::lock_guard lock(s->mutex);
        Channel& c = s->channels[channel];
        if (read && c.reader && c.reader->id == id) {
          done.emplace_back(std::move(c.reader->handler), asio::error::operation_aborted, 0,
                            c.reader->ex);
          c.reader.reset();
        } else if (!read && c.writer && c.writer->id == id) {
          done.emplace_back(std::move(c.writer->handler), asio::error::operation_aborted, 0,
                            c.writer->ex);
          c.writer.reset();
        }
      }
      post_all(done);
    }
    std::weak_ptr<Shared> shared;
    int channel;
    bool read;
    std::uint64_t id;
  };

  // Channel k carries the bytes that side k reads: side 0 reads channel 0 and writes channel 1,
  // and side 1 the reverse.
  Channel& in() { return shared_->channels[side_]; }
  Channel& out() { return shared_->channels[1 - side_]; }

  std::shared_ptr<Shared> shared_;
  int side_;
  asio::any_io_executor ex_;
  bool closed_ = false;  // guarded by shared_->mutex
};

}  // namespace

// The two ends share ownership of the state, so it lasts until both are gone. Each end's
// completions go to its own executor, whichever end triggered them.
std::pair<AnyStream, AnyStream> make_pipe_pair(const boost::asio::any_io_executor& first_ex,
                                               const boost::asio::any_io_executor& second_ex,
                                               PipeOptions options) {
  auto shared = std::make_shared<Shared>(options);
  return {AnyStream(std::make_unique<PipeEnd>(shared, 0, first_ex)),
          AnyStream(std::make_unique<PipeEnd>(shared, 1, second_ex))};
}

}  // namespace zorvik
