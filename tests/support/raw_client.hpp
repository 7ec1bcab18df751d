// A blocking HTTP/1.x client over a raw socket for tests that check exact bytes.
// Every wait is bounded by a timeout, so a misbehaving server fails a test instead of
// hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

// Filled by RawClient::readResponse. When neither `chunked` nor `closeDelimited` is set, the reply
// had a Content-Length or carries no body at all.
struct Response {
  std::string statusLine;
  int status = 0;
  std::string headerBlock;                          // as received, without the blank line
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;
  bool closeDelimited = false;

  // The lookup is exact, so the name must be given in lower case. A missing field and one with an
  // empty value both give ""; has() tells them apart.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// Owns one connection and one input buffer that all the readers share. Bytes received past the end
// of a reply stay in `pending_`, so several replies sent back to back come out one for each
// readResponse() call, in order.
class RawClient {
 public:
  static constexpr int kDefaultTimeoutMs = 10000;

  // `host` must be a numeric IPv4 address, since inet_pton resolves no names. A refused connection
  // doesn't throw: `fd_` becomes -1 and connected() is false.
  explicit RawClient(std::uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // May be called repeatedly: the -1 keeps the destructor from closing a descriptor number that
  // was since given to something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends only the sending half: the server sees end of input while its reply can still be read.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
      // makes a write to a closed connection return an error instead of raising SIGPIPE, which
      // would end the whole test program.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes available within the timeout, appended to the pending input; false on
  // end of stream, error or timeout.
  bool fill(int timeoutMs = kDefaultTimeoutMs) {
    if (fd_ < 0) return false;  // never connected: nothing will arrive
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0) {
      // A poll result of 0 is a timeout and -1 an error; only the first sets the flag.
      timedOut_ = ready == 0;
      return false;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as the
    // end of the stream.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // True when nothing arrives within `ms` (and the connection stays open).
  bool quietFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // poll also wakes for a close, so a hang-up isn't quiet. Input already in `pending_` isn't
    // looked at.
    return ::poll(&p, 1, ms) == 0;
  }

  // Everything until the server closes the connection.
  std::string readAll(int timeoutMs = kDefaultTimeoutMs) {
    // The timeout applies to each wait, not to the total, and running into it also ends the loop,
    // with what has arrived so far.
    while (fill(timeoutMs)) {
    }
    std::string all = std::move(pending_);
    // A moved-from string has an unspecified value, so it is cleared before it is used again.
    pending_.clear();
    return all;
  }

  // Input that arrives before the close stays in `pending_`. False means that the wait ended
  // without seeing the end of the stream.
  bool serverClosed(int timeoutMs = kDefaultTimeoutMs) {
    while (fill(timeoutMs)) {
    }
    return eof_;
  }

  // Reads one reply; `head` says whether it answers a HEAD request (no body).
  std::optional<Response> readResponse(bool head = false) {
    Response r;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    r.headerBlock = pending_.substr(0, end);
    // The four bytes are the last header line's CRLF and the blank line; the body, if any, now
    // starts the buffer.
    pending_.erase(0, end + 4);
    std::size_t lineEnd = r.headerBlock.find("\r\n");
    r.statusLine = r.headerBlock.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code is at offsets 9 to 11, so a line needs 12 characters to hold
    // one; a shorter line leaves the status 0.
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    std::size_t at = lineEnd == std::string::npos ? r.headerBlock.size() : lineEnd + 2;
    while (at < r.headerBlock.size()) {
      std::size_t next = r.headerBlock.find("\r\n", at);
      // The block was cut before its final CRLF, so the last line runs to the end of the block.
      if (next == std::string::npos) next = r.headerBlock.size();
      std::string line = r.headerBlock.substr(at, next - at);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace(name, valueStart == std::string::npos ? "" : line.substr(valueStart));
      at = next + 2;
    }
    // A reply to HEAD may state the Content-Length of a body it doesn't send; waiting for that
    // body would run into the timeout. After a 1xx reply, the final one takes another call.
    bool noBody = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (noBody) return r;
    if (r.header("transfer-encoding") == "chunked") {
      r.chunked = true;
      if (!readChunked(r.body)) return std::nullopt;
    } else if (r.has("content-length")) {
      std::size_t length = std::stoul(r.header("content-length"));
      while (pending_.size() < length) {
        if (!fill()) return std::nullopt;
      }
      r.body = pending_.substr(0, length);
      pending_.erase(0, length);
    } else {
      // With no length given, the body is whatever comes before the connection ends.
      r.closeDelimited = true;
      r.body = readAll();
    }
    return r;
  }

  bool timedOut() const { return timedOut_; }
  const std::string& pending() const { return pending_; }

 private:
  bool readLine(std::string& line) {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return true;
  }

  bool readChunked(std::string& body) {
    for (;;) {
      std::string line;
      if (!readLine(line)) return false;
      // Sizes are hexadecimal: "1a" is 26 bytes. Parsing stops at the first other character, so an
      // extension after ";" is ignored.
      std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        // Trailer fields are dropped, but must be read through the blank line, or they would be
        // taken for the start of the next reply.
        std::string trailer;
        do {
          if (!readLine(trailer)) return false;
        } while (!trailer.empty());
        return true;
      }
      // The CRLF after the data isn't counted in the size: for "5", 7 bytes are awaited, 5 kept
      // and 7 removed.
      while (pending_.size() < size + 2) {
        if (!fill()) return false;
      }
      body += pending_.substr(0, size);
      pending_.erase(0, size + 2);
    }
  }

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
  bool timedOut_ = false;
};

// One GET of /api/config on a fresh connection; the reply, if one came.
inline std::optional<Response> askOnce(std::uint16_t port) {
  RawClient client(port);
  if (!client.send("GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n")) return std::nullopt;
  return client.readResponse();
}

// Asks until an answer comes, for 20 s at most (and one more reply's wait) or until
// `server` (a ServerProcess) has ended: a server that accepts again answers within
// about a second.
template <class Server>
std::optional<Response> askUntilAnswered(std::uint16_t port, Server& server) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<Response> answer;
  while (!answer && !server.wait(0) && std::chrono::steady_clock::now() < deadline) {
    answer = askOnce(port);
    if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return answer;
}

}  // namespace testing_support
