#include "common/io/any_stream.hpp"
#include "common/io/pipe_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace zorvik {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kRunLimit = 20s;

// Runs one coroutine to its end on `ioc` (bounded in time) and rethrows what it threw.
template <class F>
void run_coro(asio::io_context& ioc, F&& body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::forward<F>(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ioc.run_for(kRunLimit);
  ASSERT_TRUE(done) << "coroutine did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

std::pair<tcp::socket, tcp::socket> tcp_pair(asio::io_context& ioc) {
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

// Reads until end of stream; returns what came and the final error.
asio::awaitable<std::pair<std::string, error_code>> read_to_end(AnyStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return std::pair{out, ec};
  }
}

// The behaviour every stream must show through AnyStream, over real TCP and over the pipe.
enum class Kind { tcp, pipe };

class StreamPair : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::tcp) {
      auto [c, s] = tcp_pair(ioc);
      a = AnyStream(std::move(c));
      b = AnyStream(std::move(s));
    } else {
      std::tie(a, b) = make_pipe_pair(ioc.get_executor(), PipeOptions{.capacity = 4096});
    }
  }

  asio::io_context ioc;
  AnyStream a;
  AnyStream b;
};

INSTANTIATE_TEST_SUITE_P(Kinds, StreamPair, ::testing::Values(Kind::tcp, Kind::pipe),
                         [](const auto& info) {
                           return info.param == Kind::tcp ? std::string("Tcp") : "Pipe";
                         });

TEST_P(StreamPair, ExactReadsOfManyBufferWritesWithEveryKindOfToken) {
  // More buffers than one operation passes down, some of them empty, so the composed write
  // must carry on past the flattened prefix.
  const std::string payload = pattern(50'000);
  std::vector<asio::const_buffer> pieces;
  for (std::size_t off = 0, i = 0; off < payload.size(); ++i) {
    const std::size_t len = std::min<std::size_t>(payload.size() - off, 37 + i * 113);
    if (i % 5 == 0) pieces.emplace_back(payload.data(), 0);
    pieces.emplace_back(payload.data() + off, len);
    off += len;
  }
  ASSERT_GT(pieces.size(), kMaxIoBuffers);

  std::string got(payload.size(), '\0');
  const std::array<asio::mutable_buffer, 3> into = {asio::buffer(got.data(), 1),
                                                    asio::buffer(got.data() + 1, 20'000),
                                                    asio::buffer(got.data() + 20'001, 29'999)};
  error_code write_ec;
  std::size_t written = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::tie(write_ec, written) =
            co_await asio::async_write(a, pieces, asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  run_coro(ioc, [&]() -> asio::awaitable<void> {
    // Exceptions for errors: use_awaitable without as_tuple.
    const std::size_t n = co_await asio::async_read(b, into, asio::use_awaitable);
    EXPECT_EQ(n, payload.size());
  });
  EXPECT_FALSE(write_ec);
  EXPECT_EQ(written, payload.size());
  EXPECT_EQ(got, payload);

  // The other way: a deferred operation, and a callback bound to a strand.
  ioc.restart();
  const std::string reply = "reply";
  auto deferred_write = asio::async_write(b, asio::buffer(reply), asio::deferred);
  std::move(deferred_write)([](error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  char buf[5] = {};
  auto strand = asio::make_strand(ioc);
  bool called = false;
  bool on_strand = false;
  asio::async_read(a, asio::buffer(buf),
                   asio::bind_executor(strand, [&](error_code ec, std::size_t n) {
                     on_strand = strand.running_in_this_thread();
                     called = !ec && n == sizeof buf;
                   }));
  EXPECT_FALSE(called) << "completion ran inside the initiating call";
  ioc.run_for(kRunLimit);
  EXPECT_TRUE(called);
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(std::string(buf, 5), reply);
}

TEST_P(StreamPair, ShutdownIsEndOfStreamForThePeerWhileTheOtherWayGoesOn) {
  run_coro(ioc, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(a, asio::buffer(std::string("last words")), asio::use_awaitable);
    auto [sec] = co_await a.async_shutdown(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(sec);
    auto [data, ec] = co_await read_to_end(b);
    EXPECT_EQ(data, "last words");
    EXPECT_EQ(ec, asio::error::eof);

    // a can still read what b sends after a's half-close.
    co_await asio::async_write(b, asio::buffer(std::string("answer")), asio::use_awaitable);
    co_await b.async_shutdown(asio::use_awaitable);
    auto [back, back_ec] = co_await read_to_end(a);
    EXPECT_EQ(back, "answer");
    EXPECT_EQ(back_ec, asio::error::eof);

    // Writing after the own shutdown fails instead of sending.
    auto [wec, wn] = co_await a.async_write_some(asio::buffer(std::string("x")),
                                                 asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec, asio::error::broken_pipe);
    EXPECT_EQ(wn, 0u);
  });
}

TEST_P(StreamPair, CloseAbortsAPendingReadAndThePeerSeesEndOfStream) {
  run_coro(ioc, [&]() -> asio::awaitable<void> {
    char buf[16];
    asio::steady_timer later(ioc, 10ms);
    later.async_wait([&](error_code) { a.close(); });
    auto [ec, n] = co_await a.async_read_some(asio::buffer(buf),
                                              asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_EQ(n, 0u);

    auto [again, again_n] = co_await a.async_read_some(asio::buffer(buf),
                                                       asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(again, asio::error::bad_descriptor);
    (void)again_n;

    auto [data, peer_ec] = co_await read_to_end(b);
    EXPECT_EQ(data, "");
    EXPECT_EQ(peer_ec, asio::error::eof);
  });
}

TEST_P(StreamPair, CancellationReachesTheWrappedOperationAndTheStreamStaysUsable) {
  run_coro(ioc, [&]() -> asio::awaitable<void> {
    char buf[16];
    // The peer is silent: the timer must win, and the read must really end (the group
    // waits for both) with operation_aborted.
    asio::steady_timer timer(ioc, 20ms);
    auto [order, read_ec, read_n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            a.async_read_some(asio::buffer(buf), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    EXPECT_EQ(order[0], 1u);
    EXPECT_EQ(read_ec, asio::error::operation_aborted);
    EXPECT_EQ(read_n, 0u);
    EXPECT_FALSE(timer_ec);

    // The same with the awaitable || operator.
    timer.expires_after(20ms);
    auto winner = co_await (a.async_read_some(asio::buffer(buf), asio::use_awaitable) ||
                            timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);

    // A cancellation signal bound to a callback.
    asio::cancellation_signal signal;
    error_code cb_ec;
    bool cb_done = false;
    a.async_read_some(asio::buffer(buf),
                      asio::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t) {
                        cb_ec = ec;
                        cb_done = true;
                      }));
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_FALSE(cb_done);
    signal.emit(asio::cancellation_type::terminal);
    timer.expires_after(5ms);
    for (int i = 0; i < 200 && !cb_done; ++i) {
      co_await timer.async_wait(asio::use_awaitable);
      timer.expires_after(5ms);
    }
    EXPECT_TRUE(cb_done);
    EXPECT_EQ(cb_ec, asio::error::operation_aborted);

    // Nothing was lost or broken by the cancelled reads.
    co_await asio::async_write(b, asio::buffer(std::string("after")), asio::use_awaitable);
    char got[5];
    co_await asio::async_read(a, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(std::string(got, 5), "after");
  });
}

// The wait for an error reads nothing: data and an orderly end of stream
// leave it pending, a reset completes it, cancellation ends it. A stream
// without a socket says so at once.
TEST_P(StreamPair, WaitErrorSeesAResetButNotDataOrEndOfStream) {
  run_coro(ioc, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ioc);
    auto pause = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
      timer.expires_after(d);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    asio::cancellation_signal signal;
    std::optional<error_code> result;
    auto start_wait = [&] {
      result.reset();
      a.async_wait_error(
          asio::bind_cancellation_slot(signal.slot(), [&](error_code ec) { result = ec; }));
    };
    auto await_result = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 400 && !result; ++i) co_await pause(5ms);
    };

    start_wait();
    if (GetParam() == Kind::pipe) {
      co_await await_result();
      EXPECT_EQ(result, error_code(asio::error::operation_not_supported));
      co_return;
    }
    co_await asio::async_write(b, asio::buffer(std::string("data")), asio::use_awaitable);
    co_await b.async_shutdown(asio::use_awaitable);
    co_await pause(30ms);
    EXPECT_FALSE(result) << "woken by data or end of stream";
    signal.emit(asio::cancellation_type::terminal);
    co_await await_result();
    EXPECT_EQ(result, error_code(asio::error::operation_aborted));

    // The data is still there to read.
    char got[4];
    co_await asio::async_read(a, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(std::string(got, 4), "data");

    start_wait();
    const linger hard{1, 0};
    EXPECT_EQ(::setsockopt(b.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    b.close();  // a reset
    co_await await_result();
    EXPECT_EQ(result, error_code());
  });
}

// The buffer-less wait for bytes and the read that never waits: bytes that
// are already there complete the wait at once, a drained socket reports
// would_block, the peer's end of stream wakes the wait and reads as eof, and
// closing the stream under a wait aborts it. A stream with no bare socket
// (the pipe) offers neither.
TEST_P(StreamPair, WaitReadThenTryReadTakesWhatIsThere) {
  run_coro(ioc, [&]() -> asio::awaitable<void> {
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    char buf[64];
    error_code ec;
    if (GetParam() == Kind::pipe) {
      auto [wec] = co_await a.async_wait_read(kTuple);
      EXPECT_EQ(wec, error_code(asio::error::operation_not_supported));
      EXPECT_EQ(a.try_read_some(asio::buffer(buf), ec), 0u);
      EXPECT_EQ(ec, error_code(asio::error::operation_not_supported));
      co_return;
    }
    EXPECT_EQ(a.try_read_some(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, error_code(asio::error::would_block));

    // Sent before the wait starts: the wait still sees it.
    co_await asio::async_write(b, asio::buffer(std::string("early")), asio::use_awaitable);
    asio::steady_timer settle(ioc, 20ms);
    co_await settle.async_wait(kTuple);
    auto [w1] = co_await a.async_wait_read(kTuple);
    EXPECT_FALSE(w1);
    // Scattered over two buffers.
    std::array<asio::mutable_buffer, 2> two{asio::buffer(buf, 2), asio::buffer(buf + 2, 30)};
    EXPECT_EQ(a.try_read_some(two, ec), 5u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf, 5), "early");
    EXPECT_EQ(a.try_read_some(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, error_code(asio::error::would_block));

    // The end of stream wakes a wait that started before it.
    auto end = [&]() -> asio::awaitable<void> {
      settle.expires_after(20ms);
      co_await settle.async_wait(kTuple);
      co_await b.async_shutdown(asio::use_awaitable);
    };
    auto wait_read = [](AnyStream& s) -> asio::awaitable<error_code> {
      auto [e] = co_await s.async_wait_read(asio::as_tuple(asio::use_awaitable));
      co_return e;
    };
    const error_code w2 = co_await (wait_read(a) && end());
    EXPECT_FALSE(w2);
    EXPECT_EQ(a.try_read_some(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, error_code(asio::error::eof));

    // Closed under a wait: the wait ends aborted, reads report a bad descriptor.
    auto [c, s2] = tcp_pair(ioc);
    AnyStream quiet(std::move(c));
    auto closer = [&]() -> asio::awaitable<void> {
      settle.expires_after(20ms);
      co_await settle.async_wait(kTuple);
      quiet.close();
    };
    const error_code w3 = co_await (wait_read(quiet) && closer());
    EXPECT_EQ(w3, error_code(asio::error::operation_aborted));
    EXPECT_EQ(quiet.try_read_some(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, error_code(asio::error::bad_descriptor));
  });
}

TEST(AnyStream, NativeHandleAndWrappingAnAnyStreamAddsNoLayer) {
  asio::io_context ioc;
  auto [c, s] = tcp_pair(ioc);
  const int fd = c.native_handle();
  AnyStream wrapped(std::move(c));
  StreamInterface* impl = wrapped.get();
  EXPECT_EQ(wrapped.native_handle(), fd);
  AnyStream again = AnyStream::make(std::move(wrapped));
  EXPECT_EQ(again.get(), impl);
  EXPECT_EQ(again.native_handle(), fd);
  EXPECT_FALSE(wrapped.valid());
  EXPECT_EQ(wrapped.native_handle(), -1);

  auto [p, q] = make_pipe_pair(ioc.get_executor());
  EXPECT_EQ(p.native_handle(), -1);
}

}  // namespace
}  // namespace zorvik
