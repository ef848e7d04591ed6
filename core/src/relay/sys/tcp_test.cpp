/*
 * Exercises the TCP listener and stream, with the socket option helpers behind them, against real
 * kernel sockets over loopback. The usual course is to listen on a port the kernel picks, connect,
 * accept, and then read options back from the raw descriptors or pass bytes. One thread is enough,
 * because the kernel finishes a handshake while the connection is still queued, so a connect can
 * complete before the accept is made. The same queue serves as evidence that a dial stopped early:
 * it must then be empty. Two tests lower the descriptor limit of the whole process and restore it
 * before they judge the outcome.
 */
#include "relay/sys/platform.hpp"
#include "relay/sys/socket_options.hpp"
#include "relay/sys/sys_test_support.hpp"
#include "relay/sys/tcp_listener.hpp"
#include "relay/sys/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::sys {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using sys::testing::read_int_option;
using sys::testing::run;

const ip::address kLoopback4 = ip::make_address("127.0.0.1");
const ip::address kLoopback6 = ip::make_address("::1");

// Finds out by trying: the socket call fails on a kernel that lacks multipath TCP or has it
// switched off. The probe socket is closed on return.
bool mptcp_available() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP));
  return fd.valid();
}

// A fresh TCP socket's value of an option: the system default.
int default_tcp_option(int level, int name) {
  // Asking a live socket instead of writing down a number keeps the tests valid on hosts whose
  // defaults were changed.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  return read_int_option(fd.get(), level, name);
}

// Whether a connection is waiting in the listener's queue (the kernel
// completes handshakes without accept, so a connect that reached the
// listener shows up here).
bool has_pending_connection(TcpListener& listener) {
  // A connection that is found leaves the queue and is closed, so a second call does not see it
  // again. SOCK_NONBLOCK applies to the accepted socket only; that an empty queue gives an
  // immediate failure rests on the listener itself being non-blocking.
  UniqueFd fd(::accept4(listener.acceptor().native_handle(), nullptr, nullptr, SOCK_NONBLOCK));
  return fd.valid();
}

// Gives each test its own io_context and wraps the coroutine operations as plain calls, so that a
// test body reads as a sequence of finished steps. A helper returns only once its operation has
// completed.
class TcpSocketTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose a free port, so tests do not collide; endpoint_of tells which
  // one it was. The return type has no room for an error, hence the abort after the failure is
  // recorded.
  TcpListener listen(ListenOptions options, ip::address host = kLoopback4) {
    auto l = run(io_, TcpListener::bind_with_opts(ip::tcp::endpoint(host, 0), std::move(options)));
    if (!l) {
      ADD_FAILURE() << "listen failed: " << l.error();
      std::abort();
    }
    return std::move(*l);
  }

  ip::tcp::endpoint endpoint_of(TcpListener& listener) { return listener.local_addr().value(); }

  Result<TcpStream> connect(ip::tcp::endpoint target, DialOptions options) {
    return run(io_, TcpStream::connect(target, std::move(options)));
  }

  Result<std::pair<TcpStream, ip::tcp::endpoint>> accept(TcpListener& listener) {
    return run(io_, listener.accept());
  }

  // A loopback port that nothing listens on.
  ip::tcp::endpoint closed_port() {
    // The listener is dropped when this function returns, after its endpoint was copied out, which
    // leaves the port without a listener.
    auto l = listen(ListenOptions{});
    return endpoint_of(l);
  }

  Result<std::size_t> write(TcpStream& s, std::string_view text) {
    // The lambda captures nothing and takes its inputs as parameters, because parameters are kept
    // in the coroutine frame while captures would stay behind in the lambda object. The text is
    // only viewed, so it must live until run returns.
    auto op = [](TcpStream& s, std::string_view text) -> asio::awaitable<Result<std::size_t>> {
      auto [ec, n] = co_await asio::async_write(s.socket(), asio::buffer(text),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::from_code(ec);
      co_return n;
    };
    return run(io_, op(s, text));
  }

  Result<std::string> read_exactly(TcpStream& s, std::size_t n) {
    auto op = [](TcpStream& s, std::size_t n) -> asio::awaitable<Result<std::string>> {
      std::string buf(n, '\0');
      // async_read completes when the buffer is full or an error occurs. A peer that closes early
      // therefore gives an end-of-file error and not a shorter string.
      auto [ec, got] = co_await asio::async_read(s.socket(), asio::buffer(buf),
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::from_code(ec);
      buf.resize(got);
      co_return buf;
    };
    return run(io_, op(s, n));
  }

  // A member, so that it outlives the listeners and streams held as locals in the test bodies; an
  // Asio socket must not outlive its context.
  asio::io_context io_;
};

// The engine's defaults differ by direction: a dialled socket keeps the system's settings, while
// an accepted one gets keepalive with 15 seconds for both idle time and interval.
TEST_F(TcpSocketTest, EngineValuesSetNothingOutboundAndKeepAliveOnAccepted) {
  auto listener = listen(ListenOptions::engine_defaults());
  auto client = connect(endpoint_of(listener), DialOptions::engine_defaults());
  ASSERT_TRUE(client) << client.error();
  auto accepted = accept(listener);
  ASSERT_TRUE(accepted) << accepted.error();

  const int out = client->socket().native_handle();
  EXPECT_EQ(read_int_option(out, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(read_int_option(out, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(read_int_option(out, IPPROTO_TCP, TCP_KEEPIDLE),
            default_tcp_option(IPPROTO_TCP, TCP_KEEPIDLE));
  // Index 0 means that the socket is not bound to an interface.
  EXPECT_EQ(read_int_option(out, SOL_SOCKET, SO_BINDTOIFINDEX), 0);
  EXPECT_EQ(client->nodelay(), Result<bool>(false));

  const int in = accepted->first.socket().native_handle();
  EXPECT_EQ(read_int_option(in, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(read_int_option(in, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(read_int_option(in, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(read_int_option(in, IPPROTO_TCP, TCP_NODELAY), 0);
  // The probe count is the system's.
  EXPECT_EQ(read_int_option(in, IPPROTO_TCP, TCP_KEEPCNT),
            default_tcp_option(IPPROTO_TCP, TCP_KEEPCNT));

  // The peer address is the client's own, and the connection carries bytes.
  EXPECT_EQ(accepted->second, client->local_addr().value());
  ASSERT_TRUE(write(*client, "ping"));
  EXPECT_EQ(read_exactly(accepted->first, 4), Result<std::string>("ping"));
}

// One TcpOptions record applied to an outbound connection (as DialOptions)
// and to an accepted one (as ListenOptions); both must read back the same.
struct OptionCase {
  // Printed by SCOPED_TRACE, so that a failure in the shared loop names its row.
  const char* name;
  TcpOptions tcp;
  // Expected read-back values; nullopt means the system default.
  std::optional<int> sndbuf;
  std::optional<int> rcvbuf;
  // SO_KEEPALIVE as it reads back, 0 or 1. The two times after it are in seconds.
  int keepalive;
  std::optional<int> keep_idle;
  std::optional<int> keep_interval;
  int nodelay;
};

// Starts from default options and lets the callable change some of them, so that a row states only
// what it sets. The parameter is auto to accept any lambda.
TcpOptions with(auto set) {
  TcpOptions t;
  set(t);
  return t;
}

// Keepalive times reach the kernel as whole seconds: 90700 ms is cut to 90, and 1000 hours, which
// is 3600000 s, is held at 32767. With 500 ms no whole second is left, so keepalive is switched on
// but both times stay at the system's values.
TEST_F(TcpSocketTest, OptionRecordsAreAppliedToOutboundAndAcceptedSockets) {
  // Linux reports twice the buffer size asked for (it adds its bookkeeping).
  const OptionCase cases[] = {
      {"sndbuf", with([](TcpOptions& t) { t.sndbuf_size = 65536; }), 131072, std::nullopt, 0,
       std::nullopt, std::nullopt, 0},
      {"rcvbuf", with([](TcpOptions& t) { t.rcvbuf_size = 65536; }), std::nullopt, 131072, 0,
       std::nullopt, std::nullopt, 0},
      {"keepalive whole seconds", with([](TcpOptions& t) { t.keepalive = 90700ms; }),
       std::nullopt, std::nullopt, 1, 90, 90, 0},
      {"keepalive beyond the kernel's limit",
       with([](TcpOptions& t) { t.keepalive = std::chrono::hours(1000); }), std::nullopt,
       std::nullopt, 1, 32767, 32767, 0},
      {"keepalive under a second keeps the system's times",
       with([](TcpOptions& t) { t.keepalive = 500ms; }), std::nullopt, std::nullopt, 1,
       std::nullopt, std::nullopt, 0},
      {"no_delay", with([](TcpOptions& t) { t.no_delay = true; }), std::nullopt, std::nullopt, 0,
       std::nullopt, std::nullopt, 1},
      {"everything", with([](TcpOptions& t) {
         // The two buffer sizes differ so that a mix-up between them would show: 32768 reads back
         // as 65536 and 49152 as 98304.
         t.sndbuf_size = 32768;
         t.rcvbuf_size = 49152;
         t.keepalive = 30s;
         t.no_delay = true;
       }),
       65536, 98304, 1, 30, 30, 1},
  };
  const int default_idle = default_tcp_option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int default_interval = default_tcp_option(IPPROTO_TCP, TCP_KEEPINTVL);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenOptions listen_options;
    listen_options.tcp = c.tcp;
    DialOptions dial_options;
    dial_options.tcp = c.tcp;
    // A new listener for each row, since the accepted socket takes its options from the listener's
    // record.
    auto listener = listen(listen_options);
    auto client = connect(endpoint_of(listener), dial_options);
    ASSERT_TRUE(client) << client.error();
    auto accepted = accept(listener);
    ASSERT_TRUE(accepted) << accepted.error();

    // Both ends go through the same checks, the dialled socket first and the accepted one second.
    for (int fd : {client->socket().native_handle(), accepted->first.socket().native_handle()}) {
      // A buffer the row leaves unset is not compared, because Linux may tune such a buffer by
      // itself while the connection runs.
      if (c.sndbuf) {
        EXPECT_EQ(read_int_option(fd, SOL_SOCKET, SO_SNDBUF), *c.sndbuf);
      }
      if (c.rcvbuf) {
        EXPECT_EQ(read_int_option(fd, SOL_SOCKET, SO_RCVBUF), *c.rcvbuf);
      }
      EXPECT_EQ(read_int_option(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
      // Unlike the buffers, an unset time is compared, namely with the default read before the
      // loop.
      EXPECT_EQ(read_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.keep_idle.value_or(default_idle));
      EXPECT_EQ(read_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                c.keep_interval.value_or(default_interval));
      EXPECT_EQ(read_int_option(fd, IPPROTO_TCP, TCP_NODELAY), c.nodelay);
    }
    EXPECT_EQ(client->nodelay(), Result<bool>(c.nodelay != 0));
    EXPECT_EQ(accepted->first.nodelay(), Result<bool>(c.nodelay != 0));
  }
}

// The two directions treat no_delay = false differently. Outbound it means "do not touch", on
// accept it means "write 0". Each half starts from a socket where the option is already 1, since
// on a fresh socket both would read 0.
TEST_F(TcpSocketTest, NoDelayOffIsLeftAloneOutboundButWrittenOnAccept) {
  // The listening socket has TCP_NODELAY on, which accepted sockets inherit;
  // the listener's options must still write it back to 0.
  auto listener = listen(ListenOptions::engine_defaults());
  const int one = 1;
  // Set straight on the listening descriptor, behind the back of its options, and before the
  // client connects, so that the accepted socket inherits the 1.
  ASSERT_EQ(::setsockopt(listener.acceptor().native_handle(), IPPROTO_TCP, TCP_NODELAY, &one,
                         sizeof one),
            0);

  // A prepared socket with TCP_NODELAY on keeps it through an outbound
  // connect whose options leave no_delay off.
  UniqueFd prepared(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::setsockopt(prepared.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
  auto client = run(io_, TcpStream::connect_with_socket(std::move(prepared), endpoint_of(listener),
                                                        DialOptions::engine_defaults()));
  ASSERT_TRUE(client) << client.error();
  // Still 1, as the prepared socket had it: the dial wrote nothing.
  EXPECT_EQ(client->nodelay(), Result<bool>(true));

  auto accepted = accept(listener);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->first.nodelay(), Result<bool>(false));
}

// Passing -1 as the descriptor shows how far the function got. Any system call on it gives EBADF,
// so another result means that it returned earlier.
TEST_F(TcpSocketTest, InterfaceNameIsCheckedBeforeAnySystemCall) {
  struct Case {
    // A std::string and not a C string, because one name holds a NUL byte that only the explicit
    // length of 4 preserves.
    std::string name;
    ErrorKind kind;
    // Zero where the name was refused without asking the kernel. Linux interface names have at
    // most 15 bytes plus a terminator, so the 16-byte name is the shortest one that is too long
    // and the 15-byte one still gets looked up.
    int os_error;
  } cases[] = {
      // Refused by length (or a NUL byte) alone: no lookup, and not EBADF
      // from the invalid descriptor either.
      {"sixteen-bytes-xx", ErrorKind::invalid_input, 0},
      {std::string(40, 'e'), ErrorKind::invalid_input, 0},
      {std::string("lo\0x", 4), ErrorKind::invalid_input, 0},
      // Looked up, not found: the lookup's error, before the descriptor is used.
      {"no-such-iface15", ErrorKind::other, ENODEV},
      {"", ErrorKind::other, ENODEV},
      // Found: only now is the (invalid) descriptor touched.
      {"lo", ErrorKind::other, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name check must come out the same for both families.
    for (IpFamily family : {IpFamily::v4, IpFamily::v6}) {
      auto r = set_ip_bound_if(-1, family, c.name);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().raw_os_error(), c.os_error);
    }
  }
}

TEST_F(TcpSocketTest, InterfaceBindingOnConnect) {
  auto listener = listen(ListenOptions{});
  const ip::tcp::endpoint target = endpoint_of(listener);
  // if_nametoindex returns 0 when there is no such interface, so the assertion after it also
  // guards the later comparison from matching an unbound socket.
  const int lo_index = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_GT(lo_index, 0);

  DialOptions options;
  options.bind_interface = "lo";
  auto client = connect(target, options);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(read_int_option(client->socket().native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX),
            lo_index);
  // Takes the good connection out of the queue. Left there, it would make the check for a pending
  // connection below report the wrong dial.
  ASSERT_TRUE(accept(listener));

  struct Failing {
    std::string name;
    ErrorKind kind;
    int os_error;
  } failing[] = {
      {"no-such-iface15", ErrorKind::other, ENODEV},
      {"sixteen-bytes-xx", ErrorKind::invalid_input, 0},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.name);
    // The same options are used again with only the name changed, so the name alone explains the
    // failure.
    options.bind_interface = f.name;
    auto r = connect(target, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), f.kind);
    EXPECT_EQ(r.error().raw_os_error(), f.os_error);
    // The dial stopped before its connect.
    EXPECT_FALSE(has_pending_connection(listener));
  }
}

TEST_F(TcpSocketTest, BindAddressIsUsedOnlyForTargetsOfItsFamily) {
  auto listener = listen(ListenOptions{});
  struct Case {
    const char* bind;
    const char* expected_local;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      // Another family than the target's: skipped, the connect goes on.
      {"::1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    DialOptions options;
    options.bind_address = ip::make_address(c.bind);
    auto client = connect(endpoint_of(listener), options);
    ASSERT_TRUE(client) << client.error();
    auto local = client->local_addr();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->address(), ip::make_address(c.expected_local));
    // Only an address is given in the options, so the port has to come from the kernel.
    EXPECT_NE(local->port(), 0);
    auto accepted = accept(listener);
    ASSERT_TRUE(accepted);
    // The listener must see the same address and port that the client reports for itself.
    EXPECT_EQ(accepted->second, *local);
  }
}

// The refusal has to surface as the same error kind on every dialling path, though not always at
// the same moment: a fast-open dial may report it only once data is sent.
TEST_F(TcpSocketTest, RefusedConnectionIsReported) {
  struct Case {
    const char* name;
    bool fast_open;
    bool multipath;
  } cases[] = {
      {"plain", false, false},
      {"multipath", false, true},
      {"fast open", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out this row alone; the other two still run on a kernel without multipath TCP.
    if (c.multipath && !mptcp_available()) continue;
    DialOptions options;
    options.tcp.fast_open = c.fast_open;
    options.tcp.multipath = c.multipath;
    auto client = connect(closed_port(), options);
    if (!client) {
      EXPECT_EQ(client.error().kind(), ErrorKind::connection_refused) << client.error();
      EXPECT_EQ(client.error().raw_os_error(), ECONNREFUSED);
      continue;
    }
    // Only a fast-open connect may succeed without a handshake (the kernel
    // holds a cookie for the peer); then the first write or the read after it
    // reports the refusal.
    ASSERT_TRUE(c.fast_open) << "connect to a closed port succeeded";
    auto w = write(*client, "hello");
    // A write can succeed by merely handing bytes to the kernel, so the error is then taken from
    // the read that follows. If the write already failed, its own error is the one to judge.
    Error err = w ? read_exactly(*client, 1).error() : w.error();
    EXPECT_EQ(err.kind(), ErrorKind::connection_refused) << err;
  }
}

TEST_F(TcpSocketTest, FastOpenDeliversTheFirstBytes) {
  ListenOptions listen_options;
  listen_options.tcp.fast_open = true;
  auto listener = listen(listen_options);
  // The option holds the length of the queue for fast-open requests; above zero means that the
  // listener takes them.
  EXPECT_GT(read_int_option(listener.acceptor().native_handle(), IPPROTO_TCP, TCP_FASTOPEN), 0);

  DialOptions options;
  options.tcp.fast_open = true;
  options.tcp.no_delay = true;  // after-connect options run before any byte leaves
  auto client = connect(endpoint_of(listener), options);
  ASSERT_TRUE(client) << client.error();
  // Shows that the request made before the connect took effect on this socket.
  EXPECT_EQ(read_int_option(client->socket().native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT),
            1);
  EXPECT_EQ(client->nodelay(), Result<bool>(true));

  // The write must come before the accept. If the kernel holds the handshake back until the first
  // write, nothing is queued before it, and on this single thread the accept would wait for good.
  ASSERT_TRUE(write(*client, "first bytes"));
  auto accepted = accept(listener);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(read_exactly(accepted->first, 11), Result<std::string>("first bytes"));
  // The reply shows that the connection works in both directions after the early data.
  ASSERT_TRUE(write(accepted->first, "reply"));
  EXPECT_EQ(read_exactly(*client, 5), Result<std::string>("reply"));
}

TEST_F(TcpSocketTest, MultipathConnectUsesAMultipathSocket) {
  if (!mptcp_available()) GTEST_SKIP() << "kernel without multipath TCP";
  auto listener = listen(ListenOptions{});
  DialOptions options;
  options.tcp.multipath = true;
  auto client = connect(endpoint_of(listener), options);
  ASSERT_TRUE(client) << client.error();
  // Bytes would also pass over a plain TCP socket, so the protocol the socket was created with is
  // what tells the two apart.
  EXPECT_EQ(read_int_option(client->socket().native_handle(), SOL_SOCKET, SO_PROTOCOL),
            IPPROTO_MPTCP);
  auto accepted = accept(listener);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(write(*client, "mp"));
  EXPECT_EQ(read_exactly(accepted->first, 2), Result<std::string>("mp"));
}

// Covers the three ways a descriptor comes about: the listener's, the dialled one and the accepted
// one. On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it needs a
// check of its own.
TEST_F(TcpSocketTest, SocketsAreNonBlockingAndCloseOnExec) {
  for (const ip::address& host : {kLoopback4, kLoopback6}) {
    SCOPED_TRACE(host.to_string());
    auto listener = listen(ListenOptions::engine_defaults(), host);
    auto client = connect(endpoint_of(listener), DialOptions::engine_defaults());
    ASSERT_TRUE(client) << client.error();
    auto accepted = accept(listener);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->second, client->local_addr().value());
    EXPECT_EQ(accepted->second.address(), host);

    for (int fd : {listener.acceptor().native_handle(), client->socket().native_handle(),
                   accepted->first.socket().native_handle()}) {
      // Two different calls, since O_NONBLOCK is a status flag of the open file and close-on-exec
      // is a flag of the descriptor.
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(read_int_option(listener.acceptor().native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
  }
}

TEST_F(TcpSocketTest, AcceptReturnsEveryQueuedConnection) {
  // Several handshakes completed before the first accept: each accept must
  // find its connection without a new readiness event.
  auto listener = listen(ListenOptions::engine_defaults());
  // Keeps the clients open, so that their local addresses can still be read when the accepts are
  // matched against them.
  std::vector<TcpStream> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = connect(endpoint_of(listener), DialOptions::engine_defaults());
    ASSERT_TRUE(c) << c.error();
    clients.push_back(std::move(*c));
  }
  for (auto& c : clients) {
    auto accepted = accept(listener);
    ASSERT_TRUE(accepted) << accepted.error();
    // Connections leave the queue in the order they completed, and the dials were made one after
    // another, so the n-th accept belongs to the n-th client.
    EXPECT_EQ(accepted->second, c.local_addr().value());
  }
}

// While no descriptor is free, the queued connection keeps the listener readable. The accept must
// neither give up nor try again in a tight loop, and must succeed once a descriptor can be had.
TEST_F(TcpSocketTest, AcceptWaitsOutADescriptorShortageWithoutSpinningOrFailing) {
  auto listener = listen(ListenOptions::engine_defaults());
  auto client = connect(endpoint_of(listener), DialOptions::engine_defaults());
  ASSERT_TRUE(client) << client.error();

  // UBSan checks a timer's dynamic type with the help of a pipe the first time it meets it,
  // which it cannot make while no descriptor is free: meet the type before the shortage.
  asio::steady_timer warm(io_, std::chrono::milliseconds(0));
  // The lambda is a temporary that lives to the end of this statement. The coroutine uses its
  // captures, which works because run finishes within the same statement.
  run(io_, [&]() -> asio::awaitable<Result<void>> {
    co_await warm.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Result<void>();
  }());

  // The lowest free descriptor becomes the limit, so accept4 fails with EMFILE.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free number. The limit is one above the highest number allowed, so if 0
  // to 8 are open, the probe is 9 and a limit of 9 leaves no number to hand out.
  const int probe = ::dup(listener.acceptor().native_handle());
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // Stays empty until the accept completes, which makes "still waiting" different from "failed".
  std::optional<Result<std::pair<TcpStream, ip::tcp::endpoint>>> got;
  // The lambda is passed uncalled, so co_spawn keeps it, and with it the captures, for as long as
  // the coroutine runs.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { got.emplace(co_await listener.accept()); },
                 asio::detached);
  // An io_context that has run out of work stays stopped, and run_for would then return at once
  // without running the accept.
  io_.restart();
  // Whatever the machine's speed, a pausing accept runs a handful of handlers in this time;
  // one that waits on the (still readable) listener again at once would run thousands.
  const std::size_t handlers = io_.run_for(std::chrono::milliseconds(400));
  // Noted now and judged after the limit is restored, so that a failed expectation is not reported
  // while the process is short of descriptors.
  const bool done_while_short = got.has_value();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(done_while_short) << "accept returned while no descriptor was free";
  EXPECT_LT(handlers, 100u);

  // A descriptor is free again: the queued connection is taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs in slices of 100 ms until the accept completes; the deadline turns an accept that does
  // not wake up into a failed test instead of a hang.
  while (!got && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << got->error();
  EXPECT_EQ((*got)->second, client->local_addr().value());
}

TEST(DescriptorLimit, RaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The soft limit is about to be set to 256, so the hard limit must be clearly higher for the
  // raise to be visible.
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard limit " << saved.rlim_max;
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The limit is read back right after the call and the saved one restored before the comparisons,
  // so a mismatch does not leave later tests with a changed limit.
  const std::uint64_t now = platform::raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(after.rlim_cur, saved.rlim_max);
  // The return value must agree with what the kernel reports: the new soft limit.
  EXPECT_EQ(now, static_cast<std::uint64_t>(saved.rlim_max));
}

// Each row fails at a different step: the name check, the interface lookup, the bind and the
// connect itself. The first three end before the descriptor is handed to Asio, the last one after
// it, so both owners are covered.
TEST_F(TcpSocketTest, ConnectWithSocketClosesTheSocketOnFailure) {
  // The option failures target a live listener, so only the failing step
  // itself can make the connect fail.
  auto listener = listen(ListenOptions{});
  const ip::tcp::endpoint live = endpoint_of(listener);
  DialOptions bad_interface;
  bad_interface.bind_interface = "sixteen-bytes-xx";
  DialOptions bad_bind;
  bad_bind.bind_address = ip::make_address("192.0.2.1");  // not ours
  DialOptions bad_interface_fast;
  bad_interface_fast.bind_interface = "no-such-iface15";
  // Fast open is on here to show that it does not get ahead of the interface check.
  bad_interface_fast.tcp.fast_open = true;
  struct Case {
    const char* name;
    ip::tcp::endpoint target;
    DialOptions options;
    ErrorKind kind;
  } cases[] = {
      {"interface name", live, bad_interface, ErrorKind::invalid_input},
      {"unknown interface, fast open", live, bad_interface_fast, ErrorKind::other},
      {"bind address", live, bad_bind, ErrorKind::addr_not_available},
      {"refused", closed_port(), DialOptions{}, ErrorKind::connection_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // The bare number is noted before ownership moves away, as it is the only means left to ask
    // about the descriptor afterwards.
    const int raw = fd.get();
    auto r = run(io_, TcpStream::connect_with_socket(std::move(fd), c.target, c.options));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error();
    // F_GETFD fails with EBADF only if the number is closed. This comes before the look at the
    // queue, which may open a descriptor and be given the same number again.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(has_pending_connection(listener));
  }
}

TEST_F(TcpSocketTest, ConcurrentAcceptsEachGetTheirOwnConnection) {
  // Two accepts wait on one listener; the first connection wakes both, the
  // loser must go back to waiting instead of failing.
  auto listener = listen(ListenOptions::engine_defaults());
  // Filled in order of completion, so its size tells how many accepts are done.
  std::vector<Result<std::pair<TcpStream, ip::tcp::endpoint>>> accepted;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> { accepted.push_back(co_await listener.accept()); },
        asio::detached);
  }
  // poll runs what is ready without blocking, which takes both coroutines to their wait and
  // returns.
  io_.poll();  // both accepts are now waiting
  ASSERT_TRUE(accepted.empty());

  std::vector<TcpStream> clients;
  for (int i = 0; i < 2; ++i) {
    auto c = connect(endpoint_of(listener), DialOptions::engine_defaults());
    ASSERT_TRUE(c) << c.error();
    clients.push_back(std::move(*c));
    // Let the woken accepts run before the next connection arrives.
    io_.restart();
    // Waits for the accept in short turns, at most 200 of 10 ms, about two seconds in all, and
    // stops as soon as the expected count is reached.
    for (int spins = 0; spins < 200 && accepted.size() < static_cast<std::size_t>(i + 1);
         ++spins) {
      io_.run_for(std::chrono::milliseconds(10));
      io_.restart();
    }
    // The exact count matters: after the first connection one accept is done and the other must
    // still be waiting, neither failed nor completed.
    ASSERT_EQ(accepted.size(), static_cast<std::size_t>(i + 1));
  }
  for (auto& a : accepted) {
    ASSERT_TRUE(a) << a.error();
  }
  // Each client has its own local port, so equal peer addresses would mean that one connection was
  // handed out twice.
  EXPECT_NE(accepted[0]->second, accepted[1]->second);
}

// The resolver here answers from a table and records what it was asked, so the test needs no name
// service and can check both the question and the use of the answer.
TEST_F(TcpSocketTest, ConnectRemoteDialsTheResolvedAddress) {
  auto listener = listen(ListenOptions{});
  const ip::tcp::endpoint target = endpoint_of(listener);
  sys::testing::TableResolver resolver;
  resolver.answers.emplace("line.example:443", SocketAddr(target));
  // Kept in a variable so that the error coming out of the dial can be compared with the one put
  // in.
  const Error lookup_failure = Error::from_errno(ENETUNREACH);
  resolver.answers.emplace("broken.example:443", lookup_failure);

  auto stream = run(io_, tcp::TcpStream::connect_remote_with_opts(
                             resolver, Address::domain("line.example", 443), DialOptions{}));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->peer_addr().value(), target);
  // One lookup for one dial, made with the address exactly as the caller gave it.
  ASSERT_EQ(resolver.asked.size(), 1u);
  EXPECT_EQ(resolver.asked[0], Address::domain("line.example", 443));
  // Empties the queue, so that the last check speaks only for the dial that fails.
  ASSERT_TRUE(accept(listener));

  // The resolver's error reaches the caller unchanged, and nothing is dialled.
  auto failed = run(io_, tcp::TcpStream::connect_remote_with_opts(
                             resolver, Address::domain("broken.example", 443), DialOptions{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), lookup_failure);
  EXPECT_FALSE(has_pending_connection(listener));
}

}  // namespace
}  // namespace zorvik::sys
