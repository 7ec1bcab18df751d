// Opens N keep-alive connections to a server on loopback, completes one request on
// each, then holds them all idle until its standard input closes:
//   idle_clients PORT COUNT PATH
// Prints "ready COUNT" once every connection has had its reply, so that the caller can
// measure the server's memory while they are held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Each step waits at most this long; a server that stalls fails the run, not hangs it.
constexpr int kStepTimeoutMs = 5000;
// More than the count of connections that any scenario asks for.
constexpr std::size_t kMaxConnections = 100000;

bool parseNumber(const char* text, std::size_t& value) {
  auto end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end;
}

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, kStepTimeoutMs) == 1;
}

// Reads one reply whole: headers, then Content-Length bytes of body.
bool readReply(int fd) {
  std::string data;
  char buffer[16384];
  std::size_t headerEnd = std::string::npos;
  std::size_t bodyLength = 0;
  for (;;) {
    if (headerEnd != std::string::npos && data.size() >= headerEnd + bodyLength) return true;
    if (!waitReadable(fd)) return false;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    if (headerEnd == std::string::npos) {
      std::size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      headerEnd = end + 4;
      std::string lower = data.substr(0, headerEnd);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t field = lower.find("\r\ncontent-length:");
      if (field != std::string::npos) {
        std::size_t at = field + 17;
        while (lower[at] == ' ') ++at;
        std::from_chars(lower.data() + at, lower.data() + lower.size(), bodyLength);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t port = 0, count = 0;
  if (argc != 4 || !parseNumber(argv[1], port) || port > 65535 || !parseNumber(argv[2], count) ||
      count > kMaxConnections) {
    std::fprintf(stderr, "usage: idle_clients PORT COUNT PATH\n");
    return 2;
  }
  std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    int fd = connectTo(static_cast<std::uint16_t>(port));
    if (fd < 0) {
      std::fprintf(stderr, "idle_clients: connection %zu: %s\n", i, std::strerror(errno));
      return 1;
    }
    sockets.push_back(fd);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !readReply(fd)) {
      std::fprintf(stderr, "idle_clients: connection %zu: no reply\n", i);
      return 1;
    }
  }
  std::printf("ready %zu\n", sockets.size());
  std::fflush(stdout);
  char ignored[256];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  for (int fd : sockets) ::close(fd);
  return 0;
}
