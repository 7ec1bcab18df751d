// The real server run as "nobody" when this process is root, since root may write any
// file and ignores permissions; otherwise as this user. For tests of what a save may
// and may not write.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace testing_support {

class UnprivilegedServer {
 public:
  // Started in `workdir` with `-config config`; as root, from a copy of the binary in
  // `dir` that nobody can surely run, whatever the build tree's modes.
  UnprivilegedServer(const TempDir& dir, const std::string& workdir, const std::string& config) {
    port_ = freePort();
    std::vector<std::string> argv;
    std::string binary = serverBinary();
    if (::geteuid() == 0) {
      binary = dir / "config-server";
      if (::access(binary.c_str(), X_OK) != 0) {
        std::filesystem::copy_file(serverBinary(), binary);
        ::chmod(binary.c_str(), 0755);
      }
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.insert(argv.end(), {binary, "-config", config, "-addr",
                             "127.0.0.1:" + std::to_string(port_), "-allowed-hosts", "t"});
    stderrPath_ = dir / ("unprivileged-stderr-" + std::to_string(port_));
    process_.emplace(
        argv, workdir,
        std::vector<std::string>{"CONFIG_SERVER_STALL_REPORT_MS=" + std::to_string(kStallReportMs)},
        "/dev/null", stderrPath_);
    for (int i = 0; i < 1000 && !listening_; ++i) {
      listening_ = canConnect(port_);
      if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // In `dir` itself.
  UnprivilegedServer(const TempDir& dir, const std::string& config)
      : UnprivilegedServer(dir, dir.path(), config) {}
  UnprivilegedServer(const UnprivilegedServer&) = delete;
  UnprivilegedServer& operator=(const UnprivilegedServer&) = delete;
  ~UnprivilegedServer() {
    process_->kill();
    std::string log = readFile(stderrPath_);
    for (const char* marker : {"stall:", "AddressSanitizer", "runtime error:"}) {
      EXPECT_EQ(log.find(marker), std::string::npos) << log;
    }
  }
  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }

 private:
  // As ServerProcess's: a sanitizer build pauses its loops for longer.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr int kStallReportMs = 3000;
#else
  static constexpr int kStallReportMs = 500;
#endif
  std::optional<Process> process_;
  std::string stderrPath_;
  std::uint16_t port_ = 0;
  bool listening_ = false;
};

}  // namespace testing_support
