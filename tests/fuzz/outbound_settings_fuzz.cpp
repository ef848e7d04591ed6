// The outbound settings reader (the line's JSON from the service) on any text.
#include "outbound/outbound_conf.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zorvik::OutboundConf::from_settings_json(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
