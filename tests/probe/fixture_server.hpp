// A remote server for probe tests: raw sockets on a loopback address, one thread per
// connection, every request head recorded, every reply chosen by the test. Every loop
// is bounded by kLifetime and by the stop flag set on destruction.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace probe_testing {

// One request as the fixture received it.
struct Received {
  std::string head;      // request line and header lines, each ending in CRLF; no blank line
  int onConnection = 0;  // how many requests came before it on its connection

  std::string requestLine() const { return head.substr(0, head.find("\r\n")); }

  std::vector<std::pair<std::string, std::string>> headers() const {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next - at - 2);
      std::size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      fields.emplace_back(line.substr(0, colon), value);
      at = next;
    }
    return fields;
  }

  std::vector<std::string> headerNames() const {
    std::vector<std::string> names;
    for (auto& field : headers()) names.push_back(field.first);
    return names;
  }

  // The first value of a header, name compared case-insensitively; "" when absent.
  std::string header(std::string_view name) const {
    for (auto& [fieldName, value] : headers()) {
      if (fieldName.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(fieldName[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return value;
    }
    return "";
  }
};

// What the fixture does with one request.
struct Answer {
  enum class Then {
    Close,        // send, then close the connection; an HTTP/1.1 reply says so
    KeepAlive,    // send, then wait for the next request on the connection
    Drop,         // send as is, then close, as a server whose idle timer just ran out
    Reset,        // send as is, then close with a reset (RST), unread bytes discarded
    Hang,         // send (possibly nothing), then hold the connection open, unanswered
    EndlessBody,  // send, then body bytes without end until the peer goes away
    Tunnel,       // send, then relay bytes both ways to 127.0.0.1:tunnelPort
  };
  std::string bytes;
  Then then = Then::Close;
  int delayMs = 0;  // before sending
  std::uint16_t tunnelPort = 0;
};

// The final head of an HTTP/1.1 reply in `bytes` gets "Connection: close" unless it
// has a Connection field: a server that closes after a reply announces it, so that its
// client doesn't pick the connection for the next request meanwhile.
inline std::string announcingClose(std::string bytes) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = bytes.find("\r\n\r\n", start);
    if (end == std::string::npos || bytes.compare(start, 9, "HTTP/1.1 ") != 0) return bytes;
    if (bytes.compare(start + 9, 1, "1") == 0) {  // an interim 1xx head: the final one follows
      start = end + 4;
      continue;
    }
    std::string head = bytes.substr(start, end - start);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("\r\nconnection:") == std::string::npos) {
      bytes.insert(end + 2, "Connection: close\r\n");
    }
    return bytes;
  }
}

// A whole reply with a Content-Length.
inline std::string reply(std::string_view statusLine, std::string_view headers = "",
                         std::string_view body = "") {
  std::string text(statusLine);
  text += "\r\n";
  text += headers;
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

class FixtureServer {
 public:
  using Responder = std::function<Answer(const Received& request, int index)>;

  // Nothing in a test runs longer; every loop here gives up after it.
  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr std::size_t kMaxConnections = 1024;
  static constexpr std::size_t kMaxHead = 64 * 1024;
  static constexpr std::size_t kMaxEndlessBytes = std::size_t{1} << 30;
  static constexpr int kSliceMs = 20;

  explicit FixtureServer(Responder responder, bool ipv6 = false)
      : responder_(std::move(responder)), started_(std::chrono::steady_clock::now()) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin6_port);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
    ::listen(listener_, 1024);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  ~FixtureServer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(connections_);
    }
    for (std::thread& thread : threads) thread.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Received> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::size_t requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  std::size_t connectionCount() const { return accepted_; }
  // The connections open now: accepted, and not yet closed by the client.
  std::size_t openCount() const { return open_; }
  // The most connections that were open at the same moment.
  std::size_t mostAtOnce() const { return mostOpen_; }

 private:
  bool expired() const { return stop_ || std::chrono::steady_clock::now() - started_ > kLifetime; }

  void acceptLoop() {
    while (!expired()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, kSliceMs) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (accepted_ >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      ++accepted_;
      std::size_t open = ++open_;
      for (std::size_t most = mostOpen_;
           open > most && !mostOpen_.compare_exchange_weak(most, open);) {
      }
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
        --open_;
      });
    }
  }

  // Waits for `events` on fd in slices; false once the fixture stops or expires.
  bool waitFor(int fd, short events) {
    while (!expired()) {
      pollfd p{fd, events, 0};
      int ready = ::poll(&p, 1, kSliceMs);
      if (ready > 0) return true;
    }
    return false;
  }

  bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      if (!waitFor(fd, POLLOUT)) return false;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes, discarding; bounded by the lifetime.
  void drainUntilClosed(int fd) {
    char buffer[4096];
    while (waitFor(fd, POLLIN)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
  }

  void sleepSliced(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!expired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kSliceMs)));
    }
  }

  void serve(int fd) {
    std::string pending;
    char buffer[8192];
    for (int onConnection = 0;; ++onConnection) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHead || !waitFor(fd, POLLIN)) return;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      Received request{pending.substr(0, end + 2), onConnection};
      pending.erase(0, end + 4);
      int index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = static_cast<int>(received_.size());
        received_.push_back(request);
      }
      Answer answer = responder_(request, index);
      if (answer.delayMs > 0) sleepSliced(answer.delayMs);
      if (answer.then == Answer::Then::Close)
        answer.bytes = announcingClose(std::move(answer.bytes));
      if (!sendAll(fd, answer.bytes)) return;
      switch (answer.then) {
        case Answer::Then::Close:
        case Answer::Then::Drop:
          ::shutdown(fd, SHUT_WR);
          drainUntilClosed(fd);
          return;
        case Answer::Then::Reset: {
          linger abort{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          return;  // the caller's close sends the reset
        }
        case Answer::Then::KeepAlive:
          continue;
        case Answer::Then::Hang:
          drainUntilClosed(fd);
          return;
        case Answer::Then::EndlessBody: {
          std::string chunk(16 * 1024, 'x');
          for (std::size_t sent = 0; sent < kMaxEndlessBytes; sent += chunk.size()) {
            if (!sendAll(fd, chunk)) return;
          }
          return;
        }
        case Answer::Then::Tunnel:
          tunnel(fd, answer.tunnelPort, pending);
          return;
      }
    }
  }

  void tunnel(int client, std::uint16_t port, const std::string& early) {
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !sendAll(upstream, early)) {
      ::close(upstream);
      return;
    }
    char buffer[16384];
    while (!expired()) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, kSliceMs) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (p[i].revents == 0) continue;
        int from = i == 0 ? client : upstream;
        int to = i == 0 ? upstream : client;
        ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        done = n <= 0 || !sendAll(to, std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      if (done) break;
    }
    ::close(upstream);
  }

  Responder responder_;
  std::chrono::steady_clock::time_point started_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> mostOpen_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<Received> received_;
};

// A responder that gives every request the same answer.
inline FixtureServer::Responder always(Answer answer) {
  return [answer](const Received&, int) { return answer; };
}

}  // namespace probe_testing
