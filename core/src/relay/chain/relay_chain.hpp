// Turning a relay chain into a live byte stream: dial the chain's leaf under
// the dialer's time limit, record the leaf socket's information for the
// connection, then stack the chain's layers on the leaf from the inside out.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "common/io/async_mutex.hpp"
#include "relay/leaf/connect_context.hpp"
#include "relay/leaf/leaf.hpp"
#include "relay/sarnix/connection.hpp"
#include "relay/spec/relay_config.hpp"

#include <boost/asio/awaitable.hpp>

namespace zorvik {

// The stream a chain yields once its layers are stacked: the leaf itself, TLS
// (or REALITY) over the leaf, a Sarnix sub-stream or an XHTTP stream. The
// protocol clients read and write it as any other stream.
using RelayStreamKind = AnyStream;

// The failure of a chain layer whose implementation is not in this build.
Error layer_unavailable(std::string_view layer, std::string_view missing);

// The TLS or REALITY layer under an XHTTP layer as a chain of its own (its
// ALPN list defaulting to ["h2"]), over the XHTTP leaf in its TCP form.
RelayConfig xhttp_security(const XhttpInner& inner);

struct OutboundStream {
  // Stacks the chain's layers on a connected leaf stream (taken). A layer's
  // error comes back unchanged, and the leaf is closed. The target and the
  // context are handed to the layers that need them.
  static boost::asio::awaitable<Result<RelayStreamKind>> wrap_stream(const RelayConfig& chain,
                                                                     LeafStream leaf,
                                                                     const Address& target,
                                                                     ConnectContext& cc);
};

struct RelayConnect {
  // Dials the chain's leaf within dialer.connect_timeout and wraps it.
  // Failures of the dial:
  //   "connect remote [{leaf address}] timeout"       kind timed out
  //   "connect remote [{leaf address}] err:{error}"   the dial error's kind
  // After a successful dial the leaf's local address and no-delay state are
  // recorded in cc (replacing what it held), even if a layer then fails.
  static boost::asio::awaitable<Result<RelayStreamKind>> connect(const RelayConfig& chain,
                                                                 const ContextDialer& dialer,
                                                                 const Address& target,
                                                                 ConnectContext& cc);
};

// A sub-stream of the outbound's pooled Sarnix session (the slot is the
// outbound's: its lock and its state), built or rebuilt within 5 s as needed;
// the stream holds its session. Failures:
//   "acquire_sarnix called on a non-sarnix RelayConfig"    kind other
//   "sarnix: max_stream_window_size must be >= 262144 (256 KiB)"  kind other
//   "sarnix connection rebuild timed out"                   kind timed out
// and the dial's or the inner layer's own error.
boost::asio::awaitable<Result<RelayStreamKind>> acquire_sarnix(
    const RelayConfig& chain, AsyncMutex& slot_mutex,
    std::shared_ptr<sarnix::SarnixPoolState>& slot_state, const ContextDialer& dialer);

}  // namespace zorvik
