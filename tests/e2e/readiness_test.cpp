// The real binary under a service manager's notification socket (a datagram socket the
// test binds in place of systemd's): "READY=1" once it accepts connections, "STOPPING=1"
// when a graceful stop begins, and nothing without the socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message, or "" when none comes within the wait.
  std::string receive(int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return "";
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Readiness, ReadyWhenListeningAndStoppingOnSignal) {
  TempDir dir;
  ::mkdir((dir / "web").c_str(), 0755);
  NotifySocket notify(dir / "notify");
  ASSERT_TRUE(notify.bound());
  std::uint16_t port = freePort();
  ServerProcess server(dir.path(), {"-addr", "127.0.0.1:" + std::to_string(port)},
                       {"NOTIFY_SOCKET=" + notify.path()});
  EXPECT_EQ(notify.receive(), "READY=1") << server.log();
  // Ready means ready: a connection is taken and answered now, without retrying.
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  client.send("GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(client.readResponse());
  // Nothing else is said while it serves.
  EXPECT_EQ(notify.receive(200), "");
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(notify.receive(), "STOPPING=1") << server.log();
  ASSERT_TRUE(server.wait(10000));
  EXPECT_EQ(notify.receive(100), "");
}

// A server that fails to listen never says it is ready.
TEST(Readiness, NoReadinessWhenListeningFails) {
  TempDir dir;
  NotifySocket notify(dir / "notify");
  ASSERT_TRUE(notify.bound());
  ServerProcess server(dir.path(), {"-addr", "127.0.0.1:99999"},
                       {"NOTIFY_SOCKET=" + notify.path()});
  auto status = server.wait(10000);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(notify.receive(100), "");
}

// A socket that isn't there (the manager gone) changes nothing.
TEST(Readiness, UnreachableSocketIsIgnored) {
  TempDir dir;
  auto server = ServerProcess::onFreePort(dir.path(), {}, {"NOTIFY_SOCKET=" + dir / "gone"});
  ASSERT_TRUE(canConnect(server->port())) << server->log();
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  ASSERT_TRUE(server->wait(10000));
}

}  // namespace
