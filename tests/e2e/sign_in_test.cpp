// Sign-in with -auth-file on the real binary: hashes made by Debian's own tools, curl -u
// as the client, the file's safety checks, edits picked up while serving, clients behind
// trusted proxies, a flood that leaves room for others, refusals held back as long as
// the costliest check, and logs that never hold a password.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/fake_programs.hpp"
#include "support/fail2ban.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace testing_support;
using fake_programs::writeScript;

// The exact header value every 401 is compared with. The charset parameter asks clients to send
// names and passwords as UTF-8, which the user with a non-ASCII name and password depends on.
constexpr std::string_view kChallenge = "Basic realm=\"config-server\", charset=\"UTF-8\"";
// SetUp stores this text, and tests compare the file with it byte for byte afterwards, so a save
// that slipped past sign-in would show.
const std::string kConfig = "{\"greeting\":\"hello\"}";

struct User {
  std::string name;
  std::string password;
  std::vector<std::string> tool;  // the password is appended
  bool userPrefix = false;        // htpasswd prints "user:hash"
};

// Distinct passwords, so that any of them is found if it leaks into the log.
const std::vector<User> kUsers = {
    {"alice", "yes-Crypt-pw-1", {"mkpasswd", "-m", "yescrypt"}},
    {"bob", "sha-512-pw-2", {"mkpasswd", "-m", "sha512crypt"}},
    {"carol", "bcrypt-2b-pw-3", {"mkpasswd", "-m", "bcrypt"}},
    {"dan", "openssl-6-pw-4", {"openssl", "passwd", "-6"}},
    {"erin", "htpasswd-2y-pw-5", {"htpasswd", "-nbB", "-C", "5", "erin"}, true},
    {"j\xc3\xbcrgen", "utf8-p\xc3\xa4ss-pw-6", {"mkpasswd", "-m", "yescrypt"}},
};
// Goes into the users file unhashed, for mallory. Sending exactly this password must still give
// 401.
const std::string kPlainPassword = "plain-text-pw-7";
const std::string kWrongPassword = "wrong-pw-8";

// Runs the user's tool with the password as last argument and keeps the first line of output. For
// erin that line is "erin:hash", so the part up to the first colon is cut off; callers put the
// name in front themselves. A failing tool marks the test as failed but doesn't stop it.
std::string hashOf(const User& user) {
  std::vector<std::string> argv = user.tool;
  argv.push_back(user.password);
  CommandResult r = runCommand(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  std::string hash = r.out.substr(0, r.out.find('\n'));
  return user.userPrefix ? hash.substr(hash.find(':') + 1) : hash;
}

// For tests that need only a password: the name "x" never reaches the tool or the result.
std::string hashOf(const std::string& password) {
  return hashOf(User{"x", password, {"mkpasswd", "-m", "yescrypt"}});
}

// Writes a file beside the target, sets its mode, then renames it over the target. A server
// reading at that moment finds either the old file or the complete new one, never a partial text
// or a passing mode. chmod is used because the umask doesn't affect it; start-up tests pass modes
// that must be rejected.
void writePrivate(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::string temporary = path + ".new";
  writeFile(temporary, content);
  ::chmod(temporary.c_str(), mode);
  ::rename(temporary.c_str(), path.c_str());
}

class SignIn : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  // status() adds to this by itself; a test that sends credentials through RawClient has to add
  // them by hand, or TearDown won't look for them.
  std::vector<std::string> passwordsTried;

  std::string usersFile() const { return dir / "users"; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }

  void SetUp() override {
    ::mkdir((dir / "web").c_str(), 0755);
    writeFile(dir / "web/index.html", "<!doctype html><p>front end</p>");
    writeFile(dir / "web/app.js", "let x = 1;");
    writeFile(dir / "config.json", kConfig);
    // Programs the endpoints would run; a refused request must run neither.
    ::mkdir((dir / "bin").c_str(), 0755);
    // Each fake leaves a line in "calls", which is how a test learns that one ran. Exit status 1
    // is what pkill gives when no process matched.
    writeScript(dir / "bin/pkill", "echo pkill >> " + (dir / "calls") + "\nexit 1");
    writeScript(dir / "bin/zolveran", "echo zolveran >> " + (dir / "calls"));
    // A second copy in the server's directory, so that a start is noticed whether the program is
    // looked up through PATH or by a relative path.
    writeScript(dir / "zolveran", "echo zolveran >> " + (dir / "calls"));
  }

  void start(const std::string& users, std::vector<std::string> options = {},
             std::vector<std::string> environment = {}) {
    if (server) expectFail2banMatchesRefusalsOnly(server->log());  // before it is replaced
    writePrivate(usersFile(), users);
    options.insert(options.begin(), {"-auth-file", "users"});
    environment.push_back("PATH=" + (dir / "bin"));
    server = ServerProcess::onFreePort(dir.path(), options, environment);
    ASSERT_TRUE(canConnect(server->port())) << server->log();
  }

  // curl's status code for a request, signed in as `user` unless it is empty.
  int status(const std::string& path, const std::string& user = "",
             const std::string& password = "", std::vector<std::string> extra = {}) {
    // With the body sent to /dev/null, standard output holds nothing but the status code.
    // --noproxy "*" keeps proxy settings in the environment from diverting loopback requests.
    std::vector<std::string> argv{"curl", "-sS",       "--noproxy", "*",
                                  "-o",   "/dev/null", "-w",        "%{http_code}"};
    // An empty user sends no Authorization header at all, while a user with an empty password
    // still sends one, a case the tests use too.
    if (!user.empty()) {
      argv.push_back("-u");
      argv.push_back(user + ":" + password);
      passwordsTried.push_back(password);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url(path));
    CommandResult r = runCommand(argv);
    // curl exits with 0 for a 401 or 503 as well, since -f isn't given; this catches only requests
    // that got no proper response.
    EXPECT_EQ(r.status, 0) << r.err;
    return std::atoi(r.out.c_str());
  }

  void TearDown() override {
    if (!server) return;
    std::string log = server->log();
    // The package's fail2ban filter takes every refusal line, and only those.
    expectFail2banMatchesRefusalsOnly(log);
    for (const std::string& password : passwordsTried) {
      if (password.empty()) continue;
      EXPECT_EQ(log.find(password), std::string::npos) << "password in the log:\n" << log;
    }
  }

  // Returns matching lines without their first 20 characters, so that expected texts needn't
  // contain the varying start of a line. The search covers the whole line, but a matching line
  // shorter than 20 characters would make substr throw.
  std::string logLinesWith(const std::string& part) const {
    std::string found;
    std::istringstream in(server->log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) found += line.substr(20) + "\n";
    }
    return found;
  }
};

TEST_F(SignIn, EveryHashKindRightWrongAndUnknown) {
  std::string file = "# made by Debian's tools\n\n";
  for (const User& user : kUsers) file += user.name + ":" + hashOf(user) + "\r\n";
  file += "mallory:" + kPlainPassword + "\n";  // line 9: plain text, refused
  file += "no colon here\n";                   // line 10
  start(file);

  // Only usable entries count: six, without the comment, the blank line and the two ignored ones.
  EXPECT_EQ(logLinesWith("Sign-in required"), "Sign-in required: 6 users in users\n");
  EXPECT_EQ(logLinesWith("users line"),
            "sign-in: users line 9: not a crypt(3) hash (a password in plain text, or DES); use "
            "yescrypt ($y$), SHA-512 ($6$) or bcrypt ($2b$, $2y$); the line is ignored\n"
            "sign-in: users line 10: no colon between user and hash; the line is ignored\n");

  for (const User& user : kUsers) {
    EXPECT_EQ(status("/", user.name, user.password), 200) << user.name;
    EXPECT_EQ(status("/api/config", user.name, user.password), 200) << user.name;
    // Twice more: the second and third come from what was remembered.
    EXPECT_EQ(status("/app.js", user.name, user.password), 200) << user.name;
    EXPECT_EQ(status("/app.js", user.name, user.password), 200) << user.name;
    // Comes after the right password was remembered, so it also shows that a remembered sign-in
    // doesn't let another password through for the same user.
    EXPECT_EQ(status("/", user.name, kWrongPassword), 401) << user.name;
    EXPECT_EQ(status("/", user.name, user.password + "x"), 401) << user.name;
    EXPECT_EQ(status("/", user.name, ""), 401) << user.name;
  }
  EXPECT_EQ(status("/", "mallory", kPlainPassword), 401);
  EXPECT_EQ(status("/", "nobody", kUsers[0].password), 401);
  EXPECT_EQ(status("/", "ALICE", kUsers[0].password), 401);  // names are compared exactly

  std::string refused = logLinesWith("sign-in refused");
  EXPECT_NE(refused.find("sign-in refused for 127.0.0.1:"), std::string::npos) << refused;
  EXPECT_NE(refused.find(", user \"alice\": wrong password\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find(", user \"j\xc3\xbcrgen\": wrong password\n"), std::string::npos)
      << refused;
  // Unknown rather than wrong password: the ignored line never became an entry.
  EXPECT_NE(refused.find(", user \"mallory\": unknown user\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find(", user \"nobody\": unknown user\n"), std::string::npos) << refused;
  EXPECT_EQ(readFile(dir / "config.json"), kConfig);
}

TEST_F(SignIn, EveryPathAndMethodNeedsSignIn) {
  start("alice:" + hashOf(kUsers[0]) + "\n");
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {"GET", "/", ""},
      {"GET", "/index.html", ""},
      {"GET", "/app.js", ""},
      {"GET", "/missing", ""},
      {"GET", "/api/config", ""},
      {"POST", "/api/config", "{\"greeting\":\"changed\"}"},
      {"GET", "/api/start", ""},
      {"POST", "/api/start", ""},
      {"GET", "/api/stop", ""},
      {"POST", "/api/restart", ""},
      {"GET", "/_ping?bind=127.0.0.1:1", ""},
      {"OPTIONS", "/api/config", ""},
      {"HEAD", "/", ""},
      {"HEAD", "/api/config", ""},
  };
  // Without credentials, and with a malformed or foreign Authorization.
  for (std::string authorization :
       {"", "Authorization: Basic !!!\r\n", "Authorization: Bearer abc\r\n",
        "Authorization: Basic YWxpY2U=\r\n"}) {
    // Four header forms times 14 cases make 56 connections. A path that doesn't exist gives 401
    // like the others, not 404.
    for (const Case& c : cases) {
      RawClient client(server->port());
      client.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\n" + authorization +
                  "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
      // A HEAD response announces a length but carries no body; without this flag the reader would
      // wait for 35 bytes that never come.
      auto r = client.readResponse(c.method == "HEAD");
      ASSERT_TRUE(r) << c.method << " " << c.target;
      EXPECT_EQ(r->status, 401) << c.method << " " << c.target;
      EXPECT_EQ(r->header("www-authenticate"), kChallenge);
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
      // The length of "401 Unauthorized: sign-in required" with its newline, announced for HEAD
      // too.
      EXPECT_EQ(r->header("content-length"), "35");
      EXPECT_EQ(r->body, c.method == "HEAD" ? "" : "401 Unauthorized: sign-in required\n");
      // The connection stays usable for the next request.
      client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
      // Also shows that the refused request's body was consumed: left in the connection, the JSON
      // of a POST would be read as the start of this request.
      auto next = client.readResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 401);
    }
  }
  EXPECT_EQ(readFile(dir / "config.json"), kConfig);
  // A program started by mistake could write its line shortly after the response, so an immediate
  // check might miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readFile(dir / "calls"), "") << "a refused request ran a program";
  // Only the malformed headers are logged; no header at all is a browser's first try.
  std::string refused = logLinesWith("sign-in refused");
  EXPECT_NE(refused.find(": malformed Authorization header\n"), std::string::npos) << refused;
  // No user name can be taken from these headers, so none may appear in the log.
  EXPECT_EQ(refused.find("user"), std::string::npos) << refused;

  // Signed in, the same requests reach their handlers.
  EXPECT_EQ(status("/api/config", "alice", kUsers[0].password,
                   {"--data-binary", "{\"greeting\":\"changed\"}"}),
            200);
  EXPECT_NE(readFile(dir / "config.json").find("\"changed\""), std::string::npos);
}

TEST_F(SignIn, EditsArePickedUp) {
  const std::string first = "first-pw-9";
  const std::string second = "second-pw-10";
  start("alice:" + hashOf(first) + "\n");
  EXPECT_EQ(status("/", "alice", first), 200);

  // Bounded: the file is looked at once a second, when a request comes.
  auto waitForStatus = [&](const std::string& password, int expected) {
    // Each try is itself the request that makes the server look at the file. With 100 tries and
    // 100 ms between them, a change has at least 10 s to take effect.
    for (int i = 0; i < 100; ++i) {
      if (status("/", "alice", password) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  // Replaced by rename, as editors do.
  writePrivate(usersFile(), "alice:" + hashOf(second) + "\n");
  EXPECT_TRUE(waitForStatus(second, 200)) << server->log();
  // No waiting is needed here: the new password has just worked, so the new list is in force, and
  // the remembered sign-in with the old password must be gone with it.
  EXPECT_EQ(status("/", "alice", first), 401) << "the old password still works";
  EXPECT_NE(server->log().find("sign-in: users read again: 1 user\n"), std::string::npos);

  // Rewritten in place, at the same size (a hash's length is its kind's): the text is
  // compared, not only the file's times.
  std::string third = "third-pw-11";
  writeFile(usersFile(), "alice:" + hashOf(third) + "\n");
  EXPECT_TRUE(waitForStatus(third, 200)) << server->log();
  EXPECT_EQ(status("/", "alice", second), 401);

  // Opened to others: nobody signs in until it is private again.
  ASSERT_EQ(::chmod(usersFile().c_str(), 0644), 0);
  // The text is unchanged, so only the check of the file's mode can turn this into 401.
  EXPECT_TRUE(waitForStatus(third, 401)) << server->log();
  // Has to be checked before the file is removed, because the message for a missing file contains
  // the same words and would match too.
  EXPECT_EQ(logLinesWith("nobody can sign in"),
            "sign-in: users: others may read or write it; make it private (chmod o-rwx); nobody "
            "can sign in until it is fixed\n");
  ASSERT_EQ(::chmod(usersFile().c_str(), 0600), 0);
  EXPECT_TRUE(waitForStatus(third, 200)) << server->log();

  // Removed: nobody, and said once however many requests come.
  ASSERT_EQ(::unlink(usersFile().c_str()), 0);
  EXPECT_TRUE(waitForStatus(third, 401)) << server->log();
  // Longer than the one second between looks, so the next request causes another failing look. The
  // exact comparison below then proves that the repeated failure isn't logged again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(status("/", "alice", third), 401);
  EXPECT_EQ(
      logLinesWith("no such file"),
      "sign-in: open users: no such file or directory; nobody can sign in until it is fixed\n");

  // Back, with a bad line beside a good one: the bad line is named, the good one works.
  writePrivate(usersFile(), "alice:" + hashOf(first) + "\nbob:" + second + "\n");
  EXPECT_TRUE(waitForStatus(first, 200)) << server->log();
  EXPECT_NE(logLinesWith("users line 2").find("not a crypt(3) hash"), std::string::npos);
  passwordsTried.push_back(second);
}

TEST_F(SignIn, FloodOfWrongPasswordsIsBoundedAndLogged) {
  start("alice:" + hashOf(kUsers[0]) + "\n");
  // Gets alice's credentials remembered before the flood, so that her request in the middle of it
  // needs no new password check and can't end in 503.
  ASSERT_EQ(status("/", "alice", kUsers[0].password), 200);
  const std::string credentials = "Authorization: Basic d3Jvbmc6d3Jvbmc=\r\n";  // wrong:wrong
  passwordsTried.push_back("wrong:wrong");

  // Many at once: each gets 401, or 503 while too many checks wait; none is left hanging.
  constexpr int kClients = 80;
  auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawClient>> clients;
  // All requests are sent before any response is read; otherwise they would be checked one after
  // another and never pile up.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    clients.back()->send(get("/", credentials));
  }
  // Meanwhile a signed-in browser, its credentials remembered, is served.
  EXPECT_EQ(status("/", "alice", kUsers[0].password), 200);
  int refused = 0;
  int busy = 0;
  for (auto& client : clients) {
    auto r = client->readResponse();
    ASSERT_TRUE(r);
    if (r->status == 401) ++refused;
    if (r->status == 503) {
      ++busy;
      EXPECT_EQ(r->header("retry-after"), "1");
    }
  }
  // Any other status is counted in neither, so the sum would fall short of 80.
  EXPECT_EQ(refused + busy, kClients);
  EXPECT_GT(refused, 0);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Logged lines are bounded: 20 for each 10 s window.
  int lines = 0;
  std::istringstream in(logLinesWith("sign-in refused"));
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_GE(lines, 1);
  // A flood can begin in the middle of a window, hence the 2: after 3 s at most two windows were
  // touched, 20 * 2 = 40 lines; after 12 s at most three, 60 lines.
  EXPECT_LE(lines, 20 * (2 + static_cast<int>(seconds / 10))) << lines;
  EXPECT_EQ(status("/", "alice", kUsers[0].password), 200);
}

// Behind a trusted proxy the client is the right-most address of X-Forwarded-For that
// the proxies didn't add; from any other peer the field is not believed.
TEST_F(SignIn, BehindATrustedProxyTheForwardedClientIsNamed) {
  const std::string forwarded = "X-Forwarded-For: 198.51.100.7, 203.0.113.9, 10.1.1.1";
  struct Case {
    std::string trusted;
    std::string refusal;  // the log line, as a pattern
  } cases[] = {
      {"10.0.0.0/8, 127.0.0.1",
       "sign-in refused for 203\\.0\\.113\\.9 via 127\\.0\\.0\\.1:[0-9]+, user \"alice\": wrong "
       "password\n"},
      {"10.0.0.0/8",
       "sign-in refused for 127\\.0\\.0\\.1:[0-9]+, user \"alice\": wrong password\n"},
  };
  for (const Case& c : cases) {
    start("alice:" + hashOf(kUsers[0]) + "\n", {"-trusted-proxies", c.trusted});
    EXPECT_EQ(status("/", "alice", kWrongPassword, {"-H", forwarded}), 401);
    std::string refused = logLinesWith("sign-in refused");
    EXPECT_TRUE(std::regex_match(refused, std::regex(c.refusal))) << c.trusted << "\n" << refused;
    // The client's own addresses don't stop the user who knows the password.
    EXPECT_EQ(status("/", "alice", kUsers[0].password, {"-H", forwarded}), 200) << c.trusted;
  }
}

// A sustained flood of wrong passwords from one client behind the proxy (100
// connections, each asking again as soon as it is answered) holds every place for checks
// and is answered 503 for the rest; another client's first sign-in still gets a place.
TEST_F(SignIn, AFloodFromOneClientLeavesRoomForAnother) {
  const User victim{"bob", "victim-pw-14", {"mkpasswd", "-m", "yescrypt"}};
  start("alice:" + hashOf(kUsers[0]) + "\nbob:" + hashOf(victim) + "\n",
        {"-trusted-proxies", "127.0.0.1"});
  passwordsTried.push_back(kWrongPassword);
  // alice:wrong-pw-8
  const std::string flood =
      get("/", "Authorization: Basic YWxpY2U6d3JvbmctcHctOA==\r\nX-Forwarded-For: 192.0.2.1\r\n");

  constexpr int kConnections = 100;
  std::atomic<bool> stop{false};
  std::atomic<int> busy{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::thread flooding([&] {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<RawClient>(server->port()));
      clients.back()->send(flood);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> ready;
      for (auto& client : clients) ready.push_back({client->fd(), POLLIN, 0});
      if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (ready[i].revents == 0) continue;
        auto r = clients[i]->readResponse();
        if (!r) {
          ++other;
          clients[i] = std::make_unique<RawClient>(server->port());
        } else {
          ++(r->status == 503 ? busy : r->status == 401 ? refused : other);
        }
        clients[i]->send(flood);
      }
    }
  });
  // Every place is taken once the flood is turned away as busy.
  for (int i = 0; i < 1000 && busy < kConnections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int signedIn =
      status("/api/config", victim.name, victim.password, {"-H", "X-Forwarded-For: 198.51.100.2"});
  int busyMeanwhile = busy;
  stop = true;
  flooding.join();
  EXPECT_GE(busyMeanwhile, kConnections) << "the flood never filled the places";
  EXPECT_EQ(signedIn, 200) << "busy " << busy << ", refused " << refused;
  EXPECT_GT(refused, 0);
  EXPECT_EQ(other, 0);
}

// Every refusal of a name waits on the path that holds it back until the costliest
// check would have ended: with that check counted as 300 ms (a test aid), refusals of an
// unknown name and of users of each kind, a cheap SHA-512 one listed first among them,
// each take at least that. A lower bound, not a measure of speed.
TEST_F(SignIn, EveryRefusalOfANameWaitsAsLongAsTheCostliestCheck) {
  const User sha{"bob", "floor-sha-pw-16", {"mkpasswd", "-m", "sha512crypt"}};
  const User bcrypt{"carol", "floor-bcrypt-pw-17", {"mkpasswd", "-m", "bcrypt"}};
  const User yescrypt{"alice", "floor-yes-pw-18", {"mkpasswd", "-m", "yescrypt"}};
  start("bob:" + hashOf(sha) + "\ncarol:" + hashOf(bcrypt) + "\nalice:" + hashOf(yescrypt) + "\n",
        {}, {"CONFIG_SERVER_SIGN_IN_CHECK_MS=300"});
  const auto floor = std::chrono::milliseconds(300);
  struct Case {
    std::string user;
    std::string password;
    std::string refusal;
  } cases[] = {
      {"nobody", sha.password, "unknown user"},
      {sha.name, kWrongPassword, "wrong password"},
      {bcrypt.name, kWrongPassword, "wrong password"},
      {yescrypt.name, kWrongPassword, "wrong password"},
      {sha.name, "", "wrong password"},
  };
  for (const Case& c : cases) {
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(status("/", c.user, c.password), 401) << c.user;
    EXPECT_GE(std::chrono::steady_clock::now() - began, floor) << c.user << " refused sooner";
    EXPECT_NE(logLinesWith("user \"" + c.user + "\": " + c.refusal), "") << c.user;
  }
  // Those who know their passwords get in.
  for (const User& user : {sha, bcrypt, yescrypt}) {
    EXPECT_EQ(status("/", user.name, user.password), 200) << user.name;
  }
}

// A file that becomes unsafe while serving lets nobody in, with one line saying why,
// until it is fixed.
TEST_F(SignIn, AFileThatBecomesUnsafeLetsNobodyIn) {
  const std::string password = "unsafe-pw-15";
  start("alice:" + hashOf(password) + "\n");
  passwordsTried.push_back(password);
  auto waitForStatus = [&](int expected) {
    for (int i = 0; i < 100; ++i) {
      if (status("/", "alice", password) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  struct Case {
    std::string name;
    std::function<bool()> spoil;
    std::function<bool()> mend;
    std::string line;
  } cases[] = {
      {"writable by its group", [&] { return ::chmod(usersFile().c_str(), 0620) == 0; },
       [&] { return ::chmod(usersFile().c_str(), 0600) == 0; },
       "sign-in: users: its group may write it; make it read-only (chmod g-w); nobody can sign "
       "in until it is fixed\n"},
      {"owned by another user", [&] { return ::chown(usersFile().c_str(), 65534, -1) == 0; },
       [&] { return ::chown(usersFile().c_str(), ::geteuid(), -1) == 0; },
       "sign-in: users: owned by uid 65534, neither root nor the server's user (uid " +
           std::to_string(::geteuid()) + "); chown it; nobody can sign in until it is fixed\n"},
  };
  ASSERT_TRUE(waitForStatus(200));
  for (const Case& c : cases) {
    if (!c.spoil()) {
      // Giving a file away takes root.
      EXPECT_NE(::geteuid(), 0u) << c.name;
      continue;
    }
    EXPECT_TRUE(waitForStatus(401)) << c.name << "\n" << server->log();
    EXPECT_EQ(logLinesWith("nobody can sign in"), c.line) << c.name;
    ASSERT_TRUE(c.mend()) << c.name;
    EXPECT_TRUE(waitForStatus(200)) << c.name << "\n" << server->log();
    start("alice:" + hashOf(password) + "\n");  // a fresh log for the next case
  }
}

// At start-up a user file that can't be used ends the server, after the start-up line.
TEST(SignInStartup, UnusableFilesEndTheServer) {
  TempDir dir;
  std::string good = "alice:" + hashOf("start-pw-12") + "\n";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;
  } cases[] = {
      {"open to others", [&](const std::string& p) { writePrivate(p, good, 0644); },
       "sign-in: users: others may read or write it; make it private (chmod o-rwx)"},
      {"writable by others", [&](const std::string& p) { writePrivate(p, good, 0602); },
       "sign-in: users: others may read or write it; make it private (chmod o-rwx)"},
      {"writable by its group", [&](const std::string& p) { writePrivate(p, good, 0660); },
       "sign-in: users: its group may write it; make it read-only (chmod g-w)"},
      {"owned by another user",
       [&](const std::string& p) {
         writePrivate(p, good);
         // Only root can give a file away; otherwise the file is the server's own.
         if (::chown(p.c_str(), 65534, -1) != 0) ::chmod(p.c_str(), 0666);
       },
       ::geteuid() == 0
           ? "sign-in: users: owned by uid 65534, neither root nor the server's user (uid 0); "
             "chown it"
           : "sign-in: users: others may read or write it; make it private (chmod o-rwx)"},
      {"missing", [](const std::string&) {}, "sign-in: open users: no such file or directory"},
      {"a directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
       "sign-in: users: not a regular file"},
      {"no usable line",
       [](const std::string& p) { writePrivate(p, "# none\nalice:plain-pw-13\n"); },
       "sign-in: users: no user in it"},
      {"empty", [](const std::string& p) { writePrivate(p, ""); }, "sign-in: users: no user in it"},
  };
  for (const Case& c : cases) {
    TempDir work;
    c.make(work / "users");
    std::string address = "127.0.0.1:" + std::to_string(freePort());
    CommandResult r =
        runCommand({serverBinary(), "-addr", address, "-auth-file", "users"}, work.path(), 20000);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    std::istringstream in(r.err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
    ASSERT_GE(lines.size(), 2u) << c.name << ": " << r.err;
    EXPECT_EQ(lines.front(), "Config server starting on " + address) << c.name;
    EXPECT_EQ(lines.back(), c.error) << c.name;
    EXPECT_EQ(r.err.find("plain-pw-13"), std::string::npos) << r.err;
  }
}

// A -trusted-proxies entry that is no address or range is an error in the options.
TEST(SignInStartup, MalformedTrustedProxiesAreOptionErrors) {
  TempDir dir;
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {"proxy.example",
       "invalid value \"proxy.example\" for flag -trusted-proxies: \"proxy.example\" is not an IP "
       "address or a CIDR range (address/bits)"},
      {"127.0.0.1, 10.0.0.0/33",
       "invalid value \"127.0.0.1, 10.0.0.0/33\" for flag -trusted-proxies: \"10.0.0.0/33\" is not "
       "an IP address or a CIDR range (address/bits)"},
      {"127.0.0.1:8080",
       "invalid value \"127.0.0.1:8080\" for flag -trusted-proxies: \"127.0.0.1:8080\" is not an "
       "IP address or a CIDR range (address/bits)"},
      {"::1,", "invalid value \"::1,\" for flag -trusted-proxies: empty entry in the list"},
  };
  for (const Case& c : cases) {
    CommandResult r = runCommand(
        {serverBinary(), "-trusted-proxies", c.value, "-addr", "127.0.0.1:0"}, dir.path(), 20000);
    EXPECT_EQ(r.status, 2) << c.value;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    EXPECT_NE(r.err.find("\nUsage of "), std::string::npos) << r.err;
  }
  // Accepted lists: the server starts.
  for (std::string list : {"", " 127.0.0.1 , ::1, 10.0.0.0/8,2001:db8::/32"}) {
    TempDir work;
    ::mkdir((work / "web").c_str(), 0755);
    auto server = ServerProcess::onFreePort(work.path(), {"-trusted-proxies", list});
    EXPECT_TRUE(canConnect(server->port())) << list << "\n" << server->log();
  }
}

// An empty -auth-file leaves sign-in off.
TEST(SignInStartup, EmptyOptionLeavesSignInOff) {
  TempDir dir;
  ::mkdir((dir / "web").c_str(), 0755);
  writeFile(dir / "web/index.html", "page");
  auto server = ServerProcess::onFreePort(dir.path(), {"-auth-file", ""});
  CommandResult r =
      runCommand({"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}",
                  "http://127.0.0.1:" + std::to_string(server->port()) + "/"});
  EXPECT_EQ(r.out, "200");
  // With a users file in use the log has a line starting "Sign-in required"; its absence, with the
  // 200 for a request without credentials, shows that sign-in is off.
  EXPECT_EQ(server->log().find("Sign-in"), std::string::npos);
}

}  // namespace
