// Sends COUNT pings at once to a server on loopback, each naming a loopback address that
// never answers (a listener of this tool that never accepts), and reads every reply:
//   ping_burst PORT PID COUNT
// Prints the server's resident memory (KiB) and descriptors before, at their peak and a
// second after the last reply, and the status of a ping to a remote that answers (a
// thread of this tool) sent after the burst. Its output:
//   before_kib=.. peak_kib=.. after_kib=.. before_fds=.. peak_fds=.. after_fds=.. replies=..
//   genuine=..
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A probe of the server ends within 5 s; every wait here is bounded well beyond that.
constexpr int kReplyTimeoutMs = 30000;
constexpr int kSampleMs = 50;
constexpr std::size_t kMaxCount = 100000;

bool parseNumber(const char* text, std::size_t& value) {
  auto end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end;
}

long residentKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long descriptors(const std::string& pid) {
  long count = 0;
  if (DIR* dir = ::opendir(("/proc/" + pid + "/fd").c_str())) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int listenOnLoopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

int sendPing(std::uint16_t serverPort, std::uint16_t remotePort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(serverPort);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::string request = "GET /_ping?bind=127.0.0.1:" + std::to_string(remotePort) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status code of the reply on fd (the server closes after it), 0 without one.
int readStatus(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string data;
  char buffer[4096];
  while (data.size() < 12 && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, kSampleMs) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  if (data.size() >= 12) std::from_chars(data.data() + 9, data.data() + 12, status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t port = 0, count = 0, pidNumber = 0;
  if (argc != 4 || !parseNumber(argv[1], port) || port > 65535 ||
      !parseNumber(argv[2], pidNumber) || !parseNumber(argv[3], count) || count > kMaxCount) {
    std::fprintf(stderr, "usage: ping_burst PORT PID COUNT\n");
    return 2;
  }
  std::string pid = argv[2];
  auto serverPort = static_cast<std::uint16_t>(port);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::uint16_t silentPort = 0, healthyPort = 0;
  int silent = listenOnLoopback(static_cast<int>(count), silentPort);
  int healthy = listenOnLoopback(64, healthyPort);
  if (silent < 0 || healthy < 0) {
    std::fprintf(stderr, "ping_burst: listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::atomic<bool> done{false};
  std::thread answerer([&] {
    while (!done) {
      pollfd entry{healthy, POLLIN, 0};
      if (::poll(&entry, 1, kSampleMs) <= 0) continue;
      int fd = ::accept4(healthy, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char request[4096];
      pollfd in{fd, POLLIN, 0};
      if (::poll(&in, 1, kReplyTimeoutMs) > 0 && ::read(fd, request, sizeof request) > 0) {
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::write(fd, reply, sizeof reply - 1);
      }
      ::close(fd);
    }
  });

  // The first ping loads libcurl; the burst is measured from after it.
  auto genuinePing = [&] {
    int fd = sendPing(serverPort, healthyPort);
    if (fd < 0) return 0;
    int status = readStatus(
        fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs));
    ::close(fd);
    return status;
  };
  genuinePing();
  long beforeKiB = residentKiB(pid), beforeFds = descriptors(pid);
  long peakKiB = beforeKiB, peakFds = beforeFds;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peakKiB = std::max(peakKiB, residentKiB(pid));
      peakFds = std::max(peakFds, descriptors(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
    }
  });
  std::vector<int> pings;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = sendPing(serverPort, silentPort);
    if (fd < 0) {
      std::fprintf(stderr, "ping_burst: ping %zu: %s\n", i, std::strerror(errno));
      break;
    }
    pings.push_back(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  std::size_t replies = 0;
  for (int fd : pings) {
    replies += readStatus(fd, deadline) != 0;
    ::close(fd);
  }
  int genuine = genuinePing();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  sampling = false;
  sampler.join();
  done = true;
  answerer.join();
  std::printf(
      "before_kib=%ld peak_kib=%ld after_kib=%ld before_fds=%ld peak_fds=%ld after_fds=%ld "
      "replies=%zu genuine=%d\n",
      beforeKiB, peakKiB, residentKiB(pid), beforeFds, peakFds, descriptors(pid), replies, genuine);
  return replies == count && genuine == 200 ? 0 : 1;
}
