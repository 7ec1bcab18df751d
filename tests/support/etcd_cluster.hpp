// A real etcd (Debian's etcd-server) on loopback ports with its data in a temporary
// directory: one member, or three for faults. Members are started and ended by pid only
// (each leads a process group of its own, see Process); every wait is bounded. Tests
// that need etcd are skipped where the binary is missing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace testing_support {

inline bool etcdInstalled() { return ::access("/usr/bin/etcd", X_OK) == 0; }

class EtcdCluster {
 public:
  struct Member {
    std::string name;
    std::uint16_t clientPort = 0;
    std::uint16_t peerPort = 0;
    std::unique_ptr<Process> process;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(clientPort); }
    bool running() const { return process != nullptr && process->signal(0); }
  };

  explicit EtcdCluster(int members = 1) {
    std::string cluster;
    for (int i = 0; i < members; ++i) {
      Member member;
      member.name = "m" + std::to_string(i);
      member.clientPort = freePort();
      member.peerPort = freePort();
      if (!cluster.empty()) cluster += ",";
      cluster += member.name + "=http://127.0.0.1:" + std::to_string(member.peerPort);
      members_.push_back(std::move(member));
    }
    cluster_ = cluster;
    for (std::size_t i = 0; i < members_.size(); ++i) start(i, "new");
    ready_ = waitUntilServing();
  }
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;
  ~EtcdCluster() {
    for (Member& member : members_) member.process.reset();  // SIGKILL and collect, by pid
  }

  bool ready() const { return ready_; }
  std::size_t size() const { return members_.size(); }
  Member& member(std::size_t i) { return members_[i]; }

  // The client URLs, comma-separated, as -fleet takes them.
  std::string endpoints() const {
    std::string list;
    for (const Member& member : members_) list += (list.empty() ? "" : ",") + member.url();
    return list;
  }

  // Stops a member: SIGTERM (a clean stop) or SIGKILL, and collects it.
  void stop(std::size_t i, int signal = SIGTERM) {
    Member& member = members_[i];
    if (member.process == nullptr) return;
    member.process->signal(signal);
    if (!member.process->wait(10000)) member.process->kill();
    member.process.reset();
  }
  // Starts a stopped member again on its ports and data.
  void restart(std::size_t i) { start(i, "existing"); }

  // The index of the member that is leader, by asking each running one; nullopt when
  // none knows of a leader within the wait.
  std::optional<std::size_t> leader(int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i].running()) continue;
        std::optional<Answer> status = call(i, "/v3/maintenance/status", "{}");
        if (!status || status->status != 200) continue;
        std::string leader = field(status->body, "leader");
        std::string self = field(status->body, "member_id");
        if (!leader.empty() && leader != "0" && leader == self) return i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // A POST of `body` to member `i`'s gateway through curl, within `timeoutMs`.
  std::optional<Answer> call(std::size_t i, const std::string& path, const std::string& body,
                             int timeoutMs = 3000) {
    return post(members_[i].url() + path, body, timeoutMs);
  }
  static std::optional<Answer> post(const std::string& url, const std::string& body,
                                    int timeoutMs = 3000) {
    CommandResult got = runCommand({"curl", "-s", "-m", std::to_string(timeoutMs / 1000.0), "-w",
                                    "\n%{http_code}", "--data-binary", body, url},
                                   "/tmp", timeoutMs + 5000);
    std::size_t last = got.out.rfind('\n');
    if (got.status != 0 || last == std::string::npos) return std::nullopt;
    return Answer{std::atoi(got.out.c_str() + last + 1), got.out.substr(0, last)};
  }

  // Until every running member serves a linearizable read (so a leader is elected).
  bool waitUntilServing(int timeoutMs = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!members_[i].running()) continue;
      for (;;) {
        std::optional<Answer> got = call(i, "/v3/kv/range", "{\"key\":\"AA==\"}", 1000);
        if (got && got->status == 200) break;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return true;
  }

  // The string value of the first "name":"value" in a JSON text (the gateway writes
  // numbers as strings), for the few fields the tests read.
  static std::string field(const std::string& json, const std::string& name) {
    std::string marker = "\"" + name + "\":\"";
    std::size_t at = json.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    return json.substr(at, json.find('"', at) - at);
  }

 private:
  void start(std::size_t i, const std::string& state) {
    Member& member = members_[i];
    std::string peer = "http://127.0.0.1:" + std::to_string(member.peerPort);
    // Elections at 100 ms heartbeats and a 500 ms timeout, so that a test sees a new
    // leader within a second of killing one.
    std::vector<std::string> argv = {"/usr/bin/etcd",
                                     "--name",
                                     member.name,
                                     "--data-dir",
                                     dir_ / member.name,
                                     "--listen-client-urls",
                                     member.url(),
                                     "--advertise-client-urls",
                                     member.url(),
                                     "--listen-peer-urls",
                                     peer,
                                     "--initial-advertise-peer-urls",
                                     peer,
                                     "--initial-cluster",
                                     cluster_,
                                     "--initial-cluster-state",
                                     state,
                                     "--initial-cluster-token",
                                     "t" + std::to_string(::getpid()),
                                     "--heartbeat-interval",
                                     "100",
                                     "--election-timeout",
                                     "500",
                                     "--log-level",
                                     "error"};
    member.process = std::make_unique<Process>(argv, dir_.path(), std::vector<std::string>{},
                                               "/dev/null", dir_ / (member.name + ".log"));
  }

  TempDir dir_;
  std::vector<Member> members_;
  std::string cluster_;
  bool ready_ = false;
};

}  // namespace testing_support
