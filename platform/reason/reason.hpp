// The standard reason phrases of HTTP status codes: data shared by the server, which
// writes them in its status lines, and the probe, which reports them for replies that
// carry none.
#pragma once

#include <string_view>

namespace reason {

// The reason phrase registered for `code` ("Not Found" for 404), "" when unknown.
std::string_view phrase(int code);

}  // namespace reason
