// Helpers shared by the socket layer's tests: run one asynchronous step to
// completion on a test's io_context with a time limit, read socket options
// back, and a resolver double.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/sys/remote_resolver.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::sys::testing {

// Runs op on io until it finishes, for at most `limit`. A step that does not
// finish in time gives a timed_out error (and a test failure) instead of
// hanging the test.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op,
      std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, op = std::move(op)]() mutable -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(op));
      },
      [](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "a test step threw";
      });
  // Run handlers one at a time so the step returns as soon as it finishes,
  // even while other work (say, a pending accept) keeps the context busy.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!out && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  if (!out) {
    ADD_FAILURE() << "a test step did not finish in time";
    return T(Error(ErrorKind::timed_out, "test step did not finish"));
  }
  return std::move(*out);
}

// An int socket option read back, or -1000 - errno when it cannot be read.
inline int read_int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1000 - errno;
  return value;
}

// Answers from a fixed table (targets by their text form) and records what
// it was asked.
class TableResolver : public RemoteResolver {
 public:
  std::map<std::string, Result<SocketAddr>> answers;
  std::vector<Address> asked;

  boost::asio::awaitable<Result<SocketAddr>> resolve_remote(const Address& target) override {
    asked.push_back(target);
    auto it = answers.find(target.to_string());
    if (it == answers.end()) co_return Error(ErrorKind::not_found, "no answer in test table");
    co_return it->second;
  }
};

}  // namespace zorvik::sys::testing
