// The idle connections of the whole process, wherever a loop keeps them.
//
// Each event loop's curl handle keeps the connections its transfers left open, but only
// that loop can send on them. This index tells every loop which loop holds an idle
// connection to a destination, so that a request goes where one waits, and it holds the
// process-wide bounds: so many idle connections in all, so many per destination, each
// for so long. A connection that may go idle (its reply had no body) first reserves its
// place, before the transfer ends, so that loops finishing at the same moment never keep
// more than the bounds allow; a connection without a place is closed instead of kept.
//
// A destination is a text that names what a connection can be reused for: the scheme,
// host and port of the target, or the proxy for requests sent through it. Connections
// are told apart by their holder (a loop, opaque here) and socket.
//
// Safe for use from many threads; every call is short and never waits for I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace probe::detail {

class IdlePool {
 public:
  using Clock = std::chrono::steady_clock;
  using Holder = const void*;

  struct Limits {
    std::size_t total = 100;
    std::size_t perDestination = 2;
    Clock::duration idle = std::chrono::seconds(90);
  };

  struct Connection {
    std::string destination;
    Holder holder = nullptr;
    int fd = -1;
    std::uint64_t serial = 0;  // the holder's number for the connection, which fds reuse
    Clock::time_point since;   // idle since
  };

  explicit IdlePool(Limits limits) : limits_(limits) {}

  // Takes an idle connection to `destination` that is not yet past its time: one of
  // `preferred`'s own if it has one (no hand-over to another loop), else the one that
  // went idle last. The connection is no longer counted as idle.
  std::optional<Connection> take(std::string_view destination, Holder preferred,
                                 Clock::time_point now);

  // Reserves a place for a connection to `destination` that may go idle; false when the
  // bounds are reached, and the connection must be closed when its transfer ends.
  bool reserve(std::string_view destination);
  // A reservation that was not used: the connection closed after all.
  void release(std::string_view destination);

  // A connection is idle from `connection.since`: in its reserved place, or, without one,
  // only if there is room. A connection already held is kept once, with the newer time.
  // False when it found no place: it must be closed.
  bool put(Connection connection, bool reserved);

  // The connection closed, or a transfer took it without take(): it is not idle.
  void forget(Holder holder, int fd);

  // Removes and returns the holder's connections idle for the idle limit or longer.
  std::vector<Connection> expire(Holder holder, Clock::time_point now);
  // When the next of the holder's connections reaches the idle limit.
  std::optional<Clock::time_point> nextExpiry(Holder holder) const;
  // Removes and returns every connection of the holder: its loop ends.
  std::vector<Connection> takeAll(Holder holder);

  std::size_t idleCount() const;
  std::size_t idleCount(std::string_view destination) const;
  const Limits& limits() const { return limits_; }

 private:
  struct Reservation {
    std::string destination;
    std::size_t count = 0;
  };

  std::size_t countLocked(std::string_view destination) const;  // idle and reserved
  std::size_t reservedLocked(std::string_view destination) const;
  bool roomLocked(std::string_view destination) const;
  void releaseLocked(std::string_view destination);

  const Limits limits_;
  mutable std::mutex mutex_;
  // At most limits_.total entries: plain scans are cheap at this size.
  std::vector<Connection> idle_;  // in the order they went idle
  std::vector<Reservation> reserved_;
  std::size_t reservedTotal_ = 0;
};

}  // namespace probe::detail
