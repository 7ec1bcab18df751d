#include "platform/http/open_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace http {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
// A file nobody asked for in this long is let go when the cache is next changed, so a
// removed file's space is not held for long on a server that keeps serving.
constexpr std::chrono::seconds kIdleLimit{10};

using Clock = std::chrono::steady_clock;

struct Kept {
  std::shared_ptr<const OpenedFile> file;
  struct stat info {};
  Clock::time_point lastUse;
};

class Cache {
 public:
  std::shared_ptr<const OpenedFile> find(const std::string& name, struct stat& info) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(name);
    if (it == kept_.end()) return nullptr;
    it->second.lastUse = Clock::now();
    info = it->second.info;
    return it->second.file;
  }

  void keep(const std::string& name, std::shared_ptr<const OpenedFile> file,
            const struct stat& info) {
    std::vector<std::shared_ptr<const OpenedFile>> released;  // closed outside the lock
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (now - it->second.lastUse > kIdleLimit) {
        released.push_back(std::move(it->second.file));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
    if (kept_.size() >= kKeptFilesLimit && !kept_.contains(name)) {
      auto oldest = kept_.begin();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      }
      released.push_back(std::move(oldest->second.file));
      kept_.erase(oldest);
    }
    Kept& entry = kept_[name];
    released.push_back(std::move(entry.file));
    entry = Kept{std::move(file), info, now};
  }

  void forget(const std::string& name) {
    std::shared_ptr<const OpenedFile> released;
    std::lock_guard lock(mutex_);
    auto it = kept_.find(name);
    if (it == kept_.end()) return;
    released = std::move(it->second.file);
    kept_.erase(it);
  }

  // Lets every kept file go; true when there were any.
  bool clear() {
    std::unordered_map<std::string, Kept> released;
    std::lock_guard lock(mutex_);
    released.swap(kept_);
    return !released.empty();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
};

Cache& cache() {
  static Cache* instance = new Cache;  // never destroyed: loops may still serve at exit
  return *instance;
}

OpenFile openAnew(const std::string& name) {
  OpenFile opened;
  int fd = ::open(name.c_str(), kOpenFlags);
  // Descriptors the cache holds are the first to give up when they run out.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && cache().clear()) {
    fd = ::open(name.c_str(), kOpenFlags);
  }
  if (fd < 0) {
    opened.error = errno;
    return opened;
  }
  auto file = std::make_shared<OpenedFile>();
  file->fd = sys::UniqueFd(fd);
  if (::fstat(fd, &opened.info) != 0) {
    opened.error = errno;
    return opened;
  }
  opened.file = std::move(file);
  return opened;
}

}  // namespace

OpenFile openFile(const std::string& name) {
  OpenFile opened;
  struct stat then;
  if (std::shared_ptr<const OpenedFile> kept = cache().find(name, then)) {
    if (::stat(name.c_str(), &opened.info) == 0 && sys::unchangedSince(then, opened.info)) {
      opened.file = std::move(kept);
      return opened;
    }
    cache().forget(name);
  }
  opened = openAnew(name);
  if (opened.file && S_ISREG(opened.info.st_mode)) cache().keep(name, opened.file, opened.info);
  return opened;
}

std::size_t keptFileCount() { return cache().size(); }

}  // namespace http
