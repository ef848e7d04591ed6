/*
 * Carries one proxied byte stream as typed frames over an already connected stream.
 * AnytlsCodec::connect sends two opening packets, authentication and then settings with the
 * target, and hands the stream to AnyTlsStream, whose packet counter therefore starts at 2. Reads
 * run through ReadOp, which alternates between parse_frames for control frames and delivery of
 * data bytes. Writes run through WriteOp, which sends one packet from build_packet per call and
 * resumes it after partial writes. The read side sets heartbeat_ and the write side clears it, so
 * it is atomic; the buffers and positions of each direction belong to a single outstanding
 * operation.
 */
#include "outbound/anytls/anytls.hpp"

#include "common/crypto/bytes.hpp"
#include "common/crypto/digest.hpp"
#include "common/crypto/random.hpp"
#include "relay/spec/outbound_error.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace zorvik::anytls {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Room of the receive buffer when the stream is created.
constexpr std::size_t kReadBufferLen = 4096;
// Data bytes copied into the head of a packet that is otherwise written from
// the caller's memory: with the 7-byte header they fill one TLS record, so a
// TLS stream that seals one record per write call (from the first buffer)
// sends no short record for the header.
constexpr std::size_t kDirectHeadData = 16384 - kFrameHeaderLen;

class AnyTlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "anytls"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::alert: return "failed to read data from inner stream";
      case Errc::closed_mid_frame: return "anytls stream closed in the middle of a frame";
      case Errc::write_zero: return "failed to write whole data";
    }
    return "anytls error";
  }
};

// A failed connect step, as the outbound error the user sees
// ("anytls  protocal innner err:<text>").
Error connect_error(std::string text) {
  return OutBoundError(OutBoundError::Kind::AnyTlsErr, std::move(text)).to_error();
}

// The SOCKS5 address form holds a name's length in one byte, which is where the limit comes from.
// connect runs this before the first byte goes out; setting repeats it because it can be called
// without connect.
Result<void> check_target(const Address& target) {
  if (const Address::Domain* d = target.as_domain(); d && d->name.size() > kMaxDomainLen) {
    return Error(ErrorKind::invalid_input, "anytls target domain name is " +
                                               std::to_string(d->name.size()) +
                                               " bytes long; at most 255 can be sent");
  }
  return {};
}

}  // namespace

const boost::system::error_category& error_category() noexcept {
  // One shared instance, because error categories are normally compared by identity: to_error
  // recognises this layer's codes by that comparison.
  static const AnyTlsCategory category;
  return category;
}

// Together with the is_error_code_enum specialisation in the header, this lets a plain Errc value
// convert to error_code, as in "return Errc::alert".
error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), error_category()}; }

Error to_error(const error_code& ec) {
  // The category is tested first because the numbers 1 to 3 mean something else in other
  // categories; foreign codes take the general conversion below.
  if (ec.category() == error_category()) {
    switch (static_cast<Errc>(ec.value())) {
      case Errc::alert: return Error(ErrorKind::interrupted, ec.message());
      case Errc::closed_mid_frame: return Error(ErrorKind::unexpected_eof, ec.message());
      case Errc::write_zero: return Error(ErrorKind::write_zero, ec.message());
    }
  }
  return Error::from_code(ec);
}

// The size check comes before the first insert, so a refused frame leaves out as it was. A data
// frame of 300 bytes on stream 1 gets the header bytes 02 00 00 00 01 01 2C, since 300 is 0x012C.
Result<void> FrameCodec::encode(Command command, std::uint32_t stream,
                                std::span<const std::uint8_t> data,
                                std::vector<std::uint8_t>& out) {
  if (data.size() > kMaxFrameData) {
    return Error(ErrorKind::invalid_input,
                 "anytls frame too large: " + std::to_string(data.size()) + " bytes");
  }
  const std::uint8_t head[kFrameHeaderLen] = {
      static_cast<std::uint8_t>(command),       static_cast<std::uint8_t>(stream >> 24),
      static_cast<std::uint8_t>(stream >> 16),  static_cast<std::uint8_t>(stream >> 8),
      static_cast<std::uint8_t>(stream),        static_cast<std::uint8_t>(data.size() >> 8),
      static_cast<std::uint8_t>(data.size())};
  out.insert(out.end(), head, head + kFrameHeaderLen);
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

AnyTlsStream::AnyTlsStream(AnyStream inner, std::shared_ptr<const PaddingFactory> padding)
    : inner_(std::move(inner)),
      padding_(std::move(padding)),
      rbuf_(new std::uint8_t[kReadBufferLen]),
      rbuf_cap_(kReadBufferLen) {
  write_buf_.reserve(4096);
}

std::vector<std::uint8_t> AnyTlsStream::auth(std::string_view password,
                                             const PaddingFactory& padding) {
  const auto hash = crypto::sha256(crypto::as_bytes(password));
  const auto sizes = padding.generate_record_payload_sizes(0);
  // The length field has 16 bits, so a size that does not fit leaves p at 0. The unsigned cast
  // covers negative sizes too, as they turn into huge values. A size of 30 gives the length bytes
  // 00 1E and a packet of 32 + 2 + 30 = 64 bytes.
  std::uint32_t p = 0;
  if (!sizes.empty() && static_cast<std::uint32_t>(sizes[0]) < 65536) p = static_cast<std::uint32_t>(sizes[0]);
  std::vector<std::uint8_t> out(hash.begin(), hash.end());
  out.push_back(static_cast<std::uint8_t>(p >> 8));
  out.push_back(static_cast<std::uint8_t>(p));
  out.resize(out.size() + p);
  // The padding starts at 34, behind the 32 hash bytes and the 2 length bytes.
  crypto::random_bytes(std::span(out.data() + 34, p));
  return out;
}

Result<std::vector<std::uint8_t>> AnyTlsStream::setting(std::string_view client_agent,
                                                        const PaddingFactory& padding,
                                                        const Address& target) {
  if (auto ok = check_target(target); !ok) return ok.error();
  const std::string settings =
      "v=2\nclient=" + std::string(client_agent) + "\npadding-md5=" + padding.md5();
  std::vector<std::uint8_t> addr;
  if (auto w = write_address(target, addr); !w) return w.error().to_error();
  const auto sizes = padding.generate_record_payload_sizes(1);
  // Here the size is the padding frame's payload, not the target size of the whole packet as in
  // build_packet: 100 adds 107 bytes. A missing, zero or negative size still sends an empty
  // padding frame.
  const std::size_t pad = !sizes.empty() && sizes[0] > 0 ? static_cast<std::size_t>(sizes[0]) : 0;
  const std::vector<std::uint8_t> zeros(pad, 0);
  std::vector<std::uint8_t> out;
  // The order matters: stream 1 must be opened before data is sent on it, and its first data is
  // the target address. The chain stops at the first frame that is refused, for instance padding
  // over 65535 bytes.
  if (!FrameCodec::encode(Command::settings, 0, crypto::as_bytes(settings), out) ||
      !FrameCodec::encode(Command::syn, 1, {}, out) ||
      !FrameCodec::encode(Command::data, 1, addr, out) ||
      !FrameCodec::encode(Command::padding, 1, zeros, out)) {
    return Error(ErrorKind::other, "frame encode failed");
  }
  return out;
}

void AnyTlsStream::build_packet(std::span<const std::uint8_t> data) {
  // One packet carries at most one data frame. Bytes past 65535 are not taken, and the count
  // WriteOp reports tells the caller to offer them again.
  const std::size_t n = std::min(data.size(), kMaxFrameData);
  write_buf_.clear();
  write_tail_ = nullptr;
  write_tail_len_ = 0;
  const std::uint32_t packet = packet_.load();
  bool padded = false;
  std::size_t pad = 0;
  bool pad_frame = false;
  if (packet < padding_->stop()) {
    const auto sizes = padding_->generate_record_payload_sizes(packet);
    if (!sizes.empty()) {
      // Stays true even if the size below leads to no padding frame. The heartbeat test then stops
      // before its exchange, so the pending reply is kept for a later packet instead of being
      // lost.
      padded = true;
      // Only the first size counts; a check mark there means no padding.
      const std::int64_t t = sizes[0];
      const std::int64_t f = static_cast<std::int64_t>(n + kFrameHeaderLen);
      // The scheme's size is the goal for the whole packet, both headers included. With t = 500
      // and n = 100, f is 107 and pad is 500 - 107 - 7 = 386, so 500 bytes leave. With t = 110 the
      // result would be negative and becomes 0: an empty padding frame is still added and 114
      // bytes leave. Data that already reaches t goes without padding.
      if (t >= 0 && f < t) {
        pad_frame = true;
        pad = static_cast<std::size_t>(
            std::min<std::int64_t>(std::max<std::int64_t>(t - f - 7, 0), kMaxFrameData));
      }
    }
  }
  // Heartbeat replies only leave once padding is over, so they never change
  // the size of a padded packet.
  const bool heartbeat = !padded && heartbeat_.exchange(false);

  // A large data frame with nothing after it is not copied whole: its head
  // (header and the first bytes, one full TLS record's worth) is built here
  // and the rest goes out straight from the caller's memory.
  std::size_t copied = n;
  // For n = 40000, 16377 bytes are copied, which makes a head of 16384 with the header, and 23623
  // stay in the caller's memory. A padding frame or heartbeat reply must follow the data, so
  // either one forces a full copy.
  if (!pad_frame && !heartbeat && n > kDirectHeadData) copied = kDirectHeadData;
  write_buf_.reserve(kFrameHeaderLen + copied + (pad_frame ? kFrameHeaderLen + pad : 0) +
                     (heartbeat ? kFrameHeaderLen : 0));
  (void)FrameCodec::encode(Command::data, 1, data.first(copied), write_buf_);
  // encode wrote the length of the copied part, so both length bytes are overwritten with the full
  // frame length.
  write_buf_[5] = static_cast<std::uint8_t>(n >> 8);  // the frame's length is n in any case
  write_buf_[6] = static_cast<std::uint8_t>(n);
  if (copied < n) {
    write_tail_ = data.data() + copied;
    write_tail_len_ = n - copied;
  }
  if (pad_frame) {
    // resize fills with zeros, which supplies the padding itself and the upper three stream bytes;
    // only the remaining header fields are set below. The header sits at 7 + n because a padding
    // frame implies that all n bytes were copied.
    write_buf_.resize(write_buf_.size() + kFrameHeaderLen + pad, 0);
    std::uint8_t* h = write_buf_.data() + kFrameHeaderLen + n;
    h[0] = static_cast<std::uint8_t>(Command::padding);
    h[4] = 1;
    h[5] = static_cast<std::uint8_t>(pad >> 8);
    h[6] = static_cast<std::uint8_t>(pad);
  }
  if (heartbeat) (void)FrameCodec::encode(Command::heart_response, 1, {}, write_buf_);
  write_len_ = n;
  write_done_ = 0;
  writing_ = true;
}

// The tail is appended directly behind the head, so write_done_ keeps its meaning. With a head of
// 16384, a tail of 23623 and 20000 bytes sent, write_buf_ grows to 40007 bytes and the next call
// goes on at 20000.
void AnyTlsStream::keep_packet() {
  if (write_tail_ == nullptr) return;
  write_buf_.insert(write_buf_.end(), write_tail_, write_tail_ + write_tail_len_);
  write_tail_ = nullptr;
  write_tail_len_ = 0;
}

error_code AnyTlsStream::parse_frames() {
  while (read_state_ == ReadState::parse) {
    const std::size_t avail = rend_ - rbegin_;
    if (avail < kFrameHeaderLen) break;
    const std::uint8_t* h = rbuf_.get() + rbegin_;
    const std::size_t len = (std::size_t(h[5]) << 8) | h[6];
    std::uint8_t cmd = h[0];
    // Unknown commands are treated as padding, so their payload is skipped by its length and the
    // frame boundaries stay intact.
    if (cmd > 10) cmd = 0;
    if (static_cast<Command>(cmd) == Command::data) {
      // The data is handed out as it arrives; only the header is taken here.
      // A data frame without data carries nothing; delivering "nothing" would
      // read as the end of the stream, so it is skipped.
      rbegin_ += kFrameHeaderLen;
      if (len > 0) {
        data_left_ = len;
        read_state_ = ReadState::deliver;
      }
      continue;
    }
    // Control frames are acted on only when complete. rbegin_ still points at the header here, so
    // the same frame is parsed again once more bytes have arrived.
    if (avail < kFrameHeaderLen + len) break;
    const std::uint8_t* payload = h + kFrameHeaderLen;
    // Consumed before it is acted on, so an alert is reported once and not met again by the next
    // read. payload stays valid because nothing in this loop moves the buffer.
    rbegin_ += kFrameHeaderLen + len;
    switch (static_cast<Command>(cmd)) {
      case Command::fin:
        read_state_ = ReadState::ended;
        break;
      case Command::alert:
        return Errc::alert;
      // The result is dropped on purpose: a scheme that is not accepted does not fail the read.
      // This stream's padding_ pointer is not reassigned.
      case Command::update_padding_scheme:
        (void)PaddingFactory::replace_default(std::span(payload, len));
        break;
      case Command::heart_request:
        // Only a flag is set, since the read side does not write. The reply leaves with a later
        // packet from build_packet, and several requests before that packet get one reply.
        heartbeat_.store(true);
        break;
      default:
        break;
    }
  }
  // With nothing left unparsed, both positions return to the front, which gives the next read the
  // whole buffer without a move.
  if (rbegin_ == rend_) rbegin_ = rend_ = 0;
  return {};
}

void AnyTlsStream::reserve_frame(std::size_t need) {
  // The second condition keeps free space behind rend_: a read into an empty buffer would return 0
  // bytes and be taken for the end of the stream.
  if (rbuf_cap_ - rbegin_ >= need && rend_ < rbuf_cap_) return;
  const std::size_t avail = rend_ - rbegin_;
  if (need > rbuf_cap_) {
    // At least doubles, so growing frames do not cause a reallocation each time: a need of 5007
    // turns 4096 into 8192, a need of 10007 into 10007.
    const std::size_t cap = std::max(need, 2 * rbuf_cap_);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[cap]);
    std::memcpy(bigger.get(), rbuf_.get() + rbegin_, avail);
    rbuf_ = std::move(bigger);
    rbuf_cap_ = cap;
  } else {
    // The ranges can overlap, hence memmove. With 6 bytes at 4090 in a buffer of 4096 and a need
    // of 7, they move to the front and rend_ becomes 6.
    std::memmove(rbuf_.get(), rbuf_.get() + rbegin_, avail);
  }
  rbegin_ = 0;
  rend_ = avail;
}

// A composed operation that is re-entered on each completion; step records which wait has ended.
// It holds a bare pointer, so the stream must outlive it, and it works directly on the stream's
// read state, so only one read may be outstanding.
struct AnyTlsStream::ReadOp {
  AnyTlsStream* s;
  MutableBufferArray buffers;
  enum class Step : std::uint8_t { start, run, filling, direct, finish } step = Step::start;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    // Taken before step changes. It is true only inside the call that started the read, where
    // finish must not complete directly.
    const bool initiating = step == Step::start;
    switch (step) {
      case Step::start:
      case Step::run:
        break;
      case Step::finish:
        return self.complete(ec, n);
      case Step::filling: {
        step = Step::run;
        // Bytes are counted before the error is examined, so the check for unparsed bytes below
        // includes any that came with the end.
        s->rend_ += n;
        const bool eof = ec == asio::error::eof || (!ec && n == 0);
        if (ec && !eof) return self.complete(ec, 0);
        if (eof) {
          // Unparsed bytes at the end of the inner stream belong to a cut-off frame. With none
          // left, the end falls on a frame boundary and reads as a normal end of stream.
          if (s->rend_ > s->rbegin_) return self.complete(Errc::closed_mid_frame, 0);
          s->read_state_ = ReadState::ended;
        }
        break;
      }
      case Step::direct: {
        step = Step::run;
        // A direct read is only started while data_left_ is above 0, so an end here lies inside a
        // data frame.
        if (n == 0) {
          const bool eof = ec == asio::error::eof || !ec;
          return self.complete(eof ? error_code(Errc::closed_mid_frame) : ec, 0);
        }
        // Bytes that arrived are the caller's even when an error came with
        // them; the error shows again on the next read.
        s->data_left_ -= n;
        if (s->data_left_ == 0) s->read_state_ = ReadState::parse;
        return self.complete(error_code{}, n);
      }
    }
    step = Step::run;
    // A pass either returns or leaves the parse state, and the other two states return, so two
    // passes are enough; the bound is only a backstop.
    for (int guard = 0; guard < 1 << 20; ++guard) {
      switch (s->read_state_) {
        case ReadState::ended:
          return finish(self, initiating, asio::error::eof, 0);
        case ReadState::deliver: {
          // Without caller buffers this branch completes with 0 bytes. A direct read with no
          // buffers would also yield 0, but that would be reported as a stream closed in
          // mid-frame.
          if (s->rend_ > s->rbegin_ || buffers.empty()) {
            // Capped by data_left_ because the buffer may already hold the headers of later
            // frames, which must not reach the caller.
            const std::size_t avail = std::min(s->rend_ - s->rbegin_, s->data_left_);
            const std::size_t copied =
                asio::buffer_copy(buffers, asio::buffer(s->rbuf_.get() + s->rbegin_, avail));
            s->rbegin_ += copied;
            s->data_left_ -= copied;
            if (s->data_left_ == 0) s->read_state_ = ReadState::parse;
            if (s->rbegin_ == s->rend_) s->rbegin_ = s->rend_ = 0;
            return finish(self, initiating, error_code{}, copied);
          }
          // Nothing of the frame is buffered: the inner stream reads it
          // straight into the caller's buffer, never past the frame's end.
          std::array<asio::mutable_buffer, kMaxIoBuffers> part;
          std::size_t count = 0;
          std::size_t left = s->data_left_;
          // Trims the caller's buffers to the frame: with 1000 bytes due and buffers of 600 and
          // 800, the parts are 600 and 400. The next header thus stays in the inner stream for
          // parse_frames.
          for (const auto& b : buffers) {
            if (left == 0) break;
            const std::size_t take = std::min(b.size(), left);
            part[count++] = asio::mutable_buffer(b.data(), take);
            left -= take;
          }
          // Must be set before self is moved into the inner read, since the moved operation
          // carries step to its next entry.
          step = Step::direct;
          return s->inner_.async_read_some(
              MutableBufferArray::from(std::span(part.data(), count)), std::move(self));
        }
        case ReadState::parse: {
          if (auto perr = s->parse_frames()) return finish(self, initiating, perr, 0);
          if (s->read_state_ != ReadState::parse) continue;
          // No whole frame: read more behind the buffered bytes, with room for
          // the whole of a frame that is not a data frame.
          std::size_t need = kFrameHeaderLen;
          // Once the header is here, the whole frame's size is known. Data frames do not get this
          // far with a full header, as parse_frames consumes it at once. need exceeds what is
          // buffered, so reserve_frame leaves room to read into.
          if (s->rend_ - s->rbegin_ >= kFrameHeaderLen) {
            const std::uint8_t* h = s->rbuf_.get() + s->rbegin_;
            need += (std::size_t(h[5]) << 8) | h[6];
          }
          s->reserve_frame(need);
          step = Step::filling;
          return s->inner_.async_read_some(
              asio::buffer(s->rbuf_.get() + s->rend_, s->rbuf_cap_ - s->rend_), std::move(self));
        }
      }
    }
    finish(self, initiating, asio::error::operation_aborted, 0);
  }

  // Completes the read; from inside the call that started it, only through
  // the executor.
  template <class Self>
  void finish(Self& self, bool initiating, error_code ec, std::size_t n) {
    if (!initiating) return self.complete(ec, n);
    step = Step::finish;
    // Asio handlers must not run inside the initiating call. The result is bound to the posted
    // operation, which re-enters at Step::finish and passes it on.
    asio::post(s->inner_.get_executor(), asio::append(std::move(self), ec, n));
  }
};

// Sends one packet, looping over partial writes. No posting is needed as in ReadOp: a packet has
// at least its 7-byte header, and an unfinished one has bytes left, so an inner write precedes
// each completion.
struct AnyTlsStream::WriteOp {
  AnyTlsStream* s;
  ConstBufferArray buffers;
  bool started = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (!started) {
      started = true;
      // A packet left unfinished by an earlier call goes out first, and that
      // call's count is the answer.
      if (!s->writing_) {
        // Only the first buffer is sent. That is a valid partial write, and the returned count
        // makes the caller come back with the rest.
        const auto first = buffers.empty() ? asio::const_buffer() : buffers[0];
        s->build_packet(std::span(static_cast<const std::uint8_t*>(first.data()), first.size()));
      }
    } else {
      // The packet stays for the next call, which no longer has this call's
      // memory: take a copy of the caller's part first.
      if (ec) {
        s->keep_packet();
        return self.complete(ec, 0);
      }
      if (n == 0) {
        s->keep_packet();
        return self.complete(Errc::write_zero, 0);
      }
      s->write_done_ += n;
    }
    const std::size_t head = s->write_buf_.size();
    const std::size_t total = head + s->write_tail_len_;
    if (s->write_done_ < total) {
      std::array<asio::const_buffer, 2> out;
      if (s->write_done_ < head) {
        // Head and tail go out in one gathered write. The tail may be empty, and once the head is
        // gone only the rest of the tail is offered.
        out[0] = asio::buffer(s->write_buf_.data() + s->write_done_, head - s->write_done_);
        out[1] = asio::buffer(s->write_tail_, s->write_tail_len_);
      } else {
        out[0] = asio::buffer(s->write_tail_ + (s->write_done_ - head), total - s->write_done_);
      }
      return s->inner_.async_write_some(out, std::move(self));
    }
    s->writing_ = false;
    s->write_tail_ = nullptr;
    s->write_tail_len_ = 0;
    // Counted only after the whole packet has left, so a packet interrupted by an error keeps its
    // number. The number selects the padding size of the next packet.
    s->packet_.fetch_add(1);
    // Reports the caller's bytes, not those on the wire: 100 bytes padded to a packet of 500 count
    // as 100.
    self.complete(error_code{}, s->write_len_);
  }
};

void AnyTlsStream::async_read_some(const MutableBufferArray& buffers, IoHandler handler) {
  asio::async_compose<IoHandler, void(error_code, std::size_t)>(ReadOp{this, buffers}, handler,
                                                                inner_.get_executor());
}

void AnyTlsStream::async_write_some(const ConstBufferArray& buffers, IoHandler handler) {
  asio::async_compose<IoHandler, void(error_code, std::size_t)>(WriteOp{this, buffers}, handler,
                                                                inner_.get_executor());
}

// password and client_agent are views, and client_agent is read after the first suspension, so the
// caller must keep their memory alive until the awaitable finishes.
asio::awaitable<Result<AnyStream>> AnytlsCodec::connect(AnyStream stream,
                                                        std::string_view password,
                                                        std::string_view client_agent,
                                                        const Address& target) {
  if (auto ok = check_target(target); !ok) co_return ok.error();
  // One factory serves both opening packets and is then handed to the stream, so packets 0, 1 and
  // later ones take their sizes from the same scheme.
  auto padding = PaddingFactory::breed();
  if (!padding) co_return connect_error("gennerator panndding factor failed");
  const auto auth_packet = AnyTlsStream::auth(password, **padding);
  {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(auth_packet),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec || n < auth_packet.size()) co_return connect_error("send auth failed,err:");
  }
  auto first = AnyTlsStream::setting(client_agent, **padding, target);
  if (!first) co_return connect_error("frame encode failed");
  {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*first),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec || n < first->size()) co_return connect_error("send setting failed,err:");
  }
  // No answer from the server is awaited. A refusal therefore shows up on a later read, as an
  // alert or an end of stream, while a syn_ack is skipped by parse_frames.
  co_return AnyStream::make_impl<AnyTlsStream>(std::move(stream), std::move(*padding));
}

}  // namespace zorvik::anytls
