// Path cleaning, decoding and the file path mapping.
//
// Properties: a cleaned path is canonical (one leading "/", no empty, "." or ".."
// segment, the trailing slash kept) and cleaning it again changes nothing; decoding a
// path into segments fails exactly when unescaping it whole fails, and the segments
// joined with "/" are the unescaped path; segments spelled with escapes anywhere decode
// back to themselves; a mapped file name never leaves its root; a name turned into a
// link reference unescapes to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/http/files.hpp"
#include "platform/http/http.hpp"

namespace {

using fuzzing::require;

constexpr std::string_view kRoot = "/srv/web";

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

void checkClean(std::string_view path) {
  std::string cleaned = http::cleanPath(path);
  require(http::cleanPath(cleaned) == cleaned, "cleaning is not idempotent");
  require(!cleaned.empty() && cleaned.front() == '/', "a cleaned path without a leading slash");
  std::vector<std::string_view> parts = split(std::string_view(cleaned).substr(1));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    require(parts[i] != "." && parts[i] != "..", "a dot segment survived cleaning");
    require(!parts[i].empty() || last, "an empty segment survived cleaning");
  }
  if (cleaned != "/") {
    require((cleaned.back() == '/') == (!path.empty() && path.back() == '/'),
            "the trailing slash changed");
  }
}

void checkDecode(std::string_view path) {
  std::vector<std::string> segments;
  bool decoded = http::decodeSegments(path, segments);
  std::string whole;
  std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
  bool unescaped = http::unescapePath(rest, whole);
  require(decoded == unescaped, "segments and the whole path disagree on validity");
  if (!decoded) return;
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) joined += '/';
    joined += segments[i];
  }
  require(joined == whole, "the segments don't make the unescaped path");
}

// Segments with every byte written as itself (where it may be) or as %XX.
void checkEscapedSegments(FuzzedDataProvider& input) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> segments;
  std::string path;
  int count = input.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < count; ++i) {
    std::string segment = input.ConsumeRandomLengthString(12);
    path += '/';
    for (char c : segment) {
      auto byte = static_cast<unsigned char>(c);
      if (c != '/' && c != '%' && input.ConsumeBool()) {
        path += c;
      } else {
        path += '%';
        path += kHex[byte >> 4];
        path += kHex[byte & 15];
      }
    }
    segments.push_back(std::move(segment));
  }
  std::vector<std::string> decoded;
  require(http::decodeSegments(path, decoded), "escaped segments failed to decode");
  require(decoded == segments, "escaped segments decoded differently");
}

void checkMapping(std::string_view path) {
  std::string name = http::mapFilePath(kRoot, path);
  require(name.starts_with(kRoot), "the mapped name left the root");
  std::string_view below = std::string_view(name).substr(kRoot.size());
  require(below.empty() || below.front() == '/', "the mapped name left the root");
  if (!below.empty()) {
    for (std::string_view part : split(below.substr(1))) {
      require(part != ".." && part != "." && !part.empty(), "a mapped name with a bad segment");
    }
  }
}

void checkEscapeUrl(std::string_view name) {
  std::string reference = http::escapeUrlPath(name);
  std::string back;
  require(http::unescapePath(reference, back), "an escaped name does not unescape");
  if (back.starts_with("./") && !name.starts_with("./")) back.erase(0, 2);
  require(back == name, "an escaped name unescapes to another");
  for (char c : reference) require(c != '?' && c != '#' && c != '"' && c != '<', "unsafe byte");
  std::string_view segment = http::lastSegment(name);
  require(segment.find('/') == std::string_view::npos, "the last segment holds a slash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string path = input.ConsumeRandomLengthString(512);
  checkClean(path);
  checkDecode(path);
  std::string decoded;
  if (http::unescapePath(path, decoded)) {
    checkMapping(decoded);
    checkEscapeUrl(decoded);
  }
  checkMapping(path);
  checkEscapedSegments(input);
  return 0;
}
