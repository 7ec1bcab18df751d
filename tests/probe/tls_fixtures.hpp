// TLS remotes for probe tests: a test certificate authority made with the openssl
// command, an HTTP/1.x server over TLS (openssl s_server) and an HTTP/2 one (nghttpd).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/process.hpp"

namespace probe_testing {

// A name only the tests' certificate and fake proxies know; it is never looked up.
inline constexpr const char* kMadeUpHost = "probe-target.invalid";

class TestAuthority {
 public:
  // Made once per test program; ok() is false when openssl is missing or failed.
  static const TestAuthority& get() {
    static TestAuthority authority;
    return authority;
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string caFile() const { return dir_ / "ca.pem"; }
  std::string certFile() const { return dir_ / "server.pem"; }
  std::string keyFile() const { return dir_ / "server.key"; }

 private:
  TestAuthority() {
    using testing_support::runCommand;
    testing_support::writeFile(dir_ / "server.ext",
                               std::string("subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:") +
                                   kMadeUpHost +
                                   "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         dir_ / "ca.key",
         "-out",
         dir_ / "ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=Probe Test Authority",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir_ / "server.key", "-out", dir_ / "server.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", dir_ / "server.csr", "-CA", dir_ / "ca.pem", "-CAkey",
         dir_ / "ca.key", "-CAcreateserial", "-out", dir_ / "server.pem", "-days", "2", "-extfile",
         dir_ / "server.ext"},
    };
    for (auto& step : steps) {
      testing_support::CommandResult result = runCommand(step, dir_.path());
      if (result.status != 0) {
        error_ = step[1] + ": " + result.err;
        return;
      }
    }
    ok_ = true;
  }

  testing_support::TempDir dir_;
  bool ok_ = false;
  std::string error_;
};

inline bool haveProgram(const std::string& name) {
  return testing_support::runCommand({"sh", "-c", "command -v " + name}).status == 0;
}

// A server process on a free loopback port, up once it accepts connections.
class RemoteProcess {
 public:
  std::uint16_t port() const { return port_; }
  bool up() const { return up_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // openssl s_server -www: every "GET /..." gets "HTTP/1.0 200 ok" and a page. No ALPN.
  static std::unique_ptr<RemoteProcess> tlsServer() {
    const TestAuthority& ca = TestAuthority::get();
    auto remote = std::unique_ptr<RemoteProcess>(new RemoteProcess);
    remote->port_ = testing_support::freePort();
    remote->start({"openssl", "s_server", "-accept", remote->hostPort(), "-cert", ca.certFile(),
                   "-key", ca.keyFile(), "-www", "-quiet"});
    return remote;
  }

  // nghttpd: HTTP/2 chosen by ALPN; "/_ping" answers 200 when `withPing`, else 404.
  static std::unique_ptr<RemoteProcess> http2Server(bool withPing) {
    const TestAuthority& ca = TestAuthority::get();
    auto remote = std::unique_ptr<RemoteProcess>(new RemoteProcess);
    if (withPing) testing_support::writeFile(remote->dir_ / "_ping", "pong");
    remote->port_ = testing_support::freePort();
    remote->start({"nghttpd", "-a", "127.0.0.1", "-d", remote->dir_.path(),
                   std::to_string(remote->port_), ca.keyFile(), ca.certFile()});
    return remote;
  }

 private:
  RemoteProcess() = default;

  void start(std::vector<std::string> argv) {
    process_.emplace(std::move(argv), dir_.path(), std::vector<std::string>{}, "/dev/null",
                     dir_ / "stderr");
    for (int i = 0; i < 500 && !up_; ++i) {
      up_ = testing_support::canConnect(port_);
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  testing_support::TempDir dir_;
  std::optional<testing_support::Process> process_;
  std::uint16_t port_ = 0;
  bool up_ = false;
};

}  // namespace probe_testing
