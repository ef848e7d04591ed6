/*
 * Refuses unsuitable names first, so the final join adds exactly one path component.
 */
#include "acl/rule_path.hpp"

namespace zorvik::acl {

std::optional<std::filesystem::path> rule_file_path(const std::filesystem::path& folder,
                                                    std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The explicit length 3 keeps the NUL in the set.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return folder / std::filesystem::path(std::string(name));
}

}  // namespace zorvik::acl
