// An in-memory duplex byte pipe: two connected AnyStream ends, each direction with a bounded
// buffer. Meant for tests of stream layers that should not need sockets: it behaves like a
// connected TCP pair (short reads and writes, back-pressure when a direction's buffer is full,
// half-close seen as end of stream after the buffered data, close seen as end of stream by the
// peer's reads and as a broken pipe by its writes) and honours per-operation cancellation.
// Both ends may be used from different threads.
#pragma once

#include "common/io/any_stream.hpp"

#include <cstddef>
#include <limits>
#include <utility>

namespace zorvik {

struct PipeOptions {
  // Bytes buffered in each direction before writes wait for the reader.
  std::size_t capacity = 64 * 1024;
  // Most bytes one read or write operation moves; a small value forces short reads and
  // writes, so that a layer's handling of partial transfers gets exercised.
  std::size_t max_transfer = std::numeric_limits<std::size_t>::max();
};

// Returns the two connected ends; handlers of the first complete through `first_ex` (or their
// own associated executor), those of the second through `second_ex`.
std::pair<AnyStream, AnyStream> make_pipe_pair(const boost::asio::any_io_executor& first_ex,
                                               const boost::asio::any_io_executor& second_ex,
                                               PipeOptions options = {});

inline std::pair<AnyStream, AnyStream> make_pipe_pair(const boost::asio::any_io_executor& ex,
                                                      PipeOptions options = {}) {
  return make_pipe_pair(ex, ex, options);
}

}  // namespace zorvik
