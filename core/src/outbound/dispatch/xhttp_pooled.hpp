// VLESS over XHTTP on HTTP/2 with shared connections: the upload side (and
// both directions without a separate download side) takes a connection from
// the outbound's pool or dials and registers one; a configured download side
// does the same on its own pool; the stream then opens on them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/conn_pools.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/manager.hpp"
#include "relay/leaf/leaf.hpp"
#include "relay/spec/xhttp_spec.hpp"

namespace zorvik {

// The XHTTP stream as a byte stream for the protocol client above it.
boost::asio::awaitable<Result<AnyStream>> connect_xhttp_pooled(const XhttpSpec& x,
                                                               ConnPools& pools,
                                                               std::uint64_t outbound_id,
                                                               const ContextDialer& dialer,
                                                               const Address& target);

// VLESS over XHTTP on HTTP/3: as above on the HTTP/3 pools, each side
// dialled as a QUIC connection toward its leaf's address, over a UDP socket
// of the host for a `udp` leaf or over a UDP socket inside the tunnel for a
// Kelmor leaf (the dialer's Kelmor connector).
// Without pools (`pools` null) every stream dials connections of its own.
boost::asio::awaitable<Result<AnyStream>> connect_xhttp_h3(const XhttpSpec& x, ConnPools* pools,
                                                           std::uint64_t outbound_id,
                                                           const ContextDialer& dialer);

}  // namespace zorvik
