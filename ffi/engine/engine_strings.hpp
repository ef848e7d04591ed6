// The heap objects behind the C interface's engine strings and lists.
#pragma once

#include "ffi/common/zorvik_engine.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ZorvikString {
  std::string bytes;
};

struct ZorvikStringList {
  std::vector<std::unique_ptr<ZorvikString>> items;
};

namespace zorvik {

// Owning handles for arguments handed over by the host: freed on every path.
using OwnedString = std::unique_ptr<ZorvikString>;
using OwnedList = std::unique_ptr<ZorvikStringList>;

inline std::string_view view(const OwnedString& s) {
  return s ? std::string_view(s->bytes) : std::string_view();
}

}  // namespace zorvik
