// The real binary: options, usage, the start-up line and listen failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

// Expected option list, compared as one exact string: a new option, another order or a changed
// default in the server fails each test that uses usage(). An entry is two spaces and the option,
// then a new line with four spaces, a tab and the description; string options end with their
// quoted default, while -version shows none.
const std::string kUsageBody =
    "  -access-log string\n    \tfile that gets a line for each request, in the combined log "
    "format (default \"\")\n"
    "  -addr string\n    \taddress for config server (default \":45524\")\n"
    "  -allowed-hosts string\n    \thost names also accepted in the Host header "
    "(comma-separated) (default \"\")\n"
    "  -app string\n    \tpath to the original app (default \"./zolveran\")\n"
    "  -auth-file string\n    \tfile of user:hash lines; when set, every request needs HTTP Basic "
    "sign-in (default \"\")\n"
    "  -config string\n    \tpath to config file (default \"config.json\")\n"
    "  -fleet string\n    \tetcd client URLs of the fleet, as http://host:port "
    "(comma-separated); when set, the configuration is shared through etcd (default \"\")\n"
    "  -fleet-name string\n    \tthis server's name in the fleet (empty: the host name) "
    "(default \"\")\n"
    "  -fleet-prefix string\n    \tthe fleet's etcd key prefix (default \"/config-server/\")\n"
    "  -history string\n    \tdirectory that keeps the configuration's versions and the activity "
    "record (default \"\")\n"
    "  -history-max-bytes string\n    \tmost bytes the history's versions hold in all (the newest "
    "always stays) (default \"67108864\")\n"
    "  -history-max-versions string\n    \tmost versions the history keeps (the newest always "
    "stays) (default \"100\")\n"
    "  -trusted-origins string\n    \torigins trusted to send cross-origin requests, as "
    "scheme://host[:port] (comma-separated) (default \"\")\n"
    "  -trusted-proxies string\n    \taddresses or CIDR ranges of reverse proxies whose "
    "X-Forwarded-For names the client (comma-separated) (default \"\")\n"
    "  -version\n    \tprint the version and exit\n"
    "  -web-root string\n    \tdirectory of the front end's files (default \"web\")\n";

// Names the same path that runServer puts first in its argument vector, so the heading matches the
// program as it was invoked.
std::string usage() { return "Usage of " + serverBinary() + ":\n" + kUsageBody; }

// Every line of the log carries the date and time in front.
const std::regex kStamp("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");

// The newline at the end of a log adds no empty element: "a\nb\n" gives two, so size() is the
// number of lines logged. The stamp stays on each line, which lets tests check it against kStamp
// before cutting it off.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// For runs that should end by themselves, since the caller gets the exit status and both output
// streams together. Tests that need a running server use ServerProcess instead.
CommandResult runServer(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv{serverBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, dir, 20000);
}

TEST(Startup, HelpRequestsPrintUsageAndExitZero) {
  TempDir dir;
  // The first element spells out its type because the loop's list type is deduced from it; the
  // bare braces after it then convert to the same vector type.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                        {"-help"},
                                        {"--help"},
                                        {"--help=1"},
                                        {"-h=x", "-addr", ":1"}}) {
    CommandResult r = runServer(args, dir.path());
    EXPECT_EQ(r.status, 0) << args[0];
    // Usage that was asked for still goes to standard error; only the exit status, 0 here and 2
    // after an option error, tells the two apart.
    EXPECT_EQ(r.err, usage()) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

// The version line goes to standard output, and nothing starts: no log, no listener.
TEST(Startup, VersionPrintsOneLineAndExitsZero) {
  TempDir dir;
  // Accepts, for example, "config-server 1.2.3 (unknown)", "(1a2b3c4-dirty)" or
  // "(v1.2-5-g1a2b3c4)" in the brackets. regex_match has to cover the whole output, so a second
  // line or a missing final newline fails.
  const std::regex kVersionLine(
      "config-server [0-9]+\\.[0-9]+\\.[0-9]+ "
      "\\((unknown|[0-9a-f]{7,}(-dirty)?|.+-g[0-9a-f]{7,}(-dirty)?)\\)\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"},
                                        {"--version"},
                                        {"-version=true"},
                                        {"-addr", "127.0.0.1:1", "-version", "-config", "x"}}) {
    CommandResult r = runServer(args, dir.path());
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_TRUE(std::regex_match(r.out, kVersionLine)) << r.out;
    EXPECT_EQ(r.err, "") << args[0];
  }
  // All the runs above share this directory, so one check at the end shows that none of them left
  // a file there.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// -version=false is no request at all: the server starts as usual.
TEST(Startup, VersionFalseStartsTheServer) {
  TempDir dir;
  ::mkdir((dir / "web").c_str(), 0755);
  auto server = ServerProcess::onFreePort(dir.path(), {"-version=false"});
  ASSERT_TRUE(canConnect(server->port())) << server->log();
}

TEST(Startup, OptionErrorsPrintMessageAndUsageAndExitTwo) {
  TempDir dir;
  // The message names an unknown option with a single dash and without its value, so --x=1 is
  // reported as -x. Arguments with bad syntax, such as ---addr, are quoted whole.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-web-root"}, "flag needs an argument: -web-root"},
  };
  for (const Case& c : cases) {
    CommandResult r = runServer(c.args, dir.path());
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + usage());
  }
}

TEST(Startup, StartupLineShowsTheAddressAsConfigured) {
  TempDir dir;
  ::mkdir((dir / "web").c_str(), 0755);  // else a warning follows the line
  auto server = ServerProcess::onFreePort(dir.path());
  // Connecting first makes the log ready to read: the start-up line is written before the server
  // listens.
  ASSERT_TRUE(canConnect(server->port()));
  auto logged = lines(server->log());
  ASSERT_EQ(logged.size(), 1u) << server->log();
  EXPECT_TRUE(std::regex_search(logged[0], kStamp)) << logged[0];
  // The stamp is 20 characters long: 10 for the date, a space, 8 for the time and another space.
  EXPECT_EQ(logged[0].substr(20),
            "Config server starting on 127.0.0.1:" + std::to_string(server->port()));
}

TEST(Startup, PortZeroStillLogsTheTextGiven) {
  TempDir dir;
  ::mkdir((dir / "web").c_str(), 0755);
  // The system picks the real port, which the test never learns, so it watches the log instead of
  // trying to connect.
  ServerProcess server(dir.path(), {"-addr", "127.0.0.1:0"});
  // The start-up line comes before listening; give it a bounded moment to appear.
  for (int i = 0; i < 500 && server.log().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Compares everything after the stamp, so a second line would fail too. If the log is still
  // empty, substr throws and the test fails.
  EXPECT_EQ(server.log().substr(20), "Config server starting on 127.0.0.1:0\n");
  EXPECT_FALSE(server.wait(200)) << "the server ended: " << server.log();
}

TEST(Startup, LeftoverArgumentsAreIgnored) {
  TempDir dir;
  std::uint16_t port = freePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  // Options end at the first argument that is not one. The second -addr comes after "extra" and
  // must not replace the address before it.
  ServerProcess server(dir.path(), {"-addr", address, "extra", "-addr", ":1"});
  for (int i = 0; i < 500 && !canConnect(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(canConnect(port));
  EXPECT_NE(server.log().find("Config server starting on " + address + "\n"), std::string::npos);
}

// The address is passed to -addr as it stands; the error is the full text of the second log line
// without its stamp.
struct ListenFailure {
  std::string address;
  std::string error;
};

// A failed ASSERT leaves only this function, so a caller with several cases goes on to the next
// one.
void expectListenFailure(const std::string& dir, const ListenFailure& c) {
  CommandResult r = runServer({"-addr", c.address}, dir);
  EXPECT_EQ(r.status, 1) << c.address;
  auto logged = lines(r.err);
  // Even an address that cannot be used is announced first, then the error follows. Both lines are
  // indexed below, hence ASSERT.
  ASSERT_EQ(logged.size(), 2u) << r.err;
  EXPECT_EQ(logged[0].substr(20), "Config server starting on " + c.address);
  EXPECT_TRUE(std::regex_search(logged[1], kStamp));
  EXPECT_EQ(logged[1].substr(20), c.error);
}

TEST(Startup, ListenFailuresLogAndExitOne) {
  TempDir dir;
  // The cases fail at different points: no colon at all, an IPv6 address without brackets, a port
  // above 65535, and a name that is looked up as a service but not found.
  expectListenFailure(dir.path(), {"45524", "listen tcp: address 45524: missing port in address"});
  expectListenFailure(dir.path(),
                      {"::1:80", "listen tcp: address ::1:80: too many colons in address"});
  expectListenFailure(dir.path(),
                      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"});
  expectListenFailure(dir.path(), {"127.0.0.1:nosuchservice",
                                   "listen tcp: lookup tcp/nosuchservice: unknown port"});
}

TEST(Startup, AddressInUse) {
  TempDir dir;
  // Has to stay in scope until the check is over, because its process is what holds the port.
  auto first = ServerProcess::onFreePort(dir.path());
  std::string address = "127.0.0.1:" + std::to_string(first->port());
  expectListenFailure(dir.path(),
                      {address, "listen tcp " + address + ": bind: address already in use"});
}

TEST(Startup, PrivilegedPortNeedsPrivileges) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may bind any port";
  TempDir dir;
  expectListenFailure(dir.path(),
                      {"127.0.0.1:80", "listen tcp 127.0.0.1:80: bind: permission denied"});
}

TEST(Startup, EmptyHostListensOnIPv4AndIPv6) {
  TempDir dir;
  std::uint16_t port = freePort();
  ServerProcess server(dir.path(), {"-addr", ":" + std::to_string(port)});
  for (int i = 0; i < 500 && !canConnect(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RawClient v4(port, "127.0.0.1");
  ASSERT_TRUE(v4.connected());
  v4.send("GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto r = v4.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // IPv6 loopback, when the machine has it.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(port);
  six.sin6_addr = in6addr_loopback;
  // Only a refused connection counts as a failure, since it means the loopback address exists but
  // nothing listens there. Other errors, such as a machine without IPv6, are accepted, as is a
  // socket that could not be made.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&six), sizeof six) != 0) {
    EXPECT_NE(errno, ECONNREFUSED);
  }
  if (fd >= 0) ::close(fd);
}

TEST(Startup, WithoutArgumentsListensOnTheDefaultPort) {
  // The default port is fixed, so unlike the other tests this one cannot move to a free port and
  // has to give way to whoever holds it.
  if (canConnect(45524)) GTEST_SKIP() << "something else holds port 45524";
  TempDir dir;
  ::mkdir((dir / "web").c_str(), 0755);
  ServerProcess server(dir.path(), {});
  bool up = false;
  // Ends on the first connection, when the server has exited, or after 500 tries. The assignment
  // in the condition keeps the last result for the checks below.
  for (int i = 0; i < 500 && !(up = canConnect(45524)); ++i) {
    if (server.wait(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Another process may take the port between the first check and the server's bind; the log tells
  // that apart from a real failure.
  if (!up && server.log().find("address already in use") != std::string::npos) {
    GTEST_SKIP() << "port 45524 was taken meanwhile";
  }
  ASSERT_TRUE(up) << server.log();
  RawClient client(45524);
  client.send("GET /api/config HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  // Shows the default of -config as well: the name is config.json, and the new directory holds no
  // such file.
  EXPECT_EQ(r->body, "open config.json: no such file or directory\n");
  // Every address, and no sign-in: the warning follows the start-up line.
  auto logged = lines(server.log());
  ASSERT_EQ(logged.size(), 2u) << server.log();
  EXPECT_EQ(logged[0].substr(20), "Config server starting on :45524");
  EXPECT_EQ(logged[1].substr(20),
            "warning: listening on :45524 beyond this machine without -auth-file: anyone who can "
            "reach it can change the configuration and start programs; use -auth-file");
}

}  // namespace
