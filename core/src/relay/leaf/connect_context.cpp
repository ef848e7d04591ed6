/*
 * Hands out the dial's socket details once, then reports errors until new ones are set.
 */
#include "relay/leaf/connect_context.hpp"

#include <utility>

namespace zorvik {

ConnectContext::SocketInfo ConnectContext::take_socket_info() {
  if (!info_) {
    const Error none(ErrorKind::other, "no socket info");
    return SocketInfo{none, none};
  }
  SocketInfo out = std::move(*info_);
  // Moving the value out leaves the optional engaged; the reset is what makes the next take fail.
  info_.reset();
  return out;
}

}  // namespace zorvik
