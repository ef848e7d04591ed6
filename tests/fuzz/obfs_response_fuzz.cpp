// The HTTP obfuscation layer skipping a hostile server's response head: the input is what the
// server sends after the client's first write (head and whatever data follows).
#include "outbound/obfs/http.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto taken = fuzz::take_selector(std::span(data, size));
  const std::uint8_t selector = taken.first;
  fuzz::Input input = taken.second;
  fuzz::against_server(input, [](AnyStream near) -> fuzz::asio::awaitable<void> {
    AnyStream s = obfs::ObfsHttpStream::wrap(std::move(near), obfs::ObfsLayer{"fuzz.example", "/"});
    co_await fuzz::write_text(s, "hello");
    co_await fuzz::read_to_end(s);
  }, fuzz::pieces(selector, 13));
  return 0;
}
