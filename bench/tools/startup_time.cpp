// Time from exec to the first accepted connection, repeated; prints the medians:
//   startup_time CPUS PORT RUNS -- PROGRAM ARGS...
// Each run forks, pins the child to CPUS (a list such as "0,1" or "0-3"), execs the
// program with its output discarded, and polls connect() on 127.0.0.1:PORT. Once a
// connection is accepted, one request ("GET /bench-missing") measures the time to the
// first reply byte. The child is then ended with SIGTERM and reaped.
//
// Output: "connect_us=N reply_us=N runs=N".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A start that takes longer than this is a failure, not a measurement.
constexpr auto kStartLimit = std::chrono::seconds(5);
// Between refused connects; short against the times measured.
constexpr long kPollPauseNs = 20'000;
constexpr std::size_t kMaxRuns = 1000;

bool parseNumber(const char* text, std::size_t& value) {
  auto end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end;
}

bool parseCpuList(const std::string& text, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(at, comma - at);
    std::size_t dash = item.find('-');
    unsigned first = 0, last = 0;
    auto ok = [](const std::string& s, unsigned& v) {
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      return ec == std::errc() && p == s.data() + s.size() && v < CPU_SETSIZE;
    };
    if (dash == std::string::npos) {
      if (!ok(item, first)) return false;
      last = first;
    } else if (!ok(item.substr(0, dash), first) || !ok(item.substr(dash + 1), last)) {
      return false;
    }
    for (unsigned cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    at = comma + 1;
  }
  return CPU_COUNT(&set) > 0;
}

int tryConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

bool firstReplyByte(int fd) {
  const char request[] =
      "GET /bench-missing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
    return false;
  }
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count())) != 1) {
    return false;
  }
  char byte;
  return ::read(fd, &byte, 1) == 1;
}

void endChild(pid_t child) {
  ::kill(child, SIGTERM);
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t port = 0, runs = 0;
  cpu_set_t cpus;
  if (argc < 6 || !parseCpuList(argv[1], cpus) || !parseNumber(argv[2], port) || port > 65535 ||
      !parseNumber(argv[3], runs) || runs == 0 || runs > kMaxRuns || std::strcmp(argv[4], "--")) {
    std::fprintf(stderr, "usage: startup_time CPUS PORT RUNS -- PROGRAM ARGS...\n");
    return 2;
  }
  std::vector<double> connectTimes, replyTimes;
  for (std::size_t run = 0; run < runs; ++run) {
    Clock::time_point start = Clock::now();
    pid_t child = ::fork();
    if (child < 0) {
      std::perror("fork");
      return 1;
    }
    if (child == 0) {
      ::sched_setaffinity(0, sizeof cpus, &cpus);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execvp(argv[5], argv + 5);
      ::_exit(127);
    }
    int fd = -1;
    while ((fd = tryConnect(static_cast<std::uint16_t>(port))) < 0) {
      if (Clock::now() - start > kStartLimit) {
        std::fprintf(stderr, "startup_time: nothing accepted on port %zu\n", port);
        endChild(child);
        return 1;
      }
      timespec pause{0, kPollPauseNs};
      ::nanosleep(&pause, nullptr);
    }
    Clock::time_point connected = Clock::now();
    bool replied = firstReplyByte(fd);
    Clock::time_point reply = Clock::now();
    ::close(fd);
    endChild(child);
    if (!replied) {
      std::fprintf(stderr, "startup_time: no reply on port %zu\n", port);
      return 1;
    }
    using Micro = std::chrono::duration<double, std::micro>;
    connectTimes.push_back(Micro(connected - start).count());
    replyTimes.push_back(Micro(reply - start).count());
  }
  std::printf("connect_us=%.0f reply_us=%.0f runs=%zu\n", median(connectTimes), median(replyTimes),
              runs);
  return 0;
}
