// The process-wide table of shared Kelmor tunnels: one tunnel per distinct
// Params, built once however many callers ask at the same time, a failed
// build remembered for a while (30 s after a credential rejection, 3 s after
// anything else), and entries nobody needs any more swept away.
//
// Locks: the registry mutex, then a slot's mutex, then a tunnel's own
// mutexes; none is held across a wait.
#pragma once

#include "relay/kelmor/tunnel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace zorvik::kelmor::registry {

inline constexpr auto kCredentialFailureMemory = std::chrono::seconds(30);
inline constexpr auto kFailureMemory = std::chrono::seconds(3);

// The live tunnel for the key, building one when there is none. The build
// runs as a task of its own on the caller's executor: a caller that gives up
// does not stop it.
boost::asio::awaitable<Result<std::shared_ptr<KelmorTunnel>>> acquire(const Params& params,
                                                                      const Dial& dial);

// Removes the stale entries (called by every lookup and when a tunnel's drive
// task ends).
void sweep();

// Entries in the table, for tests.
std::size_t size();

}  // namespace zorvik::kelmor::registry
