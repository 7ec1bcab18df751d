// Reading the status line and headers of a reply as curl passes them on.
#include <algorithm>
#include <charconv>

#include "platform/probe/internal.hpp"
#include "platform/reason/reason.hpp"
#include "platform/text/text.hpp"

namespace probe::detail {
namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "HTTP/1.1 200 OK" -> "200 OK": what follows the version and its blanks.
std::string_view afterVersion(std::string_view statusLine) {
  std::size_t blank = statusLine.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view rest = statusLine.substr(blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest;
}

// curl writes the status of HTTP/2 and HTTP/3 replies as "HTTP/2 200 ".
bool withoutReasonPhrase(std::string_view statusLine) {
  return statusLine.substr(0, 7) == "HTTP/2 " || statusLine.substr(0, 7) == "HTTP/3 ";
}

}  // namespace

// Called line by line, with `head` carrying the state between calls. The result is false only at
// the blank line ending a final reply that may have a body; otherwise it is true.
bool takeHeaderLine(ReplyHead& head, std::string_view line) {
  if (head.complete) return true;  // trailers
  // The line feed goes first, as a carriage return is at the back only once it is gone.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A fresh head, so that no Location or length of an earlier reply is carried over.
    head = ReplyHead{};
    head.statusLine = std::string(line);
    std::string_view status = afterVersion(line);
    int code = 0;
    auto [end, error] = std::from_chars(
        status.data(), status.data() + std::min<std::size_t>(status.size(), 3), code);
    // Three digits must be read: "HTTP/1.1 200 OK" stops after "200" and sets 200, while a status
    // of "20 OK" stops after two and leaves the code as reset.
    if (error == std::errc() && end == status.data() + 3) head.code = code;
    return true;
  }
  if (line.empty()) {
    if (head.code >= 100 && head.code < 200) {
      head = ReplyHead{};  // an interim reply; the real one follows
      return true;
    }
    head.complete = true;
    // A length of 0 counts only without Transfer-Encoding; 204 and 304 have no body whatever their
    // headers say.
    bool noBody =
        head.code == 204 || head.code == 304 || (head.contentLength == 0 && !head.chunked);
    return noBody;  // letting a bodiless reply finish keeps its connection for reuse
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (text::equalsIgnoringCase(name, "location")) {
    // The first non-empty Location wins; later ones are ignored.
    if (head.location.empty()) head.location = std::string(value);
  } else if (text::equalsIgnoringCase(name, "content-length")) {
    std::int64_t length = -1;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must be one number: "12" gives 12, but "12x", an empty value or one too
    // large for 64 bits gives -1, which is not mistaken for a bodiless 0.
    head.contentLength = error == std::errc() && end == value.data() + value.size() ? length : -1;
  } else if (text::equalsIgnoringCase(name, "transfer-encoding")) {
    head.chunked = true;
  }
  return true;
}

std::string statusTextOf(const ReplyHead& head) {
  // Here the text is rebuilt from the code, and is the bare number when no phrase is known for it.
  // Other replies keep the server's own wording.
  if (withoutReasonPhrase(head.statusLine)) {
    std::string text = std::to_string(head.code);
    std::string_view reason = reason::phrase(head.code);
    if (!reason.empty()) text.append(" ").append(reason);
    return text;
  }
  return std::string(afterVersion(head.statusLine));
}

}  // namespace probe::detail
