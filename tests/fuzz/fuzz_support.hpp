// Shared by the fuzz targets: the far end of a connection that sends the fuzz
// input and then ends, for the client layers that read a server's bytes.
#pragma once

#include "common/io/any_stream.hpp"
#include "common/io/pipe_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::fuzz {

namespace asio = boost::asio;
using Input = std::span<const std::uint8_t>;

// Runs `client` (a coroutine function taking the near end of an in-memory
// pipe) while the far end sends `input`, then shuts down its sending side, and
// throws away whatever the client sends. When the client returns, both ends
// are closed, so nothing is left waiting and the run ends.
template <class Client>
void against_server(Input input, Client client, PipeOptions options = {}) {
  asio::io_context io;
  auto ends = make_pipe_pair(io.get_executor(), options);
  AnyStream& far = ends.second;
  asio::co_spawn(io, [&far, input]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(far, asio::buffer(input.data(), input.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (!ec) (void)co_await far.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }, asio::detached);
  asio::co_spawn(io, [&far]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await far.async_read_some(asio::buffer(sink),
                                                  asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await client(std::move(ends.first));
    far.close();
  }, asio::detached);
  io.run();
}

// Reads until the stream ends or fails; every read must make progress.
inline asio::awaitable<void> read_to_end(AnyStream& s) {
  std::array<std::uint8_t, 1500> buf;
  for (int reads = 0; reads < (1 << 20); ++reads) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  __builtin_trap();  // a reader that never ends on a finite input
}

inline asio::awaitable<void> write_text(AnyStream& s, std::string_view text) {
  (void)co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// Splits the input at its first byte: a small selector and the rest.
inline std::pair<std::uint8_t, Input> take_selector(Input input) {
  if (input.empty()) return {0, input};
  return {input[0], input.subspan(1)};
}

// Pipe options for a selector: with its bit 0x80 set, transfers of 1 to `most`
// bytes, so that what the server sends arrives in pieces.
inline PipeOptions pieces(std::uint8_t selector, unsigned most) {
  PipeOptions options;
  if (selector & 0x80) options.max_transfer = 1 + selector % most;
  return options;
}

// Stops the run with a report when a property that must hold does not.
inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace zorvik::fuzz
