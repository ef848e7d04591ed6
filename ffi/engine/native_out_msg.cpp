/*
 * Delivers synchronously: output() calls the host directly and never suspends, so a slow host
 * callback holds up the thread running the coroutine, while start() has nothing to prepare.
 */
#include "ffi/engine/native_out_msg.hpp"

#include "ffi/engine/engine_strings.hpp"

namespace zorvik {

boost::asio::awaitable<Result<void>> NativeOutMsg::output(RuntimeMsg msg) {
  const std::string text = msg.text();
  auto* s = zorvik_string_new(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  (void)::out_msg(s);  // the host frees the string
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> NativeOutMsg::start() { co_return Result<void>{}; }

}  // namespace zorvik
