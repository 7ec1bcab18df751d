// multipart/byteranges replies (RFC 7233 4.1 and appendix A), laid out before sending.
#include "platform/http/files.hpp"

namespace http {
namespace {

// 128 random bits: a collision with a file's content is not a practical concern.
constexpr std::size_t kBoundaryBytes = 16;

}  // namespace

MultipartLayout layoutMultipart(std::span<const ByteRange> ranges, std::string_view partType,
                                std::uint64_t size, std::string_view boundary) {
  MultipartLayout layout;
  layout.contentType = "multipart/byteranges; boundary=" + std::string(boundary);
  for (const ByteRange& range : ranges) {
    // The CRLF before each later boundary belongs to the boundary (RFC 2046 5.1.1).
    std::string head = layout.parts.empty() ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Type: ";
    head += partType;
    head += "\r\nContent-Range: ";
    head += contentRange(range, size);
    head += "\r\n\r\n";
    layout.contentLength += head.size() + range.length;
    layout.parts.push_back({std::move(head), range});
  }
  layout.tail = "\r\n--" + std::string(boundary) + "--\r\n";
  layout.contentLength += layout.tail.size();
  return layout;
}

std::string randomBoundary() { return sys::randomHex(kBoundaryBytes); }

}  // namespace http
