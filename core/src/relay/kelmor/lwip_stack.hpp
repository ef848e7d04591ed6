// The tunnel's user-space stack on the process-wide lwIP core: one lwIP
// interface per tunnel (its own private address inside lwIP, translated to
// the tunnel address at the boundary), TCP and UDP PCBs bound to it.
//
// Differences from the stack the tunnel would like, all from Debian's lwIP
// build: the receive window is at most 65,535 bytes (not 128 KiB); lwIP has no
// per-socket user time-out, so this stack keeps one on the tunnel's clock
// (sent data unacknowledged for 120 s aborts the connection); its delayed ACK
// runs on the core's 250 ms timer, so consuming received bytes sends the ACK
// at once instead; IPv4 fragments from the gateway are joined here before lwIP
// sees them, since lwIP's own reassembly holds at most 10 fragments.
//
// Locking: every method runs under the tunnel's stack mutex and takes the
// lwIP lock inside; lwIP callbacks run with only the lwIP lock held and touch
// nothing but this stack's socket records, an outbox with its own mutex, and
// wakers that post to their task.
#pragma once

#include "relay/kelmor/stack.hpp"
#include "relay/kelmor/login.hpp"

#include <memory>

namespace zorvik::kelmor {

// A new lwIP stack for a tunnel with this login; nothing when the core has no
// interface left.
std::unique_ptr<NetStack> make_lwip_stack(const TunnelLogin& login);

}  // namespace zorvik::kelmor
