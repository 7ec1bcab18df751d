#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <optional>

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

// Collects the child if it has ended: its outcome, or nothing while it still runs.
std::optional<sys::Error> collectIfEnded(idtype_t type, id_t id) {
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

// Waits on the loop for the end of child `pid` and collects it. The pidfd becomes
// readable when the child ends; registering it and starting the wait happen in one step
// of the loop's thread, so that the one edge the epoll reactor reports is not missed.
asio::awaitable<sys::Error> waitForExit(pid_t pid) {
  auto executor = co_await asio::this_coro::executor;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
  if (fd >= 0) {
    asio::posix::stream_descriptor pidfd(executor);
    boost::system::error_code assigned;
    pidfd.assign(fd, assigned);
    if (assigned) {
      ::close(fd);
    } else {
      for (;;) {
        if (auto ended = collectIfEnded(P_PIDFD, static_cast<id_t>(fd))) co_return *ended;
        auto [error] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, kNoThrow);
        if (error) break;
      }
    }
  }
  asio::steady_timer timer(executor);
  for (;;) {
    if (auto ended = collectIfEnded(P_PID, static_cast<id_t>(pid))) co_return *ended;
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(kNoThrow);
  }
}

asio::awaitable<void> collectInBackground(pid_t pid) { co_await waitForExit(pid); }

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

asio::awaitable<sys::Error> start(sys::HandOver<std::string> name,
                                  sys::HandOver<std::vector<std::string>> args) {
  sys::Result<pid_t> launched = launch(name.take(), args.take());
  if (!launched.ok()) co_return launched.error;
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
