#include "platform/sys/kept_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace sys {

std::shared_ptr<const UniqueFd> KeptFiles::find(const std::string& path, struct stat& info) {
  std::lock_guard lock(mutex_);
  auto it = kept_.find(path);
  if (it == kept_.end()) return nullptr;
  it->second.lastUse = Clock::now();
  info = it->second.info;
  return it->second.descriptor;
}

void KeptFiles::keep(const std::string& path, std::shared_ptr<const UniqueFd> descriptor,
                     const struct stat& info) {
  // Declared before the lock, so it is destroyed after the unlock; a close that takes long then
  // holds up no other user of the map.
  std::vector<std::shared_ptr<const UniqueFd>> released;  // closed outside the lock
  std::lock_guard lock(mutex_);
  Clock::time_point now = Clock::now();
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (now - it->second.lastUse > rules_.idleLimit) {
      released.push_back(std::move(it->second.descriptor));
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  // Replacing a path already kept needs no room. With limit 2 and A and B kept, keeping C evicts
  // the less recently used, keeping B again evicts neither.
  if (kept_.size() >= rules_.limit && !kept_.contains(path)) {
    auto oldest = kept_.begin();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    // With limit 0 the map is empty here and there is nothing to evict.
    if (oldest != kept_.end()) {
      released.push_back(std::move(oldest->second.descriptor));
      kept_.erase(oldest);
    }
  }
  if (rules_.limit == 0) return;
  Kept& entry = kept_[path];
  // Null for a new entry; for a replaced one, this keeps the assignment below from closing the old
  // descriptor under the lock.
  released.push_back(std::move(entry.descriptor));
  entry = Kept{std::move(descriptor), info, now};
}

void KeptFiles::forget(const std::string& path) {
  std::shared_ptr<const UniqueFd> released;
  std::lock_guard lock(mutex_);
  auto it = kept_.find(path);
  if (it == kept_.end()) return;
  released = std::move(it->second.descriptor);
  kept_.erase(it);
}

bool KeptFiles::clear() {
  std::unordered_map<std::string, Kept> released;
  std::lock_guard lock(mutex_);
  released.swap(kept_);
  return !released.empty();
}

std::size_t KeptFiles::size() {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

OpenResult KeptFiles::openAnew(const std::string& path) {
  OpenResult opened;
  int fd = ::open(path.c_str(), rules_.openFlags);
  // Descriptors the cache holds are the first to give up when they run out.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && clear()) {
    // Descriptors still shared with callers stay open after clear, so this attempt can fail too;
    // its errno is the one reported.
    fd = ::open(path.c_str(), rules_.openFlags);
  }
  if (fd < 0) {
    opened.error = errno;
    return opened;
  }
  // Owned before fstat, so that a failure there closes the descriptor on return.
  auto descriptor = std::make_shared<UniqueFd>(fd);
  if (::fstat(fd, &opened.info) != 0) {
    opened.error = errno;
    return opened;
  }
  opened.descriptor = std::move(descriptor);
  return opened;
}

OpenResult KeptFiles::open(const std::string& path, const struct stat* now) {
  OpenResult opened;
  struct stat then;
  if (std::shared_ptr<const UniqueFd> kept = find(path, then)) {
    if (now != nullptr) opened.info = *now;
    bool seen = now != nullptr || ::stat(path.c_str(), &opened.info) == 0;
    if (seen && unchangedSince(then, opened.info)) {
      opened.descriptor = std::move(kept);
      return opened;
    }
    forget(path);
  }
  opened = openAnew(path);
  if (opened.descriptor && S_ISREG(opened.info.st_mode)) keep(path, opened.descriptor, opened.info);
  return opened;
}

}  // namespace sys
