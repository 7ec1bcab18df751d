// File-system helpers of the end-to-end tests: the temporary files saves leave beside a
// configuration, and a small file system that fills up.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace testing_support {

// The names, sorted, of the save temporaries in `directory` (".config.json.tmp-..."):
// every name holding ".tmp-", so that one a save of any file left is seen too.
inline std::vector<std::string> saveTemporaries(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A tmpfs of `bytes` mounted at `mountPoint` (made when missing) while this lives: a real
// file system that runs out of room. Only root may mount one; when it could not be
// mounted, whyNot() says why, for the test to skip with.
class SmallTmpfs {
 public:
  SmallTmpfs(std::string mountPoint, std::size_t bytes) : mountPoint_(std::move(mountPoint)) {
    if (::geteuid() != 0) {
      whyNot_ = "mounting a small file system needs root";
      return;
    }
    ::mkdir(mountPoint_.c_str(), 0755);
    std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      whyNot_ = std::string("can't mount a tmpfs here: ") + std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    if (mounted()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return whyNot_.empty(); }
  const std::string& whyNot() const { return whyNot_; }
  const std::string& path() const { return mountPoint_; }

 private:
  std::string mountPoint_;
  std::string whyNot_;
};

}  // namespace testing_support
