// The option routines of the engine's socket layer. They work on plain
// descriptors (a socket's native_handle()) so that the TCP streams, the
// listeners, the UDP sockets and the QUIC and DNS code that owns its own
// sockets all share them.
//
// Every failure is the system error (errno) of the call that failed, as an
// Error, except where a routine says otherwise. The Linux system calls behind
// them live in platform_linux.cpp only.
#pragma once

#include "common/error.hpp"
#include "relay/sys/options.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string_view>

namespace zorvik::sys {

// Address family a socket talks to (or is bound in).
enum class IpFamily : std::uint8_t { v4, v6 };

inline IpFamily family_of(const boost::asio::ip::address& ip) noexcept {
  return ip.is_v6() ? IpFamily::v6 : IpFamily::v4;
}

// Before connect, on an unconnected TCP socket, in this order: bind to
// bind_address with port 0 when it is set and of the target's family (an
// address of the other family is skipped), then SO_SNDBUF, then SO_RCVBUF.
// The first failing call ends it with its error.
Result<void> set_common_sockopt_for_connect(IpFamily target_family, int fd,
                                            const DialOptions& options);

// After connect, in this order: TCP_NODELAY = 1 when no_delay (nothing when
// false), then keep-alive when set. The first failing call ends it.
Result<void> set_common_sockopt_after_connect(int fd, const DialOptions& options);

// Binds a TCP or UDP socket to a network interface by name. A name of 16
// bytes or more (or one holding a NUL byte) is invalid input, refused before
// any system call; an unknown name fails with the lookup's error (ENODEV).
// Linux binds the socket itself rather than one family's traffic, so the
// family only documents the caller's intent.
Result<void> set_ip_bound_if(int fd, IpFamily family, std::string_view interface_name);

// Lets a listening TCP socket accept fast-open requests.
Result<void> set_tcp_fastopen(int fd);

// Sets don't-fragment on a UDP socket: datagrams larger than the path MTU fail
// instead of being fragmented. Callers of this layer ignore a failure.
Result<void> set_disable_ip_fragmentation(IpFamily family, int fd);

// Clears don't-fragment again, so the system may fragment large datagrams.
Result<void> allow_ip_fragmentation(IpFamily family, int fd);

// The socket's TCP_NODELAY state.
Result<bool> tcp_nodelay(int fd);

}  // namespace zorvik::sys
