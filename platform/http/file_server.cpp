// The file server's request flow: map → open and stat → preconditions → ranges → send.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/http/files.hpp"
#include "platform/http/open_files.hpp"
#include "platform/log/log.hpp"

namespace http {
namespace {

// Answers a request for a path below a root directory with a file, a listing, a redirect or an
// error. The serveFiles overloads all lead to serve, which maps and opens the path, then hands a
// directory without a usable index to sendListing and a regular file to sendRegularFile. Both of
// these set Last-Modified and evaluate the preconditions before they produce a body. The writer is
// the state the steps share: a field set early stays for the later steps, so the error paths take
// back Last-Modified, and fields and status must be in place before the first body byte.
constexpr std::string_view kIndexFile = "index.html";

// Adds the fields that HTML pages carry, if there are any.
void markPage(ResponseWriter& writer, const Headers* pageFields) {
  if (pageFields == nullptr) return;
  for (const auto& [name, value] : *pageFields) writer.header().set(name, value);
}

// `error` is an errno value. ENOTDIR counts as not found because it arises when a path runs
// through a regular file, as "/a.txt/b" does.
asio::awaitable<void> openFailed(ResponseWriter& writer, int error) {
  if (error == ENOENT || error == ENOTDIR) {
    co_await writeError(writer, 404, "404 page not found");
  } else if (error == EACCES || error == EPERM) {
    co_await writeError(writer, 403, "403 Forbidden");
  } else {
    co_await writeError(writer, 500, "500 Internal Server Error");
  }
}

// A 301 to a location relative to the request's path, its query kept; no body.
asio::awaitable<void> redirect(ResponseWriter& writer, const Request& request,
                               std::string_view target) {
  // The co_return below makes this a coroutine, so callers await it like the other replies
  // although nothing here suspends.
  setMovedPermanently(writer, request, target);
  co_return;
}

ConditionalHeaders conditionalHeaders(const Request& request) {
  return {.ifMatch = request.header("If-Match"),
          .ifUnmodifiedSince = request.header("If-Unmodified-Since"),
          .ifNoneMatch = request.header("If-None-Match"),
          .ifModifiedSince = request.header("If-Modified-Since")};
}

// Sets the status for a failed precondition; true when the reply is complete.
bool answeredByPreconditions(ResponseWriter& writer, const Request& request,
                             std::int64_t modified) {
  // Both failing outcomes set a status and no body, so the caller must return at once when this
  // yields true.
  switch (evaluatePreconditions(request.method, conditionalHeaders(request), modified)) {
    case Precondition::NotModified:
      writer.setStatus(304);
      return true;
    case Precondition::Failed:
      writer.setStatus(412);
      return true;
    case Precondition::Proceed:
      break;
  }
  return false;
}

// The type by extension, else sniffed from the first bytes (read with pread, so the
// body still goes out from the start).
sys::Result<std::string> contentTypeOf(int fd, std::string_view fileName, const MimeTypes& types) {
  sys::Result<std::string> result;
  // A known extension settles the type without reading the file.
  if (std::optional<std::string_view> type = types.lookup(extensionOf(fileName))) {
    result.value = *type;
    return result;
  }
  char first[kSniffLength];
  // A file shorter than the buffer gives a smaller n, and an empty one gives 0, so the sniffer
  // sees an empty view rather than uninitialised bytes.
  ssize_t n = sys::preadSome(fd, first, sizeof first, 0);
  if (n < 0) {
    result.error = sys::Error(sys::errnoText(errno));
    return result;
  }
  result.value = sniffContentType(std::string_view(first, static_cast<std::size_t>(n)));
  return result;
}

asio::awaitable<void> sendMultipart(ResponseWriter& writer, int fd,
                                    const std::vector<ByteRange>& ranges, const std::string& type,
                                    std::uint64_t size) {
  // Laid out before anything is sent, because Content-Length must cover the part heads and the
  // closing boundary as well as the file's bytes.
  MultipartLayout layout = layoutMultipart(ranges, type, size, randomBoundary());
  writer.header().set("Content-Type", layout.contentType);
  writer.header().set("Content-Length", std::to_string(layout.contentLength));
  writer.setStatus(206);
  for (const MultipartLayout::Part& part : layout.parts) {
    // A true result from either call ends the reply here, leaving the remaining parts and the
    // closing boundary unsent.
    if (co_await writer.write(part.head)) co_return;
    if (co_await writer.sendFile(fd, part.range.first, part.range.length)) co_return;
  }
  co_await writer.write(layout.tail);
}

asio::awaitable<void> sendRegularFile(ResponseWriter& writer, const Request& request,
                                      const sys::OpenResult& file, std::string_view fileName,
                                      const MimeTypes& types, const Headers* pageFields) {
  // The nanoseconds are dropped because HTTP-dates count whole seconds; a fraction would make an
  // unchanged file look newer than the date the client sends back.
  std::int64_t modified = file.info.st_mtim.tv_sec;
  // Set ahead of the preconditions so that a 304 carries the date too.
  writer.header().set("Last-Modified", httpDate(modified));
  if (answeredByPreconditions(writer, request, modified)) co_return;

  sys::Result<std::string> type = contentTypeOf(file.fd(), fileName, types);
  if (!type.ok()) {
    // The date describes the file, not the error text that replaces it.
    writer.header().remove("Last-Modified");
    co_await writeError(writer, 500, "500 Internal Server Error");
    co_return;
  }
  // A prefix test, since the type may go on with a parameter such as "; charset=utf-8". Done
  // before the range is chosen, so whole and partial replies both get the fields.
  if (type.value.starts_with("text/html")) markPage(writer, pageFields);
  auto size = static_cast<std::uint64_t>(file.info.st_size);
  // RFC 7233 3.1: "A server MUST ignore a Range header field received with a request
  // method other than GET"; HEAD answers what GET would.
  std::string_view range;
  // Other methods leave the range empty, which selects the whole file.
  if (request.method == "GET" || request.method == "HEAD") range = request.header("Range");
  // A mismatch means the client's partial copy may come from another state of the file; the whole
  // file replaces it instead of a piece that would not fit.
  if (!range.empty() && !ifRangeAllows(request.header("If-Range"), modified)) range = {};
  RangeSelection selection = selectRanges(range, size);

  Headers& headers = writer.header();
  headers.set("Accept-Ranges", "bytes");
  int fd = file.fd();
  switch (selection.verdict) {
    case RangeSelection::Verdict::Unsatisfiable:
      // RFC 7233 4.4: the 416 "SHOULD generate a Content-Range header field specifying
      // the current length of the selected representation".
      headers.set("Content-Range", "bytes */" + std::to_string(size));
      co_await writeError(writer, 416, "416 Requested Range Not Satisfiable");
      co_return;
    case RangeSelection::Verdict::Whole:
      headers.set("Content-Type", type.value);
      headers.set("Content-Length", std::to_string(size));
      co_await writer.sendFile(fd, 0, size);
      co_return;
    case RangeSelection::Verdict::Partial:
      break;
  }
  // A single range goes out as a plain body described by Content-Range; two or more need the
  // multipart form.
  if (selection.ranges.size() > 1) {
    co_await sendMultipart(writer, fd, selection.ranges, type.value, size);
    co_return;
  }
  // Relies on a Partial verdict coming with at least one range. For first 500 and length 500 of
  // 1000 bytes, the fields read "bytes 500-999/1000" and 500.
  const ByteRange& only = selection.ranges.front();
  headers.set("Content-Range", contentRange(only, size));
  headers.set("Content-Type", type.value);
  headers.set("Content-Length", std::to_string(only.length));
  writer.setStatus(206);
  co_await writer.sendFile(fd, only.first, only.length);
}

asio::awaitable<void> sendListing(ResponseWriter& writer, const Request& request,
                                  const sys::OpenResult& directory, const std::string& name,
                                  const Headers* pageFields) {
  std::int64_t modified = directory.info.st_mtim.tv_sec;
  // A directory's modification time moves when an entry is added, removed or renamed, which is
  // what the listing shows.
  writer.header().set("Last-Modified", httpDate(modified));
  if (answeredByPreconditions(writer, request, modified)) co_return;
  sys::Result<std::vector<DirectoryEntry>> entries = readDirectory(directory.fd(), name);
  if (!entries.ok()) {
    // The log gets the path and cause, while the client gets a fixed text.
    logging::logLine("http: error reading directory: " + entries.error.text());
    writer.header().remove("Last-Modified");
    co_await writeError(writer, 500, "Error reading directory");
    co_return;
  }
  std::string page = renderListing(std::move(entries.value));
  writer.header().set("Content-Type", "text/html; charset=utf-8");
  writer.header().set("Content-Length", std::to_string(page.size()));
  markPage(writer, pageFields);
  co_await writer.write(page);
}

asio::awaitable<void> serve(ResponseWriter& writer, const Request& request, std::string_view root,
                            const MimeTypes& types, const Headers* pageFields) {
  // Map.
  std::string_view path = request.decodedPath;
  // System calls end a name at the first NUL, so the file opened would not be the one the path
  // spells.
  if (path.find('\0') != std::string_view::npos) {
    co_await writeError(writer, 500, "500 Internal Server Error");
    co_return;
  }
  // Decided before opening, whether or not the file exists: "/docs/index.html" goes to "/docs/",
  // which opens the index below without another redirect.
  if (path.ends_with("/index.html")) {  // the directory's own name is the canonical one
    co_await redirect(writer, request, "./");
    co_return;
  }
  std::string name = mapFilePath(root, path);

  // Open and stat.
  sys::OpenResult file = servedFiles().open(name);
  if (file.error) {
    co_await openFailed(writer, file.error);
    co_return;
  }
  // Read from the request's path because mapFilePath has already dropped the slash from `name`.
  bool trailingSlash = path.ends_with('/');
  std::string_view fileName = lastSegment(path);
  if (S_ISDIR(file.info.st_mode)) {
    // Relative links inside the directory's page resolve only below a trailing slash.
    if (!trailingSlash) {
      // For "/docs" this gives "docs/", which the client resolves to "/docs/".
      std::string location = escapeUrlPath(std::string(fileName) + "/");
      co_await redirect(writer, request, location);
      co_return;
    }
    sys::OpenResult index = servedFiles().open(name + "/" + std::string(kIndexFile));
    // An index that fails to open for whatever reason, or is not a regular file, leads to the
    // listing.
    if (index.error || !S_ISREG(index.info.st_mode)) {
      co_await sendListing(writer, request, file, name, pageFields);
      co_return;
    }
    // Size, date and content now come from the index. The file name must change with it, or a
    // directory called "v1.js" would lend its extension to the page.
    file = std::move(index);
    fileName = kIndexFile;
  } else if (trailingSlash) {
    // For "/a/b.txt/" this gives "../b.txt", which resolves to "/a/b.txt".
    std::string location = escapeUrlPath("../" + std::string(fileName));
    co_await redirect(writer, request, location);
    co_return;
  }
  // Devices, FIFOs and sockets are not content, whatever their name (as with nginx).
  if (!S_ISREG(file.info.st_mode)) {
    co_await writeError(writer, 404, "404 page not found");
    co_return;
  }
  co_await sendRegularFile(writer, request, file, fileName, types, pageFields);
}

}  // namespace

// Not coroutines of their own: one frame less for every file request.
asio::awaitable<void> serveFiles(ResponseWriter& writer, const Request& request,
                                 std::string_view root, const MimeTypes& types) {
  return serve(writer, request, root, types, nullptr);
}

asio::awaitable<void> serveFiles(ResponseWriter& writer, const Request& request,
                                 std::string_view root, const Headers& pageFields) {
  // The returned coroutine holds references, so the type table has to outlast this call; the
  // process-wide one does.
  return serve(writer, request, root, hostMimeTypes(), &pageFields);
}

asio::awaitable<void> serveFiles(ResponseWriter& writer, const Request& request,
                                 std::string_view root) {
  return serve(writer, request, root, hostMimeTypes(), nullptr);
}

}  // namespace http
