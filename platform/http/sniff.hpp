// Content sniffing: the WHATWG MIME Sniffing algorithm for a resource of unknown type,
// as servers apply it. Looks at no more than the first 512 bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

inline constexpr std::size_t kSniffLength = 512;

// "text/html; charset=utf-8", "image/png", ..., "text/plain; charset=utf-8" when no
// binary byte occurs, else "application/octet-stream".
std::string_view sniffContentType(std::string_view data);

}  // namespace http
