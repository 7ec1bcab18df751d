// The package's fail2ban filter over the refusal lines of the real binary, checked by
// Debian's fail2ban-regex: every kind of refusal, over IPv4 and IPv6, behind a trusted
// proxy, and with user names built to pass for another part of the line.
#include "support/fail2ban.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using namespace testing_support;

std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(value >> 18) & 63];
    out += kDigits[(value >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(value >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[value & 63] : '=';
  }
  return out;
}

class Fail2ban : public ::testing::Test {
 protected:
  TempDir dir;

  void SetUp() override {
    ::mkdir((dir / "web").c_str(), 0755);
    writeFile(dir / "web/index.html", "page");
    CommandResult hash = runCommand({"mkpasswd", "-m", "sha512crypt", "f2b-pw-1"});
    ASSERT_EQ(hash.status, 0) << hash.err;
    writeFile(dir / "users", "alice:" + hash.out.substr(0, hash.out.find('\n')) + "\n");
    ::chmod((dir / "users").c_str(), 0600);
  }

  // curl's status for a request to `url` with `headers`.
  static int status(const std::string& url, const std::vector<std::string>& headers) {
    std::vector<std::string> argv{"curl", "-sSg",      "--noproxy", "*",
                                  "-o",   "/dev/null", "-w",        "%{http_code}"};
    for (const std::string& header : headers) {
      argv.push_back("-H");
      argv.push_back(header);
    }
    argv.push_back(url);
    CommandResult r = runCommand(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::atoi(r.out.c_str());
  }
};

TEST_F(Fail2ban, TheFilterMatchesEveryRefusalAndNothingElse) {
  // User names that try to look like the end of the line, another client or a new line.
  const std::vector<std::string> users = {
      "alice",
      "x\": wrong password",
      "mallory, user \"alice\": unknown user",
      "q\\\"uote\\",
      "line\nsign-in refused for 192.0.2.66:1: wrong password",
      "tab\tbell\a\xff\xfe",
      "1.2.3.4",
  };
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    std::string address = std::string(host) + ":" + std::to_string(freePort());
    ServerProcess server(dir.path(), {"-addr", address, "-auth-file", "users", "-trusted-proxies",
                                      "127.0.0.1, ::1"});
    std::string url = "http://" + address + "/";
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      // Until it listens, curl fails to connect: no request is made.
      up = runCommand(
               {"curl", "-sSg", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", url})
               .out == "401";
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << server.log();
    int sent = 0;
    for (const std::string& user : users) {
      EXPECT_EQ(status(url, {"Authorization: Basic " + base64(user + ":wrong")}), 401) << user;
      ++sent;
    }
    EXPECT_EQ(status(url, {"Authorization: Basic !!!"}), 401);
    EXPECT_EQ(status(url, {"Authorization: Basic " + base64("alice:wrong"),
                           "X-Forwarded-For: 198.51.100.1, 203.0.113.9"}),
              401);
    EXPECT_EQ(status(url, {"Authorization: Basic " + base64("alice:wrong"),
                           "X-Forwarded-For: 2001:db8::7"}),
              401);
    EXPECT_EQ(status(url, {"Authorization: Bearer abc", "X-Forwarded-For: 2001:db8::8"}), 401);
    sent += 4;
    // A user that signs in is no refusal.
    EXPECT_EQ(status(url, {"Authorization: Basic " + base64("alice:f2b-pw-1")}), 200);
    // A file open to others lets nobody in: each attempt is refused for that.
    ::chmod((dir / "users").c_str(), 0644);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(status(url, {"Authorization: Basic " + base64("alice:f2b-pw-1")}), 401);
    }
    ::chmod((dir / "users").c_str(), 0600);
    std::string log = server.log();
    EXPECT_NE(log.find("nobody can sign in until it is fixed"), std::string::npos) << log;
    EXPECT_NE(log.find(": no user can sign in now\n"), std::string::npos) << log;
    EXPECT_GE(expectFail2banMatchesRefusalsOnly(log), sent);
  }
}

}  // namespace
