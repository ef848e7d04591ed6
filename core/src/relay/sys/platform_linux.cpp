// Linux system calls of the engine's socket layer. Everything platform
// specific lives here, behind the routines of socket_options.hpp and
// platform.hpp:
//
//  - sockets are created with SOCK_NONBLOCK | SOCK_CLOEXEC in one call, and
//    accepted with accept4 for the same flags (Linux does not pass the
//    listener's non-blocking mode on to accepted sockets). No socket needs
//    SO_NOSIGPIPE: every send goes out with MSG_NOSIGNAL (Asio adds it to all
//    of its sends on Linux).
//  - multipath TCP is a stream socket of protocol IPPROTO_MPTCP; a kernel
//    without it refuses the socket, and that is the connect's error.
//  - fast open is TCP_FASTOPEN_CONNECT: connect() returns at once and the
//    kernel sends the SYN together with the first write's bytes, reporting a
//    refused connection on a later read or write. The first-write state
//    machine other systems need in user space is the kernel's job here. When
//    the kernel holds no fast-open cookie for the peer it connects the
//    ordinary way instead (connect() reports EINPROGRESS).
//  - interface binding is SO_BINDTOIFINDEX with the index of the name.
//  - don't-fragment is IP_MTU_DISCOVER (IPv4) and IPV6_DONTFRAG (IPv6).
//  - keep-alive is SO_KEEPALIVE with TCP_KEEPIDLE and TCP_KEEPINTVL.
//  - the process-wide firewall mark is SO_MARK, set right after socket().
#include "relay/sys/options.hpp"
#include "relay/sys/platform.hpp"
#include "relay/sys/socket_options.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zorvik::sys {
namespace {

// The kernel refuses keep-alive idle times and intervals above this
// (MAX_TCP_KEEPIDLE, MAX_TCP_KEEPINTVL); longer settings are capped to it
// instead of failing every connection.
constexpr long long kMaxKeepaliveSeconds = 32767;

// IFNAMSIZ: an interface name and its terminating NUL.
constexpr std::size_t kInterfaceNameSize = IFNAMSIZ;

Result<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::last_os_error();
  return {};
}

Result<int> get_int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return Error::last_os_error();
  return value;
}

int domain_of(IpFamily family) { return family == IpFamily::v6 ? AF_INET6 : AF_INET; }

Result<void> set_keepalive(int fd, std::chrono::nanoseconds keepalive) {
  if (auto r = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  const long long secs =
      std::chrono::duration_cast<std::chrono::seconds>(keepalive).count();
  // Under one whole second there is nothing to write: the kernel refuses 0,
  // and 0 means "the system's default" elsewhere, which is what we keep.
  if (secs < 1) return {};
  const int value = static_cast<int>(std::min(secs, kMaxKeepaliveSeconds));
  if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, value); !r) return r;
  return set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, value);
}

Result<void> set_buffer_sizes(int fd, const TcpOptions& tcp) {
  // The option values are C ints; larger byte counts saturate (the kernel
  // caps buffers far below that anyway).
  auto as_int = [](std::uint32_t v) {
    return static_cast<int>(std::min<std::uint32_t>(v, 0x7fffffff));
  };
  if (tcp.sndbuf_size) {
    if (auto r = set_int_option(fd, SOL_SOCKET, SO_SNDBUF, as_int(*tcp.sndbuf_size)); !r) return r;
  }
  if (tcp.rcvbuf_size) {
    if (auto r = set_int_option(fd, SOL_SOCKET, SO_RCVBUF, as_int(*tcp.rcvbuf_size)); !r) return r;
  }
  return {};
}

Result<void> set_dont_fragment(IpFamily family, int fd, bool on) {
  if (family == IpFamily::v4) {
    return set_int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
  }
  if (auto r = set_int_option(fd, IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0); !r) return r;
  // A dual-stack socket sends to IPv4-mapped peers through the IPv4 path,
  // which follows IP_MTU_DISCOVER; keep it in step where the kernel lets us.
  (void)set_int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
  return {};
}

}  // namespace

Result<void> set_common_sockopt_for_connect(IpFamily target_family, int fd,
                                            const DialOptions& options) {
  if (options.bind_address && family_of(*options.bind_address) == target_family) {
    if (target_family == IpFamily::v4) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      const auto bytes = options.bind_address->to_v4().to_bytes();
      std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
      if (auto r = platform::bind_socket(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa); !r)
        return r;
    } else {
      // Flow information and scope id 0, as configured addresses carry none.
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      const auto bytes = options.bind_address->to_v6().to_bytes();
      std::memcpy(&sa.sin6_addr, bytes.data(), bytes.size());
      if (auto r = platform::bind_socket(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa); !r)
        return r;
    }
  }
  return set_buffer_sizes(fd, options.tcp);
}

Result<void> set_common_sockopt_after_connect(int fd, const DialOptions& options) {
  if (options.tcp.no_delay) {
    if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); !r) return r;
  }
  if (options.tcp.keepalive) return set_keepalive(fd, *options.tcp.keepalive);
  return {};
}

Result<void> set_ip_bound_if(int fd, IpFamily, std::string_view interface_name) {
  if (interface_name.size() >= kInterfaceNameSize ||
      interface_name.find('\0') != std::string_view::npos) {
    return Error(ErrorKind::invalid_input);
  }
  char name[kInterfaceNameSize] = {};
  std::memcpy(name, interface_name.data(), interface_name.size());
  const unsigned index = ::if_nametoindex(name);
  if (index == 0) return Error::last_os_error();
  return set_int_option(fd, SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<int>(index));
}

Result<void> set_tcp_fastopen(int fd) {
  // Linux takes the length of the queue of pending fast-open requests rather
  // than a switch; give it the listen backlog so a burst of fast-open clients
  // is not pushed back to the ordinary handshake.
  return set_int_option(fd, IPPROTO_TCP, TCP_FASTOPEN, 1024);
}

Result<void> set_disable_ip_fragmentation(IpFamily family, int fd) {
  return set_dont_fragment(family, fd, true);
}

Result<void> allow_ip_fragmentation(IpFamily family, int fd) {
  return set_dont_fragment(family, fd, false);
}

Result<bool> tcp_nodelay(int fd) {
  auto v = get_int_option(fd, IPPROTO_TCP, TCP_NODELAY);
  if (!v) return v.error();
  return *v != 0;
}

namespace {
std::atomic<std::uint32_t> g_socket_mark{0};

// Marks a new socket with the process-wide mark, if one is set.
Result<UniqueFd> marked(int fd) {
  if (fd < 0) return Error::last_os_error();
  UniqueFd owned(fd);
  const std::uint32_t mark = g_socket_mark.load(std::memory_order_relaxed);
  if (mark != 0) {
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return Error::last_os_error();
  }
  return owned;
}
}  // namespace

void set_socket_mark(std::uint32_t mark) noexcept { g_socket_mark.store(mark, std::memory_order_relaxed); }
std::uint32_t socket_mark() noexcept { return g_socket_mark.load(std::memory_order_relaxed); }

namespace platform {

Result<UniqueFd> open_tcp_socket(IpFamily family, bool multipath) {
  return marked(::socket(domain_of(family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         multipath ? IPPROTO_MPTCP : IPPROTO_TCP));
}

Result<UniqueFd> open_udp_socket(IpFamily family) {
  return marked(::socket(domain_of(family), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
}

Result<void> bind_socket(int fd, const sockaddr* addr, socklen_t len) {
  if (::bind(fd, addr, len) != 0) return Error::last_os_error();
  return {};
}

Result<void> set_reuse_address(int fd) { return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

Result<void> listen_socket(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) return Error::last_os_error();
  return {};
}

void request_fast_open_connect(int fd) {
  (void)set_int_option(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1);
}

Result<bool> start_connect(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return true;
  // A non-blocking connect interrupted by a signal goes on in the
  // background, exactly like one in progress.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return Error::last_os_error();
}

Result<void> take_pending_error(int fd) {
  auto err = get_int_option(fd, SOL_SOCKET, SO_ERROR);
  if (!err) return err.error();
  if (*err != 0) return Error::from_errno(*err);
  return {};
}

Result<Accepted> accept_socket(int listener_fd) {
  Accepted a;
  a.peer_len = sizeof a.peer;
  for (;;) {
    const int fd = ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&a.peer), &a.peer_len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      a.fd.reset(fd);
      return a;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::from_errno(EAGAIN);
    return Error::last_os_error();
  }
}

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

bool is_resource_shortage(const Error& e) noexcept {
  const int code = e.raw_os_error();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

Result<void> apply_accepted_options(int fd, const TcpOptions& options) {
  if (auto r = set_buffer_sizes(fd, options); !r) return r;
  if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, options.no_delay ? 1 : 0); !r) return r;
  if (options.keepalive) return set_keepalive(fd, *options.keepalive);
  return {};
}

}  // namespace platform
}  // namespace zorvik::sys
