// System calls of the socket layer that the socket types need beyond the
// public option routines. Internal to relay/sys; implemented, with every other
// Linux specific, in platform_linux.cpp.
#pragma once

#include "common/error.hpp"
#include "relay/sys/options.hpp"
#include "relay/sys/socket_options.hpp"
#include "relay/sys/unique_fd.hpp"

#include <sys/socket.h>

#include <cstdint>

namespace zorvik::sys::platform {

// A TCP socket of the family (a multipath TCP socket when asked), created
// non-blocking and close-on-exec.
Result<UniqueFd> open_tcp_socket(IpFamily family, bool multipath);

// A UDP socket of the family, non-blocking and close-on-exec.
Result<UniqueFd> open_udp_socket(IpFamily family);

Result<void> bind_socket(int fd, const sockaddr* addr, socklen_t len);
Result<void> set_reuse_address(int fd);
Result<void> listen_socket(int fd, int backlog);

// Asks the kernel to connect by TCP Fast Open: connect() then returns at once
// and the SYN leaves with the first write, carrying its bytes. Best effort: a
// kernel that refuses it connects the ordinary way.
void request_fast_open_connect(int fd);

// Starts a non-blocking connect. true: connected (or, with fast open,
// deferred to the first write); false: in progress, wait for writability.
Result<bool> start_connect(int fd, const sockaddr* addr, socklen_t len);

// Reads and clears the socket's pending error (SO_ERROR); a non-zero one is
// returned as the error.
Result<void> take_pending_error(int fd);

struct Accepted {
  UniqueFd fd;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
};

// One accept on a listening socket; the new socket is non-blocking and
// close-on-exec. An empty queue gives ErrorKind::would_block.
Result<Accepted> accept_socket(int listener_fd);

// The listener's options on an accepted socket: SO_SNDBUF and SO_RCVBUF when
// set, TCP_NODELAY = no_delay (always written), keep-alive when set.
Result<void> apply_accepted_options(int fd, const TcpOptions& options);

// Raises the soft limit of open descriptors to the hard limit, as servers
// do: the default of 1,024 is soon reached by a few hundred clients with a
// tunnel each. Returns the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit() noexcept;

// True for the accept errors that say the process or the system is out of
// descriptors or memory for now: the connection stays queued and a later
// accept can take it.
bool is_resource_shortage(const Error& e) noexcept;

}  // namespace zorvik::sys::platform
