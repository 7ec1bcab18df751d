/*
 * Answers with the fleet's listing as JSON: the running fleet is asked through its coroutine, a
 * status other than 200 becomes an error reply with the listing's body as its message, and nothing
 * may be cached.
 */
#include "config/fleet_handler.hpp"

#include "config/fleet.hpp"

namespace config {

boost::asio::awaitable<void> handleFleet(http::ResponseWriter& writer, const http::Request&) {
  Fleet* fleet = activeFleet();
  if (fleet == nullptr) {  // the route exists only in fleet mode
    co_await http::writeError(writer, 404, "not in fleet mode");
    co_return;
  }
  Fleet::Listing listing = co_await fleet->list();
  if (listing.status != 200) {
    co_await http::writeError(writer, listing.status, listing.body);
    co_return;
  }
  writer.header().set("Content-Type", "application/json");
  writer.header().set("Cache-Control", "no-store");  // a live view
  co_await writer.writeLast(listing.body);
}

}  // namespace config
