// The configuration's entity tag: the first 16 bytes of the SHA-256 of the file's
// bytes, in lower-case hex between double quotes. Strong: it changes with any byte.
#pragma once

#include <string>
#include <string_view>

#include "platform/auth/auth.hpp"

namespace config {

std::string configTag(std::string_view bytes);
std::string configTag(const auth::Digest& digest);

}  // namespace config
