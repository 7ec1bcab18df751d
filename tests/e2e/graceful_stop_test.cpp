// The real binary on SIGTERM and SIGINT: the requests in flight are answered and a save
// among them is on disk, nothing new is accepted, idle connections don't hold the stop,
// a client that never finishes holds it no longer than the bound, a second signal ends
// it at once, and the end is death by the signal, as without a handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <vector>

#include "probe/fixture_server.hpp"
#include "support/file_system.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

const std::string kOld = "{\n  \"old\": true\n}";

// A document of `size` bytes or so, and the file a save of it writes.
std::string document(std::size_t size) { return "{\"saved\":\"" + std::string(size, 'x') + "\"}"; }
std::string savedFile(std::size_t size) {
  return "{\n  \"saved\": \"" + std::string(size, 'x') + "\"\n}";
}

std::string postHead(std::size_t length, const std::string& extra = "") {
  return "POST /api/config HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "\r\n";
}

// Bounded: true once connecting is refused.
bool becomesRefused(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (!canConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool killedBy(ServerProcess& server, int signal) {
  int status = server.rawStatus();
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

class GracefulStop : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<ServerProcess> server;

  void SetUp() override {
    ::mkdir((dir / "web").c_str(), 0755);
    writeFile(dir / "config.json", kOld);
  }

  // One loop, so that a request sent on a second connection is read after every byte
  // that arrived before it on the first.
  void start(std::vector<std::string> env = {}) {
    env.push_back("CONFIG_SERVER_LOOPS=1");
    server = ServerProcess::onFreePort(dir.path(), {}, env);
    ASSERT_TRUE(canConnect(server->port())) << server->log();
  }

  // Returns once the server has read what was sent on every connection so far.
  void settle() {
    RawClient probe(server->port());
    probe.send(get("/api/config"));
    ASSERT_TRUE(probe.readResponse());
  }

  void signal(int number) { ASSERT_TRUE(server && server->signal(number)) << "not running"; }

  void expectEndBy(int number, int withinMs = 20000) {
    ASSERT_TRUE(server->wait(withinMs)) << "still running: " << server->log();
    EXPECT_TRUE(killedBy(*server, number)) << "status " << server->rawStatus();
    EXPECT_NE(server->log().find("Config server stopping on signal " +
                                 std::string(number == SIGTERM ? "SIGTERM" : "SIGINT") + "\n"),
              std::string::npos)
        << server->log();
  }
};

// The body is half sent when the signal comes: the listener closes, the rest of the
// body is still read, the save is answered (closing the connection) and on disk.
TEST_F(GracefulStop, SaveWhoseBodyIsArrivingIsAnsweredAndOnDisk) {
  for (int number : {SIGTERM, SIGINT}) {
    start();
    const std::size_t size = 200000;
    std::string body = document(size);
    RawClient client(server->port());
    ASSERT_TRUE(client.send(postHead(body.size()) + body.substr(0, body.size() / 2)));
    settle();
    signal(number);
    EXPECT_TRUE(becomesRefused(server->port())) << "still accepting";
    EXPECT_FALSE(server->wait(0)) << "ended with a save in flight: " << server->log();
    ASSERT_TRUE(client.send(body.substr(body.size() / 2)));
    auto reply = client.readResponse();
    ASSERT_TRUE(reply) << server->log();
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.serverClosed());
    expectEndBy(number);
    EXPECT_EQ(readFile(dir / "config.json"), savedFile(size));
    writeFile(dir / "config.json", kOld);
  }
}

// The same for a client that waits for "100 Continue" before sending the body.
TEST_F(GracefulStop, SaveAfterContinueIsAnswered) {
  start();
  std::string body = document(1000);
  RawClient client(server->port());
  ASSERT_TRUE(client.send(postHead(body.size(), "Expect: 100-continue\r\n")));
  auto interim = client.readResponse();
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);
  signal(SIGTERM);
  EXPECT_TRUE(becomesRefused(server->port()));
  ASSERT_TRUE(client.send(body));
  auto reply = client.readResponse();
  ASSERT_TRUE(reply) << server->log();
  EXPECT_EQ(reply->status, 200);
  expectEndBy(SIGTERM);
  EXPECT_EQ(readFile(dir / "config.json"), savedFile(1000));
}

// A client that stops mid-body holds the stop only until the bound, far below the
// body timeout; its save never happened, so the old file is whole, and no temporary
// file is left.
TEST_F(GracefulStop, ClientThatNeverFinishesIsCutOffAtTheBound) {
  start({"CONFIG_SERVER_STOP_TIME_MS=300", "CONFIG_SERVER_BODY_TIME_MS=60000"});
  std::string body = document(100000);
  RawClient client(server->port());
  ASSERT_TRUE(client.send(postHead(body.size()) + body.substr(0, 1000)));
  settle();
  auto signalled = Clock::now();
  signal(SIGTERM);
  expectEndBy(SIGTERM, 10000);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  EXPECT_GE(took.count(), 250) << "ended before the bound";
  EXPECT_EQ(readFile(dir / "config.json"), kOld);
  EXPECT_TRUE(client.serverClosed(1000));
}

// The server's own pid when it runs under strace: strace's one child.
pid_t tracedChild(pid_t tracer) {
  for (int i = 0; i < 500; ++i) {
    std::string children = readFile("/proc/" + std::to_string(tracer) + "/task/" +
                                    std::to_string(tracer) + "/children");
    if (!children.empty()) return static_cast<pid_t>(std::stol(children));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// A save still in its fsync when the bound passes (strace holds the call up for longer)
// is given up: no reply, the old file stays whole, and its temporary file goes with the
// process. (Waited for, the save would have replaced the file and been answered. The
// process itself is gone only once strace lets the held thread go.)
TEST_F(GracefulStop, SaveStillRunningAtTheBoundLeavesTheOldFileAndNoTemporaryFile) {
  constexpr const char* kStrace = "/usr/bin/strace";
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is not installed";
  server =
      ServerProcess::onFreePort(dir.path(), {}, {"CONFIG_SERVER_STOP_TIME_MS=300"},
                                {kStrace, "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                                 "trace=fsync", "-e", "inject=fsync:delay_enter=2000000:when=1"});
  if (!canConnect(server->port())) GTEST_SKIP() << "strace may not trace here: " << server->log();
  pid_t pid = tracedChild(server->pid());
  ASSERT_GT(pid, 0);
  RawClient client(server->port());
  ASSERT_TRUE(client.send(post("/api/config", "{\"new\":1}")));
  auto tempFiles = [this] { return saveTemporaries(dir.path()); };
  for (int i = 0; i < 300 && tempFiles().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(tempFiles().size(), 1u) << "the save made no temporary file";
  ASSERT_GT(pid, 0);  // never kill(-1)
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(server->wait(20000));
  EXPECT_TRUE(killedBy(*server, SIGTERM)) << "status " << server->rawStatus();
  EXPECT_FALSE(client.readResponse());
  EXPECT_EQ(readFile(dir / "config.json"), kOld);
  EXPECT_EQ(tempFiles(), std::vector<std::string>{});
}

// A ping to a remote that never answers (5 s until the probe gives up) holds the stop
// only until the bound: the probe's thread doesn't keep the process alive.
TEST_F(GracefulStop, PingInFlightEndsWithTheProcessAtTheBound) {
  probe_testing::FixtureServer remote(
      probe_testing::always({"", probe_testing::Answer::Then::Hang}));
  start({"CONFIG_SERVER_STOP_TIME_MS=300"});
  RawClient client(server->port());
  ASSERT_TRUE(client.send(get("/_ping?bind=" + remote.hostPort())));
  for (int i = 0; i < 500 && remote.received().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(remote.received().empty()) << "the probe never reached the remote";
  auto signalled = Clock::now();
  signal(SIGTERM);
  expectEndBy(SIGTERM, 10000);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  EXPECT_LT(took.count(), 4000) << "the stop waited for the probe";
  EXPECT_FALSE(client.readResponse());
}

// Idle keep-alive connections, one that has never sent a request and one that has had
// a reply, end at once: the stop is over long before the bound.
TEST_F(GracefulStop, IdleConnectionsDoNotDelayTheStop) {
  start({"CONFIG_SERVER_STOP_TIME_MS=60000"});
  RawClient fresh(server->port());
  RawClient used(server->port());
  ASSERT_TRUE(used.send(get("/api/config")));
  auto reply = used.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("connection"), "");
  settle();
  signal(SIGTERM);
  EXPECT_TRUE(fresh.serverClosed(10000));
  EXPECT_TRUE(used.serverClosed(10000));
  expectEndBy(SIGTERM, 10000);
}

// A second signal during the drain ends the process at once, by that signal.
TEST_F(GracefulStop, SecondSignalEndsAtOnce) {
  for (int second : {SIGTERM, SIGINT}) {
    start({"CONFIG_SERVER_STOP_TIME_MS=60000"});
    std::string body = document(10000);
    RawClient client(server->port());
    ASSERT_TRUE(client.send(postHead(body.size()) + body.substr(0, 100)));
    settle();
    signal(SIGTERM);
    ASSERT_TRUE(becomesRefused(server->port()));
    EXPECT_FALSE(server->wait(100)) << server->log();
    signal(second);
    ASSERT_TRUE(server->wait(10000)) << "the second signal did not end it";
    EXPECT_TRUE(killedBy(*server, second)) << "status " << server->rawStatus();
    EXPECT_EQ(readFile(dir / "config.json"), kOld);
  }
}

// Pipelined requests already received are all answered, the last with "Connection: close".
TEST_F(GracefulStop, BusyKeepAliveConnectionClosesAfterItsReply) {
  start({"CONFIG_SERVER_STOP_TIME_MS=60000"});
  std::string body = document(5000);
  RawClient client(server->port());
  ASSERT_TRUE(client.send(get("/api/config")));
  ASSERT_TRUE(client.readResponse());
  ASSERT_TRUE(client.send(postHead(body.size()) + body.substr(0, 10)));
  settle();
  signal(SIGTERM);
  ASSERT_TRUE(becomesRefused(server->port()));
  ASSERT_TRUE(client.send(body.substr(10) + get("/api/config")));
  auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("connection"), "close");
  // The request behind it is not served: the connection ends after the reply.
  EXPECT_TRUE(client.serverClosed());
  expectEndBy(SIGTERM, 10000);
  EXPECT_EQ(readFile(dir / "config.json"), savedFile(5000));
}

// Started with SIGINT ignored (a shell's background job), the server keeps ignoring
// it; SIGTERM still stops it.
TEST_F(GracefulStop, InterruptIgnoredAtStartStaysIgnored) {
  struct sigaction saved {};
  ::sigaction(SIGINT, nullptr, &saved);
  ::signal(SIGINT, SIG_IGN);
  start();
  ::sigaction(SIGINT, &saved, nullptr);
  signal(SIGINT);
  settle();
  EXPECT_FALSE(server->wait(200));
  EXPECT_TRUE(canConnect(server->port()));
  signal(SIGTERM);
  expectEndBy(SIGTERM, 10000);
}

}  // namespace

namespace {

// The replies in what a connection received to its end.
int repliesIn(const std::string& received) {
  int count = 0;
  for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

// During a stop, a request in flight is answered with "Connection: close" and nothing
// pipelined behind it is answered; of a pair pipelined to an idle connection as the stop
// begins, nothing follows a reply that announces the close.
TEST_F(GracefulStop, NothingPipelinedBehindAReplyIsAnswered) {
  start({"CONFIG_SERVER_STOP_TIME_MS=60000"});
  std::string body = document(5000);
  RawClient busy(server->port());
  ASSERT_TRUE(busy.send(postHead(body.size()) + body.substr(0, 10)));
  RawClient idle(server->port());
  ASSERT_TRUE(idle.send(get("/api/config")));
  ASSERT_TRUE(idle.readResponse());
  settle();
  signal(SIGTERM);
  ASSERT_TRUE(idle.send(get("/api/config") + get("/api/config")));
  ASSERT_TRUE(becomesRefused(server->port()));
  ASSERT_TRUE(busy.send(body.substr(10) + get("/api/config") + get("/api/config")));
  std::string busyReceived = busy.readAll();
  EXPECT_EQ(repliesIn(busyReceived), 1) << busyReceived;
  EXPECT_NE(busyReceived.find("\r\nConnection: close\r\n"), std::string::npos) << busyReceived;
  // The pair may come before the stop (both answered), or as it begins: then a reply
  // that announces the close is the last.
  std::string idleReceived = idle.readAll();
  std::size_t close = idleReceived.find("\r\nConnection: close\r\n");
  if (close != std::string::npos) {
    EXPECT_EQ(idleReceived.find("HTTP/1.1 ", close), std::string::npos) << idleReceived;
  }
  expectEndBy(SIGTERM, 10000);
}

// A request that reaches an idle connection as the stop begins (its first line read
// before, the rest of its head and a second request after): it is answered with
// "Connection: close" and the one behind it is not.
TEST_F(GracefulStop, RequestBegunOnAnIdleConnectionAsTheStopBeginsIsTheLast) {
  start({"CONFIG_SERVER_STOP_TIME_MS=60000"});
  RawClient client(server->port());
  ASSERT_TRUE(client.send(get("/api/config")));
  ASSERT_TRUE(client.readResponse());
  ASSERT_TRUE(client.send("GET /api/config HTTP/1.1\r\n"));
  settle();
  signal(SIGTERM);
  ASSERT_TRUE(becomesRefused(server->port()));
  ASSERT_TRUE(client.send("Host: t\r\n\r\n" + get("/api/config")));
  std::string received = client.readAll();
  EXPECT_EQ(repliesIn(received), 1) << received;
  EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << received;
  expectEndBy(SIGTERM, 10000);
}

// A loop holding far more connections than it keeps serving coroutines for while they
// wait: the waiting ones, used or never, end at once; one whose head has begun is
// answered with "Connection: close", and nothing behind it.
TEST_F(GracefulStop, CrowdedLoopEndsItsWaitingConnectionsAtOnce) {
  constexpr int kUsed = 100;
  constexpr int kNeverUsed = 10;
  start({"CONFIG_SERVER_STOP_TIME_MS=60000"});
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < kUsed + kNeverUsed; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server->port()));
    if (i < kUsed) {
      ASSERT_TRUE(waiting.back()->send(get("/api/config")));
      auto reply = waiting.back()->readResponse();
      ASSERT_TRUE(reply) << "connection " << i << "\n" << server->log();
      EXPECT_EQ(reply->status, 200) << "connection " << i;
    }
  }
  RawClient begun(server->port());
  ASSERT_TRUE(begun.send(get("/api/config")));
  ASSERT_TRUE(begun.readResponse());
  ASSERT_TRUE(begun.send("GET /api/config HTTP/1.1\r\n"));
  settle();
  signal(SIGTERM);
  ASSERT_TRUE(becomesRefused(server->port()));
  ASSERT_TRUE(begun.send("Host: t\r\n\r\n" + get("/api/config")));
  std::string received = begun.readAll();
  EXPECT_EQ(repliesIn(received), 1) << received;
  EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << received;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_TRUE(waiting[i]->serverClosed(10000)) << "connection " << i;
  }
  // Long before the bound of 60 s: the waiting connections did not hold the stop.
  expectEndBy(SIGTERM, 10000);
}
