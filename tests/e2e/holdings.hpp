// What a server process holds (threads, descriptors, children, resident memory), read
// from /proc, and bounded waits until it is back to an earlier level. For the tests
// that attack the server and then check that it let go of everything the attack took.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "process/fake_programs.hpp"
#include "support/process.hpp"

namespace holdings {

// How long a server may take to close what closed connections left behind: a closing
// connection lingers up to half a second for the client's last bytes, and sanitizer
// builds on a busy two-core machine are slow.
constexpr auto kSettleLimit = std::chrono::seconds(20);
constexpr auto kSettleStep = std::chrono::milliseconds(20);

inline int countEntries(const std::string& directory) {
  int count = 0;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") ++count;
    }
    ::closedir(d);
  }
  return count;
}

// Resident memory in KiB, from VmRSS.
inline long residentKiB(pid_t pid) {
  std::string status = testing_support::readFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("\nVmRSS:");
  if (at == std::string::npos) return -1;
  return std::stol(status.substr(at + 7));
}

struct Holdings {
  int threads = 0;
  int descriptors = 0;
  int children = 0;

  bool operator==(const Holdings&) const = default;
  std::string text() const {
    std::ostringstream out;
    out << threads << " threads, " << descriptors << " descriptors, " << children << " children";
    return out.str();
  }
};

// Descriptors of `pid`, less those on regular files of the served tree ("web"): the
// server keeps served files open between requests, a cache it bounds itself.
inline int descriptorsOf(pid_t pid) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      char target[4096];
      ssize_t n = ::readlink((fds + "/" + name).c_str(), target, sizeof target);
      std::string_view path(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      struct stat info {};
      bool servedFile = path.find("/web/") != std::string_view::npos &&
                        ::stat((fds + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
      if (!servedFile) ++count;
    }
    ::closedir(d);
  }
  return count;
}

inline Holdings holdingsOf(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  return {countEntries(proc + "/task"), descriptorsOf(pid),
          static_cast<int>(fake_programs::childrenOf(pid).size())};
}

// Waits (bounded) until the server holds no more than `baseline`; returns what it holds
// at the end, so that a failure shows the difference.
inline Holdings settle(pid_t pid, const Holdings& baseline) {
  auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  Holdings now = holdingsOf(pid);
  while (!(now.threads <= baseline.threads && now.descriptors <= baseline.descriptors &&
           now.children <= baseline.children) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSettleStep);
    now = holdingsOf(pid);
  }
  return now;
}

// What the server holds once it has been still for a while: connections that clients
// have just closed take the server a moment to notice.
inline Holdings quiescent(pid_t pid) {
  constexpr int kStillSamples = 15;
  auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  Holdings last = holdingsOf(pid);
  for (int still = 0; still < kStillSamples && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(kSettleStep);
    Holdings now = holdingsOf(pid);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// Raises this process's soft descriptor limit to `wanted` (and the hard one, where
// permitted); returns the soft limit in force afterwards.
inline rlim_t raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  if (raised.rlim_max < wanted) raised.rlim_max = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised.rlim_max = limit.rlim_max;
    raised.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace holdings
