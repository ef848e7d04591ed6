/*
 * Accepts proxy clients on one port and serves each until its tunnel ends. Socks::run drives the
 * accept loop and the UDP relay; the loop spawns handle_tcp_client for each connection, which
 * looks at the first byte and picks SOCKS4, SOCKS5 or HTTP. For a CONNECT, the SOCKS handlers read
 * the request through the codec, connect through the current outbound, send the reply and only
 * then open the tunnel. Connections share the context, outbounds, user table and HTTP client
 * through the pointers in their copy of SocksShared.
 */
#include "inbound/socks/socks_server.hpp"

#include "common/utf8.hpp"
#include "inbound/http/http_proxy.hpp"
#include "inbound/socks/socks_codec.hpp"
#include "proxy/auto_proxy_stream.hpp"
#include "proxy/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include "common/io/event_loops.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <string_view>

namespace zorvik::socks {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The first letters of CONNECT, DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT and TRACE, in either
// case.
bool is_http_method_letter(std::uint8_t b) {
  constexpr std::string_view kLetters = "CDGHOPTcdghopt";
  return kLetters.find(static_cast<char>(b)) != std::string_view::npos;
}

// A byte gives at most two hex digits, which fit the buffer with the end mark. There is no leading
// zero: 0x0A becomes "a".
std::string hex_byte(std::uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%x", b);
  return buf;
}

asio::awaitable<Result<void>> write_reply(AnyStream& s, std::span<const std::uint8_t> bytes) {
  co_return co_await write_all(s, bytes);
}

// ---------------------------------------------------------------------------
// SOCKS4 and SOCKS4a

asio::awaitable<Result<void>> handle_socks4(const SocksShared& shared, AnyStream& stream) {
  // This reader may pull in bytes beyond the request, so it has to live until its leftover is
  // copied below.
  BufferedReader reader(stream, 8192);
  auto req = co_await read_socks4_request(reader);
  if (!req) {
    const auto& e = req.error();
    if (e.kind == Socks4RequestError::Kind::name_too_long) {
      // No address form carries a name this long: refuse it here.
      auto reply = socks4_reply(kSocks4Rejected);
      if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
      co_return e.io;
    }
    // A client that leaves in mid-request is not an error. Other read failures, such as a user id
    // that is too long, are returned, but they get no reply either.
    if (e.kind == Socks4RequestError::Kind::io && e.io.kind() == ErrorKind::unexpected_eof) {
      co_return Result<void>{};
    }
    if (e.kind == Socks4RequestError::Kind::io) co_return e.io;
    // An unsupported command and a name that is not UTF-8 arrive here, and both end without a
    // reply.
    co_return Error(ErrorKind::invalid_data, "socks4 request error");
  }
  if (req->command == 2) {
    auto reply = socks4_reply(kSocks4Rejected);
    if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
    co_return Result<void>{};
  }
  // Asked for on each request. With no outbound the connection closes without a reply.
  auto outbound = shared.outbounds->get_outbound();
  if (!outbound) co_return Error(ErrorKind::other, "no outbound");
  auto remote = co_await AutoProxyStream::connect(shared.context, *outbound, req->target);
  if (!remote) {
    const auto kind = remote.error().kind();
    // A refused or aborted connection is reported as 92; any other failure, such as a rejected
    // target, as 91.
    const std::uint8_t code =
        (kind == ErrorKind::connection_refused || kind == ErrorKind::connection_aborted)
            ? kSocks4CannotConnect
            : kSocks4Rejected;
    auto reply = socks4_reply(code);
    if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
    co_return remote.error();
  }
  // This has to go out before the tunnel starts, or bytes from the target could reach the client
  // ahead of the reply.
  auto reply = socks4_reply(kSocks4Granted);
  if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
  // What the client sent after the request is already in the reader: it is
  // the tunnel's opening bytes.
  const auto leftover = reader.leftover();
  // A copy, because the span points into the reader's buffer. If a 9-byte request and 20 bytes of
  // data came in one read, these are the 20.
  std::vector<std::uint8_t> first(leftover.begin(), leftover.end());
  co_return co_await establish_tcp_tunnel(stream, *remote, first);
}

// ---------------------------------------------------------------------------
// SOCKS5

asio::awaitable<Result<void>> check_auth_password(const SocksShared& shared, AnyStream& stream) {
  auto req = co_await read_passwd_auth_request(stream);
  if (!req) {
    // A cut or malformed request gives status 1 here; clients take any status but 0 as a failure.
    // The result of the write is dropped, since an error is returned either way.
    const std::array<std::uint8_t, 2> reply{1, as_reply(req.error())};
    (void)co_await write_reply(stream, reply);
    co_return Error(ErrorKind::other, "socks Authentication Initial request failed");
  }
  const std::array<std::uint8_t, 2> refused{1, 0xFF};
  if (!is_valid_utf8(req->user_name)) {
    (void)co_await write_reply(stream, refused);
    co_return Error(ErrorKind::other,
                    "socks Authentication Initial request uname contains invaid characters");
  }
  if (!is_valid_utf8(req->password)) {
    (void)co_await write_reply(stream, refused);
    co_return Error(ErrorKind::other,
                    "socks Authentication Initial request passwd contains invaid characters");
  }
  // An unknown user and a wrong password get the same two bytes, so the client cannot tell which
  // was at fault.
  if (!shared.users->check_user(req->user_name, req->password)) {
    if (auto w = co_await write_reply(stream, refused); !w) co_return w.error();
    // Never the password.
    co_return Error(ErrorKind::other,
                    "Username/Password Authentication failed, user: " + req->user_name);
  }
  // The leading 1 is the version of the username/password exchange, not the SOCKS version.
  const std::array<std::uint8_t, 2> ok{1, 0};
  co_return co_await write_reply(stream, ok);
}

asio::awaitable<Result<void>> handle_socks5(const SocksShared& shared, AnyStream& stream,
                                            const SocketAddr& peer) {
  auto methods = co_await read_handshake_request(stream);
  if (!methods) {
    const auto& e = methods.error();
    if (e.kind() == socks5::Error::Kind::Io && e.io_error().kind() == ErrorKind::unexpected_eof) {
      co_return Result<void>{};
    }
    co_return e.to_io_error();
  }
  // With no users, no authentication is the one method; with users, only
  // username/password is. A client listing 02 before 00 is thus not led into
  // an authentication that cannot succeed.
  const bool has_users = !shared.users->users.empty();
  const std::uint8_t wanted = has_users ? socks5::kMethodPassword : socks5::kMethodNoAuth;
  const bool offered = std::find(methods->begin(), methods->end(), wanted) != methods->end();
  // 0xFF means that no offered method is acceptable. An empty method list ends here too.
  if (!offered) {
    const std::array<std::uint8_t, 2> reply{5, 0xFF};
    if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
    co_return Error(ErrorKind::other, "none of the offered authentication methods is supported");
  }
  const std::array<std::uint8_t, 2> choice{5, wanted};
  // A client may wait for this choice before sending its credentials or request, so it must go out
  // before the next read.
  if (auto w = co_await write_reply(stream, choice); !w) co_return w.error();
  if (wanted == socks5::kMethodPassword) {
    // check_auth_password has already tried to answer the client, so the error is only passed up.
    if (auto a = co_await check_auth_password(shared, stream); !a) co_return a.error();
  }

  auto req = co_await read_socks5_request(stream);
  if (!req) {
    // The target may not have been read, so the reply carries the client's own address. For
    // command 4 that is 5, 7, 0 and then the peer's address and port.
    auto reply = tcp_response(as_reply(req.error()), Address(peer));
    if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
    co_return req.error().to_io_error();
  }
  switch (req->command) {
    case 2: {
      auto reply = tcp_response(static_cast<std::uint8_t>(Reply::CommandNotSupported), req->target);
      if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
      co_return Result<void>{};
    }
    case 3: {
      // In TCP-only mode the command is refused in the same way as BIND.
      if (shared.mode == InboundMode::tcp) {
        auto reply =
            tcp_response(static_cast<std::uint8_t>(Reply::CommandNotSupported), req->target);
        if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
        co_return Result<void>{};
      }
      auto reply = tcp_response(0, Address(shared.udp_relay_addr));
      if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
      // Hold the control connection until the client closes it.
      std::array<std::uint8_t, 2048> scratch{};
      // Whatever arrives on the control connection is read and dropped; a read error counts as the
      // client closing it.
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
        if (ec || n == 0) co_return Result<void>{};
      }
    }
    default:
      // Only command 1 gets here, because read_socks5_request lets through no more than 1 to 3.
      break;
  }
  auto outbound = shared.outbounds->get_outbound();
  if (!outbound) co_return Error(ErrorKind::other, "no outbound");
  auto remote = co_await AutoProxyStream::connect(shared.context, *outbound, req->target);
  if (!remote) {
    const auto kind = remote.error().kind();
    // Finer than the SOCKS4 codes: refused gives 5, aborted gives 4 and anything else 3, so a
    // rejected target is answered with 3.
    const Reply code = kind == ErrorKind::connection_refused   ? Reply::ConnectionRefused
                       : kind == ErrorKind::connection_aborted ? Reply::HostUnreachable
                                                               : Reply::NetworkUnreachable;
    auto reply = tcp_response(static_cast<std::uint8_t>(code), Address());
    if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
    co_return remote.error();
  }
  auto local = remote->local_addr();
  auto reply = tcp_response(0, local ? Address(*local) : Address());
  if (auto w = co_await write_reply(stream, reply); !w) co_return w.error();
  // No opening bytes to hand over: the SOCKS5 readers take exact lengths, so early data is still
  // in the stream.
  co_return co_await establish_tcp_tunnel(stream, *remote);
}

}  // namespace

// The table is reached through a pointer to const and only searched, so connections on several
// threads can look users up without a lock.
bool Socks5AuthPasswdConfig::check_user(const std::string& user,
                                        const std::string& password) const {
  if (users.empty()) return false;
  const auto it = users.find(user);
  return it != users.end() && it->second == password;
}

// Shared state and peer are taken by value because this task outlives the loop pass that starts
// it. The coroutine frame then keeps them alive for the SOCKS handlers, which hold references.
asio::awaitable<Result<void>> handle_tcp_client(SocksShared shared, asio::ip::tcp::socket socket,
                                                SocketAddr peer) {
  // Peek the first byte: the SOCKS readers and the HTTP service each see
  // the whole stream.
  std::uint8_t first = 0;
  for (;;) {
    auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read, kTuple);
    if (wec) co_return Error::from_code(wec);
    error_code ec;
    const std::size_t n = socket.receive(asio::buffer(&first, 1),
                                         asio::socket_base::message_peek, ec);
    // The socket can report readiness and still have nothing to give, so the wait starts again.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return Error(ErrorKind::unexpected_eof, "date invliad");
    }
    if (ec) co_return Error::from_code(ec);
    break;
  }
  // The peek had to come first, because it needs the raw socket that is moved away here.
  AnyStream stream(std::move(socket));
  if (first == 0x04) co_return co_await handle_socks4(shared, stream);
  if (first == 0x05) co_return co_await handle_socks5(shared, stream, peer);
  if (is_http_method_letter(first)) {
    http::ProxyShared hs{shared.context, shared.outbounds, shared.http_client};
    co_return co_await http::serve_connection(std::move(hs), std::move(stream), peer);
  }
  // A TLS client, for example, opens with 0x16: the message ends in "16" and nothing is sent back.
  co_return Error(ErrorKind::other, "unsupported socks version " + hex_byte(first));
}

SocksTcpServer::SocksTcpServer(sys::TcpListener listener, SocksShared shared)
    : listener_(std::move(listener)), shared_(std::move(shared)) {}

Result<SocketAddr> SocksTcpServer::local_addr() const {
  auto ep = listener_.local_addr();
  if (!ep) return ep.error();
  return SocketAddr(*ep);
}

asio::awaitable<void> SocksTcpServer::run() {
  // Created before any copy of shared_ is handed out, so that all connections use the same client.
  if (!shared_.http_client) shared_.http_client = std::make_shared<http::HttpClient>();
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // The connection's whole life runs on the executor it is accepted onto.
    auto accepted = co_await listener_.accept_on(io::connection_executor(ex));
    if (!accepted) {
      // A failing accept can fail again at once, for instance when descriptors run out; the pause
      // keeps the loop from spinning.
      asio::steady_timer pause(ex, std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto& [tcp, peer_ep] = *accepted;
    auto socket = std::move(tcp).into_socket();
    // Taken beforehand, because the call below moves the socket and the order in which arguments
    // are evaluated is not fixed.
    const auto conn_ex = socket.get_executor();
    // The empty completion handler drops both the result and any exception, so one failed
    // connection does not disturb the accept loop.
    asio::co_spawn(conn_ex, handle_tcp_client(shared_, std::move(socket), SocketAddr(peer_ep)),
                   [](std::exception_ptr, Result<void>) {});
  }
}

Socks::Socks(std::optional<SocksTcpServer> tcp, UdpRelay udp_relay)
    : tcp_(std::move(tcp)), udp_(std::move(udp_relay)) {}

asio::awaitable<Result<void>> Socks::run() {
  if (tcp_ && udp_) {
    // Gives the endless accept loop the same result type as the relay. The lambda is a named local
    // because its coroutine uses the captured this while it runs.
    auto tcp_run = [this]() -> asio::awaitable<Result<void>> {
      co_await tcp_->run();
      co_return Result<void>{};
    };
    // The first side to finish cancels the other. An error held in a Result counts as finishing
    // too, since only an exception is treated as a failure here.
    auto outcome = co_await (tcp_run() || udp_());
    // Both alternatives have the same type, so only the index tells which side ended.
    co_return outcome.index() == 0 ? std::get<0>(outcome) : std::get<1>(outcome);
  }
  if (tcp_) {
    co_await tcp_->run();
    co_return Result<void>{};
  }
  if (udp_) co_return co_await udp_();
  // With neither part present there is nothing to wait for, and the call succeeds at once.
  co_return Result<void>{};
}

}  // namespace zorvik::socks
