// Mapping a request path to a file name, and the escapes that turn names back into
// links and locations.
#include "platform/http/files.hpp"
#include "platform/text/text.hpp"

namespace http {
namespace {

// Bytes a path may hold unescaped: RFC 3986 unreserved characters plus the sub-delims
// and ":" "@" that a segment allows, less those that mean something in HTML ("&", "'")
// or to a URL parser ("?" "#" "%"), so the result can stand in an href as it is.
bool keepsInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '/':
    case '$':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string mapFilePath(std::string_view root, std::string_view path) {
  std::string cleaned = cleanPath(path);
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  std::string name(root);
  if (cleaned != "/") name += cleaned;
  return name;
}

std::string_view lastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string escapeUrlPath(std::string_view path) {
  std::string out;
  // RFC 3986 4.2: "a path segment that contains a colon character (e.g., "this:that")
  // cannot be used as the first segment of a relative-path reference".
  if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) out = "./";
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (keepsInPath(c)) {
      out += ch;
    } else {
      out += '%';
      text::appendHex(out, c, 2, text::HexCase::Upper);
    }
  }
  return out;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace http
