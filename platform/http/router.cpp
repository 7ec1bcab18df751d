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

// A path as the router compares it: the leading "/" is optional, so that a CONNECT's
// authority is compared like the path it spells.
std::string_view withoutLeadingSlash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Whether decoding turned an escape into a "/": every "/" of the decoded path that the
// path itself doesn't have came from one.
bool hasEscapedSlash(const Request& request) {
  if (request.decodedPath.size() == request.path.size()) return false;  // nothing decoded
  return std::count(request.decodedPath.begin(), request.decodedPath.end(), '/') !=
         std::count(request.path.begin(), request.path.end(), '/');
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
  Entry entry{.route = std::move(route), .handler = std::move(handler)};
  if (entry.route.path == "/") {
    fallback_ = std::move(entry);
    return;
  }
  entries_.push_back(std::move(entry));
}

void Router::handle(std::string_view path, Handler handler) {
  handle(Route{.path = std::string(path)}, std::move(handler));
}

std::vector<std::string_view> Router::paths() const {
  std::vector<std::string_view> paths;
  for (const Entry& entry : entries_) paths.emplace_back(entry.route.path);
  if (fallback_.handler) paths.emplace_back(fallback_.route.path);
  return paths;
}

Router::Match Router::match(const Request& request) const {
  Match found;
  // CONNECT names an authority, not a path, so it is never redirected.
  if (request.method != "CONNECT" && !alreadyClean(request.path)) {
    if (std::string cleaned = cleanPath(request.path); cleaned != request.path) {
      found.kind_ = Match::Kind::Redirect;
      found.cleaned_ = std::move(cleaned);
      return found;
    }
  }
  auto matched = [&found](const Entry& entry) {
    found.kind_ = Match::Kind::Routed;
    found.entry_ = &entry;
    return found;
  };
  if (!hasEscapedSlash(request)) {
    std::string_view path = withoutLeadingSlash(request.decodedPath);
    for (const Entry& entry : entries_) {
      if (withoutLeadingSlash(entry.route.path) == path) return matched(entry);
    }
    // A path ending in "/" takes the paths below it too.
    for (const Entry& entry : entries_) {
      std::string_view subtree = withoutLeadingSlash(entry.route.path);
      if (subtree.ends_with('/') && path.starts_with(subtree) && path.size() > subtree.size()) {
        return matched(entry);
      }
    }
  }
  if (fallback_.handler) return matched(fallback_);
  return found;
}

asio::awaitable<void> Router::serve(ResponseWriter& writer, const Request& request,
                                    const Match& found) const {
  switch (found.kind_) {
    case Match::Kind::Redirect:
      co_await redirectToCanonical(writer, request, found.cleaned_);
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
