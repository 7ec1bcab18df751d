/*
 * Sets status 301 and a Location that carries the request's raw query over, and returns that
 * location; writes no body.
 */
#include "platform/http/http.hpp"

namespace http {

std::string setMovedPermanently(ResponseWriter& writer, const Request& request,
                                std::string_view target) {
  std::string location(target);
  if (!request.rawQuery.empty()) {
    location += '?';
    location += request.rawQuery;
  }
  writer.header().set("Location", location);
  writer.setStatus(301);
  return location;
}

}  // namespace http
