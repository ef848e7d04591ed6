/*
 * Turns a raw lwIP TCP pcb into a Boost.Asio style stream. TcpConnection holds at most one waiting
 * read and one waiting write; lwIP's callbacks queue received pbufs or note end and failure, and
 * pump_read and pump_write match that state with the waiting operations. Finished operations are
 * collected in a DoneList while the lock is held and then handed to their executors, so handlers
 * do not run inside lwIP. Stream owns the connection for its user and closes it on destruction.
 * Received bytes are reported to lwIP as consumed after they reach the user's buffers, so a slow
 * reader narrows the window.
 */
#include "common/lwip/tcp_stream.hpp"

#include "common/lwip/lwip_core.hpp"

extern "C" {
#include <lwip/tcp.h>
}

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

namespace zorvik::lwip {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct Done {
  IoHandler handler;
  error_code ec;
  std::size_t n;
  asio::any_io_executor ex;
};
using DoneList = std::vector<Done>;

void post_all(DoneList& done) {
  // post does not run the handler inside this call, which matters as on_recv and on_err get here
  // with the lwIP lock held.
  for (auto& d : done) asio::post(d.ex, asio::append(std::move(d.handler), d.ec, d.n));
  done.clear();
}

template <class Buffers>
struct Pending {
  IoHandler handler;
  Buffers buffers;
  // Lets a late cancellation tell this operation from a newer one in the same place.
  std::uint64_t id;
  asio::any_io_executor ex;
};

}  // namespace

// Everything here is guarded by the lwIP lock.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  explicit TcpConnection(tcp_pcb* pcb) : pcb_(pcb) {}
  ~TcpConnection() {
    Lock lock;
    detach(false);
  }

  void install() {
    // lwIP keeps a bare pointer to this object, so detach() has to clear it before the object goes
    // away. The caller holds the lock, as none is taken here.
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &TcpConnection::on_recv);
    tcp_sent(pcb_, &TcpConnection::on_sent);
    tcp_err(pcb_, &TcpConnection::on_err);
    // The poll callback retries a waiting write if no sent event is due, for example when
    // tcp_write ran out of memory with nothing in flight. The interval is 8 ticks of lwIP's coarse
    // timer.
    tcp_poll(pcb_, &TcpConnection::on_poll, 8);
    tcp_nagle_disable(pcb_);
  }

  // Drops the connection: an orderly end after our FIN, else a reset. Lock held.
  void detach(bool force_abort) {
    for (auto* q : rx_) pbuf_free(q);
    rx_.clear();
    if (pcb_ == nullptr) return;
    tcp_pcb* pcb = std::exchange(pcb_, nullptr);
    // The callbacks go first: tcp_abort reports through the error callback, and after tcp_close
    // lwIP may keep the pcb for a while, longer than this object lives.
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    if (tx_shut_ && !force_abort) {
      // Both sides have closed: the application's end is on this machine, so no late segment
      // can arrive and TIME_WAIT would only keep the port pair from being used again
      // (lwIP frees a TIME_WAIT connection on abort without a reset).
      if (pcb->state == TIME_WAIT) {
        tcp_abort(pcb);
        return;
      }
      // tcp_close can fail for lack of memory; the pcb is then aborted below so that it is not
      // leaked.
      if (tcp_close(pcb) == ERR_OK) return;
    }
    tcp_abort(pcb);
  }

  void read(const MutableBufferArray& buffers, IoHandler handler, asio::any_io_executor ex) {
    DoneList done;
    {
      Lock lock;
      if (closed_) {
        done.push_back({std::move(handler), asio::error::bad_descriptor, 0, ex});
      } else if (reader_) {
        done.push_back({std::move(handler), asio::error::already_started, 0, ex});
      } else if (buffers.empty()) {
        done.push_back({std::move(handler), error_code{}, 0, ex});
      } else {
        // Fetched before the handler is moved away. The canceller is installed only if the
        // operation still waits after the first pump, so an operation completed at once has none.
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id = next_id_++;
        reader_.emplace(Pending<MutableBufferArray>{std::move(handler), buffers, id, ex});
        pump_read(done);
        if (reader_ && slot.is_connected()) slot.template emplace<Canceller>(weak_from_this(), true, id);
      }
    }
    post_all(done);
  }

  void write(const ConstBufferArray& buffers, IoHandler handler, asio::any_io_executor ex) {
    DoneList done;
    {
      Lock lock;
      if (closed_) {
        done.push_back({std::move(handler), asio::error::bad_descriptor, 0, ex});
      } else if (writer_) {
        done.push_back({std::move(handler), asio::error::already_started, 0, ex});
      } else if (buffers.empty()) {
        done.push_back({std::move(handler), error_code{}, 0, ex});
      } else {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id = next_id_++;
        writer_.emplace(Pending<ConstBufferArray>{std::move(handler), buffers, id, ex});
        pump_write(done);
        if (writer_ && slot.is_connected()) slot.template emplace<Canceller>(weak_from_this(), false, id);
      }
    }
    post_all(done);
  }

  error_code shutdown() {
    Lock lock;
    if (closed_) return asio::error::bad_descriptor;
    if (pcb_ == nullptr) return asio::error::broken_pipe;
    if (tx_shut_) return {};
    if (tcp_shutdown(pcb_, 0, 1) != ERR_OK) return asio::error::broken_pipe;
    tx_shut_ = true;
    return {};
  }

  void close() {
    DoneList done;
    {
      Lock lock;
      if (closed_) return;
      closed_ = true;
      if (reader_) done.push_back({std::move(reader_->handler), asio::error::operation_aborted, 0, reader_->ex});
      if (writer_) done.push_back({std::move(writer_->handler), asio::error::operation_aborted, 0, writer_->ex});
      reader_.reset();
      writer_.reset();
      detach(false);
    }
    post_all(done);
  }

  void abort_now() {
    Lock lock;
    closed_ = true;
    detach(true);
  }

 private:
  struct Canceller {
    Canceller(std::weak_ptr<TcpConnection> c, bool r, std::uint64_t i) : conn(std::move(c)), read(r), id(i) {}
    void operator()(asio::cancellation_type_t type) const {
      // All three kinds can be honoured, because an operation that still waits has moved no bytes:
      // the pumps complete it as soon as some have.
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none) {
        return;
      }
      auto c = conn.lock();
      if (!c) return;
      DoneList done;
      {
        Lock lock;
        if (read && c->reader_ && c->reader_->id == id) {
          done.push_back({std::move(c->reader_->handler), asio::error::operation_aborted, 0, c->reader_->ex});
          c->reader_.reset();
        } else if (!read && c->writer_ && c->writer_->id == id) {
          done.push_back({std::move(c->writer_->handler), asio::error::operation_aborted, 0, c->writer_->ex});
          c->writer_.reset();
        }
      }
      post_all(done);
    }
    std::weak_ptr<TcpConnection> conn;
    bool read;
    std::uint64_t id;
  };

  void pump_read(DoneList& done) {
    if (!reader_) return;
    std::size_t moved = 0;
    for (const auto& b : reader_->buffers) {
      auto* dst = static_cast<std::uint8_t*>(b.data());
      std::size_t room = b.size();
      while (room > 0 && !rx_.empty()) {
        pbuf* q = rx_.front();
        // rx_offset_ counts what earlier copies took from the front pbuf. With 100 bytes there and
        // room for 60, the first read leaves the offset at 60; the next takes the other 40 and
        // frees the pbuf.
        const std::size_t avail = q->tot_len - rx_offset_;
        const std::size_t n = std::min(room, avail);
        pbuf_copy_partial(q, dst, static_cast<u16_t>(n), static_cast<u16_t>(rx_offset_));
        dst += n;
        room -= n;
        moved += n;
        rx_offset_ += n;
        if (rx_offset_ == q->tot_len) {
          rx_.pop_front();
          pbuf_free(q);
          rx_offset_ = 0;
        }
      }
      if (rx_.empty()) break;
    }
    // The order matters: queued data goes out before the end of stream, and that before an error.
    // rx_eof_ and failed_ stay set, so later reads report them again until close().
    if (moved > 0) {
      // Opens the receive window again only now, when the data has left the queue, which holds
      // back a fast sender.
      if (pcb_ != nullptr) tcp_recved(pcb_, static_cast<u16_t>(moved));
      done.push_back({std::move(reader_->handler), error_code{}, moved, reader_->ex});
      reader_.reset();
    } else if (rx_eof_) {
      done.push_back({std::move(reader_->handler), asio::error::eof, 0, reader_->ex});
      reader_.reset();
    } else if (failed_) {
      done.push_back({std::move(reader_->handler), error_, 0, reader_->ex});
      reader_.reset();
    }
  }

  void pump_write(DoneList& done) {
    if (!writer_) return;
    if (pcb_ == nullptr || tx_shut_) {
      done.push_back({std::move(writer_->handler), failed_ ? error_ : error_code(asio::error::broken_pipe), 0, writer_->ex});
      writer_.reset();
      return;
    }
    std::size_t room = tcp_sndbuf(pcb_);
    std::size_t moved = 0;
    for (const auto& b : writer_->buffers) {
      if (room == 0) break;
      // tcp_write takes a 16-bit length. With room for 3000 and buffers of 1000 and 5000, this
      // takes 1000 and then 2000, and the write completes with 3000.
      const std::size_t n = std::min({room, b.size(), std::size_t{0xffff}});
      // Copying lets the user's buffers go as soon as the handler has been told. An error after
      // some bytes still reports those bytes.
      if (tcp_write(pcb_, b.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
      moved += n;
      room -= n;
      if (n < b.size()) break;
    }
    if (moved == 0) return;  // wait for sent or poll
    tcp_output(pcb_);
    done.push_back({std::move(writer_->handler), error_code{}, moved, writer_->ex});
    writer_.reset();
  }

  static err_t on_recv(void* arg, tcp_pcb*, pbuf* p, err_t err) {
    auto* self = static_cast<TcpConnection*>(arg);
    if (self == nullptr) {
      if (p != nullptr) pbuf_free(p);
      return ERR_OK;
    }
    DoneList done;
    if (p == nullptr) {
      // A null pbuf is lwIP's sign that the peer has sent its FIN.
      self->rx_eof_ = true;
    } else if (err != ERR_OK) {
      pbuf_free(p);
      return ERR_OK;
    } else {
      // Data is handed over on the reader's own thread: the copy out of lwIP leaves the
      // packet pump's thread, and segments that arrive before the reader runs go out in one
      // read (and one window update) instead of one each.
      self->rx_.push_back(p);
      self->schedule_pump();
      // ERR_OK makes the pbuf ours; pump_read or detach frees it.
      return ERR_OK;
    }
    self->pump_read(done);
    post_all(done);
    return ERR_OK;
  }

  static err_t on_sent(void* arg, tcp_pcb*, u16_t) {
    auto* self = static_cast<TcpConnection*>(arg);
    if (self == nullptr) return ERR_OK;
    // The waiting writer copies into lwIP on its own thread as well.
    self->schedule_pump();
    return ERR_OK;
  }

  // Posts one pump of the waiting reader and writer to their executor, unless one is on its
  // way already. Lock held.
  void schedule_pump() {
    if (pump_posted_) return;
    // One pump serves both operations, so either executor will do; the reader's is taken if data
    // waits for it, else the writer's.
    const asio::any_io_executor* ex = reader_ && !rx_.empty() ? &reader_->ex
                                    : writer_                  ? &writer_->ex
                                                               : nullptr;
    if (ex == nullptr) return;
    // Fails once the last owner is gone and the destructor has begun. Otherwise the posted task
    // keeps the connection alive until it runs.
    auto self = weak_from_this().lock();
    if (!self) return;
    pump_posted_ = true;
    asio::post(*ex, [self = std::move(self)] { self->run_pump(); });
  }

  // Runs on the operations' executor: completions are invoked here directly.
  void run_pump() {
    DoneList done;
    {
      Lock lock;
      // Cleared under the lock before pumping, so an event that comes in later posts a new pump.
      pump_posted_ = false;
      pump_read(done);
      pump_write(done);
    }
    for (auto& d : done) asio::dispatch(d.ex, asio::append(std::move(d.handler), d.ec, d.n));
  }

  static err_t on_poll(void* arg, tcp_pcb*) { return on_sent(arg, nullptr, 0); }

  // lwIP has freed the connection.
  static void on_err(void* arg, err_t err) {
    auto* self = static_cast<TcpConnection*>(arg);
    if (self == nullptr) return;
    // The pcb must not be touched after this. Received data still queued stays readable, since
    // pump_read needs no pcb for it.
    self->pcb_ = nullptr;
    self->failed_ = true;
    self->error_ = err == ERR_RST ? asio::error::connection_reset
                 : err == ERR_ABRT ? asio::error::connection_aborted
                                   : asio::error::broken_pipe;
    DoneList done;
    self->pump_read(done);
    self->pump_write(done);
    post_all(done);
  }

  tcp_pcb* pcb_;
  std::deque<pbuf*> rx_;
  std::size_t rx_offset_ = 0;
  bool rx_eof_ = false;
  bool tx_shut_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool pump_posted_ = false;
  error_code error_;
  std::uint64_t next_id_ = 1;
  std::optional<Pending<MutableBufferArray>> reader_;
  std::optional<Pending<ConstBufferArray>> writer_;
};

namespace {

class Stream final : public StreamInterface {
 public:
  Stream(std::shared_ptr<TcpConnection> c, asio::any_io_executor ex)
      : conn_(std::move(c)), ex_(std::move(ex)) {}
  ~Stream() override { close(); }

  asio::any_io_executor get_executor() override { return ex_; }
  void async_read_some(const MutableBufferArray& buffers, IoHandler handler) override {
    conn_->read(buffers, std::move(handler), ex_);
  }
  void async_write_some(const ConstBufferArray& buffers, IoHandler handler) override {
    conn_->write(buffers, std::move(handler), ex_);
  }
  void async_shutdown(ShutdownHandler handler) override {
    // The shutdown itself happens right away; the handler gets its result later through the
    // executor.
    asio::post(ex_, asio::append(std::move(handler), conn_->shutdown()));
  }
  void close() noexcept override { conn_->close(); }

 private:
  std::shared_ptr<TcpConnection> conn_;
  asio::any_io_executor ex_;
};

}  // namespace

// Needs the lwIP lock held. The caller must keep the result: when the last reference goes, the
// destructor aborts the pcb if our side was not shut down.
std::shared_ptr<TcpConnection> attach(tcp_pcb* pcb) {
  auto c = std::make_shared<TcpConnection>(pcb);
  c->install();
  return c;
}

AnyStream make_tcp_stream(std::shared_ptr<TcpConnection> connection,
                          asio::any_io_executor executor) {
  return AnyStream::make_impl<Stream>(std::move(connection), std::move(executor));
}

void abort(const std::shared_ptr<TcpConnection>& connection) { connection->abort_now(); }

}  // namespace zorvik::lwip
