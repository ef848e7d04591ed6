// The strict JSON reader on any text: a document or an error, never a crash.
#include "common/json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zorvik::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
