// What one connect carries from the dial of its leaf socket to the protocol
// stream above it.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"

#include <cstdint>
#include <optional>

namespace zorvik {

class ConnPools;

// The per-connect context that carries the dialled leaf socket's
// information from the dial to the protocol stream.
class ConnectContext {
 public:
  // The run's connection pools and the outbound's identity, for transports
  // that share connections between streams (XHTTP); without pools every
  // stream gets connections of its own.
  ConnPools* pools = nullptr;
  std::uint64_t outbound_id = 0;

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
