// "/api/config/history": the versions of the configuration, newest first;
// "/api/config/history/ID": a version's bytes; "/api/config/history/ID/restore" (POST):
// saves a version as the new configuration, as a save would. Without -history, 404.
// "/api/activity": the record of saves, restores, starts, stops and restarts.
#pragma once

#include "platform/http/http.hpp"

namespace config {

boost::asio::awaitable<void> handleHistory(http::ResponseWriter& writer,
                                           const http::Request& request);
// Every path below "/api/config/history/".
boost::asio::awaitable<void> handleHistoryVersion(http::ResponseWriter& writer,
                                                  const http::Request& request);
boost::asio::awaitable<void> handleActivity(http::ResponseWriter& writer,
                                            const http::Request& request);

}  // namespace config
