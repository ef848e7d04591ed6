#include "common/io/any_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace zorvik::detail {

int ssl_begin_send_only_shutdown(void* ssl) noexcept {
  auto* s = static_cast<SSL*>(ssl);
  const int saved = SSL_get_shutdown(s);
  SSL_set_shutdown(s, saved | SSL_RECEIVED_SHUTDOWN);
  return saved;
}

void ssl_end_send_only_shutdown(void* ssl, int saved) noexcept {
  auto* s = static_cast<SSL*>(ssl);
  // Keep what SSL_shutdown added (the sent flag); restore whether the peer's close_notify
  // has really been received.
  const int now = SSL_get_shutdown(s);
  SSL_set_shutdown(s, (now & ~SSL_RECEIVED_SHUTDOWN) | (saved & SSL_RECEIVED_SHUTDOWN));
}

}  // namespace zorvik::detail

namespace zorvik::detail {
namespace {

// TLS 1.2 only: whether the next record in OpenSSL's input is application data. A handshake
// record there would be a renegotiation, whose answer must go out through the ssl::stream's own
// operation, so it is left to that.
bool next_record_is_application_data(SSL* s) noexcept {
  char* data = nullptr;
  const auto available = BIO_nread0(SSL_get_rbio(s), &data);
  return available >= 1 && data != nullptr && static_cast<unsigned char>(data[0]) == 23;
}

// The error the ssl::stream's engine reports for a failed SSL_read (see asio's
// ssl::detail::engine::perform), or none when the read only needs more input or output.
boost::system::error_code read_failure(SSL* s, int result) noexcept {
  const int ssl_error = SSL_get_error(s, result);
  const int sys_error = static_cast<int>(ERR_get_error());
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      return boost::asio::error::eof;
    case SSL_ERROR_SSL:
      return {sys_error, boost::asio::error::get_ssl_category()};
    case SSL_ERROR_SYSCALL:
      if (sys_error == 0) return boost::asio::ssl::error::unspecified_system_error;
      return {sys_error, boost::asio::error::get_ssl_category()};
    default:
      return {};
  }
}

}  // namespace

std::size_t ssl_read_buffered(void* ssl, const MutableBufferArray& buffers, std::size_t skip,
                              boost::system::error_code& held) noexcept {
  auto* s = static_cast<SSL*>(ssl);
  BIO* out = SSL_get_wbio(s);
  const bool tls13 = SSL_version(s) >= TLS1_3_VERSION;
  std::size_t added = 0;
  for (const auto& buffer : buffers) {
    if (skip >= buffer.size()) {
      skip -= buffer.size();
      continue;
    }
    auto* at = static_cast<char*>(buffer.data()) + skip;
    std::size_t room = buffer.size() - skip;
    skip = 0;
    while (room != 0) {
      if (!tls13 && SSL_pending(s) == 0 && !next_record_is_application_data(s)) return added;
      const std::size_t out_before = BIO_ctrl_wpending(out);
      ERR_clear_error();
      const int want = room > 1 << 30 ? 1 << 30 : static_cast<int>(room);
      const int got = SSL_read(s, at, want);
      if (got <= 0) {
        held = read_failure(s, got);
        ERR_clear_error();
        return added;
      }
      added += static_cast<std::size_t>(got);
      at += got;
      room -= static_cast<std::size_t>(got);
      // Output made by this read waits in the engine for its next operation that writes;
      // reading on could put more behind it.
      if (BIO_ctrl_wpending(out) > out_before) return added;
    }
  }
  return added;
}

std::size_t try_receive(int fd, const MutableBufferArray& buffers,
                        boost::system::error_code& ec) noexcept {
  ec = {};
  if (fd < 0) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  if (buffers.empty()) return 0;
  iovec iov[kMaxIoBuffers];
  for (std::size_t i = 0; i < buffers.count(); ++i) {
    iov[i].iov_base = buffers[i].data();
    iov[i].iov_len = buffers[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = buffers.count();
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = boost::asio::error::would_block;
    } else {
      ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    }
    return 0;
  }
  ec = boost::asio::error::would_block;
  return 0;
}

}  // namespace zorvik::detail
