// What the Sarnix tests share: a resolver for literal addresses and the layer settings of a
// server on 127.0.0.1.
#pragma once

#include "relay/leaf/leaf.hpp"
#include "relay/spec/relay_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace zorvik::sarnix::test_support {

// Socket addresses are their own answer; names have none.
class LiteralResolver : public sys::RemoteResolver {
 public:
  boost::asio::awaitable<Result<SocketAddr>> resolve_remote(const Address& target) override {
    if (const auto* s = target.as_socket()) co_return *s;
    co_return zorvik::Error(ErrorKind::not_found, "no answer in test table");
  }
};

// A Sarnix layer straight over TCP to 127.0.0.1:port, or over TLS for "localhost".
inline SarnixSpec spec_for(std::uint16_t port, bool tls = false) {
  SarnixSpec spec;
  const Address addr(boost::asio::ip::make_address("127.0.0.1"), port);
  if (tls) {
    TlsSpec t;
    t.sni = "localhost";
    t.inner = TcpLeaf{TcpTarget{addr}};
    spec.inner = SarnixInner{t};
  } else {
    spec.inner = SarnixInner{TcpTarget{addr}};
  }
  return spec;
}

}  // namespace zorvik::sarnix::test_support
