// AnyTLS: the padding-scheme parser and size generator on any text (a server sends schemes),
// and the frame reader on what a hostile server sends, including scheme updates that replace
// the process-wide scheme. The first input byte picks which.
#include "outbound/anytls/anytls.hpp"
#include "outbound/anytls/padding.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace zorvik;
using namespace zorvik::anytls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto taken = fuzz::take_selector(std::span(data, size));
  const std::uint8_t selector = taken.first;
  fuzz::Input input = taken.second;
  if (selector & 1) {
    auto f = PaddingFactory::from_scheme(input);
    if (!f) return 0;
    for (std::uint32_t packet = 0; packet < 12; ++packet) {
      (void)f->generate_record_payload_sizes(packet);
    }
    // The client's first packets under this scheme stay within what frames carry.
    const auto auth = AnyTlsStream::auth("pw", *f);
    fuzz::require(auth.size() <= 34 + 65535);
    auto first = AnyTlsStream::setting("fuzz", *f, Address::domain("example.com", 443));
    fuzz::require(!first || first->size() <= 4 * 7 + 200 + 65535);
    return 0;
  }
  fuzz::against_server(input, [](AnyStream near) -> fuzz::asio::awaitable<void> {
    auto padding = PaddingFactory::breed();
    fuzz::require(padding.has_value());
    AnyStream s = AnyStream::make_impl<AnyTlsStream>(std::move(near), std::move(*padding));
    co_await fuzz::write_text(s, "hello");
    co_await fuzz::read_to_end(s);
  }, fuzz::pieces(selector, 11));
  // Updates from this run stay in force for the next; the scheme they leave must still give
  // packets that frames carry.
  auto current = PaddingFactory::breed();
  fuzz::require(current.has_value());
  auto first = AnyTlsStream::setting("fuzz", **current, Address::domain("example.com", 443));
  fuzz::require(!first || first->size() <= 4 * 7 + 200 + 65535);
  return 0;
}
