// Slots for probes in flight, shared by every loop, first come first served.
#include "platform/probe/admission.hpp"

#include <algorithm>
#include <iterator>

namespace probe::detail {

bool Admission::acquire(Member& member) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty() && inFlight_ < slots_) {
    ++inFlight_;
    return true;
  }
  queue_.push_back(&member);
  return false;
}

bool Admission::releaseLocked(Member* self) {
  if (queue_.empty()) {
    --inFlight_;
    return false;
  }
  Member* next = queue_.front();
  queue_.pop_front();
  ++next->granted_;
  if (next == self) return true;
  next->wake();
  return false;
}

bool Admission::release(Member* self) {
  std::lock_guard<std::mutex> lock(mutex_);
  return releaseLocked(self);
}

std::size_t Admission::takeGranted(Member& member, std::size_t most) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = std::min(member.granted_, most);
  member.granted_ -= count;
  return count;
}

bool Admission::withdraw(Member& member) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Its newest entry: the older ones belong to probes that still wait longer.
  auto entry = std::find(queue_.rbegin(), queue_.rend(), &member);
  if (entry != queue_.rend()) {
    queue_.erase(std::next(entry).base());
    return false;
  }
  if (member.granted_ == 0) return false;
  // Its slot is on the way: it goes on to the next probe that waits.
  --member.granted_;
  return releaseLocked(&member);
}

void Admission::leave(Member& member, std::size_t held) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.erase(std::remove(queue_.begin(), queue_.end(), &member), queue_.end());
  held += member.granted_;
  member.granted_ = 0;
  for (; held > 0; --held) (void)releaseLocked(&member);
}

std::size_t Admission::inFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inFlight_;
}

std::size_t Admission::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

}  // namespace probe::detail
