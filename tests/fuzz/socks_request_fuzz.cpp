// The SOCKS4/4a and SOCKS5 request readers of the local server, fed by a hostile client: the
// first input byte picks the exchange, the rest is what the client sends.
#include "inbound/socks/socks_codec.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto taken = fuzz::take_selector(std::span(data, size));
  const std::uint8_t selector = taken.first;
  fuzz::Input input = taken.second;
  fuzz::against_server(input, [selector](AnyStream s) -> fuzz::asio::awaitable<void> {
    switch (selector % 4) {
      case 0: {
        socks::BufferedReader reader(s, 8192);
        (void)co_await socks::read_socks4_request(reader);
        break;
      }
      case 1: {
        if (!co_await socks::read_handshake_request(s)) break;
        (void)co_await socks::read_socks5_request(s);
        break;
      }
      case 2: {
        if (!co_await socks::read_handshake_request(s)) break;
        if (!co_await socks::read_passwd_auth_request(s)) break;
        (void)co_await socks::read_socks5_request(s);
        break;
      }
      default:
        (void)co_await socks::read_address(s);
        break;
    }
  }, fuzz::pieces(selector, 7));
  return 0;
}
