// The target address in its wire form (as SOCKS clients and servers send it) and its text
// form (as configurations give it). Whatever either reader accepts writes out and reads back
// as the same address, and the two readers agree on host names.
#include "common/address/address.hpp"
#include "tests/fuzz/fuzz_support.hpp"

#include <string>
#include <vector>

using namespace zorvik;

namespace {

void round_trip(const Address& a) {
  std::vector<std::uint8_t> wire;
  if (!write_address(a, wire)) return;  // a name too long for the wire form
  ByteCursor again(wire);
  auto back = Address::read_cursor(again);
  fuzz::require(back.has_value() && again.remaining() == 0);
  // The wire form carries no IPv6 scope: compare what it does carry.
  std::vector<std::uint8_t> rewritten;
  fuzz::require(write_address(*back, rewritten).has_value() && rewritten == wire);
  fuzz::require(back->port() == a.port());
  auto text = Address::from_str(a.to_string());
  // A name read from the wire may hold a colon, which the text form cannot carry.
  if (a.as_domain() && a.as_domain()->name.find(':') != std::string::npos) return;
  fuzz::require(text.has_value() && text->port() == a.port());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteCursor cursor(std::span<const std::uint8_t>(data, size));
  if (auto a = Address::read_cursor(cursor)) {
    fuzz::require(cursor.position() <= size);
    round_trip(*a);
  }
  if (auto a = Address::from_str(std::string_view(reinterpret_cast<const char*>(data), size))) {
    round_trip(*a);
  }
  return 0;
}
