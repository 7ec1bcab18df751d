// One client connection (private to the server).
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/http/http.hpp"

namespace http {

// What a graceful stop asks of a connection: end now when it waits for a request, else
// after the reply in flight, announced with "Connection: close".
// When descriptors run short, the server may also close a connection that waits idle
// for a request; when the head budget runs out, refuse the head it is reading.
class StoppableConnection {
 public:
  virtual void stopSoon() = 0;
  // Ends the wait for the next request and the connection with it, at once.
  virtual void closeIdle() = 0;
  // Ends the wait for more of the head being read: it is refused as too large. Its
  // charge to the head budget has been given back already.
  virtual void refuseHead() = 0;

 protected:
  ~StoppableConnection() = default;

 private:
  friend class ConnectionSet;
  StoppableConnection* previous_ = nullptr;
  StoppableConnection* next_ = nullptr;
  // In the set's list of idle connections, the longest idle first.
  StoppableConnection* idlePrevious_ = nullptr;
  StoppableConnection* idleNext_ = nullptr;
  bool idle_ = false;
  std::chrono::steady_clock::time_point idleSince_{};
  // In the set's list of connections whose heads are charged to the budget.
  StoppableConnection* headPrevious_ = nullptr;
  StoppableConnection* headNext_ = nullptr;
  std::size_t headCharged_ = 0;
};

// The bytes that the buffers of request heads still being read hold, across every
// connection of a server; any thread. A head is charged only once a read has to wait
// for more of it, so a head that comes whole at once (nearly all do) never touches it.
class HeadBudget {
 public:
  explicit HeadBudget(std::size_t limit) : limit_(limit) {}
  // Charges `bytes` more; false, charging nothing, when they would pass the limit.
  bool take(std::size_t bytes);
  void giveBack(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The live connections of one event loop, used on that loop's thread only. A list
// through the connections themselves: joining and leaving cost no allocation.
class ConnectionSet {
 public:
  using Clock = std::chrono::steady_clock;
  // `emptied` runs once, when the set is empty after stop() began (at once, if it
  // already is).
  explicit ConnectionSet(std::function<void()> emptied) : emptied_(std::move(emptied)) {}

  void add(StoppableConnection& connection);
  void remove(StoppableConnection& connection);
  // Tells every connection to stop soon; connections added afterwards stop as soon as
  // they would wait for a request.
  void stop();
  bool stopping() const { return stopping_; }
  // `emptied` will not run: for a server going away with connections still open.
  void forgetEmptied() { emptied_ = nullptr; }

  // A connection that waits for a request, its first or the next, is idle until the
  // request's first bytes arrive or it ends.
  void becomeIdle(StoppableConnection& connection);
  void leaveIdle(StoppableConnection& connection);
  // Closes up to `most` idle connections, those idle longest first, of those that began
  // to wait at `notAfter` or before; how many.
  std::size_t closeIdle(std::size_t most, Clock::time_point notAfter = Clock::time_point::max());
  // When the longest idle connection began to wait, or Clock::time_point::max() when none
  // is idle; read from any thread, so that the sets of several loops can be compared.
  Clock::time_point oldestIdleSince() const {
    return Clock::time_point(Clock::duration(oldestIdleSince_.load(std::memory_order_relaxed)));
  }

  // The budget its connections charge their heads to; none: heads are not budgeted.
  void chargeHeadsTo(HeadBudget* budget) { headBudget_ = budget; }
  // Charges `connection`'s head for a buffer of `capacity` bytes in all; 0 gives back its
  // whole charge. When the budget has no room, this loop's connections whose heads hold
  // more than `capacity` are refused, the largest first, until it has; false when even
  // that leaves no room (the asker's head is then the one to refuse).
  bool chargeHead(StoppableConnection& connection, std::size_t capacity);
  // Observers told of its connections' exchanges; set before any connection joins.
  void observe(ExchangeObserver* observer) { observers_.push_back(observer); }
  const std::vector<ExchangeObserver*>& observers() const { return observers_; }
  // How many connections it holds, how many have left it and how many have joined it
  // (never less than before, whenever read); read from any thread.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }
  std::size_t ended() const { return ended_.load(std::memory_order_relaxed); }
  std::size_t joined() const { return joined_.load(std::memory_order_relaxed); }

 private:
  void checkEmptied();
  void publishOldestIdle();
  StoppableConnection* largestHead(const StoppableConnection& besides) const;

  StoppableConnection* first_ = nullptr;
  StoppableConnection* firstIdle_ = nullptr;
  StoppableConnection* lastIdle_ = nullptr;
  StoppableConnection* firstCharged_ = nullptr;
  // Stored on the set's thread whenever firstIdle_ changes.
  std::atomic<Clock::rep> oldestIdleSince_{Clock::time_point::max().time_since_epoch().count()};
  HeadBudget* headBudget_ = nullptr;
  std::vector<ExchangeObserver*> observers_;
  // Changed on the set's thread only; read from any.
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t> ended_{0};
  std::atomic<std::size_t> joined_{0};
  bool stopping_ = false;
  std::function<void()> emptied_;  // cleared once run
};

// Reads requests one after another, runs `handler` for each and writes its reply, until
// the client or the reply ends the connection, or a stop of `set` ends it. `handler`,
// `limits` and `set` must outlive the coroutine.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Handler& handler,
                                      const ConnectionLimits& limits, ConnectionSet& set);

}  // namespace http
