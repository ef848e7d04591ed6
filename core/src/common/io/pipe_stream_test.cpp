/*
 * Sends bytes through connected pairs of pipe ends and checks what arrives, how large the
 * transfers are and which errors each side sees. The first two tests run on one thread and step
 * the io_context by hand: poll() runs what is ready, and restart() lets the context run again if
 * it stopped for lack of work. The last test puts each end on its own strand and lets four threads
 * run both. Handlers record into the test's locals by reference, so the checks come after the loop
 * has run.
 */
#include "common/io/pipe_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

TEST(PipeStream, WritesWaitForRoomAndTransfersRespectTheLimit) {
  asio::io_context ioc;
  auto [w, r] = make_pipe_pair(ioc.get_executor(), PipeOptions{.capacity = 16, .max_transfer = 6});
  const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";

  bool write_done = false;
  std::size_t written = 0;
  asio::async_write(w, asio::buffer(data), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    written = n;
    write_done = true;
  });
  ioc.poll();
  ioc.restart();
  EXPECT_FALSE(write_done) << "36 bytes cannot fit a 16-byte pipe with nobody reading";

  std::string got;
  std::vector<std::size_t> read_sizes;
  char buf[64];
  // Each successful read moves 1 to 6 bytes, so the 36 bytes take between 6 and 36 rounds; the
  // bound of 100 turns a stalled pipe into a failed comparison instead of an endless loop.
  for (int i = 0; i < 100 && got.size() < data.size(); ++i) {
    r.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t n) {
      EXPECT_FALSE(ec);
      read_sizes.push_back(n);
      got.append(buf, n);
    });
    ioc.poll();
    ioc.restart();
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(write_done);
  EXPECT_EQ(written, data.size());
  for (std::size_t n : read_sizes) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 6u);
  }
}

TEST(PipeStream, ClosedEndAndItsPeerReportTheRightErrors) {
  asio::io_context ioc;
  auto [a, b] = make_pipe_pair(ioc.get_executor());
  std::vector<std::pair<std::string, error_code>> results;
  auto record = [&](std::string what) {
    // The label is captured by value because the parameter is gone by the time the handler runs.
    return [&results, what](error_code ec, std::size_t) { results.emplace_back(what, ec); };
  };
  char buf[8];
  // Each end sends 3 bytes the other has not read yet; then a closes.
  asio::async_write(b, asio::buffer("xyz", 3), record("b write before close"));
  ioc.poll();
  ioc.restart();
  asio::async_write(a, asio::buffer("abc", 3), record("a write before close"));
  ioc.poll();
  ioc.restart();
  a.close();
  // These three are started before the next poll(), so the expected list also fixes their
  // completion order. The read fails although "xyz" was never read: closing an end gives up its
  // own unread data.
  a.async_read_some(asio::buffer(buf), record("a read after close"));
  a.async_write_some(asio::buffer("q", 1), record("a write after close"));
  b.async_write_some(asio::buffer("q", 1), record("b write to closed peer"));
  ioc.poll();
  ioc.restart();
  // Data a sent before closing is still delivered, then end of stream.
  asio::async_read(b, asio::buffer(buf, 3), record("b read buffered"));
  ioc.poll();
  ioc.restart();
  b.async_read_some(asio::buffer(buf), record("b read at end"));
  ioc.poll();

  const std::vector<std::pair<std::string, error_code>> expected = {
      {"b write before close", {}},
      {"a write before close", {}},
      {"a read after close", asio::error::bad_descriptor},
      {"a write after close", asio::error::bad_descriptor},
      {"b write to closed peer", asio::error::broken_pipe},
      {"b read buffered", {}},
      {"b read at end", asio::error::eof},
  };
  EXPECT_EQ(results, expected);
  // buf was also handed to the read that ended with eof, so this holds only if that read left it
  // untouched.
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(PipeStream, EndsOnDifferentThreadsMoveEveryByteInOrder) {
  asio::io_context ioc(4);
  auto left_strand = asio::make_strand(ioc);
  auto right_strand = asio::make_strand(ioc);
  // A 1000-byte block cannot fit the 999-byte buffer whole, so each async_write needs more than
  // one transfer.
  auto [left, right] = make_pipe_pair(left_strand, right_strand, PipeOptions{.capacity = 999});
  std::string data(300'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 256);

  std::string got;
  std::atomic<int> done{0};
  asio::co_spawn(
      left_strand,
      [&]() -> asio::awaitable<void> {
        for (std::size_t off = 0; off < data.size(); off += 1000) {
          co_await asio::async_write(left, asio::buffer(data.data() + off, 1000),
                                     asio::use_awaitable);
        }
        // The reader leaves its loop only on an error; without this half-close it would wait for
        // more data after the last block.
        co_await left.async_shutdown(asio::use_awaitable);
        done.fetch_add(1);
      },
      asio::detached);
  asio::co_spawn(
      right_strand,
      [&]() -> asio::awaitable<void> {
        char buf[777];
        for (;;) {
          auto [ec, n] = co_await right.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
          got.append(buf, n);
          if (ec) {
            EXPECT_EQ(ec, asio::error::eof);
            break;
          }
        }
        done.fetch_add(1);
      },
      asio::detached);
  std::vector<std::thread> threads;
  // run_for() returns early once no work is left; the 30 seconds only bound a stalled transfer,
  // which then shows as done below 2.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run_for(30s); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
}

}  // namespace
}  // namespace zorvik
