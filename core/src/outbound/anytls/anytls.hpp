// AnyTLS client: one proxied TCP stream (stream number 1) inside a TLS
// connection, in frames, with the first packets padded by the padding scheme.
//
// Frame: command (1) | stream number (4, BE) | data length (2, BE) | data.
// Client packets: 0 = SHA-256(password) | padding length (2, BE) | random
// padding; 1 = settings (cmd 4, stream 0) + open (cmd 1) + target address
// (cmd 2, SOCKS5 form) + padding (cmd 0); then one packet per write: a data
// frame and, while padding applies, a padding frame, or else a heartbeat
// reply when the server asked for one.
//
// A data frame's bytes reach the reader as they arrive (read straight into the
// reader's buffer where possible), so an end of the inner stream inside a data
// frame fails the read after the bytes that did arrive.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/anytls/padding.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::anytls {

// Settings of an AnyTLS outbound ("password", "client_agent").
struct AnytlsSettings {
  std::string password;
  std::string client_agent = "mihomo/1.10.0";
};

enum class Command : std::uint8_t {
  padding = 0,
  syn = 1,
  data = 2,
  fin = 3,
  settings = 4,
  alert = 5,
  update_padding_scheme = 6,
  syn_ack = 7,
  heart_request = 8,
  heart_response = 9,
  server_settings = 10,
};

inline constexpr std::size_t kFrameHeaderLen = 7;
inline constexpr std::size_t kMaxFrameData = 65535;

struct FrameCodec {
  // Appends one frame; data over 65535 bytes is refused (invalid input,
  // "anytls frame too large: N bytes") and nothing is appended.
  static Result<void> encode(Command command, std::uint32_t stream, std::span<const std::uint8_t> data,
                             std::vector<std::uint8_t>& out);
};

// Stream failures of this layer as error codes; to_error() gives them back
// with their kind and text.
enum class Errc : int {
  alert = 1,             // interrupted, "failed to read data from inner stream"
  closed_mid_frame = 2,  // unexpected eof, "anytls stream closed in the middle of a frame"
  write_zero = 3,        // write zero, "failed to write whole data"
};
const boost::system::error_category& error_category() noexcept;
boost::system::error_code make_error_code(Errc e) noexcept;
Error to_error(const boost::system::error_code& ec);

class AnyTlsStream final : public StreamInterface {
 public:
  AnyTlsStream(AnyStream inner, std::shared_ptr<const PaddingFactory> padding);

  // Packet 0.
  static std::vector<std::uint8_t> auth(std::string_view password, const PaddingFactory& padding);
  // Packet 1; "frame encode failed" when a frame cannot be encoded, and an
  // invalid-input error for a target name longer than 255 bytes.
  static Result<std::vector<std::uint8_t>> setting(std::string_view client_agent,
                                                   const PaddingFactory& padding,
                                                   const Address& target);

  std::uint32_t packet_counter() const noexcept { return packet_.load(); }
  bool heartbeat_pending() const noexcept { return heartbeat_.load(); }

  boost::asio::any_io_executor get_executor() override { return inner_.get_executor(); }
  void async_read_some(const MutableBufferArray& buffers, IoHandler handler) override;
  void async_write_some(const ConstBufferArray& buffers, IoHandler handler) override;
  // Shuts the inner stream down directly; no frame is sent.
  void async_shutdown(ShutdownHandler handler) override { inner_.async_shutdown(std::move(handler)); }
  void close() noexcept override { inner_.close(); }
  int native_handle() noexcept override { return inner_.native_handle(); }

 private:
  enum class ReadState : std::uint8_t { parse, deliver, ended };
  struct ReadOp;
  struct WriteOp;

  // Builds the packet for one write of `data`: the whole packet in write_buf_,
  // or, for a large data frame with nothing after it, the frame's head in
  // write_buf_ and the rest left in the caller's memory (write_tail_).
  void build_packet(std::span<const std::uint8_t> data);
  // Copies the caller's part of the packet into write_buf_, for a packet that
  // must outlive the write call that started it.
  void keep_packet();
  // Acts on the buffered frames until data is ready to deliver, the stream
  // ends, or no whole frame is left. An alert gives its error.
  boost::system::error_code parse_frames();
  // Makes room for `need` bytes of one frame from rbegin_ on, moving the
  // unparsed bytes to the front and growing the buffer when they do not fit.
  void reserve_frame(std::size_t need);

  AnyStream inner_;
  std::shared_ptr<const PaddingFactory> padding_;
  std::atomic<std::uint32_t> packet_{2};
  std::atomic<bool> heartbeat_{false};

  // Write side: the packet being written (write_buf_ then write_tail_) and
  // how much of it has gone out.
  std::vector<std::uint8_t> write_buf_;
  const std::uint8_t* write_tail_ = nullptr;
  std::size_t write_tail_len_ = 0;
  std::size_t write_done_ = 0;
  std::size_t write_len_ = 0;  // the caller's bytes the packet carries
  bool writing_ = false;

  // Read side: received bytes not yet acted on are rbuf_[rbegin_, rend_). The
  // data of a data frame is handed out as it comes (data_left_ bytes of it are
  // still due), straight from the inner stream into the caller's buffer once
  // nothing of it is buffered here.
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rbuf_cap_ = 0;
  std::size_t rbegin_ = 0;
  std::size_t rend_ = 0;
  std::size_t data_left_ = 0;
  ReadState read_state_ = ReadState::parse;
};

struct AnytlsCodec {
  // Authenticates and opens the stream to `target` over a connected (TLS)
  // stream. A failed step is the outbound error AnyTlsErr (kind other, shown
  // as "anytls  protocal innner err:" and one of "gennerator panndding factor
  // failed", "send auth failed,err:", "frame encode failed", "send setting
  // failed,err:"; the I/O error's own text is not added); a target name
  // longer than 255 bytes is refused with invalid input before anything is
  // sent.
  static boost::asio::awaitable<Result<AnyStream>> connect(AnyStream stream,
                                                           std::string_view password,
                                                           std::string_view client_agent,
                                                           const Address& target);
};

}  // namespace zorvik::anytls

template <>
struct boost::system::is_error_code_enum<zorvik::anytls::Errc> : std::true_type {};
