// The SOCKS5 UDP header (RSV, FRAG, address) of datagrams that local clients and SOCKS5
// lines send: a header that reads writes back to the same bytes.
#include "common/bytes.hpp"
#include "outbound/socks5/udp_relay.hpp"
#include "tests/fuzz/fuzz_support.hpp"

#include <algorithm>

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteCursor cursor(std::span<const std::uint8_t>(data, size));
  auto target = socks5::UdpAssociateHeader::read_from(cursor);
  if (!target) return 0;
  fuzz::require(size >= 3 && cursor.position() <= size);
  const auto payload = std::span<const std::uint8_t>(data, size).subspan(cursor.position());
  auto again = socks5::encapsulate(data[2], *target, payload);
  fuzz::require(again.has_value());
  ByteCursor reread(*again);
  auto back = socks5::UdpAssociateHeader::read_from(reread);
  fuzz::require(back.has_value() && *back == *target);
  fuzz::require(std::equal(payload.begin(), payload.end(), again->begin() + reread.position(),
                           again->end()));
  return 0;
}
