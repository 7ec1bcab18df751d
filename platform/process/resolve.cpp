#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/process/process.hpp"

namespace process {
namespace {

// Lexical cleaning: runs of "/" merged, "." dropped, ".." dropping the element before
// it (at the root simply dropped); "" becomes ".". The file system is not consulted.
std::string cleanText(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += elements[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

// Exists (links followed), is no directory, and the effective identities may execute
// it. Where the kernel or a sandbox refuses the access check itself, the permission
// bits decide.
bool executable(const std::string& candidate) {
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (errno != ENOSYS && errno != EPERM) return false;
  return (info.st_mode & 0111) != 0;
}

sys::Error execError(const std::string& name, const char* cause) {
  return sys::Error("exec: \"" + name + "\": " + cause);
}

}  // namespace

sys::Result<std::string> resolve(const std::string& name) {
  sys::Result<std::string> result;
  if (name.empty()) {
    result.error = sys::Error("exec: no command");
    return result;
  }
  if (name.find('/') != std::string::npos) {
    result.value = name;
    return result;
  }
  const char* searchPath = std::getenv("PATH");
  // An unset or empty PATH has no entries; otherwise every ":" separates two entries.
  std::string_view entries = searchPath ? searchPath : "";
  for (std::size_t begin = 0; !entries.empty();) {
    std::size_t colon = entries.find(':', begin);
    std::string_view entry = entries.substr(
        begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin);
    std::string candidate = cleanText(std::string(entry.empty() ? "." : entry) + "/" + name);
    if (executable(candidate)) {
      // The first match ends the search, even when a later entry would be absolute.
      if (candidate.front() != '/') {
        result.error = execError(name, "cannot run executable found relative to current directory");
      } else {
        result.value = std::move(candidate);
      }
      return result;
    }
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  result.error = execError(name, "executable file not found in $PATH");
  return result;
}

std::optional<std::string> locate(const std::string& name) {
  sys::Result<std::string> found = resolve(name);
  if (!found.ok()) return std::nullopt;
  if (found.value.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return std::nullopt;
    found.value = cleanText(std::string(cwd) + "/" + found.value);
    std::free(cwd);
  }
  if (!executable(found.value)) return std::nullopt;
  return found.value;
}

}  // namespace process
