/*
 * Normalises request paths and splits them into decoded segments. cleanPath resolves dots and
 * repeated slashes on the text as given, without decoding it. decodeSegments splits first and then
 * decodes each piece through unescapePath, so an escaped slash stays inside its segment.
 */
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace http {

std::string cleanPath(std::string_view path) {
  // Segments are kept as views into `path`; ".." pops the last one.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  for (std::string_view segment : kept) {
    cleaned += '/';
    cleaned += segment;
  }
  if (cleaned.empty()) return "/";
  // The loop drops the empty last segment, so "/a//b/" is "/a/b" here and gets its slash back.
  if (!path.empty() && path.back() == '/') cleaned += '/';
  return cleaned;
}

bool unescapePath(std::string_view path, std::string& out) {
  return text::percentDecode(path, out) == std::string_view::npos;
}

bool decodeSegments(std::string_view path, std::vector<std::string>& segments) {
  segments.clear();
  // Only one leading slash goes: "/a/" gives "a" and "", and "/" gives a single empty segment.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view raw =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string decoded;
    if (!unescapePath(raw, decoded)) return false;
    segments.push_back(std::move(decoded));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace http
