// The content types that every host gets by extension, whatever its own tables hold.
#pragma once

#include <span>
#include <string_view>

namespace http {

struct MimeEntry {
  std::string_view extension;  // with its dot, lower case
  std::string_view type;
};

std::span<const MimeEntry> builtinMimeTypes();

}  // namespace http
