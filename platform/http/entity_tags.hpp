// Entity tags in If-Match and If-None-Match (RFC 9110 8.8.3, 13.1.1, 13.1.2), for a
// resource whose current representation has one strong tag, or none when it doesn't
// exist. A field is a comma-separated list of tags ("x", W/"x") or "*"; members that
// don't parse as a tag match nothing.
#pragma once

#include <string_view>

namespace http {

// If-Match: true when `field` is "*" and the representation exists, or when one of its
// tags is `current` by the strong comparison (a weak tag never matches). `current` is
// the tag with its quotes, "" when there is no representation.
bool ifMatchHolds(std::string_view field, std::string_view current);

// If-None-Match's condition is false (a GET gets 304) when this returns true: "*" and
// the representation exists, or one of its tags is `current` by the weak comparison.
bool noneMatchFails(std::string_view field, std::string_view current);

}  // namespace http
