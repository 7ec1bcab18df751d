// Directory listings: the entries of a directory as a page of links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/http/files.hpp"

namespace http {

sys::Result<std::vector<DirectoryEntry>> readDirectory(int fd, const std::string& path) {
  sys::Result<std::vector<DirectoryEntry>> result;
  // The stream takes its own descriptor, so the caller's stays open and owned.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    result.error = sys::fileError("readdir", path, errno);
    return result;
  }
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    result.error = sys::fileError("readdir", path, errno);
    ::close(own);
    return result;
  }
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) result.error = sys::fileError("readdir", path, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems don't say; a link is shown as what it is, not what it names.
      struct stat info {};
      isDirectory = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(info.st_mode);
    }
    result.value.push_back({std::string(name), isDirectory});
  }
  ::closedir(dir);
  if (result.error) result.value.clear();
  return result;
}

std::string renderListing(std::vector<DirectoryEntry> entries) {
  // std::string compares as unsigned bytes: the names' byte order.
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  std::string page = "<pre>\n";
  for (const DirectoryEntry& entry : entries) {
    std::string name = entry.name;
    if (entry.isDirectory) name += '/';
    page += "<a href=\"";
    page += escapeUrlPath(name);
    page += "\">";
    page += escapeHtml(name);
    page += "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

}  // namespace http
