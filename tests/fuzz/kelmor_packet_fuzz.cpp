// The Kelmor packet reader on a hostile gateway's datagrams: every packet
// type, the attribute walks of OPENACK and OPENREJ, the reject texts shown to
// users, and the data ciphers opening what the datagram carries.
#include "relay/kelmor/crypto.hpp"
#include "relay/kelmor/wire.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace zorvik;
using namespace zorvik::kelmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that any read past the datagram is caught.
  std::vector<std::uint8_t> datagram(data, data + size);
  const auto r = wire::parse(datagram);
  if (!r) return 0;
  if (const auto* rej = std::get_if<wire::Reject>(&*r)) {
    (void)rej->reject.code();
    (void)rej->reject.is_credential_error();
    const std::string shown = rej->reject.display();
    for (char c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
  } else if (const auto* d = std::get_if<wire::Data>(&*r)) {
    static const DataCipher ciphers[] = {DataCipher(Method::None, "u", "p"),
                                         DataCipher(Method::Xor, "u", "p"),
                                         DataCipher(Method::Aes, "u", "p")};
    for (const DataCipher& c : ciphers) {
      std::vector<std::uint8_t> payload(d->payload.begin(), d->payload.end());
      (void)c.open_in_place(payload);
    }
  }
  return 0;
}
