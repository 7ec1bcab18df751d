// The static file server: every request answered from a file below a root directory.
//
// A request goes through fixed steps, each its own function: map the path → open and
// stat → evaluate the preconditions (RFC 7232) → select the byte ranges (RFC 7233) →
// send. Bodies go from the file to the socket with sendfile(2); nothing is read whole
// into memory. Regular files stay open between requests while unchanged
// (open_files.hpp), but their bytes are read anew each time. Files are opened, examined
// and sniffed on the loop thread that serves the request, as nginx does with local
// files: those calls are short and never wait for a peer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/sys/sys.hpp"

namespace http {

class MimeTypes;

// Serves the request from the directory `root`, with the process-wide type table.
asio::awaitable<void> serveFiles(ResponseWriter& writer, const Request& request,
                                 std::string_view root);
// The same with a given type table (tests use tables of their own).
asio::awaitable<void> serveFiles(ResponseWriter& writer, const Request& request,
                                 std::string_view root, const MimeTypes& types);
// The same, with `pageFields` added to every reply that carries an HTML page (a file of
// a text/html type, a listing); they must outlive the reply.
asio::awaitable<void> serveFiles(ResponseWriter& writer, const Request& request,
                                 std::string_view root, const Headers& pageFields);

// ---- Mapping -------------------------------------------------------------------------

// The file that the percent-decoded `path` names below `root`: a leading "/" added and
// the path cleaned without a trailing slash, so that ".." can never climb above `root`.
// "/" names `root` itself.
std::string mapFilePath(std::string_view root, std::string_view path);
// The last segment of `path`, trailing slashes ignored ("" for "/").
std::string_view lastSegment(std::string_view path);
// `path` as a relative URL reference that resolves to that very path: bytes a path
// must not hold are percent-encoded, and "./" goes in front when the first segment
// holds a ":" that would read as a scheme.
std::string escapeUrlPath(std::string_view path);
// & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string escapeHtml(std::string_view text);

// ---- Content types -------------------------------------------------------------------

// The extension of a file name, from its last dot ("" without a dot).
std::string_view extensionOf(std::string_view fileName);

// Content types by extension: the built-in table, plus the host's tables once loaded.
class MimeTypes {
 public:
  MimeTypes();  // the built-in table alone

  // Reads the host's tables: the first readable of `globFiles` alone, its entries never
  // replacing a known type; only when none is readable, each readable one of
  // `mimeTypesFiles` in order, each entry replacing an earlier one. A "text/" type
  // without a charset gets "; charset=utf-8".
  void loadHostTables(const std::vector<std::string>& globFiles,
                      const std::vector<std::string>& mimeTypesFiles);

  // The type of an extension such as ".js": looked up as written, then in lower case.
  std::optional<std::string_view> lookup(std::string_view extension) const;

 private:
  bool loadGlobs(const std::string& path);
  bool loadMimeTypes(const std::string& path);
  void set(std::string_view extension, std::string_view type);

  std::map<std::string, std::string, std::less<>> exact_;
  std::map<std::string, std::string, std::less<>> lower_;
};

// Where the host keeps its tables, in the order they are tried.
extern const std::vector<std::string> kHostGlobFiles;
extern const std::vector<std::string> kHostMimeTypesFiles;

// The process-wide table: built in, plus the host's tables, loaded once on first use.
const MimeTypes& hostMimeTypes();

// ---- Dates ---------------------------------------------------------------------------

// Seconds since the epoch of an HTTP-date in any of the three forms that RFC 7231
// 7.1.1.1 makes recipients accept: IMF-fixdate, the obsolete RFC 850 form and asctime's.
// `currentYear` places the two-digit years of the RFC 850 form.
std::optional<std::int64_t> parseHttpDate(std::string_view text);
std::optional<std::int64_t> parseHttpDate(std::string_view text, int currentYear);

// ---- Conditional requests ------------------------------------------------------------

enum class Precondition { Proceed, NotModified, Failed };  // go on, 304, 412

struct ConditionalHeaders {
  std::string_view ifMatch = {};
  std::string_view ifUnmodifiedSince = {};
  std::string_view ifNoneMatch = {};
  std::string_view ifModifiedSince = {};
};

// RFC 7232 section 6 for a resource that exists, has the modification time `modified`
// (whole seconds) as its only validator and no entity tag.
Precondition evaluatePreconditions(std::string_view method, const ConditionalHeaders& headers,
                                   std::int64_t modified);
// Whether a Range may be honoured under `ifRange` (true when it is empty): only a date
// equal to `modified` matches; an entity tag never does, since none is produced.
bool ifRangeAllows(std::string_view ifRange, std::int64_t modified);

// ---- Byte ranges ---------------------------------------------------------------------

// More ranges than this in one request are ignored and the whole file is sent: each
// part costs a header block, so many tiny ranges would multiply the reply's size.
inline constexpr std::size_t kMaxRanges = 100;

// One byte range as written; numbers too large for 64 bits saturate.
struct RangeSpec {
  bool suffix = false;                // "-N": the last N bytes
  std::uint64_t first = 0;            // first-byte-pos, or N for a suffix
  std::optional<std::uint64_t> last;  // last-byte-pos, absent when open-ended
  bool operator==(const RangeSpec&) const = default;
};

struct ParsedRange {
  enum class Kind { Bytes, OtherUnit, TooMany, Malformed } kind = Kind::Malformed;
  std::vector<RangeSpec> items;  // for Bytes
};

// Parses a Range header value (RFC 7233 2.1).
ParsedRange parseRange(std::string_view value);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct RangeSelection {
  // Whole: no usable Range, send everything with 200. Partial: 206 with `ranges`.
  // Unsatisfiable: 416.
  enum class Verdict { Whole, Partial, Unsatisfiable } verdict = Verdict::Whole;
  std::vector<ByteRange> ranges;
};

// The ranges of a Range header value that a file of `size` bytes satisfies, in the
// order asked for. An empty value selects the whole file; so do ranges that add up to
// more than the file.
RangeSelection selectRanges(std::string_view value, std::uint64_t size);

// "bytes FIRST-LAST/SIZE".
std::string contentRange(const ByteRange& range, std::uint64_t size);

// A multipart/byteranges body laid out up front, so that its length is known before
// the first byte and each part's bytes can go out with sendfile.
struct MultipartLayout {
  struct Part {
    std::string head;  // boundary line and part headers, before the part's bytes
    ByteRange range;
  };
  std::string contentType;  // "multipart/byteranges; boundary=..."
  std::vector<Part> parts;
  std::string tail;  // the closing boundary
  std::uint64_t contentLength = 0;
};

MultipartLayout layoutMultipart(std::span<const ByteRange> ranges, std::string_view partType,
                                std::uint64_t size, std::string_view boundary);
// A boundary that no file's content is likely to hold: random hex digits.
std::string randomBoundary();

// ---- Directory listings --------------------------------------------------------------

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;
  bool operator==(const DirectoryEntry&) const = default;
};

// The entries of the open directory `fd` ("." and ".." left out), in no order. `path`
// names it in the error: "readdir web/x: not a directory".
sys::Result<std::vector<DirectoryEntry>> readDirectory(int fd, const std::string& path);
// "<pre>\n", one link per entry in byte order of the names, "</pre>\n".
std::string renderListing(std::vector<DirectoryEntry> entries);

}  // namespace http
