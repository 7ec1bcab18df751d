// The process-wide index of idle probe connections.
#include "platform/probe/idle_pool.hpp"

#include <algorithm>
#include <iterator>

namespace probe::detail {

std::size_t IdlePool::reservedLocked(std::string_view destination) const {
  for (const Reservation& entry : reserved_) {
    if (entry.destination == destination) return entry.count;
  }
  return 0;
}

// Like the other Locked helpers, this expects the caller to hold mutex_ and must not lock it
// itself: std::mutex is not recursive.
std::size_t IdlePool::countLocked(std::string_view destination) const {
  auto idle = std::count_if(idle_.begin(), idle_.end(), [destination](const Connection& c) {
    return c.destination == destination;
  });
  return static_cast<std::size_t>(idle) + reservedLocked(destination);
}

// Reservations count like idle connections, so a promised place is not given away. With
// perDestination 2, one idle and one reserved make 2 < 2 false: no room.
bool IdlePool::roomLocked(std::string_view destination) const {
  return idle_.size() + reservedTotal_ < limits_.total &&
         countLocked(destination) < limits_.perDestination;
}

void IdlePool::releaseLocked(std::string_view destination) {
  auto entry =
      std::find_if(reserved_.begin(), reserved_.end(),
                   [destination](const Reservation& r) { return r.destination == destination; });
  // Without a matching reservation nothing changes, which keeps the unsigned counters from
  // wrapping below zero. Entries are erased at zero, so reservedTotal_ stays the sum of the counts
  // left.
  if (entry == reserved_.end()) return;
  --reservedTotal_;
  if (--entry->count == 0) reserved_.erase(entry);
}

std::optional<IdlePool::Connection> IdlePool::take(std::string_view destination, Holder preferred,
                                                   Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto chosen = idle_.end();
  // Newest first: a connection that was just used is the likeliest to be still open.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    // An entry past its time is skipped, not removed: it stays in the index until its own holder
    // collects it with expire() or takeAll(), or drops it with forget().
    if (it->destination != destination || now - it->since >= limits_.idle) continue;
    // The first match is the newest and stays the fallback while the scan looks for one of the
    // preferred holder's. base() points one past the reverse iterator's element, hence the prev.
    if (chosen == idle_.end()) chosen = std::prev(it.base());
    if (it->holder == preferred) {
      chosen = std::prev(it.base());
      break;
    }
  }
  if (chosen == idle_.end()) return std::nullopt;
  Connection taken = std::move(*chosen);
  idle_.erase(chosen);
  return taken;
}

// The check and the count happen under one lock, so two loops cannot both get the last place. Each
// success needs one release() or one put() with reserved set, or the place stays taken.
bool IdlePool::reserve(std::string_view destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!roomLocked(destination)) return false;
  ++reservedTotal_;
  for (Reservation& entry : reserved_) {
    if (entry.destination == destination) {
      ++entry.count;
      return true;
    }
  }
  reserved_.push_back({std::string(destination), 1});
  return true;
}

void IdlePool::release(std::string_view destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseLocked(destination);
}

bool IdlePool::put(Connection connection, bool reserved) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Given back before the room check, or the connection would compete with its own reservation:
  // with perDestination 2, one idle plus this one would read as full, while after the release 1 <
  // 2 lets it in.
  if (reserved) releaseLocked(connection.destination);
  auto held = std::find_if(idle_.begin(), idle_.end(), [&connection](const Connection& c) {
    return c.holder == connection.holder && c.fd == connection.fd;
  });
  // Removing the old entry before the room check keeps it from counting twice, and the push below
  // puts the connection at the newest end, where take() looks first.
  if (held != idle_.end()) idle_.erase(held);  // in use meanwhile without take()
  if (!roomLocked(connection.destination)) return false;
  idle_.push_back(std::move(connection));
  return true;
}

void IdlePool::forget(Holder holder, int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(idle_,
                [holder, fd](const Connection& c) { return c.holder == holder && c.fd == fd; });
}

std::vector<IdlePool::Connection> IdlePool::expire(Holder holder, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Connection> expired;
  std::erase_if(idle_, [&](Connection& c) {
    // Exactly at the limit counts as expired, matching take(), so no entry is both refused there
    // and kept here.
    if (c.holder != holder || now - c.since < limits_.idle) return false;
    expired.push_back(std::move(c));
    return true;
  });
  return expired;
}

std::optional<IdlePool::Clock::time_point> IdlePool::nextExpiry(Holder holder) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Clock::time_point> next;
  for (const Connection& c : idle_) {
    if (c.holder != holder) continue;
    // Every entry is checked because the caller supplies since, so the order of insertion need not
    // be the order of expiry.
    Clock::time_point due = c.since + limits_.idle;
    if (!next || due < *next) next = due;
  }
  return next;
}

// Reservations name no holder and are left alone here; they still have to be released one by one.
std::vector<IdlePool::Connection> IdlePool::takeAll(Holder holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Connection> all;
  std::erase_if(idle_, [&](Connection& c) {
    if (c.holder != holder) return false;
    all.push_back(std::move(c));
    return true;
  });
  return all;
}

std::size_t IdlePool::idleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

std::size_t IdlePool::idleCount(std::string_view destination) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return countLocked(destination) - reservedLocked(destination);
}

}  // namespace probe::detail
