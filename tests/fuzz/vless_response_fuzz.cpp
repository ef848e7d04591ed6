// The VLESS client reading a hostile server's response header (version, add-ons length and
// add-ons) and the payload behind it.
#include "outbound/vless/vless.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto taken = fuzz::take_selector(std::span(data, size));
  const std::uint8_t selector = taken.first;
  fuzz::Input input = taken.second;
  fuzz::against_server(input, [](AnyStream near) -> fuzz::asio::awaitable<void> {
    static const vless::Uuid user = *vless::parse_uuid("b831381d-6324-4d53-ad4f-8cda48b30811");
    auto s = vless::VlessProxyStream::create(std::move(near), user,
                                             Address::domain("example.com", 443),
                                             SocketAddr::v4({127, 0, 0, 1}, 1), true);
    fuzz::require(s.has_value());
    co_await fuzz::write_text(*s, "hello");
    co_await fuzz::read_to_end(*s);
  }, fuzz::pieces(selector, 5));
  return 0;
}
