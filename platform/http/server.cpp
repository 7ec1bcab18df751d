#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/http/connection.hpp"
#include "platform/http/listener.hpp"
#include "platform/log/log.hpp"

namespace http {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Pauses after a temporary accept failure: 5ms, doubled each time, at most 1s.
constexpr auto kFirstAcceptPause = 5ms;
constexpr auto kLongestAcceptPause = 1000ms;
constexpr auto kStallTick = 10ms;
// When descriptors run short, at most this many idle connections are closed at a time
// (as nginx frees reusable ones), the longest idle of all loops first; then accepting
// looks again after a moment.
constexpr std::size_t kIdleClosedAtOnce = 32;
constexpr auto kAfterClosingIdle = 1ms;
// When this many connections have ended within a second, the allocator is asked to
// give back the memory that they freed: C's malloc keeps it for reuse otherwise, and a
// burst of large heads would leave the process at its peak. Looked at once a second, so
// a trim runs at most that often.
constexpr std::size_t kEndedBeforeTrim = 64;
constexpr auto kTrimLook = 1000ms;
constexpr int kLooksAfterBurst = 10;
// C's malloc gives each thread that allocates an arena of its own, up to eight per CPU.
// What a burst of connections leaves in an arena (the few blocks still in use, spread
// over its pages, keep them resident through malloc_trim) is paid once per arena: at 15
// loops, resident memory stayed at 2 to 2.8 times its value before a flood of
// unfinished heads, against 1.4 times with four arenas. The threads share at most four;
// the small blocks of a request come from each thread's own cache of them and take no
// arena's lock.
constexpr int kMostArenas = 4;

// Runs malloc_trim on a thread of its own when asked, so that a trim of a large heap
// (it walks every arena) never holds up a loop. Without its thread, memory is not
// trimmed.
class Trimmer {
 public:
  Trimmer() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;
  ~Trimmer() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  void ask() {
    {
      std::lock_guard lock(mutex_);
      asked_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return asked_ || ending_; });
      if (ending_) return;
      asked_ = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool ending_ = false;
  std::thread thread_;
};

// The lowest descriptor number free now (the one the next accept would take), or -1
// when none is.
int lowestFreeDescriptor(int any) {
  int fd = ::fcntl(any, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  return fd;
}

int softDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

// Failures that describe the moment (no descriptor free, no memory, a connection that
// died in the queue), not the listener: accepting is tried again after a pause.
bool temporaryAcceptError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNRESET:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Makes the loop's reactor (its epoll, eventfd and timerfd descriptors) and the services
// of every kind of I/O object the server puts on it. Asio would create them at the first
// such object, which may come when no descriptor is free: the loop would then fail
// every connection handed to it for good.
sys::Error prepareLoop(asio::io_context& loop) {
  try {
    tcp::socket socket(loop);
    asio::steady_timer timer(loop);
    asio::posix::stream_descriptor descriptor(loop);
  } catch (const boost::system::system_error& e) {
    const boost::system::error_code& code = e.code();
    return sys::Error(code.category() == boost::system::system_category()
                          ? sys::errnoText(code.value())
                          : code.message());
  } catch (const std::exception& e) {
    return sys::Error(e.what());
  }
  return {};
}

std::string pauseText(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

std::string loopError(std::size_t index, std::size_t count, const std::string& why) {
  return "http: cannot start event loop " + std::to_string(index) + " of " + std::to_string(count) +
         ": " + why;
}

}  // namespace

std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  std::size_t count = std::thread::hardware_concurrency();
  return count ? count : 1;
}

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  // Declared before the sets and loops, whose connections give back to it as they end.
  std::unique_ptr<HeadBudget> headBudget;
  // One per loop, declared before the loops: a connection that the end of its loop
  // destroys leaves its set.
  std::vector<std::unique_ptr<ConnectionSet>> connectionSets;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  tcp protocol = tcp::v6();
  std::string addressText;
  std::size_t nextLoop = 0;
  std::atomic<bool> stopped{false};
  sys::Error failure;
  // Set on loop 0 when a graceful stop begins; read there only.
  bool draining = false;
  std::unique_ptr<asio::steady_timer> drainTimer;
  std::atomic<std::size_t> drainedLoops{0};
  // The soft open-file limit when serving began; on loop 0 only, like `scarce`: the
  // next accept would take a descriptor of the reserve.
  int descriptorLimit = INT_MAX;
  bool scarce = false;
  // Set on loop 0 when closes of idle connections begin; cleared on the loop where they end.
  std::atomic<bool> closingIdle{false};

  // The loops go before the sets (members end in reverse order), and so do the
  // connections that the loops' ends destroy; no drain is counted by then.
  ~Impl() {
    for (auto& set : connectionSets) set->forgetEmptied();
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> trimAfterBursts();
  bool reserveTaken(int lowestFree) const {
    return lowestFree < 0 || static_cast<std::size_t>(lowestFree) + options.descriptorReserve >=
                                 static_cast<std::size_t>(descriptorLimit);
  }
  bool closeIdleConnections();
  std::size_t loopWithOldestIdle(std::size_t besides = SIZE_MAX) const;
  void closeIdleOn(std::size_t index, std::size_t left, std::size_t hops);
  void beginDrain(std::chrono::milliseconds bound);
  void loopDrained();
  asio::awaitable<void> stallDetector(std::size_t index);
  void handOut(int fd);
  // A handler that throws out of a loop (memory exhausted) is logged; the loop goes on
  // with its other connections rather than ending the process.
  void runLoop(std::size_t index) {
    for (;;) {
      try {
        loops[index]->run();
        return;
      } catch (const std::exception& e) {
        logging::logLine("http: event loop " + std::to_string(index) + ": " + e.what());
      }
    }
  }
  void stopLoops() {
    for (auto& loop : loops) loop->stop();
  }
};

// The loop whose idle connection has waited longest, or none (loops.size()) when no
// connection is idle; any thread.
std::size_t Server::Impl::loopWithOldestIdle(std::size_t besides) const {
  std::size_t oldest = loops.size();
  auto since = ConnectionSet::Clock::time_point::max();
  for (std::size_t i = 0; i < loops.size(); ++i) {
    if (i == besides) continue;
    auto loopSince = connectionSets[i]->oldestIdleSince();
    if (loopSince < since) {
      since = loopSince;
      oldest = i;
    }
  }
  return oldest;
}

// Asks the loops to close up to kIdleClosedAtOnce idle connections, the longest idle of
// all loops first. False when none is idle.
bool Server::Impl::closeIdleConnections() {
  if (closingIdle.load()) return true;  // the last ones asked for are on their way
  std::size_t oldest = loopWithOldestIdle();
  if (oldest == loops.size()) return false;
  closingIdle.store(true);
  closeIdleOn(oldest, kIdleClosedAtOnce, kIdleClosedAtOnce + loops.size());
  return true;
}

// The closes go from loop to loop, each loop closing those of its idle connections
// that have waited longer than any other loop's longest, so that no lock is shared: the
// loops only publish when their longest idle connection began to wait. A loop whose
// published time was out of date when it was chosen closes none; `hops` bounds the walk
// all the same.
void Server::Impl::closeIdleOn(std::size_t index, std::size_t left, std::size_t hops) {
  try {
    asio::post(*loops[index], [this, index, left, hops] {
      std::size_t other = loopWithOldestIdle(index);
      auto othersSince = other == loops.size() ? ConnectionSet::Clock::time_point::max()
                                               : connectionSets[other]->oldestIdleSince();
      std::size_t stillLeft = left - connectionSets[index]->closeIdle(left, othersSince);
      std::size_t next = loopWithOldestIdle();
      if (stillLeft == 0 || next == loops.size() || hops <= 1) {
        closingIdle.store(false);
        return;
      }
      closeIdleOn(next, stillLeft, hops - 1);
    });
  } catch (const std::exception&) {
    closingIdle.store(false);  // asked again at the next accept
  }
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(acceptor->get_executor());
  for (;;) {
    if (stopped) co_return;
    int error = 0;
    // The reserve is looked at only once an accepted descriptor came near it.
    if (scarce && reserveTaken(lowestFreeDescriptor(acceptor->native_handle()))) {
      if (closeIdleConnections()) {
        timer.expires_after(kAfterClosingIdle);
        co_await timer.async_wait(kNoThrow);
        continue;
      }
      error = EMFILE;  // none to close: as if the descriptors were all taken
    } else {
      scarce = false;
      int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        pause = 0ms;
        scarce = options.descriptorReserve > 0 && reserveTaken(fd + 1);
        handOut(fd);
        continue;
      }
      error = errno;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kNoThrow);
      if (ec && stopped) co_return;
      continue;
    }
    if (error == EINTR || error == ECONNABORTED) continue;
    std::string text = "accept tcp " + addressText + ": accept4: " + sys::errnoText(error);
    if (!temporaryAcceptError(error)) {
      failure = sys::Error(text);
      co_return;
    }
    pause = pause == 0ms ? std::chrono::milliseconds(kFirstAcceptPause)
                         : std::min(pause * 2, std::chrono::milliseconds(kLongestAcceptPause));
    logging::logLine("http: Accept error: " + text + "; retrying in " + pauseText(pause));
    timer.expires_after(pause);
    co_await timer.async_wait(kNoThrow);
    if (stopped) co_return;
  }
}

// Connections are dealt to the loops in turn; each lives on its loop for good. The
// descriptor is owned at every step, so a hand-off that fails anywhere (no memory, no
// epoll slot, a loop that is gone) closes it.
void Server::Impl::handOut(int fd) {
  std::size_t index = nextLoop;
  nextLoop = (nextLoop + 1) % loops.size();
  asio::io_context& loop = *loops[index];
  sys::UniqueFd owned(fd);
  auto failed = [index](const std::exception& e) {
    logging::logLine("http: event loop " + std::to_string(index) + ": " + e.what());
  };
  try {
    asio::post(loop, [this, &loop, index, failed, owned = std::move(owned)]() mutable {
      try {
        tcp::socket socket(loop);
        boost::system::error_code ec;
        socket.assign(protocol, owned.get(), ec);
        if (ec) return;
        owned.release();
        asio::co_spawn(
            loop,
            serveConnection(std::move(socket), handler, options.limits, *connectionSets[index]),
            asio::detached);
      } catch (const std::exception& e) {
        failed(e);
      }
    });
  } catch (const std::exception& e) {
    failed(e);
  }
}

// On loop 0: the trimmer is asked in every second in which a burst of connections
// ended, and in each of the few seconds after it in which any did, so that what the last
// of them freed is given back too.
asio::awaitable<void> Server::Impl::trimAfterBursts() {
  Trimmer trimmer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::size_t endedBefore = 0;
  int looksAfterBurst = 0;
  for (;;) {
    timer.expires_after(kTrimLook);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec || stopped) co_return;
    std::size_t ended = 0;
    for (const auto& set : connectionSets) ended += set->ended();
    std::size_t endedNow = ended - endedBefore;
    endedBefore = ended;
    if (endedNow >= kEndedBeforeTrim) {
      looksAfterBurst = kLooksAfterBurst;
      trimmer.ask();
    } else if (looksAfterBurst > 0) {
      --looksAfterBurst;
      if (endedNow > 0) trimmer.ask();
    }
  }
}

asio::awaitable<void> Server::Impl::stallDetector(std::size_t index) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto limit = std::chrono::milliseconds(options.stallReportMs);
  for (;;) {
    auto due = std::chrono::steady_clock::now() + kStallTick;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    auto late = std::chrono::steady_clock::now() - due;
    if (late > limit) {
      logging::logLine(
          "stall: event loop " + std::to_string(index) + " ran " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()) +
          "ms late");
    }
  }
}

// On loop 0, where the acceptor lives. Closing the listener refuses new connections
// at once; every connection handed out before it is already queued on its loop ahead
// of the stop posted here, so each set sees all of its connections.
void Server::Impl::beginDrain(std::chrono::milliseconds bound) {
  if (draining || stopped) return;
  draining = true;
  stopped = true;
  boost::system::error_code ignored;
  acceptor->close(ignored);
  drainTimer = std::make_unique<asio::steady_timer>(*loops[0], bound);
  drainTimer->async_wait([this](boost::system::error_code ec) {
    if (!ec) stopLoops();  // whatever is still in flight ends with the process
  });
  for (std::size_t i = 0; i < loops.size(); ++i) {
    asio::post(*loops[i], [this, i] { connectionSets[i]->stop(); });
  }
}

// Any loop's thread, once per loop.
void Server::Impl::loopDrained() {
  if (drainedLoops.fetch_add(1) + 1 == loops.size()) {
    asio::post(*loops[0], [this] { stopLoops(); });
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
  if (impl_) impl_->stopLoops();
}

sys::Result<std::unique_ptr<Server>> Server::listen(const std::string& address, Handler handler,
                                                    ServerOptions options) {
  sys::Result<std::unique_ptr<Server>> result;
  sys::Result<Listener> listener = openListener(address);
  if (!listener.ok()) {
    result.error = listener.error;
    return result;
  }
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  impl->headBudget = std::make_unique<HeadBudget>(impl->options.limits.headBudget);
  std::size_t count = impl->options.loops ? impl->options.loops : usableCpus();
  Impl* state = impl.get();
  for (std::size_t i = 0; i < count; ++i) {
    impl->connectionSets.push_back(
        std::make_unique<ConnectionSet>([state] { state->loopDrained(); }));
    impl->connectionSets.back()->chargeHeadsTo(impl->headBudget.get());
    for (const ObserverFor& observerFor : impl->options.observers) {
      if (ExchangeObserver* observer = observerFor(i, count)) {
        impl->connectionSets.back()->observe(observer);
      }
    }
    impl->loops.push_back(std::make_unique<asio::io_context>(1));
    if (sys::Error e = prepareLoop(*impl->loops.back())) {
      result.error = sys::Error(loopError(i, count, e.text()));
      return result;
    }
  }
  impl->protocol = listener.value.family == AF_INET ? tcp::v4() : tcp::v6();
  impl->addressText = socketAddressText(listener.value.fd.get());
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->loops[0]);
  boost::system::error_code ec;
  impl->acceptor->assign(impl->protocol, listener.value.fd.get(), ec);
  if (ec) {
    result.error = sys::Error("listen tcp " + impl->addressText + ": " + ec.message());
    return result;
  }
  listener.value.fd.release();
  result.value.reset(new Server(std::move(impl)));
  return result;
}

std::uint16_t Server::port() const { return impl_->acceptor->local_endpoint().port(); }

std::size_t Server::loopCount() const { return impl_->loops.size(); }

std::vector<std::string> Server::boundAddresses() const {
  return {impl_->acceptor->local_endpoint().address().to_string()};
}

Server::ConnectionCounts Server::connectionCounts() const {
  ConnectionCounts counts;
  for (const auto& set : impl_->connectionSets) {
    counts.open += set->size();
    // Not size() + ended(): read between a connection's two counts, that sum may fall.
    counts.accepted += set->joined();
  }
  return counts;
}

sys::Error Server::serve() {
  Impl& impl = *impl_;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): before the loops' threads start
  ::mallopt(M_ARENA_MAX, kMostArenas);
  impl.descriptorLimit = softDescriptorLimit();
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t i = 0; i < impl.loops.size(); ++i) {
    guards.push_back(asio::make_work_guard(*impl.loops[i]));
    if (impl.options.stallReportMs > 0) {
      asio::co_spawn(*impl.loops[i], impl.stallDetector(i), asio::detached);
    }
  }
  // The accept loop ends for good on a failure or stop(), and when a graceful stop
  // begins, whose own end stops the loops.
  asio::co_spawn(*impl.loops[0], impl.acceptLoop(), [&impl](const std::exception_ptr&) {
    if (!impl.draining) impl.stopLoops();
  });
  asio::co_spawn(*impl.loops[0], impl.trimAfterBursts(), asio::detached);
  for (std::size_t i = 1; i < impl.loops.size(); ++i) {
    try {
      threads.emplace_back([&impl, i] { impl.runLoop(i); });
    } catch (const std::system_error& e) {
      // The loops made so far end at once; none has accepted anything yet.
      impl.failure = sys::Error(loopError(i, impl.loops.size(), sys::errnoText(e.code().value())));
      impl.stopped = true;
      impl.stopLoops();
      break;
    }
  }
  impl.runLoop(0);
  impl.stopLoops();
  for (auto& thread : threads) thread.join();
  return impl.failure;
}

void Server::drain(std::chrono::milliseconds bound) {
  asio::post(*impl_->loops[0], [impl = impl_.get(), bound] { impl->beginDrain(bound); });
}

void Server::stop() {
  impl_->stopped = true;
  asio::post(*impl_->loops[0], [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
    impl->stopLoops();
  });
}

}  // namespace http
