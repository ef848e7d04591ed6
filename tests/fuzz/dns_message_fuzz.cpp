// The DNS message codec on answers from upstreams and queries from local clients: whatever
// parses writes out, parses back to an equal message and writes out to the same bytes; a
// write into a small UDP buffer truncates into something readable or refuses.
#include "app/dns/message/message.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace zorvik;
using namespace zorvik::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = parse(std::span<const std::uint8_t>(data, size));
  if (!m) {
    fuzz::require(m.error().kind() == ErrorKind::invalid_data);
    return 0;
  }
  auto first = encode(*m);
  fuzz::require(first.has_value());
  auto again = parse(*first);
  fuzz::require(again.has_value() && *again == *m);
  auto second = encode(*again);
  fuzz::require(second.has_value() && *second == *first);

  std::vector<std::uint8_t> small(96);
  auto n = encode_into(*m, small, Overflow::truncate);
  if (n) {
    auto cut = parse(std::span<const std::uint8_t>(small.data(), *n));
    fuzz::require(cut.has_value() && cut->questions == m->questions && cut->edns == m->edns);
  } else {
    fuzz::require(n.error().kind() == ErrorKind::invalid_input);
  }
  return 0;
}
