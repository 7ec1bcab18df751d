// Test helpers for real processes: temporary directories, free loopback ports, the
// server binary started in a directory of its own, and commands such as curl. Every
// wait is bounded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Bytes that differ from offset to offset, so a misplaced piece shows.
inline std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/config-server-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A port that nothing listens on right now (the kernel's choice, released at once).
inline std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool canConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

inline std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The environment of this process with `changes` ("NAME=value" sets, "NAME" removes).
inline std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& change : changes) {
      if (change.substr(0, change.find('=')) == name) replaced = true;
    }
    if (!replaced) result.push_back(entry);
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

// A child process with stdin from /dev/null and stdout/stderr into files. It leads a
// process group of its own, so that ending it also ends what it started and left in
// its group: a command run through a wrapper such as strace is the wrapper's child,
// and killing the wrapper alone would leave it running.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& workdir,
          const std::vector<std::string>& envChanges, const std::string& stdoutPath,
          const std::string& stderrPath) {
    std::vector<std::string> env = environmentWith(envChanges);
    auto args = cStrings(argv);
    auto envp = cStrings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(); }

  pid_t pid() const { return pid_; }

  // The exit status (or 128 + signal), or nullopt if it is still running after the wait.
  std::optional<int> wait(int timeoutMs = 20000) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        rawStatus_ = status;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  // waitpid's status, once wait() has seen the end, for WIFSIGNALED and the like.
  int rawStatus() const { return rawStatus_; }

  // Sends `signal` to the child while it runs; false once it has been collected or if
  // it never started. Never kill(pid()) directly: pid() is -1 then, and kill(-1)
  // signals every process the test may signal.
  bool signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }

  // Ends the child and the rest of its group. Only while the child is not yet collected:
  // until then its pid, and so the group's id, cannot belong to anyone else.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int rawStatus_ = 0;
};

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end (bounded) in `workdir`.
inline CommandResult runCommand(std::vector<std::string> argv, const std::string& workdir = "/tmp",
                                int timeoutMs = 60000) {
  TempDir outputs;
  CommandResult result;
  {
    Process process(std::move(argv), workdir, {}, outputs / "out", outputs / "err");
    auto status = process.wait(timeoutMs);
    result.status = status ? *status : -1;
  }
  result.out = readFile(outputs / "out");
  result.err = readFile(outputs / "err");
  return result;
}

inline std::string serverBinary() {
  const char* path = std::getenv("CONFIG_SERVER_BINARY");
  return path ? path : "config-server";
}

// The real server, started in `workdir` with `args`; its standard error goes to a file.
// Loops report stalls so that a blocking call on a loop thread fails the test, unless the
// test sets CONFIG_SERVER_STALL_REPORT_MS itself.
class ServerProcess {
 public:
  // `prefix` runs the server through another command, such as prlimit.
  ServerProcess(const std::string& workdir, std::vector<std::string> args,
                std::vector<std::string> envChanges = {}, std::vector<std::string> prefix = {})
      : stderrPath_(workdir + "/.server-stderr-" + std::to_string(++counter())) {
    std::vector<std::string> argv = prefix;
    argv.push_back(serverBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    bool stallSetting = false;
    for (const std::string& change : envChanges) {
      stallSetting = stallSetting || change.starts_with("CONFIG_SERVER_STALL_REPORT_MS=");
    }
    if (!stallSetting) {
      envChanges.push_back("CONFIG_SERVER_STALL_REPORT_MS=" + std::to_string(kStallReportMs));
    }
    process_.emplace(argv, workdir, envChanges, "/dev/null", stderrPath_);
  }

  // Starts on a free loopback port and waits until it accepts connections.
  static std::unique_ptr<ServerProcess> onFreePort(const std::string& workdir,
                                                   std::vector<std::string> args = {},
                                                   std::vector<std::string> env = {},
                                                   std::vector<std::string> prefix = {}) {
    // Tests name the host "t" in their requests; a loopback listener takes only local
    // names and those allowed.
    if (std::find(args.begin(), args.end(), "-allowed-hosts") == args.end()) {
      args.push_back("-allowed-hosts");
      args.push_back("t");
    }
    args.push_back("-addr");
    args.push_back("");
    // The port was free when chosen, but another test's connection or listener may take
    // it before the server binds it: then the server ends at once, and a fresh port is
    // tried, a few times.
    std::unique_ptr<ServerProcess> server;
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::uint16_t port = freePort();
      args.back() = "127.0.0.1:" + std::to_string(port);
      server = std::make_unique<ServerProcess>(workdir, args, env, prefix);
      server->port_ = port;
      if (server->waitUntilListening() || !server->wait(0) ||
          server->log().find("address already in use") == std::string::npos) {
        break;
      }
    }
    return server;
  }

  bool waitUntilListening() {
    for (int i = 0; i < 1000; ++i) {
      if (canConnect(port_)) return true;
      if (process_->wait(0)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::optional<int> wait(int timeoutMs = 20000) { return process_->wait(timeoutMs); }
  int rawStatus() const { return process_->rawStatus(); }
  bool signal(int signal) const { return process_->signal(signal); }
  std::string log() const { return readFile(stderrPath_); }

  // Reports anything the server logged that a test never expects: a stalled loop or a
  // sanitizer finding.
  std::string unexpectedLog() const {
    std::string text = log();
    for (const char* marker : {"stall:", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      if (text.find(marker) != std::string::npos) return text;
    }
    return "";
  }

  ~ServerProcess() {
    process_->kill();
    std::string unexpected = unexpectedLog();
    if (!unexpected.empty()) ADD_FAILURE() << "server log:\n" << unexpected;
    ::unlink(stderrPath_.c_str());
  }

 private:
  // Generous: a busy machine delays every loop now and then, while a blocking call that
  // slips onto a loop (a child, a lock across file I/O, a probe) takes far longer. A
  // sanitizer build under a load of thousands of connections pauses all its loops at
  // once for more than a second, so it gets a wider margin.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr int kStallReportMs = 3000;
#else
  static constexpr int kStallReportMs = 500;
#endif
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::string stderrPath_;
  std::optional<Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
