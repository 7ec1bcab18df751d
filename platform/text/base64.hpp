// Base64 of RFC 4648 section 4 (the standard alphabet, "=" padding), as etcd's JSON
// gateway carries keys and values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// Appends the padded encoding of `bytes`, without line breaks.
void appendBase64(std::string& out, std::string_view bytes);
std::string base64(std::string_view bytes);

// The bytes `encoded` stands for; nullopt when it is not canonical padded base64: a
// length not a multiple of four, a byte outside the alphabet (blanks and line breaks
// included), "=" anywhere but the last one or two places, or pad bits that are not zero.
std::optional<std::string> decodeBase64(std::string_view encoded);

}  // namespace text
