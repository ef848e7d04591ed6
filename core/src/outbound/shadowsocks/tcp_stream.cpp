/*
 * Turns an inner stream into the client end of a Shadowsocks TCP connection, for the AEAD methods
 * and the 2022 edition. from_stream checks target and key, draws a salt and puts a sealing writer
 * and an opening reader into one shared Core. A write seals at most one chunk and succeeds only
 * when all of it is out; a read collects one exact piece after another until there is plaintext.
 * Each direction has its own state and one handler slot, so one read and one write may overlap.
 * Failures other than cancellation end their direction for good, and their text is kept for
 * last_error.
 */
#include "outbound/shadowsocks/tcp_stream.hpp"

#include "common/io/layer_stream.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace zorvik::shadowsocks {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class StreamErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "shadowsocks"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamError>(ev)) {
      case StreamError::decrypt_length: return "decrypt length failed";
      case StreamError::decrypt_data: return "decrypt data failed";
      case StreamError::data_too_long:
        return "buffer size too large, AEAD encryption protocol requires buffer to be smaller "
               "than 0x3FFF, the higher two bits must be set to zero";
      case StreamError::decrypt_header_chunk: return "decrypt header chunk failed";
      case StreamError::invalid_stream_type: return "invalid stream type";
      case StreamError::invalid_timestamp: return "invalid timestamp";
      case StreamError::unmatched_salt: return "received TCP response header with unmatched salt";
    }
    return "shadowsocks error";
  }
};

// Takes digits from the low end and puts each in front, without padding; the loop runs once even
// for 0, so 0 becomes 0x0 and 0x4000 stays 0x4000.
std::string hex(std::uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return "0x" + out;
}

// Big-endian, as the protocol sends its numbers: 300 goes out as 1, 44, and get_u16 turns that
// back into 1 * 256 + 44.
void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put_u64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint16_t get_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint64_t get_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Copies up to `limit` bytes gathered from a buffer sequence.
std::size_t gather(const ConstBufferArray& data, std::uint8_t* out, std::size_t limit) noexcept {
  std::size_t done = 0;
  for (const auto& b : data) {
    if (done == limit) break;
    const std::size_t n = std::min(b.size(), limit - done);
    std::memcpy(out + done, b.data(), n);
    done += n;
  }
  return done;
}

// Sender half: frames and seals one chunk per cycle in one buffer that is allocated once and
// reused; the salt (and identity headers) sit in front of the first chunk.
class EncryptedWriter {
 public:
  EncryptedWriter(ShadowsocksMethod method, SessionCipher cipher, ByteView front)
      : method_(method), cipher_(std::move(cipher)), header_pending_(is_2022(method)) {
    // The 2 + 8 + 1 bytes in the size below cover the 2022 header and more than cover the 2-byte
    // length chunk, so every chunk fits and the buffer never has to grow.
    const std::size_t max_chunk = is_2022(method) ? kMax2022Chunk : kMaxAeadChunk;
    // front + (2022 fixed header or length chunk) + data chunk
    buf_.resize(front.size() + 2 + 8 + 1 + tag_len + max_chunk + tag_len);
    std::memcpy(buf_.data(), front.data(), front.size());
    // Leaves the salt and identity headers in place, so the first chunk is put behind them and
    // they go out together.
    len_ = front.size();
  }

  std::size_t max_chunk() const noexcept {
    return is_2022(method_) ? kMax2022Chunk : kMaxAeadChunk;
  }
  bool writing() const noexcept { return writing_; }

  // Seals one chunk made of `prefix` followed by as many caller bytes as fit; returns the
  // number of caller bytes taken. prefix.size() must not exceed max_chunk().
  bool assemble(ByteView prefix, const ConstBufferArray& data, std::size_t& taken) noexcept {
    const std::size_t room = max_chunk() - prefix.size();
    const std::size_t want = std::min(data.total_size(), room);
    const std::size_t n = prefix.size() + want;
    std::uint8_t* p = buf_.data() + len_;
    // Only the first 2022 chunk gets the long header: type, time and length in 1 + 8 + 2 = 11
    // bytes. The length counts prefix and data together: a 7-byte target, the 2-byte padding
    // length, no padding and 100 data bytes give 109, while `taken` is 100.
    if (header_pending_) {
      p[0] = 0;  // request stream type
      put_u64(p + 1, unix_time_now());
      put_u16(p + 9, static_cast<std::uint16_t>(n));
      if (!cipher_.seal(std::span(p, 11 + tag_len), 11)) return false;
      p += 11 + tag_len;
      header_pending_ = false;
    } else {
      put_u16(p, static_cast<std::uint16_t>(n));
      // The length is sealed before the data because the receiver opens them in this order, each
      // with its own tag.
      if (!cipher_.seal(std::span(p, 2 + tag_len), 2)) return false;
      p += 2 + tag_len;
    }
    if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
    taken = gather(data, p + prefix.size(), want);
    if (!cipher_.seal(std::span(p, n + tag_len), n)) return false;
    len_ = static_cast<std::size_t>(p + n + tag_len - buf_.data());
    pos_ = 0;
    // Kept for finish(), as the call that sees the chunk out may be a later one than this.
    count_ = taken;
    writing_ = true;
    return true;
  }

  std::span<const std::uint8_t> pending() const noexcept {
    return std::span(buf_.data() + pos_, len_ - pos_);
  }
  // Marks n more bytes as written; true once the whole chunk is out.
  bool consumed(std::size_t n) noexcept {
    pos_ += n;
    return pos_ == len_;
  }
  // Ends the cycle: the buffer is empty again; returns the chunk's caller bytes.
  std::size_t finish() noexcept {
    len_ = 0;
    pos_ = 0;
    writing_ = false;
    return count_;
  }

 private:
  ShadowsocksMethod method_;
  SessionCipher cipher_;
  bool header_pending_;
  bool writing_ = false;
  Bytes buf_;
  std::size_t len_ = 0;
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
};

// Receiver half: reads exactly the piece it needs (salt, header, length chunk or data chunk)
// into one reused buffer and opens it there.
class DecryptedReader {
 public:
  // A 2022 reply goes from header straight to data, an AEAD reply from salt to length to data.
  // After delivering, both go round length, data, delivering.
  enum class State { awaiting_salt, awaiting_header, awaiting_length, awaiting_data, delivering };

  DecryptedReader(ShadowsocksMethod method, ByteView key)
      : method_(method), key_(key.begin(), key.end()) {
    const std::size_t j = salt_len(method);
    state_ = is_2022(method) ? State::awaiting_header : State::awaiting_salt;
    const std::size_t max_chunk = is_2022(method) ? kMax2022Chunk : kMaxAeadChunk;
    // Holds the larger of the first piece and the largest data chunk with its tag. The 2022 first
    // piece is the salt (j), type 1, time 8, request salt j, length 2 and a 16-byte tag, which
    // makes 2 * j + 27.
    buf_.resize(std::max(2 * j + 27, max_chunk + tag_len));
    need_ = state_ == State::awaiting_salt ? j : 2 * j + 27;
  }

  State state() const noexcept { return state_; }
  std::size_t filled() const noexcept { return filled_; }
  bool piece_complete() const noexcept { return filled_ == need_; }
  std::span<std::uint8_t> space() noexcept {
    return std::span(buf_.data() + filled_, need_ - filled_);
  }
  void received(std::size_t n) noexcept { filled_ += n; }
  std::uint64_t data_chunks() const noexcept { return data_chunks_; }
  const std::optional<Bytes>& request_salt() const noexcept { return request_salt_; }

  // An end of stream before the current piece: clean only before a length chunk or the 2022
  // header, and only when none of its bytes arrived.
  bool clean_end_here() const noexcept {
    // An AEAD reply that stops before its salt counts as cut off, and so does any stream that
    // stops between a length and its data.
    return filled_ == 0 &&
           (state_ == State::awaiting_length || state_ == State::awaiting_header);
  }

  // Opens the complete piece; failures come with their full text.
  Result<void> process(error_code& code) {
    // Call only with a full piece. When the cipher cannot be made, `code` stays unset and
    // read_loop() takes one from the error's kind.
    const std::size_t j = salt_len(method_);
    switch (state_) {
      case State::awaiting_salt: {
        auto c = SessionCipher::create(method_, key_, ByteView(buf_.data(), j));
        if (!c) return c.error();
        cipher_.emplace(std::move(*c));
        next_piece(State::awaiting_length, 2 + tag_len);
        return {};
      }
      case State::awaiting_header: {
        auto c = SessionCipher::create(method_, key_, ByteView(buf_.data(), j));
        if (!c) return c.error();
        cipher_.emplace(std::move(*c));
        // The header comes once, so the key is not needed again. A retry after a failure below
        // would have no key; the read failure kept in Core rules that out.
        crypto::secure_zero(key_);
        std::uint8_t* h = buf_.data() + j;
        if (!cipher_->open(std::span(h, j + 27))) {
          code = StreamError::decrypt_header_chunk;
          return Error(ErrorKind::other, "decrypt header chunk failed");
        }
        if (h[0] != 1) {
          code = StreamError::invalid_stream_type;
          return Error(ErrorKind::other, invalid_stream_type_text(1, h[0]));
        }
        const std::uint64_t ts = get_u64(h + 1);
        const std::uint64_t now = unix_time_now();
        // Subtracting first and then reading the result as signed gives the right sign both ways:
        // 100 - 130 wraps and comes out as -30. A difference equal to the limit passes.
        const auto diff = static_cast<std::int64_t>(ts - now);
        if (diff > kMaxTimeSkew || diff < -kMaxTimeSkew) {
          code = StreamError::invalid_timestamp;
          return Error(ErrorKind::other, invalid_timestamp_text(ts, now));
        }
        request_salt_.emplace(h + 9, h + 9 + j);
        const std::uint16_t len = get_u16(h + 9 + j);
        data_len_ = len;
        // The header already carries the length of the first data chunk, so no length chunk comes
        // between. Even a length of 0 leaves a tag to read.
        next_piece(State::awaiting_data, len + tag_len);
        return {};
      }
      case State::awaiting_length: {
        if (!cipher_->open(std::span(buf_.data(), 2 + tag_len))) {
          code = StreamError::decrypt_length;
          return Error(ErrorKind::other, "decrypt length failed");
        }
        const std::uint16_t len = get_u16(buf_.data());
        // Also keeps the next piece within the buffer, which is sized for kMaxAeadChunk here. For
        // 2022 any 16-bit length is allowed.
        if (!is_2022(method_) && len > kMaxAeadChunk) {
          code = StreamError::data_too_long;
          return Error(ErrorKind::other, data_too_long_text(len));
        }
        data_len_ = len;
        next_piece(State::awaiting_data, len + tag_len);
        return {};
      }
      case State::awaiting_data: {
        if (!cipher_->open(std::span(buf_.data(), data_len_ + tag_len))) {
          code = StreamError::decrypt_data;
          return Error(ErrorKind::other, "decrypt data failed");
        }
        // Empty chunks count too, so the salt check also covers a reply that starts with one.
        ++data_chunks_;
        state_ = State::delivering;
        pos_ = 0;
        return {};
      }
      case State::delivering: break;
    }
    return {};
  }

  // Copies opened bytes out; when the chunk is used up, sets up the next length chunk.
  std::size_t deliver(const MutableBufferArray& out) noexcept {
    std::size_t done = 0;
    for (const auto& b : out) {
      // With 100 opened bytes and buffers of 30 and 50, 80 are copied and pos_ stays at 80; the
      // next read gets the last 20 without an inner read.
      const std::size_t n = std::min(b.size(), data_len_ - pos_);
      std::memcpy(b.data(), buf_.data() + pos_, n);
      pos_ += n;
      done += n;
      if (pos_ == data_len_) break;
    }
    if (pos_ == data_len_) next_piece(State::awaiting_length, 2 + tag_len);
    return done;
  }

 private:
  void next_piece(State s, std::size_t need) noexcept {
    state_ = s;
    filled_ = 0;
    need_ = need;
  }

  ShadowsocksMethod method_;
  Bytes key_;
  State state_;
  std::optional<SessionCipher> cipher_;
  Bytes buf_;
  std::size_t filled_ = 0;
  std::size_t need_ = 0;
  std::size_t data_len_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t data_chunks_ = 0;
  std::optional<Bytes> request_salt_;
};

// The state shared by the layer and its outstanding operations: a completion that arrives
// after the layer was dropped still finds it.
struct Core : std::enable_shared_from_this<Core> {
  Core(AnyStream s, ShadowsocksMethod m, Bytes salt, EncryptedWriter w, DecryptedReader r,
       Address t)
      : inner(std::move(s)),
        method(m),
        sent_salt(std::move(salt)),
        writer(std::move(w)),
        target(std::move(t)),
        reader(std::move(r)),
        checking(is_2022(m)) {}

  AnyStream inner;
  ShadowsocksMethod method;
  Bytes sent_salt;

  // Write side.
  EncryptedWriter writer;
  Address target;
  bool first_write = true;
  IoHandler write_handler;
  // Once set, later writes fail with it: after a lost byte the peer could no longer open what
  // follows.
  error_code write_failure;

  // Read side.
  DecryptedReader reader;
  // True until the salt of a 2022 reply has matched; starts false for the AEAD methods, whose
  // replies carry no request salt.
  bool checking;
  bool read_ended = false;
  IoHandler read_handler;
  MutableBufferArray read_buffers;
  error_code read_failure;

  std::mutex error_mutex;
  std::optional<Error> last_error;

  void remember(Error e) {
    // Reads and writes share the one slot and can fail while last_error() is asked, so access is
    // locked and the newest error wins.
    std::lock_guard lock(error_mutex);
    last_error = std::move(e);
  }

  // Gives an inner operation the cancellation slot and executor of the caller's handler, so
  // cancelling the outer call reaches the inner stream.
  template <class Fn>
  auto bound(const IoHandler& h, Fn fn) {
    return asio::bind_cancellation_slot(
        asio::get_associated_cancellation_slot(h),
        asio::bind_executor(asio::get_associated_executor(h, inner.get_executor()),
                            asio::bind_allocator(asio::recycling_allocator<void>(),
                                                 std::move(fn))));
  }

  static void post_result(const asio::any_io_executor& ex, IoHandler h, error_code ec,
                          std::size_t n) {
    // Posted, never called directly, because Asio handlers must not run inside the function that
    // starts the operation.
    asio::post(ex, asio::append(std::move(h), ec, n));
  }

  // ---- writing

  void start_write(const ConstBufferArray& data, IoHandler handler) {
    if (write_failure) {
      post_result(inner.get_executor(), std::move(handler), write_failure, 0);
      return;
    }
    // A cancelled write leaves its chunk in the buffer, sealed and perhaps half sent, and it
    // cannot be dropped without breaking the stream for the peer. The next call finishes it
    // without looking at its own buffers, so a caller should offer the same data again.
    if (!writer.writing()) {
      std::size_t taken = 0;
      bool sealed;
      if (first_write) {
        // Target address (and for 2022 the padding) in front of the first data.
        Bytes prefix;
        prefix.reserve(target.serialized_len() + 2 + kMaxPadding2022);
        (void)write_address(target, prefix);  // checked when the stream was made
        if (is_2022(method)) {
          // The padding length is sent even when it is 0, since the server needs it to find where
          // the data starts.
          const std::size_t pad = get_aead_2022_padding_size(data.total_size());
          prefix.push_back(static_cast<std::uint8_t>(pad >> 8));
          prefix.push_back(static_cast<std::uint8_t>(pad));
          prefix.resize(prefix.size() + pad, 0);
        }
        sealed = writer.assemble(prefix, data, taken);
        first_write = false;
      } else {
        sealed = writer.assemble({}, data, taken);
      }
      if (!sealed) {
        write_failure = make_error_code(ErrorKind::other);
        remember(Error(ErrorKind::other, "shadowsocks: sealing a chunk failed"));
        post_result(inner.get_executor(), std::move(handler), write_failure, 0);
        return;
      }
    }
    // Otherwise a chunk sealed for an earlier, abandoned call is still partly unsent: it goes
    // out first and this call reports its count.
    // swap, not move assignment: Boost 1.81's any_completion_handler move assignment recurses.
    write_handler.swap(handler);
    write_more();
  }

  void write_more() {
    const auto p = writer.pending();
    inner.async_write_some(asio::buffer(p.data(), p.size()),
                           bound(write_handler, [self = shared_from_this()](
                                                    error_code ec, std::size_t n) {
                             self->on_written(ec, n);
                           }));
  }

  void on_written(error_code ec, std::size_t n) {
    // A write that reports no error and no progress would be repeated forever, so it counts as a
    // closed stream.
    if (!ec && n == 0) ec = make_error_code(ErrorKind::unexpected_eof);
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        write_failure = ec;
        remember(Error::from_code(ec));
      }
      std::move(write_handler)(ec, 0);
      return;
    }
    if (!writer.consumed(n)) {
      write_more();
      return;
    }
    // Resets the writer before the handler runs, because the handler may start the next write from
    // inside.
    const std::size_t count = writer.finish();
    std::move(write_handler)(error_code{}, count);
  }

  // ---- reading

  void start_read(const MutableBufferArray& buffers, IoHandler handler) {
    if (read_failure || read_ended) {
      post_result(inner.get_executor(), std::move(handler),
                  read_failure ? read_failure : error_code(asio::error::eof), 0);
      return;
    }
    // Without this, a read with no room would get 0 bytes from a waiting chunk and loop without
    // end.
    if (buffers.empty()) {
      post_result(inner.get_executor(), std::move(handler), {}, 0);
      return;
    }
    read_handler.swap(handler);
    read_buffers = buffers;
    read_loop(true);
  }

  // A result found while start_read() is still running is posted; one found in an inner completion
  // is handed over directly.
  void finish_read(error_code ec, std::size_t n, bool initiating) {
    if (initiating) {
      post_result(inner.get_executor(), std::move(read_handler), ec, n);
    } else {
      std::move(read_handler)(ec, n);
    }
  }

  void fail_read(error_code ec, Error e, bool initiating) {
    read_failure = ec;
    remember(std::move(e));
    finish_read(ec, 0, initiating);
  }

  // Response salt check of the 2022 edition, made once data has arrived.
  bool salt_ok() {
    if (!checking || reader.data_chunks() == 0) return true;
    const auto& got = reader.request_salt();
    if (!got || *got != sent_salt) return false;
    checking = false;
    return true;
  }

  // Repeats three steps in this order: hand out opened bytes, fetch the rest of the piece, open
  // the full piece. Starting an inner read leaves the loop, and on_read() enters it again.
  void read_loop(bool initiating) {
    for (;;) {
      if (reader.state() == DecryptedReader::State::delivering) {
        // Checked before deliver(), so no byte of a reply meant for another request reaches the
        // caller.
        if (!salt_ok()) {
          fail_read(StreamError::unmatched_salt,
                    Error(ErrorKind::other, "received TCP response header with unmatched salt"),
                    initiating);
          return;
        }
        const std::size_t n = reader.deliver(read_buffers);
        if (n > 0) {
          finish_read({}, n, initiating);
          return;
        }
        continue;  // an empty chunk never ends a read
      }
      if (!reader.piece_complete()) {
        const auto space = reader.space();
        inner.async_read_some(asio::buffer(space.data(), space.size()),
                              bound(read_handler, [self = shared_from_this()](
                                                      error_code ec, std::size_t n) {
                                self->on_read(ec, n);
                              }));
        return;
      }
      error_code code;
      auto done = reader.process(code);
      if (!done) {
        fail_read(code ? code : make_error_code(done.error().kind()), done.error(), initiating);
        return;
      }
    }
  }

  void on_read(error_code ec, std::size_t n) {
    // Counted before the error is looked at, so bytes that came with it are kept and, after a
    // cancelled read, the next one goes on in the middle of the piece.
    reader.received(n);
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec == asio::error::eof) {
      if (reader.clean_end_here()) {
        if (!salt_ok()) {
          fail_read(StreamError::unmatched_salt,
                    Error(ErrorKind::other, "received TCP response header with unmatched salt"),
                    false);
          return;
        }
        read_ended = true;
        finish_read(asio::error::eof, 0, false);
      } else {
        fail_read(make_error_code(ErrorKind::unexpected_eof), Error(ErrorKind::unexpected_eof),
                  false);
      }
      return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        finish_read(ec, 0, false);
      } else {
        fail_read(ec, Error::from_code(ec), false);
      }
      return;
    }
    read_loop(false);
  }
};

class StreamImpl final : public LayerStream<Core> {
 public:
  using LayerStream<Core>::LayerStream;

  std::optional<Error> last_error() const {
    std::lock_guard lock(core_->error_mutex);
    return core_->last_error;
  }
};

}  // namespace

const boost::system::error_category& stream_error_category() noexcept {
  static const StreamErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(StreamError e) noexcept {
  return {static_cast<int>(e), stream_error_category()};
}

std::string data_too_long_text(std::uint16_t length) {
  return "buffer size too large (" + hex(length) +
         "), AEAD encryption protocol requires buffer to be smaller than 0x3FFF, the higher two "
         "bits must be set to zero";
}

std::string invalid_stream_type_text(std::uint8_t expected, std::uint8_t found) {
  return "invalid stream type, expecting " + hex(expected) + ", but found " + hex(found);
}

std::string invalid_timestamp_text(std::uint64_t timestamp, std::uint64_t now) {
  const auto diff = static_cast<std::int64_t>(timestamp - now);
  return "invalid timestamp " + std::to_string(timestamp) + " - now " + std::to_string(now) +
         " = " + std::to_string(diff);
}

Result<AnyStream> ShadowsocksProxyStream::from_stream(AnyStream inner,
                                                      const ShadowsocksCodec& codec,
                                                      const Address& target) {
  // The name's length goes out in one byte, so 255 is the limit. Checking it here is what lets
  // start_write() ignore the result of write_address().
  if (const auto* d = target.as_domain(); d && d->name.size() > kMaxDomainLen) {
    return Error(ErrorKind::invalid_input,
                 "shadowsocks: target name longer than 255 bytes cannot be sent");
  }
  const ShadowsocksMethod m = codec.method;
  if (!is_supported(m) || codec.key.size() != key_len(m)) {
    return Error(ErrorKind::invalid_input, "shadowsocks: unusable method or key");
  }
  Bytes salt(salt_len(m));
  generate_nonce(salt);
  auto cipher = SessionCipher::create(m, codec.key, salt);
  if (!cipher) return cipher.error();
  // The salt leads and the identity headers are added behind it. It is copied because the original
  // goes into Core, for comparison with the salt the reply names.
  Bytes front = salt;
  if (codec.identity_keys) {
    make_stream_identity_headers(m, *codec.identity_keys, codec.key, salt, front);
  }
  EncryptedWriter writer(m, std::move(*cipher), front);
  DecryptedReader reader(m, codec.key);
  auto core = std::make_shared<Core>(std::move(inner), m, std::move(salt), std::move(writer),
                                     std::move(reader), target);
  // Nothing has been sent yet: salt, headers and target leave with the first write, so a caller
  // with no data must still make an empty write before the server can answer.
  return AnyStream::make_impl<StreamImpl>(std::move(core));
}

std::optional<Error> ShadowsocksProxyStream::last_error(const AnyStream& stream) {
  // Looks only at the outermost layer: with another stream wrapped around this one the cast fails
  // and the answer is empty.
  if (const auto* impl = dynamic_cast<const StreamImpl*>(stream.get())) return impl->last_error();
  return std::nullopt;
}

}  // namespace zorvik::shadowsocks
