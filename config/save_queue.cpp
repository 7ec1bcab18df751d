#include "config/save_queue.hpp"

#include <utility>

namespace config {

SaveQueue::SaveQueue(Write write, Start start)
    : write_(std::move(write)), start_(std::move(start)) {}

void SaveQueue::save(json::CanonicalText document, Done done) {
  // Declared before the lock, so that a superseded document is freed after it is let go.
  json::CanonicalText superseded;
  bool startWriter = false;
  {
    std::lock_guard lock(mutex_);
    superseded = std::exchange(next_.newest, std::move(document));
    next_.waiting.push_back(std::move(done));
    if (state_ == State::idle) {
      state_ = State::writing;
      startWriter = true;
    }
  }
  if (startWriter) start_([this] { writeGroups(); });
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
