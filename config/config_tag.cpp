#include "config/config_tag.hpp"

namespace config {

namespace {

// 128 bits: versions of one file never share a tag by chance.
constexpr std::size_t kTagHexDigits = 32;

}  // namespace

std::string configTag(const auth::Digest& digest) {
  return "\"" + auth::hex(digest).substr(0, kTagHexDigits) + "\"";
}

std::string configTag(std::string_view bytes) { return configTag(auth::sha256(bytes)); }

}  // namespace config
