// Content types by file name extension: the built-in table and the host's tables.
#include <fcntl.h>

#include <mutex>

#include "platform/http/files.hpp"
#include "platform/http/mime_table.hpp"
#include "platform/text/text.hpp"

namespace http {

// Tried in order until one can be read. That one ends the search, so a readable copy under
// /usr/local keeps the other from being opened, and the mime.types files too.
const std::vector<std::string> kHostGlobFiles = {"/usr/local/share/mime/globs2",
                                                 "/usr/share/mime/globs2"};
// Consulted only when no globs2 file could be read. All of them are loaded, and a later file's
// type replaces an earlier one's for the same extension.
const std::vector<std::string> kHostMimeTypesFiles = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                      "/etc/apache/mime.types",
                                                      "/etc/httpd/conf/mime.types"};

namespace {

// The host's tables are a few hundred kilobytes; anything far larger is not one.
constexpr std::size_t kMaxTableSize = 16 << 20;

// The whole file, or nothing when it can't be read.
std::optional<std::string> readTable(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  sys::Result<std::string> read = sys::readWhole(fd.get(), kMaxTableSize);
  // A table over the limit counts as unreadable rather than being cut, perhaps in mid-line.
  if (!read.ok() || read.value.size() > kMaxTableSize) return std::nullopt;
  // The move is needed: `read.value` is a member, which a plain return would copy.
  return std::move(read.value);
}

// Lines are views into `text` and die with it. Blank lines are passed on too, as is a last line
// without a line feed.
template <class Function>
void forEachLine(std::string_view text, Function function) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    function(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "type/subtype" with optional parameters, no blanks in the type itself.
bool plausibleType(std::string_view type) {
  std::string_view essence = type.substr(0, type.find(';'));
  while (!essence.empty() && isBlank(essence.back())) essence.remove_suffix(1);
  std::size_t slash = essence.find('/');
  // Refuses "/html", "text" and "text/".
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == essence.size()) return false;
  for (char c : essence) {
    // The cast keeps bytes from 0x80 up from comparing as negative, and so as control characters,
    // where char is signed.
    if (isBlank(c) || static_cast<unsigned char>(c) < 0x21) return false;
  }
  return true;
}

// "text/css" becomes "text/css; charset=utf-8"; a text type that names a charset in any case, and
// every other type, stays as spelled.
std::string withCharset(std::string_view type) {
  std::string result(type);
  std::string lower = text::lowerAscii(type);
  if (lower.starts_with("text/") && lower.find("charset=") == std::string::npos) {
    result += "; charset=utf-8";
  }
  return result;
}

}  // namespace

// The extension keeps its dot: "a.tar.gz" gives ".gz", "README" gives "". Expects a bare file
// name, since "a.d/x" would give ".d/x".
std::string_view extensionOf(std::string_view fileName) {
  std::size_t dot = fileName.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : fileName.substr(dot);
}

// Built-in types go in first: loadGlobs() then leaves their extensions alone, while
// loadMimeTypes() replaces them.
MimeTypes::MimeTypes() {
  for (const MimeEntry& entry : builtinMimeTypes()) set(entry.extension, entry.type);
}

void MimeTypes::set(std::string_view extension, std::string_view type) {
  exact_.insert_or_assign(std::string(extension), std::string(type));
  lower_.insert_or_assign(text::lowerAscii(extension), std::string(type));
}

// The exact spelling wins, so ".C" and ".c" can differ; ".HTML" falls back to the entry for
// ".html". The view points into the table, so a later set() of that extension can invalidate it.
std::optional<std::string_view> MimeTypes::lookup(std::string_view extension) const {
  if (extension.empty()) return std::nullopt;
  if (auto it = exact_.find(extension); it != exact_.end()) return it->second;
  if (auto it = lower_.find(text::lowerAscii(extension)); it != lower_.end()) return it->second;
  return std::nullopt;
}

// Shared MIME-info globs2: "weight:type:glob[:flags]" lines, highest weight first, so
// the first entry for an extension is the one that counts.
bool MimeTypes::loadGlobs(const std::string& path) {
  std::optional<std::string> content = readTable(path);
  if (!content) return false;
  forEachLine(*content, [this](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    std::size_t first = line.find(':');
    if (first == std::string_view::npos || first == 0) return;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return;
    // In "50:text/html:*.html:cs" the colons are at 2 and 12, which gives the type "text/html"
    // and, once the flags are cut, the glob "*.html".
    std::string_view type = line.substr(first + 1, second - first - 1);
    std::string_view glob = line.substr(second + 1);
    glob = glob.substr(0, glob.find(':'));
    // Only plain "*.ext" globs name an extension.
    if (glob.size() < 3 || !glob.starts_with("*.")) return;
    std::string_view extension = glob.substr(1);
    if (extension.find_first_of("?*[") != std::string_view::npos) return;
    // The check respects case, so ".C" is still added after ".c".
    if (exact_.contains(extension) || !plausibleType(type)) return;
    set(extension, withCharset(type));
  });
  // True even when no line was usable: the file was read, which is what ends the search in
  // loadHostTables().
  return true;
}

// mime.types: "type ext ext ..." lines, "#" comments.
bool MimeTypes::loadMimeTypes(const std::string& path) {
  std::optional<std::string> content = readTable(path);
  if (!content) return false;
  forEachLine(*content, [this](std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && isBlank(line[at])) ++at;
      std::size_t end = at;
      while (end < line.size() && !isBlank(line[end])) ++end;
      // Trailing blanks add no field, so every field has a first character to test below.
      if (end > at) fields.push_back(line.substr(at, end - at));
      at = end;
    }
    if (fields.size() < 2 || fields[0][0] == '#' || !plausibleType(fields[0])) return;
    std::string type = withCharset(fields[0]);
    // A "#" field starts a trailing comment: "text/html html htm # web" sets ".html" and ".htm"
    // only.
    for (std::size_t i = 1; i < fields.size() && fields[i][0] != '#'; ++i) {
      set("." + std::string(fields[i]), type);
    }
  });
  return true;
}

void MimeTypes::loadHostTables(const std::vector<std::string>& globFiles,
                               const std::vector<std::string>& mimeTypesFiles) {
  for (const std::string& path : globFiles) {
    if (loadGlobs(path)) return;
  }
  for (const std::string& path : mimeTypesFiles) loadMimeTypes(path);
}

const MimeTypes& hostMimeTypes() {
  // Never destroyed: loop threads may still look types up while the process exits.
  static MimeTypes* table = nullptr;
  // The first caller reads the tables on its own thread while concurrent callers wait; afterwards
  // the table is only read, so lookups need no lock.
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    table = new MimeTypes();
    table->loadHostTables(kHostGlobFiles, kHostMimeTypesFiles);
  });
  return *table;
}

}  // namespace http
