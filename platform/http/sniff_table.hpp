// The signature table behind sniffContentType: byte patterns with masks, in the order
// in which they are tried. Private to the sniffer.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace http::sniffing {

// Checks what follows a matched pattern, for the signatures that a mask cannot express.
// `window` is the whole sniffed prefix, `next` the offset just past the pattern.
using FollowUp = bool (*)(std::string_view window, std::size_t next);

struct Signature {
  std::string_view pattern;
  // A window byte matches when (byte & mask[i]) == pattern[i]; empty means all 0xFF.
  std::string_view mask;
  // Skip leading tab, line feed, form feed, carriage return and space before matching.
  bool skipWhitespace;
  std::string_view type;
  FollowUp followUp = nullptr;
};

// Every signature in order of precedence; the first match wins.
std::span<const Signature> signatures();

// Follow-ups referenced by the table, defined beside the matcher.
bool followedByTagTerminator(std::string_view window, std::size_t next);
bool hasMp4Brand(std::string_view window, std::size_t next);
bool hasWebmDocType(std::string_view window, std::size_t next);

}  // namespace http::sniffing
