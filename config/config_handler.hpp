// "/api/config": GET returns the configuration file's bytes as stored; POST replaces it
// with the first JSON value of the body (an object, or null).
#pragma once

#include "config/save_queue.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"

namespace config {

// A larger body is refused: documents are held whole in memory.
inline constexpr std::size_t kConfigBodyLimit = 64u << 20;

boost::asio::awaitable<void> handleConfig(http::ResponseWriter& writer,
                                          const http::Request& request);

// Saves `document` (read from a body or a version's bytes) as a POST does, through the
// same group commit, budget and If-Match, as the action `asked` names (who asked and
// when are filled in here), and answers: 200 once durable, 400, 412, 500 or 503. The
// action goes into the activity record.
boost::asio::awaitable<void> saveDocument(http::ResponseWriter& writer,
                                          const http::Request& request,
                                          sys::HandOver<sys::Result<json::CanonicalText>> document,
                                          sys::HandOver<SaveRequest> asked);

// Reads a whole text as a save reads a body, under the same budget.
sys::Result<json::CanonicalText> readDocumentText(std::string_view text);

}  // namespace config
