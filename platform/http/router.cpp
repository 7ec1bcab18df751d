#include <algorithm>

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
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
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
  return start == path.size() + 1;
}

bool answers(const Route& route, std::string_view method) {
  return route.methods.empty() ||
         std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
}

}  // namespace

bool guards(Guard guard, std::string_view method) {
  switch (guard) {
    case Guard::UnsafeMethods:
      return method != "GET" && method != "HEAD" && method != "OPTIONS";
    case Guard::ExceptGetAndHead:
      return method != "GET" && method != "HEAD";
    case Guard::EveryMethod:
      return true;
    case Guard::Off:
      return false;
  }
  return true;
}

std::string_view Router::Match::pattern() const {
  return kind_ == Kind::Routed ? std::string_view(entry_->route.path) : std::string_view();
}

Guard Router::Match::guard() const {
  return kind_ == Kind::Routed ? entry_->route.guard : Guard::Off;
}

void Router::handle(Route route, Handler handler) {
  Entry entry{.route = std::move(route), .segments = {}, .handler = std::move(handler)};
  if (entry.route.path == "/") {
    fallback_ = std::move(entry);
    return;
  }
  decodeSegments(entry.route.path, entry.segments);
  entries_.push_back(std::move(entry));
}

void Router::handle(std::string_view path, Handler handler) {
  handle(Route{.path = std::string(path)}, std::move(handler));
}

Router::Match Router::match(const Request& request) const {
  Match found;
  // CONNECT names an authority, not a path, so it is never redirected.
  if (request.method != "CONNECT" && !alreadyClean(request.path) &&
      cleanPath(request.path) != request.path) {
    found.kind_ = Match::Kind::Redirect;
    return found;
  }
  auto matched = [&found](const Entry& entry) {
    found.kind_ = Match::Kind::Routed;
    found.entry_ = &entry;
    return found;
  };
  if (request.path.find('%') == std::string_view::npos) {
    for (const Entry& entry : entries_) {
      if (sameSegments(request.path, entry.segments)) return matched(entry);
    }
  } else if (std::vector<std::string> segments; decodeSegments(request.path, segments)) {
    for (const Entry& entry : entries_) {
      if (entry.segments == segments) return matched(entry);
    }
  }
  if (fallback_.handler) return matched(fallback_);
  return found;
}

asio::awaitable<void> Router::serve(ResponseWriter& writer, const Request& request,
                                    const Match& found) const {
  switch (found.kind_) {
    case Match::Kind::Redirect:
      co_await redirectToCanonical(writer, request, cleanPath(request.path));
      break;
    case Match::Kind::Routed:
      if (answers(found.entry_->route, request.method)) {
        co_await found.entry_->handler(writer, request);
      } else {
        co_await writeError(writer, 405, "Method not allowed");
      }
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
