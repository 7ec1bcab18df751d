// A bounded mixed load on the real binary: configuration reads and saves, static files,
// starts and stops of fake programs and pings to a local fixture, from several client
// threads at once. Runs only when CONFIG_SERVER_SOAK_SECONDS is set (the sanitizer run
// of scripts/test.sh sets 60), so that other builds and ad-hoc runs stay quick.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/holdings.hpp"
#include "process/fake_programs.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace testing_support;
using fake_programs::childrenOf;
using fake_programs::waitFor;
using fake_programs::writeScript;

constexpr int kClientThreads = 4;
// Keep-alive connections held through the load, one of them used at a time by a client
// of its own: at one loop (CONFIG_SERVER_LOOPS=1) far more than a loop keeps serving
// coroutines for while they wait.
constexpr int kCrowd = 100;
constexpr int kLongestSoakSeconds = 600;
// Requests one keep-alive connection carries before the client opens another.
constexpr int kRequestsPerConnection = 20;
constexpr std::size_t kFileSize = 1 << 20;
// Resident memory is compared between the end of a first part of the load and the end
// of the rest, not with the idle server: the first requests grow the allocator's pools,
// ASan's quarantine and its record of allocation stacks to their working size, which
// they keep. Past that it wavers by some MiB under ASan (and by less than one in an
// optimised build), while a leak of a kilobyte per request over the tens of thousands
// of requests of the rest would go far beyond this.
constexpr long kResidentToleranceKiB = 24 * 1024;
constexpr int kWarmUpDivisor = 6;  // the first part: a sixth of the time
// ASan keeps freed memory in quarantine, 256 MiB by default; a small one lets the
// resident size level off within the load.
constexpr const char* kSmallQuarantine = "quarantine_size_mb=16";

int soakSeconds() {
  const char* text = std::getenv("CONFIG_SERVER_SOAK_SECONDS");
  if (!text) return 0;
  int seconds = 0;
  std::from_chars(text, text + std::strlen(text), seconds);
  return std::clamp(seconds, 0, kLongestSoakSeconds);
}

// Documents of different shapes and sizes; every save is one of them.
std::vector<std::string> documents() {
  std::string numbers = "{\"numbers\": [";
  for (int i = 0; i < 5000; ++i) numbers += (i ? "," : "") + std::to_string(i * 0.37);
  numbers += "]}";
  std::string keys = "{";
  for (int i = 0; i < 1000; ++i) {
    keys += (i ? ",\"k" : "\"k") + std::to_string(i * 7919 % 1000) +
            "\": {\"i\": " + std::to_string(i) + "}";
  }
  keys += "}";
  std::string nested = "{\"deep\": " + std::string(200, '[') + "true" + std::string(200, ']') + "}";
  return {
      "{}",
      "null",
      "{\"name\": \"caf\\u00e9 <&> \\ud83d\\ude00\", \"on\": true, \"off\": null}",
      numbers,
      keys,
      nested,
      "{\"text\": \"" + std::string(200 * 1024, 't') + "\"}",
  };
}

// A remote server for pings: answers every request with 200 and keeps the connection.
class PingTarget {
 public:
  static constexpr std::size_t kMaxConnections = 256;
  static constexpr int kSliceMs = 20;

  PingTarget() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 128);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~PingTarget() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& thread : connections_) thread.join();
    ::close(listener_);
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections open now: the probe keeps idle ones in its pool for reuse.
  int openConnections() const { return open_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, kSliceMs) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (connections_.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    ++open_;
    std::string pending;
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kSliceMs) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        pending.erase(0, end + 4);
        const std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ok.size())) {
          break;
        }
      }
    }
    ::close(fd);
    --open_;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until joined
};

// What the load saw, shared by the client threads.
class Tally {
 public:
  void count(const std::string& kind) {
    std::lock_guard lock(mutex_);
    ++counts_[kind];
  }
  void fail(const std::string& what) {
    std::lock_guard lock(mutex_);
    ++failures_;
    if (examples_.size() < 20) examples_.push_back(what);
  }
  std::map<std::string, int> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  int failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  std::string examples() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& e : examples_) text += e.substr(0, 300) + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
  int failures_ = 0;
  std::vector<std::string> examples_;
};

class SoakMixedLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    seconds = soakSeconds();
    if (seconds == 0) GTEST_SKIP() << "set CONFIG_SERVER_SOAK_SECONDS to run the soak test";
    ::mkdir((dir / "web").c_str(), 0755);
    ::mkdir((dir / "bin").c_str(), 0755);
    ::mkdir((dir / "running").c_str(), 0755);
    writeFile(dir / "web/page.txt", "page\n");
    file = patterned(kFileSize);
    writeFile(dir / "web/file.bin", file);
    // The companion records its pid and waits, bounded; pkill ends those that are still
    // children of the server (its own parent), so that a pid used again is never hit.
    writeScript(dir / "bin/zolveran", ": > " + dir / "running/$$\nexec /bin/sleep 30");
    writeScript(dir / "bin/pkill",
                "found=1\n"
                "for f in " +
                    dir / "running/*" +
                    "; do\n"
                    "  [ -e \"$f\" ] || continue\n"
                    "  pid=${f##*/}\n"
                    "  if set -- $(/bin/cat /proc/$pid/stat 2>/dev/null) && "
                    "[ \"$4\" = \"$PPID\" ]; then\n"
                    "    kill $pid 2>/dev/null && found=0\n"
                    "  fi\n"
                    "  /bin/rm -f \"$f\"\n"
                    "done\n"
                    "exit $found");
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = std::string(asan ? asan : "") + (asan ? ":" : "") + kSmallQuarantine;
    server = ServerProcess::onFreePort(dir.path(), {"-app", dir / "bin/zolveran"},
                                       {"PATH=" + dir / "bin", "ASAN_OPTIONS=" + asanOptions,
                                        "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"});
    ASSERT_TRUE(canConnect(server->port())) << server->log();
  }

  void TearDown() override {
    if (!server) return;
    fake_programs::killChildren(server->pid());
    fake_programs::waitUntilNoChildren(server->pid());
  }

  Response ask(const std::string& request) {
    RawClient client(server->port());
    client.send(request);
    auto r = client.readResponse(request.starts_with("HEAD"));
    return r ? *r : Response{};
  }

  int seconds = 0;
  TempDir dir;
  PingTarget pingTarget;
  std::string file;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(SoakMixedLoad, EverythingAtOnceAndNothingLost) {
  // The stored form of each document, as a save writes it.
  const std::vector<std::string> docs = documents();
  std::set<std::string> stored;
  for (const std::string& doc : docs) {
    ASSERT_EQ(ask(post("/api/config", doc)).status, 200) << doc.substr(0, 100);
    stored.insert(readFile(dir / "config.json"));
  }
  ASSERT_EQ(stored.size(), docs.size());

  const std::string ping = get("/_ping?bind=" + pingTarget.hostPort());
  // Once each before measuring: the blocking pool, the probe's thread and its
  // connections, the kept configuration file, a child and its collection all exist
  // from here on.
  ASSERT_EQ(ask(ping).status, 200) << server->log();
  ASSERT_EQ(ask(get("/api/config")).status, 200);
  ASSERT_EQ(ask(post("/api/start", "")).status, 200);
  ASSERT_EQ(ask(post("/api/stop", "")).status, 200);
  ASSERT_TRUE(fake_programs::waitUntilNoChildren(server->pid()));
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(crowd.back()->send(get("/page.txt")));
    auto r = crowd.back()->readResponse();
    ASSERT_TRUE(r && r->status == 200) << server->log();
  }
  holdings::Holdings before = holdings::quiescent(server->pid());
  int pooledBefore = pingTarget.openConnections();

  Tally tally;
  std::chrono::steady_clock::time_point deadline;
  auto check = [&](bool ok, const std::string& kind, const std::string& what) {
    if (ok) {
      tally.count(kind);
    } else {
      tally.fail(kind + ": " + what);
    }
  };
  auto client = [&](unsigned seed) {
    std::mt19937 random(seed);
    std::unique_ptr<RawClient> connection;
    int used = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!connection || used == kRequestsPerConnection) {
        connection = std::make_unique<RawClient>(server->port());
        used = 0;
      }
      ++used;
      auto exchange = [&](const std::string& request, bool head = false) {
        if (!connection->send(request)) return Response{};
        auto r = connection->readResponse(head);
        if (!r || r->header("connection") == "close") connection.reset();
        return r ? *r : Response{};
      };
      // Mostly configuration, files and pings; a program is started or stopped in one
      // request of twelve, which keeps process creation from swamping a small machine.
      switch (random() % 12) {
        case 0:
        case 1:
        case 2:
        case 3: {
          Response r = exchange(get("/api/config"));
          check(r.status == 200 && stored.count(r.body) == 1, "config read",
                r.statusLine + " " + r.body.substr(0, 100));
          break;
        }
        case 4:
        case 5: {
          Response r = exchange(post("/api/config", docs[random() % docs.size()]));
          check(r.status == 200, "config save", r.statusLine + " " + r.body);
          break;
        }
        case 6: {
          Response r = exchange(get("/file.bin"));
          check(r.status == 200 && r.body == file, "file", r.statusLine);
          break;
        }
        case 7: {
          std::size_t first = random() % kFileSize;
          std::size_t last = std::min(kFileSize - 1, first + random() % 100000);
          Response r = exchange(get("/file.bin", "Range: bytes=" + std::to_string(first) + "-" +
                                                     std::to_string(last) + "\r\n"));
          check(r.status == 206 && r.body == file.substr(first, last - first + 1), "range",
                r.statusLine);
          break;
        }
        case 8: {
          Response r = exchange("HEAD /page.txt HTTP/1.1\r\nHost: t\r\n\r\n", true);
          Response page = exchange(get("/page.txt"));
          check(r.status == 200 && page.body == "page\n", "page", page.statusLine);
          break;
        }
        case 9:
        case 10: {
          Response r = exchange(ping);
          check(r.status == 200 && r.body.find("\"ns1\":\"200 OK\"") != std::string::npos, "ping",
                r.statusLine + " " + r.body);
          break;
        }
        default:
          switch (random() % 3) {
            case 0: {
              Response r = exchange(post("/api/start", ""));
              check(r.status == 200, "start", r.statusLine + " " + r.body);
              break;
            }
            case 1: {
              Response r = exchange(post("/api/restart", ""));
              check(r.status == 200 && r.body == "Application restarted", "restart",
                    r.statusLine + " " + r.body);
              break;
            }
            default: {
              Response r = exchange(post("/api/stop", ""));
              check(r.status == 200 ||
                        (r.status == 500 && r.body == "Failed to stop zolveran: exit status 1\n"),
                    "stop", r.statusLine + " " + r.body);
            }
          }
      }
    }
  };
  auto load = [&](std::chrono::milliseconds duration, unsigned seed) {
    deadline = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClientThreads; ++i) clients.emplace_back(client, seed + i);
    clients.emplace_back([&, seed] {
      std::mt19937 random(seed + kClientThreads);
      while (std::chrono::steady_clock::now() < deadline) {
        RawClient& held = *crowd[random() % crowd.size()];
        std::optional<Response> r;
        if (held.send(get("/page.txt"))) r = held.readResponse();
        check(r && r->status == 200 && r->body == "page\n" && r->header("connection").empty(),
              "held connection", r ? r->statusLine : "no reply");
        // Now and then, so that the mix of the other clients' requests stays as it was.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (std::thread& thread : clients) thread.join();
  };
  std::chrono::milliseconds total = std::chrono::seconds(seconds);
  load(total / kWarmUpDivisor, 1000);
  holdings::quiescent(server->pid());
  long residentBefore = holdings::residentKiB(server->pid());
  load(total - total / kWarmUpDivisor, 2000);

  std::map<std::string, int> counts = tally.counts();
  int requests = 0;
  for (const auto& [kind, count] : counts) requests += count;
  std::cout << "soak: " << requests << " requests in " << seconds << " s:";
  for (const auto& [kind, count] : counts) std::cout << " " << kind << " " << count;
  std::cout << std::endl;
  EXPECT_EQ(tally.failures(), 0) << tally.examples();
  for (const char* kind : {"config read", "config save", "file", "range", "page", "start",
                           "restart", "stop", "ping", "held connection"}) {
    EXPECT_GT(counts[kind], 0) << kind;
  }

  // Whatever is still running ends with one last stop; then everything is back.
  Response last = ask(post("/api/stop", ""));
  EXPECT_TRUE(last.status == 200 || last.status == 500) << last.statusLine;
  EXPECT_TRUE(fake_programs::waitUntilNoChildren(server->pid()));
  // The probe's pool may keep more idle connections to the ping target than before the
  // load; they are its cache, not a leak, and the target counts them.
  holdings::Holdings expected = before;
  expected.descriptors += pingTarget.openConnections() - pooledBefore;
  holdings::Holdings after = holdings::settle(server->pid(), expected);
  expected.descriptors = before.descriptors + pingTarget.openConnections() - pooledBefore;
  EXPECT_EQ(after, expected) << "after " << after.text() << ", expected " << expected.text();
  long residentAfter = holdings::residentKiB(server->pid());
  std::cout << "soak: resident " << residentBefore << " KiB after the first part, " << residentAfter
            << " KiB at the end" << std::endl;
  EXPECT_LE(residentAfter, residentBefore + kResidentToleranceKiB);
  EXPECT_EQ(server->unexpectedLog(), "");
  EXPECT_FALSE(server->wait(0));
}

}  // namespace
