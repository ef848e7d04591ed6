// A QUIC datagram from a SOCKS5-over-QUIC server, read into a caller's buffer
// of a size the input chooses: either a clear error, or the payload copied
// whole with the source address the header names.
#include "common/bytes.hpp"
#include "outbound/socks5/quic_udp_relay.hpp"
#include "outbound/socks5/udp_relay.hpp"
#include "tests/fuzz/fuzz_support.hpp"

#include <algorithm>
#include <vector>

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t room = (std::size_t{data[0]} << 8 | data[1]) % 2048;
  const auto datagram = std::span<const std::uint8_t>(data + 2, size - 2);
  std::vector<std::uint8_t> buffer(room, 0xee);
  auto got = socks5::read_quic_datagram(datagram, buffer);
  ByteCursor cursor(datagram);
  auto header = socks5::UdpAssociateHeader::read_from(cursor);
  if (!got) {
    // Only a bad header or a payload larger than the buffer fails.
    fuzz::require(!header || cursor.remaining() > room);
    return 0;
  }
  fuzz::require(header.has_value() && *header == got->second);
  fuzz::require(got->first == cursor.remaining() && got->first <= room);
  const auto payload = cursor.rest();
  fuzz::require(std::equal(payload.begin(), payload.end(), buffer.begin()));
  return 0;
}
