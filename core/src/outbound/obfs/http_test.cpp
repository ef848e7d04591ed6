/*
 * Tests the HTTP layer over an in-memory pipe pair: one end is wrapped as the client, the other
 * stays raw, so the test plays the server and sees the exact bytes. One test checks the request
 * head, its body and the plain bytes after it; the other feeds response heads cut at different
 * places and checks what the client reads and how the stream ends. Each case has its own
 * io_context, which run_coro drives until the work is done or time runs out.
 */
#include "outbound/obfs/http.hpp"

#include "common/error.hpp"
#include "common/io/pipe_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <regex>
#include <string>
#include <vector>

namespace zorvik::obfs {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;

// Makes an awaited operation return its error code and byte count as values; use_awaitable alone
// would throw on an error.
constexpr auto tuple = asio::as_tuple(use_awaitable);

// run_for also returns early when no work is left, so a coroutine that waits for something that
// can never come fails the done check without using up the 20 seconds. An exception from the body
// is rethrown here and fails the test.
template <class F>
void run_coro(asio::io_context& ioc, F&& body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::forward<F>(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ioc.run_for(20s);
  ASSERT_TRUE(done) << "coroutine did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// The bytes start 7, 138, 18 and repeat only after 251 positions, so lost, doubled or shifted data
// shows up in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// Reads from the server end until the request head and a body of Content-Length are in.
awaitable<std::pair<std::string, std::string>> read_request(AnyStream& s) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  for (int i = 0; i < 1000 && head_end == std::string::npos; ++i) {
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), use_awaitable);
    data.append(buf, n);
    // Searches all data again after each read, so a blank line split between two reads is found.
    head_end = data.find("\r\n\r\n");
  }
  std::string head = data.substr(0, head_end + 4);
  std::smatch m;
  std::size_t length = 0;
  if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)\r\n"))) {
    length = std::stoul(m[1]);
  }
  std::string body = data.substr(head_end + 4);
  // The read that completed the head may already hold part of the body. With a length of 5000 and
  // 600 bytes in, exactly 4400 more are read, leaving later plain bytes in the pipe.
  if (body.size() < length) {
    std::string rest(length - body.size(), '\0');
    co_await asio::async_read(s, asio::buffer(rest), use_awaitable);
    body += rest;
  }
  co_return std::make_pair(head, body);
}

TEST(ObfsHttpStream, RequestHeadIsExactAndLaterWritesPassThrough) {
  // The size 0 run shows that even an empty first write sends the head.
  for (std::size_t first : {std::size_t{5000}, std::size_t{0}}) {
    SCOPED_TRACE(first);
    asio::io_context ioc;
    auto [a, server] = make_pipe_pair(ioc.get_executor(), PipeOptions{.max_transfer = 700});
    AnyStream client = ObfsHttpStream::wrap(std::move(a), ObfsLayer{"cdn.example.com", "/ws?x=1"});
    const std::string body = pattern(first);
    run_coro(ioc, [&]() -> awaitable<void> {
      // The write is awaited to its end before the server reads anything, so the pipe has to hold
      // the whole request.
      auto [ec, n] = co_await client.async_write_some(asio::buffer(body), tuple);
      EXPECT_FALSE(ec);
      // The count covers the caller's bytes alone, without the head.
      EXPECT_EQ(n, first);
      auto [head, got] = co_await read_request(server);
      const std::regex exact(
          "GET /ws\\?x=1 HTTP/1\\.1\r\n"
          "Host: cdn\\.example\\.com\r\n"
          "User-Agent: curl/7\\.([0-9]|[1-4][0-9]|50)\\.[01]\r\n"
          "Upgrade: websocket\r\n"
          "Connection: Upgrade\r\n"
          "Sec-Websocket-Key: [A-Za-z0-9_-]{22}==\r\n"
          "Content-Length: " + std::to_string(first) + "\r\n\r\n");
      // regex_match must cover the whole head, so an extra, missing or reordered header fails as
      // well as a wrong value.
      EXPECT_TRUE(std::regex_match(head, exact)) << head;
      EXPECT_EQ(got, body);
      // No HTTP framing after the first write.
      const std::string more = "plain bytes";
      co_await asio::async_write(client, asio::buffer(more), use_awaitable);
      std::string back(more.size(), '\0');
      co_await asio::async_read(server, asio::buffer(back), use_awaitable);
      EXPECT_EQ(back, more);
    });
  }
}

TEST(ObfsHttpStream, ResponseHeadIsSkipped) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> segments;  // sent one by one, then end of stream
    std::string expect;                 // what the client reads before the end
    const char* error;                  // expected failure text, or nullptr
  };
  // Cutting 3 bytes from the end leaves one byte of the blank line in the first segment, cutting 2
  // leaves half of it. The 404 case shows that the status code plays no part. The 1024-byte case
  // fills the head buffer exactly, the 1100-byte case goes past it.
  const Case cases[] = {
      {"payload in the same segment", {head + "0123456789"}, "0123456789", nullptr},
      {"payload in a later segment", {head, "later"}, "later", nullptr},
      {"terminator split across segments",
       {head.substr(0, head.size() - 2), head.substr(head.size() - 2) + "abc"}, "abc", nullptr},
      {"terminator split after one byte", {head.substr(0, head.size() - 3), "\n\r\nxy"}, "xy",
       nullptr},
      {"non-101 status", {"HTTP/1.1 404 Not Found\r\n\r\nz"}, "z", nullptr},
      {"oversize head", {std::string(1100, 'h')}, "", "obfs response too large"},
      {"head of exactly 1024 bytes without end", {std::string(1024, 'h')}, "",
       "obfs response too large"},
      {"end of stream in the head", {"HTTP/1.1 101 Switching"}, "", "obfs response too short"},
      {"end of stream before anything", {}, "", "obfs response too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto [a, server] = make_pipe_pair(ioc.get_executor());
    AnyStream client = ObfsHttpStream::wrap(std::move(a), ObfsLayer{"h", "/"});
    run_coro(ioc, [&]() -> awaitable<void> {
      std::string got;
      error_code last;
      // The segments go out one by one from a task of their own, each after a pause, so that
      // the client sees them in separate reads.
      asio::co_spawn(
          ioc,
          [&]() -> awaitable<void> {
            for (const auto& segment : c.segments) {
              asio::steady_timer pause(ioc, 10ms);
              co_await pause.async_wait(use_awaitable);
              co_await asio::async_write(server, asio::buffer(segment), use_awaitable);
            }
            // Ends the server's side, which the client sees as eof after the payload or as a
            // failure within the head.
            co_await server.async_shutdown(use_awaitable);
          },
          asio::detached);
      // Bounded so that a stream that never reports an end fails the checks below instead of
      // looping on.
      for (int i = 0; i < 20; ++i) {
        char buf[64];
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), tuple);
        if (ec) {
          last = ec;
          break;
        }
        // Matters most when the head ends exactly at a segment's end: the client must wait for
        // "later" and not return 0 bytes.
        EXPECT_GT(n, 0u) << "a read never completes empty while the stream is open";
        got.append(buf, n);
      }
      EXPECT_EQ(got, c.expect);
      if (c.error) {
        EXPECT_EQ(last.message(), c.error);
        // The conversion to Error must keep the text as it is, with nothing added around it.
        EXPECT_EQ(Error::from_code(last).to_string(), c.error);
      } else {
        EXPECT_EQ(last, asio::error::eof);
      }
    });
  }
}

}  // namespace
}  // namespace zorvik::obfs
