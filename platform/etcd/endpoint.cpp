/*
 * Splits a comma-separated list into entries and checks each one strictly before taking it as an
 * endpoint. The list loop hands every entry to a single-entry parser, which fills in the host and
 * the port and answers yes or no. One bad entry fails the whole list, with an error quoting that
 * entry.
 */
#include <charconv>
#include <string>

#include "platform/etcd/etcd.hpp"

namespace etcd {

std::string Endpoint::url() const { return "http://" + host + ":" + port; }

namespace {

// "http://HOST:PORT" with a port of digits; HOST a name, an IPv4 literal or a bracketed
// IPv6 one. Anything after the port (a path, a query) is refused rather than dropped.
bool parseOne(std::string_view entry, Endpoint& out) {
  constexpr std::string_view kScheme = "http://";
  if (entry.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view rest = entry.substr(kScheme.size());
  std::size_t colon;
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    // The port's colon must follow the bracket at once: for "[::1]:2379" close is 4 and colon 5,
    // and the host is kept without its brackets as "::1".
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return false;
    }
    out.host = std::string(rest.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    out.host = std::string(rest.substr(0, colon));
    // With "h:80/a:1" the last colon lies inside the path, so the host would be "h:80/a"; the
    // slash gives it away.
    if (out.host.find_first_of("/[]@?#") != std::string::npos) return false;
  }
  std::string_view port = rest.substr(colon + 1);
  // At most five digits means at most 99999, so the conversion below can't overflow.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  unsigned number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  if (out.host.empty() || number == 0 || number > 65535) return false;
  out.port = std::string(port);
  return true;
}

}  // namespace

sys::Result<std::vector<Endpoint>> parseEndpoints(std::string_view list) {
  sys::Result<std::vector<Endpoint>> result;
  std::size_t begin = 0;
  // The <= lets an empty list or a trailing comma yield one empty entry, which is then refused.
  while (begin <= list.size()) {
    std::size_t end = list.find(',', begin);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(begin, end - begin);
    Endpoint endpoint;
    if (!parseOne(entry, endpoint)) {
      result.value.clear();
      result.error = sys::Error("\"" + std::string(entry) +
                                "\" is not an etcd client URL of the form http://host:port");
      return result;
    }
    result.value.push_back(std::move(endpoint));
    begin = end + 1;
  }
  return result;
}

}  // namespace etcd
