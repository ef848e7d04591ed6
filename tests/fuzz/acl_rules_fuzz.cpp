// The rule-file reader on any text (rule files are downloaded with the line's settings).
#include "acl/access_control.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorvik::acl::AccessControlLoader loader;
  loader.load_rule_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
