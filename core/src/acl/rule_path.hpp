// Where rule files and the GeoIP database are looked for. Their names come
// from the configuration, which the user interface and downloads feed, so a
// name is only ever a plain file name inside the rule folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvik::acl {

// folder / name when name is a plain file name; nothing for "", ".", "..",
// and any name holding '/', '\\' or a NUL byte. A refused name must be treated
// as a file that cannot be opened: otherwise "../../x" or "/etc/passwd" would
// read a file outside the rule folder.
std::optional<std::filesystem::path> rule_file_path(const std::filesystem::path& folder,
                                                    std::string_view name);

}  // namespace zorvik::acl
