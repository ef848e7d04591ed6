// VLESS client stream.
//
// The client puts one request header in front of the first payload bytes and
// strips one response header from the front of the server's data; everything
// else is the connection's payload, passed through unchanged.
//
// Request header (client to server, once):
//   0        version, 0
//   1..17    user id (the 16 bytes of the UUID)
//   17       addons length M (0 here), then M addon bytes
//   18+M     command, 1 = TCP
//   19+M     port, big-endian (before the address type)
//   21+M     address type: 1 IPv4 (4 bytes), 2 domain (length byte + name),
//            3 IPv6 (16 bytes)
// Response header (server to client): version (not checked), addons length N,
// N addon bytes (discarded).
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zorvik::vless {

using Uuid = std::array<std::uint8_t, 16>;

// Every "-" is ignored; the rest must be 32 hexadecimal digits (either case).
// Failures (kind other): "expected 32 hex chars, got N", "invalid hex 'XY':
// invalid digit found in string".
Result<Uuid> parse_uuid(std::string_view text);

// The request header for `target`. A host name longer than 255 bytes cannot
// be encoded (its length is one byte) and is refused with an invalid-input
// error naming its length, before anything is sent.
Result<std::vector<std::uint8_t>> build_request_header(const Uuid& user_id, const Address& target,
                                                       std::span<const std::uint8_t> addons);

// Stream failures of this layer, carried through AnyStream as error codes of
// this category; to_error() turns them back into engine errors with their
// kind and text.
enum class Errc : int {
  response_truncated = 1,  // end of stream before the response's first two bytes
  addon_truncated = 2,     // end of stream inside the response addons
};
const boost::system::error_category& error_category() noexcept;
boost::system::error_code make_error_code(Errc e) noexcept;
// Errors of this layer as "VLESS response truncated" / "VLESS addon truncated"
// (kind unexpected end of file); any other code as Error::from_code gives it.
Error to_error(const boost::system::error_code& ec);

// A VLESS stream over an inner stream. The request header goes out on the
// first write (a write of no bytes sends it alone, which is how a flush is
// asked for); the response header is skipped on the read side. Shutting down
// before the first write never sends the header.
class VlessProxyStream final : public StreamInterface {
 public:
  // Builds the header and wraps the stream. The two records answer the local
  // address and no-delay questions of the connection (an error record is
  // answered as a new error of the same kind and text each time).
  static Result<AnyStream> create(AnyStream inner, const Uuid& user_id, const Address& target,
                                  Result<SocketAddr> local_addr, Result<bool> nodelay);

  VlessProxyStream(AnyStream inner, std::vector<std::uint8_t> header,
                   Result<SocketAddr> local_addr, Result<bool> nodelay);

  Result<SocketAddr> local_addr() const;
  Result<bool> nodelay() const;
  bool header_written() const noexcept { return header_written_; }

  boost::asio::any_io_executor get_executor() override { return inner_.get_executor(); }
  void async_read_some(const MutableBufferArray& buffers, IoHandler handler) override;
  void async_write_some(const ConstBufferArray& buffers, IoHandler handler) override;
  void async_shutdown(ShutdownHandler handler) override;
  void close() noexcept override { inner_.close(); }
  int native_handle() noexcept override { return inner_.native_handle(); }

 private:
  enum class ReadState : std::uint8_t { expect_version, expect_addons_length, skipping, payload };
  struct ReadOp;
  struct WriteOp;

  AnyStream inner_;
  std::vector<std::uint8_t> header_;
  std::size_t header_sent_ = 0;
  bool header_written_ = false;
  ReadState read_state_ = ReadState::expect_version;
  std::uint8_t addons_left_ = 0;
  Result<SocketAddr> local_addr_;
  Result<bool> nodelay_;
};

}  // namespace zorvik::vless

template <>
struct boost::system::is_error_code_enum<zorvik::vless::Errc> : std::true_type {};
