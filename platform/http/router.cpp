/*
 * Maps a request path to a handler and runs it. handle fills a list of exact patterns, split into
 * decoded segments, and a fallback for "/". match first checks that the path is canonical, then
 * walks the list in order of registration, so the first of two equal patterns wins. serve acts on
 * the result with a redirect, a handler or a 404. A Match points into the route list, so no route
 * may be added between match and serve.
 */
#include "platform/http/files.hpp"
#include "platform/http/http.hpp"

namespace http {
namespace {

asio::awaitable<void> redirectToCanonical(ResponseWriter& writer, const Request& request,
                                          const std::string& cleaned) {
  std::string location = setMovedPermanently(writer, request, cleaned);
  bool get = request.method == "GET";
  if (get || request.method == "HEAD") {
    writer.header().set("Content-Type", "text/html; charset=utf-8");
  }
  // HEAD gets the Content-Type a GET would; other methods get the bare 301 with no body.
  if (get) {
    co_await writer.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
  }
}

asio::awaitable<void> notFound(ResponseWriter& writer, const Request&) {
  co_await writeError(writer, 404, "404 page not found");
}

// Whether cleanPath would give `path` back unchanged: it begins with "/" and has no
// empty (but the last), "." or ".." segment. Most requests are clean; this spares them
// building the cleaned copy.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (std::size_t start = 1;;) {
    std::size_t slash = path.find('/', start);
    // On the last segment slash is npos, and substr clips the huge count to the end of the path.
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    // Tested after the end check, so the empty last segment of "/a/" passes while "/a//b" fails.
    if (segment.empty()) return false;
    start = slash + 1;
  }
}

// The segments of a path without escapes compared as they stand, with no decoded copy.
bool sameSegments(std::string_view path, const std::vector<std::string>& segments) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (const std::string& expected : segments) {
    if (start > path.size()) return false;
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) != expected) return false;
    start = end + 1;
  }
  // Only a path used up with its last segment leaves start one past its size: "a/" against "a"
  // alone stops at 2, not 3.
  return start == path.size() + 1;
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
  // Kept out of the list, so it is tried only after the routes; registering "/" again replaces the
  // handler.
  if (pattern == "/") {
    fallback_ = std::move(handler);
    return;
  }
  Route route;
  route.pattern = pattern;
  decodeSegments(pattern, route.segments);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

Router::Match Router::match(const Request& request) const {
  Match found;
  // CONNECT names an authority, not a path, so it is never redirected.
  if (request.method != "CONNECT" && !alreadyClean(request.path) &&
      cleanPath(request.path) != request.path) {
    found.kind_ = Match::Kind::Redirect;
    return found;
  }
  auto matched = [&found](const Route& route) {
    found.kind_ = Match::Kind::Route;
    found.route_ = &route;
    found.pattern_ = route.pattern;
    return found;
  };
  // A path with a bad escape fails to decode and matches no route, which leaves it to the fallback
  // if there is one.
  if (request.path.find('%') == std::string_view::npos) {
    for (const Route& route : routes_) {
      if (sameSegments(request.path, route.segments)) return matched(route);
    }
  } else if (std::vector<std::string> segments; decodeSegments(request.path, segments)) {
    for (const Route& route : routes_) {
      if (route.segments == segments) return matched(route);
    }
  }
  if (fallback_) {
    found.kind_ = Match::Kind::Fallback;
    found.pattern_ = "/";
  }
  return found;
}

asio::awaitable<void> Router::serve(ResponseWriter& writer, const Request& request,
                                    const Match& found) const {
  switch (found.kind_) {
    case Match::Kind::Redirect:
      // The match records only that a redirect is due, so the cleaned path is built again here.
      co_await redirectToCanonical(writer, request, cleanPath(request.path));
      break;
    case Match::Kind::Route:
      co_await found.route_->handler(writer, request);
      break;
    case Match::Kind::Fallback:
      co_await fallback_(writer, request);
      break;
    case Match::Kind::NotFound:
      co_await notFound(writer, request);
      break;
  }
}

asio::awaitable<void> Router::serve(ResponseWriter& writer, const Request& request) const {
  co_await serve(writer, request, match(request));
}

}  // namespace http
