#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace process {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// How often a child is looked at when its end can't be watched through a pidfd (no
// descriptor or epoll slot free): soon enough for a waiting request, rare enough to cost
// nothing while a long-running program is only being collected.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Programs of start() may run for ever and without number, so only this many are watched
// through a pidfd at once; the others are looked at on a timer, which costs no
// descriptor, from kPollInterval at first to kLongestPollInterval: an ended one stays a
// zombie that long at most. A watched one that ends gives its place to the next polled
// one that looks.
constexpr int kWatchedStarts = 16;
constexpr auto kLongestPollInterval = std::chrono::seconds(1);

std::atomic<int> watchedStarts{0};

// One of the kWatchedStarts places, held for as long as it lives, or none when all are taken.
class WatchPlace {
 public:
  WatchPlace() {
    int taken = watchedStarts.load();
    while (taken < kWatchedStarts && !watchedStarts.compare_exchange_weak(taken, taken + 1)) {
    }
    held_ = taken < kWatchedStarts;
  }
  ~WatchPlace() {
    if (held_) watchedStarts.fetch_sub(1);
  }
  WatchPlace(const WatchPlace&) = delete;
  WatchPlace& operator=(const WatchPlace&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

// The children of start() not yet collected. The lock is held only for a set
// operation or one waitid that doesn't wait.
struct Uncollected {
  std::mutex lock;
  std::set<pid_t> pids;
};
Uncollected& uncollected() {
  static Uncollected children;
  return children;
}

// Collects the child if it has ended: its outcome, or nothing while it still runs.
std::optional<sys::Error> waitIfEnded(idtype_t type, id_t id) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(type, id, &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return std::nullopt;
      std::string text = exitText(info.si_code, info.si_status);
      return text.empty() ? sys::Error() : sys::Error(std::move(text));
    }
    if (errno == EINTR) continue;
    return sys::Error("wait: " + sys::errnoText(errno));
  }
}

// Whether the child has ended, leaving it to be collected.
bool ended(idtype_t type, id_t id) {
  siginfo_t info{};
  int done = 0;
  while ((done = ::waitid(type, id, &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  return done < 0 || info.si_pid != 0;  // a failure is for waitIfEnded to report
}

// As waitIfEnded; a child of start() leaves the uncollected set in the same step as
// it is collected, before its pid can be reused. The lock is taken only for a child that
// has ended, so that polling many that run takes none.
std::optional<sys::Error> collectIfEnded(idtype_t type, id_t id, pid_t pid, bool started) {
  if (!started) return waitIfEnded(type, id);
  if (!ended(type, id)) return std::nullopt;
  Uncollected& children = uncollected();
  std::lock_guard<std::mutex> held(children.lock);
  std::optional<sys::Error> ended = waitIfEnded(type, id);
  if (ended) children.pids.erase(pid);
  return ended;
}

// Waits on the loop for the end of child `pid` through a pidfd and collects it: its
// outcome, or nothing when no pidfd could be had or watched (no descriptor or epoll slot
// free). The pidfd becomes readable when the child ends; registering it and starting
// the wait happen in one step of the loop's thread, so that the one edge the epoll
// reactor reports is not missed.
asio::awaitable<std::optional<sys::Error>> watchForExit(pid_t pid, bool started) {
  auto executor = co_await asio::this_coro::executor;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
  if (fd < 0) co_return std::nullopt;
  asio::posix::stream_descriptor pidfd(executor);
  boost::system::error_code assigned;
  pidfd.assign(fd, assigned);
  if (assigned) {
    ::close(fd);
    co_return std::nullopt;
  }
  for (;;) {
    if (auto ended = collectIfEnded(P_PIDFD, static_cast<id_t>(fd), pid, started)) co_return ended;
    auto [error] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
    if (error) co_return std::nullopt;
  }
}

// Waits for the end of child `pid` of run() and collects it: through a pidfd, or by
// looking every kPollInterval.
asio::awaitable<sys::Error> waitForExit(pid_t pid) {
  if (auto ended = co_await watchForExit(pid, false)) co_return *ended;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto ended = collectIfEnded(P_PID, static_cast<id_t>(pid), pid, false)) co_return *ended;
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(kNoThrow);
  }
}

// Collects child `pid` of start() when it ends: watched through a pidfd while one of the
// places is free, looked at on the timer otherwise.
asio::awaitable<void> collectInBackground(pid_t pid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds interval = kPollInterval;
  for (;;) {
    if (WatchPlace place; place) {
      if (co_await watchForExit(pid, true)) co_return;
    }
    if (collectIfEnded(P_PID, static_cast<id_t>(pid), pid, true)) co_return;
    timer.expires_after(interval);
    co_await timer.async_wait(kNoThrow);
    interval = std::min<std::chrono::milliseconds>(interval * 2, kLongestPollInterval);
  }
}

}  // namespace

std::string exitText(int code, int status) {
  switch (code) {
    case CLD_EXITED:
      return status == 0 ? "" : "exit status " + std::to_string(status);
    case CLD_KILLED:
    case CLD_DUMPED: {
      // strsignal is safe across threads in glibc: a constant text for known signals,
      // a thread-local buffer otherwise.
      // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's, as said above
      std::string text = "signal: " + text::lowerAscii(::strsignal(status));
      if (code == CLD_DUMPED) text += " (core dumped)";
      return text;
    }
    default:
      return "wait: unexpected child state " + std::to_string(code);
  }
}

std::vector<pid_t> uncollectedStarts() {
  Uncollected& children = uncollected();
  std::lock_guard<std::mutex> held(children.lock);
  return std::vector<pid_t>(children.pids.begin(), children.pids.end());
}

asio::awaitable<sys::Error> start(sys::HandOver<std::string> name,
                                  sys::HandOver<std::vector<std::string>> args) {
  sys::Result<pid_t> launched = launch(name.take(), args.take());
  if (!launched.ok()) co_return launched.error;
  {
    Uncollected& children = uncollected();
    std::lock_guard<std::mutex> held(children.lock);
    children.pids.insert(launched.value);
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, collectInBackground(launched.value), asio::detached);
  co_return sys::Error();
}

asio::awaitable<sys::Error> run(sys::HandOver<std::string> name,
                                sys::HandOver<std::vector<std::string>> args) {
  sys::Result<pid_t> launched = launch(name.take(), args.take());
  if (!launched.ok()) co_return launched.error;
  co_return co_await waitForExit(launched.value);
}

}  // namespace process
