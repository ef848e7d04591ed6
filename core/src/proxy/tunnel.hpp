// The two-way copy between a local client connection and its routed stream,
// run once the client's CONNECT has been answered.
//
// For a proxied remote the copy first waits up to 500 ms for the client's
// opening bytes (a bare client socket is only waited on, holding no buffer
// until bytes are there) and writes them to the remote stream first; a
// client that waits for the server to speak first gets one empty write to
// the remote stream instead (so a protocol that holds its header back until
// the first payload sends it now). Each direction then copies until its
// reader ends, half-closes its writer and stops; the tunnel ends when both
// have stopped. Errors during the copy end it quietly.
//
// A direction whose reader is a bare socket (the client always, the remote
// when it is direct) holds no buffer while nothing comes: it waits for the
// socket to become readable, takes a buffer from a small per-thread free
// list, copies for as long as reads find bytes, and gives the buffer back
// when a read finds none. An idle tunnel then costs its sockets and its task
// only. A direction that reads through a protocol layer keeps its buffer for
// its whole life: the layer may hold decrypted bytes its socket knows
// nothing about, so readiness of the socket says nothing about them. When
// both ends are bare sockets (a direct remote) and the thread blocks SIGPIPE
// (the engine's workers do), the kernel moves the bytes: socket -> pipe ->
// socket with splice, a pipe held only while bytes move.
//
// There is no idle time limit, but once the client has stopped sending,
// nothing reads its socket any more, so the tunnel keeps a wait for an error
// on it until the other direction stops: a client that goes away with a
// reset (or whose connection a keep-alive probe finds gone) ends the tunnel
// even while the remote stays silent.
#pragma once

#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "proxy/auto_proxy_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvik {

// How long the opening phase waits for the client's first bytes.
inline constexpr std::chrono::milliseconds kTunnelOpeningWait{500};
// The buffer size of both directions over a direct remote stream.
inline constexpr std::size_t kDirectCopyBuffer = 8192;

// Copy buffers currently taken by tunnels, engine-wide (those waiting in the
// free lists are not counted): what idle connections cost in buffers.
std::size_t tunnel_copy_buffers_in_use() noexcept;

// Copies both ways until both directions have ended. `first_bytes` are
// bytes the client already sent after its request (read ahead by the
// request parser); they are written to the remote stream first and count as
// the opening bytes. Fails only in the opening phase: the client's read
// error, or the error of writing the opening bytes or the empty write; a
// client that closes before sending anything ends the tunnel at once with
// success. Both streams stay the caller's; an error during the copy closes
// them so that the other direction stops too.
boost::asio::awaitable<Result<void>> establish_tcp_tunnel(
    AnyStream& client, AutoProxyStream& remote, std::span<const std::uint8_t> first_bytes = {});

}  // namespace zorvik
