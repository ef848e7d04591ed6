// Completing an XHTTP relay chain on the HTTP/2 path when its outbound is
// built: the combinations that cannot work are refused there (never when a
// stream opens) and the separate download side becomes an XhttpDownloadTarget.
#pragma once

#include <optional>

#include "relay/spec/outbound_error.hpp"
#include "relay/spec/relay_config.hpp"

namespace zorvik {

// A relay that is not xhttp comes back unchanged. An xhttp relay is checked
// (no udp leaf under TLS, consistent xmux limits on both sides, a download
// side that is not HTTP/3) and comes back as read with its download target
// attached. Errors are TransConfig.
Result<RelayConfig, OutBoundError> resolve_relay(RelayConfig relay);

// The xmux limits refuse max_concurrency together with max_connections.
Result<void, OutBoundError> check_xmux(const std::optional<XmuxSpec>& xmux);

// The leaf of the download connection: the kind of the leaf under `inner`
// (a Kelmor tunnel keeps its settings), dialling `addr`.
TcpLeaf download_leaf(const XhttpInner& inner, const Address& addr);

}  // namespace zorvik
