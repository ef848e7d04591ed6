#include "common/io/event_loops.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <vector>

namespace zorvik::io {
namespace {

// Which loop of `loops` runs `ex`, or -1.
int loop_of(EventLoops& loops, const boost::asio::any_io_executor& ex) {
  for (std::size_t k = 0; k < loops.size(); ++k) {
    if (ex == boost::asio::any_io_executor(loops.executor(k))) return static_cast<int>(k);
  }
  return -1;
}

// Work that a loop hands over on every packet goes to the other loops in turn, never to the
// caller's own; a set of one loop has only that one.
TEST(EventLoops, ConnectionExecutorApartNeverPicksTheCallersOwnLoop) {
  for (unsigned count : {1u, 2u, 4u}) {
    SCOPED_TRACE(count);
    EventLoops loops(count);
    const std::size_t own = count - 1;
    std::promise<std::vector<int>> picked;
    boost::asio::post(loops.executor(own), [&] {
      std::vector<int> out;
      for (int i = 0; i < 12; ++i) {
        out.push_back(loop_of(loops, connection_executor_apart(loops.executor(own))));
      }
      picked.set_value(out);
    });
    auto future = picked.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::vector<int> got = future.get();
    std::set<int> used(got.begin(), got.end());
    if (count == 1) {
      EXPECT_EQ(used, std::set<int>{0});
      continue;
    }
    EXPECT_FALSE(used.contains(static_cast<int>(own)));
    EXPECT_FALSE(used.contains(-1));
    EXPECT_EQ(used.size(), count - 1);  // the others, each in turn
  }
}

}  // namespace
}  // namespace zorvik::io
