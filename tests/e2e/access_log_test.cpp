// The access log of the real binary: the exact line of each kind of request, the lines
// written at a graceful stop, a new file after a rotation's SIGUSR1, and goaccess
// reading the log without a rejected line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

const std::string kPage = "<!doctype html><p>the front end</p>\n";
// Longer than one reply buffer: its reply goes out chunked.
const std::string kConfig = "{\"padding\":\"" + std::string(5000, 'x') + "\"}";
// alice:access-pw-1 as HTTP Basic credentials.
const std::string kAlice = "Authorization: Basic YWxpY2U6YWNjZXNzLXB3LTE=\r\n";

// The lines of a log with each time stamp as "[T]"; the stamps must be in the
// combined format, in UTC (the server runs with TZ=UTC).
std::vector<std::string> linesOf(const std::string& log) {
  static const std::regex stamp(R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\])");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    lines.push_back(std::regex_replace(line, stamp, "[T]"));
  }
  return lines;
}

class AccessLog : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<ServerProcess> server;

  void SetUp() override {
    ::mkdir((dir / "web").c_str(), 0755);
    ::mkdir((dir / "web/list").c_str(), 0755);
    writeFile(dir / "web/index.html", kPage);
    writeFile(dir / "config.json", kConfig);
    for (int i = 0; i < 40; ++i) {
      writeFile(dir / ("web/list/a-file-with-a-rather-long-name-" + std::to_string(i)), "x");
    }
    CommandResult hash = runCommand({"mkpasswd", "-m", "sha512crypt", "access-pw-1"});
    ASSERT_EQ(hash.status, 0) << hash.err;
    writeFile(dir / "users", "alice:" + hash.out.substr(0, hash.out.find('\n')) + "\n");
    ::chmod((dir / "users").c_str(), 0600);
  }

  void start(std::vector<std::string> options = {}) {
    if (std::find(options.begin(), options.end(), "-access-log") == options.end()) {
      options.insert(options.begin(), {"-access-log", "access.log"});
    }
    server = ServerProcess::onFreePort(dir.path(), options, {"TZ=UTC"});
    ASSERT_TRUE(canConnect(server->port())) << server->log();
  }

  // A graceful stop, which writes what the loops still hold.
  void stop() {
    ASSERT_TRUE(server->signal(SIGTERM));
    ASSERT_TRUE(server->wait().has_value());
  }

  // Sends `request` on a connection of its own; the reply.
  Response exchange(const std::string& request, bool head = false) {
    RawClient client(server->port());
    EXPECT_TRUE(client.send(request));
    std::optional<Response> response = client.readResponse(head);
    EXPECT_TRUE(response.has_value()) << request;
    return response.value_or(Response{});
  }

  // Requests of every kind; the line each must get.
  std::vector<std::string> sendMixedRequests() {
    auto get = [](const std::string& target, const std::string& extra = "") {
      return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + kAlice + extra + "\r\n";
    };
    std::vector<std::string> expected;
    auto line = [&](const std::string& client, const std::string& user, const std::string& request,
                    int status, std::size_t bytes, const std::string& referer = "-",
                    const std::string& agent = "-") {
      expected.push_back(client + " - " + user + " [T] \"" + request + "\" " +
                         std::to_string(status) + " " + std::to_string(bytes) + " \"" + referer +
                         "\" \"" + agent + "\"");
    };

    Response page = exchange(get("/", "Referer: http://t/start\r\nUser-Agent: agent/1.0\r\n"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, kPage);
    line("127.0.0.1", "alice", "GET / HTTP/1.1", 200, kPage.size(), "http://t/start", "agent/1.0");

    Response head = exchange("HEAD / HTTP/1.1\r\nHost: t\r\n" + kAlice + "\r\n", true);
    EXPECT_EQ(head.status, 200);
    line("127.0.0.1", "alice", "HEAD / HTTP/1.1", 200, 0);

    Response notModified =
        exchange(get("/", "If-Modified-Since: " + page.header("last-modified") + "\r\n"));
    EXPECT_EQ(notModified.status, 304);
    line("127.0.0.1", "alice", "GET / HTTP/1.1", 304, 0);

    Response part = exchange(get("/", "Range: bytes=2-5\r\n"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, kPage.substr(2, 4));
    line("127.0.0.1", "alice", "GET / HTTP/1.1", 206, 4);

    Response listing = exchange(get("/list/"));
    EXPECT_EQ(listing.status, 200);
    line("127.0.0.1", "alice", "GET /list/ HTTP/1.1", 200, listing.body.size());

    // The chunk framing is not counted.
    Response config = exchange(get("/api/config"));
    EXPECT_EQ(config.status, 200);
    EXPECT_TRUE(config.chunked) << config.headerBlock;
    EXPECT_EQ(config.body, kConfig);
    line("127.0.0.1", "alice", "GET /api/config HTTP/1.1", 200, kConfig.size());

    Response missing =
        exchange("GET /nope?q=1 HTTP/1.0\r\n" + kAlice + "User-Agent: a\"b\\c\td\r\n\r\n");
    EXPECT_EQ(missing.status, 404);
    line("127.0.0.1", "alice", "GET /nope?q=1 HTTP/1.0", 404, missing.body.size(), "-",
         "a\\x22b\\x5Cc\\x09d");

    // Refused sign-ins name no user.
    Response anonymous = exchange("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(anonymous.status, 401);
    line("127.0.0.1", "-", "GET /x HTTP/1.1", 401, anonymous.body.size());
    Response wrong =
        exchange("GET /y HTTP/1.1\r\nHost: t\r\nAuthorization: Basic YWxpY2U6d3Jvbmc=\r\n\r\n");
    EXPECT_EQ(wrong.status, 401);
    line("127.0.0.1", "-", "GET /y HTTP/1.1", 401, wrong.body.size());

    // Behind the trusted proxy the client is the one it names.
    Response proxied = exchange(get("/p", "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n"));
    line("203.0.113.9", "alice", "GET /p HTTP/1.1", 404, proxied.body.size());
    Response proxied6 = exchange(get("/p6", "X-Forwarded-For: 2001:db8::7\r\n"));
    line("2001:db8::7", "alice", "GET /p6 HTTP/1.1", 404, proxied6.body.size());
    // Two fields: the proxy counts as the client.
    Response twice =
        exchange(get("/p2", "X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-For: 203.0.113.10\r\n"));
    line("127.0.0.1", "alice", "GET /p2 HTTP/1.1", 404, twice.body.size());

    // A request the connection refuses unread has no request line.
    Response malformed = exchange("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(malformed.status, 400);
    line("127.0.0.1", "-", "-", 400, malformed.body.size());
    return expected;
  }
};

TEST_F(AccessLog, EachRequestsLine) {
  start({"-auth-file", "users", "-trusted-proxies", "127.0.0.1"});
  std::vector<std::string> expected = sendMixedRequests();
  stop();
  // Loops hand their lines over in turns: the order between connections may differ.
  std::vector<std::string> lines = linesOf(readFile(dir / "access.log"));
  std::sort(expected.begin(), expected.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, expected);
  // Standard error keeps its own lines: none is a request's.
  std::string log = server->log();
  EXPECT_EQ(log.find("GET /"), std::string::npos) << log;
  EXPECT_EQ(log.find("HTTP/1."), std::string::npos) << log;
}

// Lines of the last second before a stop are not lost.
TEST_F(AccessLog, AGracefulStopWritesWhatIsBuffered) {
  start();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(exchange("GET /s" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n").status, 404);
  }
  stop();
  EXPECT_EQ(linesOf(readFile(dir / "access.log")).size(), 20u);
}

// After the file is moved away, as logrotate does, SIGUSR1 makes the server open a new
// one at the path; what came before stays in the moved file. SIGUSR1 is no stop.
TEST_F(AccessLog, SigusrReopensAfterTheFileIsMoved) {
  start();
  EXPECT_EQ(exchange("GET /first HTTP/1.1\r\nHost: t\r\n\r\n").status, 404);
  EXPECT_EQ(exchange("GET /second HTTP/1.1\r\nHost: t\r\n\r\n").status, 404);
  auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return linesOf(readFile(dir / "access.log")).size() == 2; }));
  ASSERT_EQ(::rename((dir / "access.log").c_str(), (dir / "access.log.1").c_str()), 0);
  ASSERT_TRUE(server->signal(SIGUSR1));
  struct stat status {};
  ASSERT_TRUE(waitFor([&] { return ::stat((dir / "access.log").c_str(), &status) == 0; }));
  EXPECT_EQ(exchange("GET /third HTTP/1.1\r\nHost: t\r\n\r\n").status, 404);
  ASSERT_TRUE(server->signal(SIGUSR1));  // a second one, at once, changes nothing
  EXPECT_EQ(exchange("GET /fourth HTTP/1.1\r\nHost: t\r\n\r\n").status, 404);
  EXPECT_FALSE(server->wait(200).has_value()) << "SIGUSR1 ended the server\n" << server->log();
  stop();
  std::vector<std::string> old = linesOf(readFile(dir / "access.log.1"));
  std::vector<std::string> now = linesOf(readFile(dir / "access.log"));
  ASSERT_EQ(old.size(), 2u);
  EXPECT_NE(old[0].find("/first"), std::string::npos);
  EXPECT_NE(old[1].find("/second"), std::string::npos);
  ASSERT_EQ(now.size(), 2u);
  std::sort(now.begin(), now.end());
  EXPECT_NE(now[0].find("/fourth"), std::string::npos);
  EXPECT_NE(now[1].find("/third"), std::string::npos);
  EXPECT_EQ((status.st_mode & 07777) & ~0640u, 0u) << std::oct << status.st_mode;
}

// A reopen that fails keeps the file the server had, and says so once; a file whose
// writes fail is reported once, not for every second.
TEST_F(AccessLog, FailuresOfTheFileAreLoggedOnce) {
  ::mkdir((dir / "logs").c_str(), 0755);
  start({"-access-log", dir / "logs/access.log"});
  EXPECT_EQ(exchange("GET /one HTTP/1.1\r\nHost: t\r\n\r\n").status, 404);
  ASSERT_EQ(::rename((dir / "logs").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_TRUE(server->signal(SIGUSR1));
  std::string expected = "access log: open " + (dir / "logs/access.log") +
                         ": no such file or directory; lines go on to the file as it was\n";
  for (int i = 0; i < 500 && server->log().find(expected) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(exchange("GET /two HTTP/1.1\r\nHost: t\r\n\r\n").status, 404);
  stop();
  EXPECT_NE(server->log().find(expected), std::string::npos) << server->log();
  std::vector<std::string> lines = linesOf(readFile(dir / "moved/access.log"));
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("/one"), std::string::npos);
  EXPECT_NE(lines[1].find("/two"), std::string::npos);

  // Every write to /dev/full fails with ENOSPC.
  start({"-access-log", "/dev/full"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(exchange("GET /full HTTP/1.1\r\nHost: t\r\n\r\n").status, 404);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  stop();
  std::string log = server->log();
  const std::string failed = "access log: write /dev/full: no space left on device\n";
  ASSERT_NE(log.find(failed), std::string::npos) << log;
  EXPECT_EQ(log.find(failed), log.rfind(failed)) << log;
}

// Without an access log SIGUSR1 changes nothing (a rotation of an old log must not end
// the server); SIGHUP still ends it at its default action.
TEST_F(AccessLog, SigusrWithoutALogAndSighupAsBefore) {
  server = ServerProcess::onFreePort(dir.path());
  ASSERT_TRUE(canConnect(server->port())) << server->log();
  ASSERT_TRUE(server->signal(SIGUSR1));
  EXPECT_FALSE(server->wait(200).has_value()) << server->log();
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  ASSERT_TRUE(server->signal(SIGHUP));
  EXPECT_EQ(server->wait(), 128 + SIGHUP);
  EXPECT_EQ(::access((dir / "access.log").c_str(), F_OK), -1);
}

// A file that can't be opened ends the server after the start-up line.
TEST_F(AccessLog, AFileThatCantBeOpenedEndsTheServer) {
  std::string address = "127.0.0.1:" + std::to_string(freePort());
  CommandResult r =
      runCommand({serverBinary(), "-addr", address, "-access-log", dir / "missing/access.log"},
                 dir.path(), 20000);
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "Config server starting on " + address);
  EXPECT_EQ(lines[1],
            "access log: open " + (dir / "missing/access.log") + ": no such file or directory");
}

// The request line, referer and user agent of a combined line, by the id in its target
// ("/id/N..."); lines of refused requests have none and are left out.
std::map<std::string, std::string> fieldsById(const std::string& log) {
  std::map<std::string, std::string> fields;
  static const std::regex form(R"re(^\S+ - \S+ \[[^\]]*\] "([^"]*)" \d+ \d+ ("[^"]*" "[^"]*")$)re");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, form)) << line;
    std::string request = match[1];
    std::size_t at = request.find(" /id/");
    if (at == std::string::npos) continue;
    std::string id = request.substr(at + 5, request.find_first_of("/ ", at + 5) - at - 5);
    fields[id] = request + " " + std::string(match[2]);
  }
  return fields;
}

// nginx, the reference for the format, logs the same requests with the same request
// line, referer and agent: every byte in the fields and the target that both take.
TEST_F(AccessLog, TheFieldsAreWhatNginxWrites) {
  std::string nginx = "/usr/sbin/nginx";
  if (::access(nginx.c_str(), X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  ::mkdir((dir / "nginx").c_str(), 0755);
  std::uint16_t nginxPort = freePort();
  std::string n = dir / "nginx";
  writeFile(n + "/nginx.conf",
            "daemon off; master_process off; worker_processes 1; pid " + n + "/pid; error_log " +
                n + "/error.log;\nevents { worker_connections 64; }\nhttp { access_log " + n +
                "/access.log combined; client_body_temp_path " + n + "; proxy_temp_path " + n +
                "; fastcgi_temp_path " + n + "; uwsgi_temp_path " + n + "; scgi_temp_path " + n +
                ";\n server { listen 127.0.0.1:" + std::to_string(nginxPort) + "; root " + n +
                "; } }\n");
  Process reference({nginx, "-c", n + "/nginx.conf", "-p", n}, n, {}, "/dev/null", n + "/stderr");
  bool up = false;
  for (int i = 0; i < 500 && !(up = canConnect(nginxPort)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << readFile(n + "/stderr") << readFile(n + "/error.log");
  start();

  std::vector<std::string> requests;
  for (int byte = 1; byte < 256; ++byte) {
    if (byte == '\r' || byte == '\n') continue;
    std::string c(1, static_cast<char>(byte));
    requests.push_back("GET /id/" + std::to_string(byte) + " HTTP/1.1\r\nHost: t\r\nUser-Agent: u" +
                       c + "v\r\nReferer: http://r/" + c + "s\r\n\r\n");
  }
  requests.push_back("GET /id/t1/a%22b?q=%C3%A9&x=\"1\"\\ HTTP/1.1\r\nHost: t\r\n\r\n");
  // Refused by the server (400, no request line), compared only if it took it.
  requests.push_back("GET /id/t2/\xc3\xa9\x80\xff?\x7f HTTP/1.0\r\n\r\n");
  // (A field that is there but empty differs on purpose: nginx writes "", the server "-".)
  for (std::uint16_t port : {nginxPort, server->port()}) {
    for (const std::string& request : requests) {
      RawClient client(port);
      ASSERT_TRUE(client.send(request));
      (void)client.readResponse(request.starts_with("HEAD"));
    }
  }
  stop();
  reference.kill();
  std::map<std::string, std::string> ours = fieldsById(readFile(dir / "access.log"));
  std::map<std::string, std::string> theirs = fieldsById(readFile(n + "/access.log"));
  std::size_t compared = 0;
  for (const auto& [id, fields] : ours) {
    auto other = theirs.find(id);
    if (other == theirs.end()) continue;  // a request nginx refused
    EXPECT_EQ(fields, other->second) << id;
    ++compared;
  }
  // The server takes every byte but the controls in a field.
  EXPECT_GE(compared, 220u) << ours.size() << " of ours, " << theirs.size() << " of nginx's";
  EXPECT_NE(ours.find("t1"), ours.end());
}

// goaccess, in its COMBINED format, reads every line of a mixed log as a valid request.
TEST_F(AccessLog, GoaccessReadsEveryLine) {
  start({"-auth-file", "users", "-trusted-proxies", "127.0.0.1"});
  std::size_t sent = sendMixedRequests().size();
  stop();
  CommandResult r = runCommand({"goaccess", dir / "access.log", "--log-format=COMBINED",
                                "--no-global-config", "-o", dir / "report.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string report = readFile(dir / "report.json");
  auto count = [&](const std::string& name) {
    std::smatch found;
    std::regex field("\"" + name + "\": *([0-9]+)");
    return std::regex_search(report, found, field) ? std::stoul(found[1]) : 999999ul;
  };
  EXPECT_EQ(count("failed_requests"), 0u) << report.substr(0, 2000);
  EXPECT_EQ(count("total_requests"), sent);
  EXPECT_EQ(count("valid_requests"), sent);
}

}  // namespace
