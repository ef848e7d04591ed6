#include "outbound/anytls/anytls.hpp"

#include "common/crypto/bytes.hpp"
#include "common/crypto/digest.hpp"
#include "common/crypto/random.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace zorvik::anytls {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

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
  static const AnyTlsCategory category;
  return category;
}

error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), error_category()}; }

Error to_error(const error_code& ec) {
  if (ec.category() == error_category()) {
    switch (static_cast<Errc>(ec.value())) {
      case Errc::alert: return Error(ErrorKind::interrupted, ec.message());
      case Errc::closed_mid_frame: return Error(ErrorKind::unexpected_eof, ec.message());
      case Errc::write_zero: return Error(ErrorKind::write_zero, ec.message());
    }
  }
  return Error::from_code(ec);
}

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
    : inner_(std::move(inner)), padding_(std::move(padding)) {
  write_buf_.reserve(4096);
  frames_.reserve(4096);
  data_.reserve(4096);
}

std::vector<std::uint8_t> AnyTlsStream::auth(std::string_view password,
                                             const PaddingFactory& padding) {
  const auto hash = crypto::sha256(crypto::as_bytes(password));
  const auto sizes = padding.generate_record_payload_sizes(0);
  std::uint32_t p = 0;
  if (!sizes.empty() && static_cast<std::uint32_t>(sizes[0]) < 65536) p = static_cast<std::uint32_t>(sizes[0]);
  std::vector<std::uint8_t> out(hash.begin(), hash.end());
  out.push_back(static_cast<std::uint8_t>(p >> 8));
  out.push_back(static_cast<std::uint8_t>(p));
  out.resize(out.size() + p);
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
  const std::size_t pad = !sizes.empty() && sizes[0] > 0 ? static_cast<std::size_t>(sizes[0]) : 0;
  const std::vector<std::uint8_t> zeros(pad, 0);
  std::vector<std::uint8_t> out;
  if (!FrameCodec::encode(Command::settings, 0, crypto::as_bytes(settings), out) ||
      !FrameCodec::encode(Command::syn, 1, {}, out) ||
      !FrameCodec::encode(Command::data, 1, addr, out) ||
      !FrameCodec::encode(Command::padding, 1, zeros, out)) {
    return Error(ErrorKind::other, "frame encode failed");
  }
  return out;
}

void AnyTlsStream::build_packet(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), kMaxFrameData);
  write_buf_.clear();
  (void)FrameCodec::encode(Command::data, 1, data.first(n), write_buf_);
  const std::uint32_t packet = packet_.load();
  bool padded = false;
  if (packet < padding_->stop()) {
    const auto sizes = padding_->generate_record_payload_sizes(packet);
    if (!sizes.empty()) {
      padded = true;
      // Only the first size counts; a check mark there means no padding.
      const std::int64_t t = sizes[0];
      const std::int64_t f = static_cast<std::int64_t>(n + kFrameHeaderLen);
      if (t >= 0 && f < t) {
        const std::size_t pad = static_cast<std::size_t>(
            std::min<std::int64_t>(std::max<std::int64_t>(t - f - 7, 0), kMaxFrameData));
        write_buf_.resize(write_buf_.size() + kFrameHeaderLen + pad, 0);
        std::uint8_t* h = write_buf_.data() + kFrameHeaderLen + n;
        h[0] = static_cast<std::uint8_t>(Command::padding);
        h[4] = 1;
        h[5] = static_cast<std::uint8_t>(pad >> 8);
        h[6] = static_cast<std::uint8_t>(pad);
      }
    }
  }
  // Heartbeat replies only leave once padding is over, so they never change
  // the size of a padded packet.
  if (!padded && heartbeat_.exchange(false)) {
    (void)FrameCodec::encode(Command::heart_response, 1, {}, write_buf_);
  }
  write_len_ = n;
  write_done_ = 0;
  writing_ = true;
}

error_code AnyTlsStream::parse_frames() {
  while (read_state_ == ReadState::parse) {
    const std::size_t avail = frames_.size() - frames_begin_;
    if (avail < kFrameHeaderLen) break;
    const std::uint8_t* h = frames_.data() + frames_begin_;
    const std::size_t len = (std::size_t(h[5]) << 8) | h[6];
    if (avail < kFrameHeaderLen + len) break;
    std::uint8_t cmd = h[0];
    if (cmd > 10) cmd = 0;
    const std::uint8_t* payload = h + kFrameHeaderLen;
    frames_begin_ += kFrameHeaderLen + len;
    switch (static_cast<Command>(cmd)) {
      case Command::data:
        // A data frame without data carries nothing; delivering "nothing"
        // would read as the end of the stream, so it is skipped.
        if (len == 0) break;
        data_.assign(payload, payload + len);
        data_begin_ = 0;
        read_state_ = ReadState::deliver;
        break;
      case Command::fin:
        read_state_ = ReadState::ended;
        break;
      case Command::alert:
        return Errc::alert;
      case Command::update_padding_scheme:
        (void)PaddingFactory::replace_default(std::span(payload, len));
        break;
      case Command::heart_request:
        heartbeat_.store(true);
        break;
      default:
        break;
    }
  }
  // Keep the unparsed bytes at the front so the buffer does not creep.
  if (frames_begin_ == frames_.size()) {
    frames_.clear();
    frames_begin_ = 0;
  } else if (frames_begin_ > 0 && frames_begin_ >= frames_.size() / 2) {
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(frames_begin_));
    frames_begin_ = 0;
  }
  return {};
}

struct AnyTlsStream::ReadOp {
  AnyTlsStream* s;
  MutableBufferArray buffers;
  enum class Step : std::uint8_t { start, run, reading } step = Step::start;
  std::size_t filled_from = 0;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (step == Step::start) {
      step = Step::run;
      // When the answer is already here, complete through the executor,
      // never inside the call that started the operation.
      if (s->read_state_ != ReadState::parse || has_whole_frame()) {
        return asio::post(s->inner_.get_executor(), std::move(self));
      }
    } else if (step == Step::reading) {
      step = Step::run;
      const bool eof = ec == asio::error::eof || (!ec && n == 0);
      if (ec && !eof) return self.complete(ec, 0);
      if (eof) {
        s->frames_.resize(filled_from);
        if (s->frames_.size() > s->frames_begin_) return self.complete(Errc::closed_mid_frame, 0);
        s->read_state_ = ReadState::ended;
      } else {
        s->frames_.resize(filled_from + n);
      }
    }
    for (int guard = 0; guard < 1 << 20; ++guard) {
      switch (s->read_state_) {
        case ReadState::ended:
          return self.complete(asio::error::eof, 0);
        case ReadState::deliver: {
          const std::size_t copied = asio::buffer_copy(
              buffers, asio::buffer(s->data_.data() + s->data_begin_,
                                    s->data_.size() - s->data_begin_));
          s->data_begin_ += copied;
          if (s->data_begin_ == s->data_.size()) {
            s->data_.clear();
            s->data_begin_ = 0;
            s->read_state_ = ReadState::parse;
          }
          return self.complete(error_code{}, copied);
        }
        case ReadState::parse: {
          if (auto perr = s->parse_frames()) return self.complete(perr, 0);
          if (s->read_state_ != ReadState::parse) continue;
          // No whole frame: read more into the free part of the buffer.
          filled_from = s->frames_.size();
          const std::size_t room = std::max<std::size_t>(4096, s->frames_.capacity() - filled_from);
          s->frames_.resize(filled_from + std::max<std::size_t>(room, 64));
          step = Step::reading;
          return s->inner_.async_read_some(
              asio::buffer(s->frames_.data() + filled_from, s->frames_.size() - filled_from),
              std::move(self));
        }
      }
    }
    self.complete(asio::error::operation_aborted, 0);
  }

  bool has_whole_frame() const {
    const std::size_t avail = s->frames_.size() - s->frames_begin_;
    if (avail < kFrameHeaderLen) return false;
    const std::uint8_t* h = s->frames_.data() + s->frames_begin_;
    return avail >= kFrameHeaderLen + ((std::size_t(h[5]) << 8) | h[6]);
  }
};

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
        const auto first = buffers.empty() ? asio::const_buffer() : buffers[0];
        s->build_packet(std::span(static_cast<const std::uint8_t*>(first.data()), first.size()));
      }
    } else {
      if (ec) return self.complete(ec, 0);
      if (n == 0) return self.complete(Errc::write_zero, 0);
      s->write_done_ += n;
    }
    if (s->write_done_ < s->write_buf_.size()) {
      return s->inner_.async_write_some(asio::buffer(s->write_buf_.data() + s->write_done_,
                                                     s->write_buf_.size() - s->write_done_),
                                        std::move(self));
    }
    s->writing_ = false;
    s->packet_.fetch_add(1);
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

asio::awaitable<Result<AnyStream>> AnytlsCodec::connect(AnyStream stream,
                                                        std::string_view password,
                                                        std::string_view client_agent,
                                                        const Address& target) {
  if (auto ok = check_target(target); !ok) co_return ok.error();
  auto padding = PaddingFactory::breed();
  if (!padding) co_return Error(ErrorKind::other, "gennerator panndding factor failed");
  const auto auth_packet = AnyTlsStream::auth(password, **padding);
  {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(auth_packet),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec || n < auth_packet.size()) co_return Error(ErrorKind::other, "send auth failed,err:");
  }
  auto first = AnyTlsStream::setting(client_agent, **padding, target);
  if (!first) co_return Error(ErrorKind::other, "frame encode failed");
  {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*first),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec || n < first->size()) co_return Error(ErrorKind::other, "send setting failed,err:");
  }
  co_return AnyStream::make_impl<AnyTlsStream>(std::move(stream), std::move(*padding));
}

}  // namespace zorvik::anytls
