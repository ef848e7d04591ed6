/*
 * Speaks the client side of VLESS over an existing stream: it parses user ids, builds the request
 * header, and wraps the inner stream so that callers see only payload. The first write sends the
 * header ahead of its data, and the first read strips the response header. Progress is kept in the
 * stream and not in the operation, so a later call resumes where an earlier one stopped. Reads and
 * writes keep separate progress fields, so one of each may be pending together, but not two of the
 * same kind. Reading never sends the request header; a write, even an empty one, must do that.
 */
#include "outbound/vless/vless.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <string>

namespace zorvik::vless {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which parse_uuid tests as
// "below 0".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class VlessCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vless"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::response_truncated: return "VLESS response truncated";
      case Errc::addon_truncated: return "VLESS addon truncated";
    }
    // Reached for a number that is no Errc value, since an error_code can carry any int.
    return "VLESS error";
  }
};

}  // namespace

// Dashes are dropped wherever they stand, so the usual 36-character form and 32 bare digits give
// the same id. The length in the error counts what is left after that.
Result<Uuid> parse_uuid(std::string_view text) {
  std::string digits;
  digits.reserve(32);
  for (char c : text)
    if (c != '-') digits.push_back(c);
  if (digits.size() != 32)
    return Error(ErrorKind::other, "expected 32 hex chars, got " + std::to_string(digits.size()));
  Uuid out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const char a = digits[2 * i];
    const char b = digits[2 * i + 1];
    // A pair is read as one unsigned number in base 16, so "+7" (a sign and
    // one digit) is a valid pair too.
    int value = -1;
    if (hex_value(a) >= 0 && hex_value(b) >= 0) {
      // For example "f0" gives 15 * 16 + 0 = 240.
      value = hex_value(a) * 16 + hex_value(b);
    } else if (a == '+' && hex_value(b) >= 0) {
      value = hex_value(b);
    }
    // The sign is accepted only in front, so "7+" ends here. The quoted pair comes from the text
    // without dashes, so it may span a dash of the input.
    if (value < 0) {
      return Error(ErrorKind::other, "invalid hex '" + digits.substr(2 * i, 2) +
                                         "': invalid digit found in string");
    }
    out[i] = static_cast<std::uint8_t>(value);
  }
  return out;
}

// Layout: version 0, 16 id bytes, addon length and addons, command, port, address type, address.
// With no addons, an IPv4 target takes 1 + 16 + 1 + 1 + 2 + 1 + 4 = 26 bytes.
Result<std::vector<std::uint8_t>> build_request_header(const Uuid& user_id, const Address& target,
                                                       std::span<const std::uint8_t> addons) {
  // The name's length travels in one byte; without this check a 256-byte name would be announced
  // as 0 bytes long.
  if (const Address::Domain* d = target.as_domain(); d && d->name.size() > kMaxDomainLen) {
    return Error(ErrorKind::invalid_input,
                 "VLESS target domain name is " + std::to_string(d->name.size()) +
                     " bytes long; at most 255 can be sent");
  }
  std::vector<std::uint8_t> out;
  // Only a reservation: a long domain name makes the vector grow past it.
  out.reserve(addons.size() + 64);
  out.push_back(0);
  out.insert(out.end(), user_id.begin(), user_id.end());
  out.push_back(static_cast<std::uint8_t>(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  out.push_back(1);  // TCP
  const std::uint16_t port = target.port();
  // High byte first: port 443 is sent as 01 bb.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (const Address::Domain* d = target.as_domain()) {
    // Address types are 1 for IPv4, 2 for a domain and 3 for IPv6, unlike SOCKS5, where a domain
    // is 3 and IPv6 is 4.
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(d->name.size()));
    out.insert(out.end(), d->name.begin(), d->name.end());
  } else {
    const SocketAddr& s = *target.as_socket();
    out.push_back(s.is_ipv4() ? 1 : 3);
    const auto ip = s.ip_bytes();
    out.insert(out.end(), ip.begin(), ip.end());
  }
  return out;
}

const boost::system::error_category& error_category() noexcept {
  // Boost compares categories by address unless they carry an id, so the whole program must share
  // this one object; to_error depends on it.
  static const VlessCategory category;
  return category;
}

error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), error_category()}; }

// Both truncation errors become unexpected_eof with their VLESS text; codes of any other category
// keep the general mapping.
Error to_error(const error_code& ec) {
  if (ec.category() == error_category()) return Error(ErrorKind::unexpected_eof, ec.message());
  return Error::from_code(ec);
}

// Builds the header before the stream exists, so an unusable target fails here with nothing sent.
// `local_addr` and `nodelay` are results taken beforehand, and the stream repeats them without
// asking the inner stream.
Result<AnyStream> VlessProxyStream::create(AnyStream inner, const Uuid& user_id,
                                           const Address& target, Result<SocketAddr> local_addr,
                                           Result<bool> nodelay) {
  auto header = build_request_header(user_id, target, {});
  if (!header) return header.error();
  return AnyStream::make_impl<VlessProxyStream>(std::move(inner), std::move(*header),
                                                std::move(local_addr), std::move(nodelay));
}

VlessProxyStream::VlessProxyStream(AnyStream inner, std::vector<std::uint8_t> header,
                                   Result<SocketAddr> local_addr, Result<bool> nodelay)
    : inner_(std::move(inner)),
      header_(std::move(header)),
      local_addr_(std::move(local_addr)),
      nodelay_(std::move(nodelay)) {}

Result<SocketAddr> VlessProxyStream::local_addr() const {
  if (local_addr_) return *local_addr_;
  // Rebuilds the failure from its kind and text, leaving the stored one in place for the next
  // call.
  return Error(local_addr_.error().kind(), local_addr_.error().to_string());
}

Result<bool> VlessProxyStream::nodelay() const {
  if (nodelay_) return *nodelay_;
  return Error(nodelay_.error().kind(), nodelay_.error().to_string());
}

// Skips the response header, then reads the payload straight into the
// caller's buffers. The first two bytes are read one at a time; addons are
// skipped through a scratch buffer no larger than the caller's free space.
struct VlessProxyStream::ReadOp {
  VlessProxyStream* s;
  MutableBufferArray buffers;
  std::vector<std::uint8_t> scratch{};
  bool waiting = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    for (;;) {
      // False only on the initial call; on later ones `ec` and `n` describe the inner read that
      // just finished.
      if (waiting) {
        waiting = false;
        // Must precede the end-of-file test: once the header is gone, an end of file is the
        // ordinary end of the payload and is passed on unchanged.
        if (s->read_state_ == ReadState::payload) return self.complete(ec, n);
        if (ec == asio::error::eof || (!ec && n == 0)) {
          return self.complete(s->read_state_ == ReadState::skipping ? Errc::addon_truncated
                                                                     : Errc::response_truncated,
                               0);
        }
        if (ec) return self.complete(ec, 0);
        switch (s->read_state_) {
          case ReadState::expect_version:
            s->read_state_ = ReadState::expect_addons_length;  // the version is not checked
            break;
          case ReadState::expect_addons_length:
            if (scratch[0] == 0) {
              s->read_state_ = ReadState::payload;
            } else {
              s->addons_left_ = scratch[0];
              s->read_state_ = ReadState::skipping;
            }
            break;
          case ReadState::skipping:
            // With 5 addon bytes and 3 bytes of caller space, the first read leaves 2 and the next
            // leaves 0. The min keeps the 8-bit counter from wrapping below zero.
            s->addons_left_ = static_cast<std::uint8_t>(s->addons_left_ - std::min<std::size_t>(
                                                                              n, s->addons_left_));
            if (s->addons_left_ == 0) s->read_state_ = ReadState::payload;
            break;
          case ReadState::payload: break;
        }
        // A caller that asked for nothing gets nothing once the header is gone.
        if (s->read_state_ == ReadState::payload && buffers.empty()) {
          return self.complete(error_code{}, 0);
        }
      }
      // Set before the read starts, because `self`, and this object with it, is moved away by the
      // call; nothing here may be touched afterwards.
      waiting = true;
      switch (s->read_state_) {
        case ReadState::payload:
          return s->inner_.async_read_some(buffers, std::move(self));
        case ReadState::expect_version:
        case ReadState::expect_addons_length:
          // One byte at a time, so that a read cannot swallow payload that follows the header.
          scratch.resize(1);
          // The buffer stays valid although `scratch` moves along with `self`, since moving a
          // vector keeps its heap block; an inline array would not do.
          return s->inner_.async_read_some(asio::buffer(scratch), std::move(self));
        case ReadState::skipping: {
          // At least 1, because a zero-length read would return 0 bytes and be taken for a
          // truncated response. For 200 addon bytes and a 64-byte buffer the reads ask for at most
          // 64, 64, 64 and 8.
          const std::size_t room = std::max<std::size_t>(1, buffers.total_size());
          scratch.resize(std::min<std::size_t>(room, s->addons_left_));
          return s->inner_.async_read_some(asio::buffer(scratch), std::move(self));
        }
      }
    }
  }
};

// Sends whatever is left of the request header, then the first non-empty
// buffer of the caller. A write of nothing only sends the header.
struct VlessProxyStream::WriteOp {
  VlessProxyStream* s;
  ConstBufferArray buffers;
  // Names the operation whose completion the next call reports.
  enum class Step : std::uint8_t { start, header, payload, done } step = Step::start;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (step) {
      case Step::start:
        break;
      case Step::header:
        if (ec) return self.complete(ec, 0);
        // A write that moves nothing without an error would otherwise repeat forever.
        if (n == 0) return self.complete(zorvik::make_error_code(ErrorKind::write_zero), 0);
        // After 10 of 26 bytes the next write starts at offset 10 with 16 left. The count lives in
        // the stream, so it also survives a failed write.
        s->header_sent_ += n;
        if (s->header_sent_ == s->header_.size()) {
          s->header_written_ = true;
          s->header_ = {};
        }
        break;
      case Step::payload:
        // Counts payload bytes only; header bytes are never reported to the caller.
        return self.complete(ec, n);
      case Step::done:
        return self.complete(error_code{}, 0);
    }
    if (!s->header_written_) {
      step = Step::header;
      return s->inner_.async_write_some(
          asio::buffer(s->header_.data() + s->header_sent_, s->header_.size() - s->header_sent_),
          std::move(self));
    }
    if (buffers.empty()) {
      // Nothing to write: complete through the executor, never inside the
      // call that started the operation.
      step = Step::done;
      return asio::post(s->inner_.get_executor(), std::move(self));
    }
    step = Step::payload;
    // Sending just the first buffer is a permitted short write; the caller learns the count and
    // offers the rest again.
    s->inner_.async_write_some(asio::buffer(buffers[0]), std::move(self));
  }
};

// The operation holds a plain pointer to this stream and the caller's buffer addresses, so both
// the stream and that memory must live until the handler runs.
void VlessProxyStream::async_read_some(const MutableBufferArray& buffers, IoHandler handler) {
  asio::async_compose<IoHandler, void(error_code, std::size_t)>(ReadOp{this, buffers}, handler,
                                                                inner_.get_executor());
}

void VlessProxyStream::async_write_some(const ConstBufferArray& buffers, IoHandler handler) {
  asio::async_compose<IoHandler, void(error_code, std::size_t)>(WriteOp{this, buffers}, handler,
                                                                inner_.get_executor());
}

// Goes straight to the inner stream and does not send a pending request header.
void VlessProxyStream::async_shutdown(ShutdownHandler handler) {
  inner_.async_shutdown(std::move(handler));
}

}  // namespace zorvik::vless
