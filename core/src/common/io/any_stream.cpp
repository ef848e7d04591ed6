#include "common/io/any_stream.hpp"

#include <openssl/ssl.h>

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
