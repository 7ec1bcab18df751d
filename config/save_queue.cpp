#include "config/save_queue.hpp"

#include <exception>
#include <string>
#include <utility>

namespace config {

SaveQueue::SaveQueue(Write write, Start start)
    : write_(std::move(write)), start_(std::move(start)) {}

void SaveQueue::save(json::CanonicalText document, Done done) {
  // Declared before the lock, so that a superseded document is freed after it is let go.
  json::CanonicalText superseded;
  bool mustStart = false;
  {
    std::lock_guard lock(mutex_);
    superseded = std::exchange(next_.newest, std::move(document));
    next_.waiting.push_back(std::move(done));
    if (state_ == State::idle) {
      state_ = State::writing;
      mustStart = true;
    }
  }
  if (mustStart) startWriter();
}

void SaveQueue::startWriter() {
  sys::Error failed;
  try {
    start_([this] { writeGroups(); });
    return;
  } catch (const std::exception& e) {
    failed = sys::Error(std::string("could not start the write: ") + e.what());
  } catch (...) {
    failed = sys::Error("could not start the write");
  }
  // No writer runs: the group fails as a failed write would, and the next save starts
  // a writer again.
  Group group;
  {
    std::lock_guard lock(mutex_);
    group = std::exchange(next_, Group{});
    state_ = State::idle;
  }
  group.newest = json::CanonicalText();
  for (Done& done : group.waiting) done(failed);
}

void SaveQueue::writeGroups() {
  Group group;
  {
    std::lock_guard lock(mutex_);
    group = std::exchange(next_, Group{});
  }
  for (;;) {
    sys::Error saved = write_(group.newest);
    // Given back before the saves are answered: a client that was told its save is
    // done may send a new one at once, and it counts against the same memory.
    group.newest = json::CanonicalText();
    std::vector<Done> answered = std::move(group.waiting);
    bool more;
    {
      std::lock_guard lock(mutex_);
      group = std::exchange(next_, Group{});
      more = !group.waiting.empty();
      if (!more) state_ = State::idle;
    }
    // Nothing of this queue is touched after the last save is answered, so that its
    // owner may destroy it then.
    for (Done& done : answered) done(saved);
    if (!more) return;
  }
}

}  // namespace config
