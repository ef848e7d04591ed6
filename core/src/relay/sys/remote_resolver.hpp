// What the socket layer needs of the engine's resolver to dial an Address:
// one socket address per target. The engine's DNS client implements it.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace zorvik::sys {

class RemoteResolver {
 public:
  virtual ~RemoteResolver() = default;

  // An IP target comes back unchanged; a host name gives the first IPv4
  // address of its answer, else the first IPv6 one, with the target's port.
  // Its errors reach the dialling caller unchanged.
  virtual boost::asio::awaitable<Result<SocketAddr>> resolve_remote(const Address& target) = 0;
};

}  // namespace zorvik::sys
