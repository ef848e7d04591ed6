// What one connect carries from the dial of its leaf socket to the protocol
// stream above it.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"

#include <optional>

namespace zorvik {

// The per-connect context that carries the dialled leaf socket's
// information from the dial to the protocol stream.
class ConnectContext {
 public:
  struct SocketInfo {
    Result<SocketAddr> local_addr;
    Result<bool> nodelay;
  };

  void set_socket_info(Result<SocketAddr> local_addr, Result<bool> nodelay) {
    info_.emplace(SocketInfo{std::move(local_addr), std::move(nodelay)});
  }

  // Takes the information out and leaves none behind; without any, both
  // items are the error "no socket info" (kind other).
  SocketInfo take_socket_info();

 private:
  std::optional<SocketInfo> info_;
};

}  // namespace zorvik
