// The Host check and the cross-origin check against the real binary: tables of raw
// requests, each refused one leaving the configuration byte for byte as it was and
// starting, stopping and pinging nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "probe/fixture_server.hpp"
#include "process/fake_programs.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;
using probe_testing::always;
using probe_testing::FixtureServer;
using probe_testing::reply;

// The uneven spacing and the 2.50 are there for byte comparison: a save that parsed and reprinted
// the file, giving 2.5 for instance, would no longer equal this text.
const std::string kConfig = "{\n  \"kept\": [1, 2.50, \"x\"]\n}\n";
const std::string kCrossOrigin = "cross-origin request refused\n";
// Replies are compared with this whole text, final newline included, so a change to the server's
// wording has to be made here too.
const std::string kMisdirected =
    "misdirected request: the Host is not a name of this server; start the server with "
    "-allowed-hosts NAME to accept it\n";

// Lets the fixture call the helper by its short name; `text` is taken by value so that it can be
// moved on rather than copied again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  return fake_programs::replaceAll(std::move(text), from, to);
}

// A server in a temporary directory whose companion, pkill and restart program are
// scripts that note each run in <dir>/calls and end at once; /_ping's target is a
// fixture that counts what reaches it.
class EdgeChecks : public ::testing::Test {
 protected:
  // bin has to exist before the scripts are written into it, and config.json before a test starts
  // its server, since the tests compare later contents with kConfig.
  void SetUp() override {
    ::mkdir((dir / "bin").c_str(), 0755);
    // `/` binds tighter than `+`, so the path of calls is built first. $0 is the path the script
    // was run by and $* its arguments; a run without arguments therefore notes a line ending in a
    // space, such as "./zolveran ".
    std::string note = "echo \"$0 $*\" >> " + dir / "calls";
    // The two in bin are found through the PATH that startServer sets; the third, beside
    // config.json, is the one a restart runs as ./zolveran.
    for (const std::string& program : {dir / "bin/zolveran", dir / "bin/pkill", dir / "zolveran"}) {
      fake_programs::writeScript(program, note);
    }
    writeFile(dir / "config.json", kConfig);
  }

  // Runs before the members are destroyed, so programs the server started can finish noting their
  // runs while the directory still exists. `server` is null in tests that start a ServerProcess of
  // their own.
  void TearDown() override {
    if (server) fake_programs::waitUntilNoChildren(server->pid());
  }

  // Has to come before request() and expand(), which read the port through `server`. PATH holds
  // bin alone, so a program looked up by name can only be one of the fakes.
  void startServer(std::vector<std::string> args = {}) {
    // The probe reads no proxy from the environment.
    server = ServerProcess::onFreePort(
        dir.path(), std::move(args),
        {"PATH=" + dir / "bin", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"});
  }

  // {P}: the server's port; {R}: the ping fixture's address.
  std::string expand(const std::string& text) const {
    return replaceAll(replaceAll(text, "{P}", std::to_string(server->port())), "{R}",
                      remote.hostPort());
  }

  // `fields`: whole header lines, each ending in CRLF; a Host line is added unless one
  // is among them.
  Response request(const std::string& method, const std::string& target, const std::string& fields,
                   const std::string& body = "") {
    std::string head = method + " " + expand(target) + " HTTP/1.1\r\n" + expand(fields);
    // The search is for the exact text "Host:" anywhere in the fields. An empty "Host: " line
    // therefore counts as given and is sent empty, which the Host tables rely on; a lower-case
    // "host:" would get a second line beside it.
    if (fields.find("Host:") == std::string::npos) head += "Host: 127.0.0.1:{P}\r\n";
    // This second expansion is for the default Host line, added after the first one; parts already
    // expanded hold no placeholder any more. Content-Length is sent with every method, as 0 for an
    // empty body, so the server knows where the request ends.
    head = expand(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    RawClient client(server->port());
    client.send(head + body);
    // A HEAD reply may state a Content-Length yet carries no body, so the reader has to be told
    // not to wait for one.
    auto r = client.readResponse(method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    // Without a reply the failure is already recorded above; the empty Response lets the caller go
    // on to its next row instead of dereferencing nothing.
    return r ? *r : Response{};
  }

  // The file first appears when a script notes a run, so until then comparisons with "" count on
  // readFile giving empty text for a missing file.
  std::string calls() const { return readFile(dir / "calls"); }

  // A refused request has no effect: the reply is the refusal, with no CORS header, and
  // nothing was saved, run or pinged.
  template <class Row>
  void expectNoEffect(const Row& row, const Response& r) {
    // Being a template, this can take Row, which is declared only after the class; it needs just
    // the members method, target and fields.
    EXPECT_EQ(readFile(dir / "config.json"), kConfig) << row.target;
    // calls is never emptied during a test, so a note that arrives after its own row was checked
    // still fails a later row.
    EXPECT_EQ(calls(), "") << row.method << " " << row.target << " " << row.fields;
    // The count covers the fixture's whole life, so one ping let through fails this row and those
    // after it.
    EXPECT_EQ(remote.requestCount(), 0u) << row.target;
    for (const auto& [name, value] : r.headers) {
      // Matching the prefix covers the whole access-control family, not just the header that
      // allows an origin.
      EXPECT_FALSE(name.starts_with("access-control-")) << name;
    }
  }

  // Members are destroyed in reverse order: the server first, then the ping fixture, and last the
  // directory both the server and its scripts work in. Keep this order when adding members.
  TempDir dir;
  FixtureServer remote{always({reply("HTTP/1.1 200 OK", "", "pong")})};
  std::unique_ptr<ServerProcess> server;
};

// One request and the status it should get. Placeholders stay in the text because the port is
// known only once the server runs; empty `fields` send just the default Host line.
struct Row {
  const char* method;
  const char* target;
  const char* fields;  // header lines; {P} the server's port
  int status;
};

TEST_F(EdgeChecks, CrossOriginRequestsToChangingEndpointsAreRefused) {
  startServer();
  const Row rows[] = {
      // The text/plain form: a body the reader would take for {"x":1}.
      {"POST", "/api/config", "Sec-Fetch-Site: cross-site\r\nOrigin: http://127.0.0.2:{P}\r\n",
       403},
      {"POST", "/api/config", "Origin: http://evil.example\r\n", 403},
      {"POST", "/api/config", "Origin: null\r\n", 403},
      {"POST", "/api/config", "Origin: \r\n", 403},
      {"POST", "/api/config", "Origin: http://127.0.0.1:{P}\r\nOrigin: http://127.0.0.1:{P}\r\n",
       403},
      {"POST", "/api/config", "Origin: http://127.0.0.1:{P}/\r\n", 403},
      {"POST", "/api/config", "Origin: http://localhost:{P}\r\n", 403},
      {"POST", "/api/config", "Sec-Fetch-Site: same-site\r\n", 403},
      {"POST", "/api/config", "Sec-Fetch-Site: cross-site\r\nOrigin: http://127.0.0.1:{P}\r\n",
       403},
      {"POST", "/api/config", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: same-origin\r\n",
       403},
      {"PUT", "/api/config", "Sec-Fetch-Site: cross-site\r\n", 403},
      // Other spellings the router takes to the same handler.
      {"POST", "/api/c%6fnfig", "Origin: http://evil.example\r\n", 403},
      {"POST", "/%61pi/config?x=1", "Sec-Fetch-Site: cross-site\r\n", 403},
      // The image: a GET, which start answers like any other method.
      {"GET", "/api/start", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"HEAD", "/api/start", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"GET", "/api/st%61rt", "Origin: http://evil.example\r\n", 403},
      {"POST", "/api/start", "Origin: http://127.0.0.1:1\r\n", 403},
      {"DELETE", "/api/stop", "Origin: http://[::1]:{P}\r\n", 403},
      {"GET", "/api/stop", "Sec-Fetch-Site: same-site\r\n", 403},
      {"POST", "/api/restart", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"GET", "/api/restart", "Origin: null\r\n", 403},
      {"GET", "/_ping?bind={R}", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"GET", "/_p%69ng?bind={R}", "Origin: http://evil.example\r\n", 403},
      // A plain-http page reached by a name that isn't loopback: Chromium's no-cors GET
      // carries only the Referer.
      {"GET", "/api/start", "Referer: http://evil.example/page\r\n", 403},
      {"GET", "/api/start", "Referer: http://127.0.0.1:1/\r\n", 403},
      {"GET", "/api/stop", "Referer: null\r\n", 403},
      {"GET", "/_ping?bind={R}", "Referer: http://127.0.0.2:{P}/\r\n", 403},
      {"POST", "/api/restart",
       "Referer: http://127.0.0.1:{P}/\r\nReferer: http://127.0.0.1:{P}/\r\n", 403},
      {"POST", "/api/config", "Referer: https://127.0.0.1/\r\n", 403},
      {"POST", "/_ping?bind={R}", "Sec-Fetch-Site: cross-site\r\n", 403},
      // A path the router redirects runs no handler; the redirect's target is checked.
      {"POST", "/api//config", "Sec-Fetch-Site: cross-site\r\n", 301},
      {"GET", "/x/../api/start", "Sec-Fetch-Site: cross-site\r\n", 301},
      // Reading stays open, whoever asks: no browser lets another origin see the reply.
      {"GET", "/api/config", "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n", 200},
      {"HEAD", "/api/config", "Origin: null\r\n", 405},
      {"GET", "/nothing.txt", "Sec-Fetch-Site: cross-site\r\n", 404},
  };
  // One server takes all the rows in turn, so the checks after each row also cover what earlier
  // rows may have left behind.
  for (const Row& row : rows) {
    // A text/plain form writes name=value, hence the trailing "="; the body is 8 bytes long. GET
    // and HEAD rows carry it as well.
    Response r = request(row.method, row.target, row.fields, "{\"x\":1}=");
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.target << " " << row.fields;
    // A HEAD reply has no body to compare. Making one side a std::string compares the text; two
    // char pointers would compare addresses.
    if (row.status == 403 && row.method != std::string("HEAD")) {
      EXPECT_EQ(r.body, kCrossOrigin) << row.target;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    // Applied to the 200, 301, 404 and 405 rows too: those requests are not refused as
    // cross-origin, but must change nothing either.
    expectNoEffect(row, r);
  }
}

// The server's own page, scripts and old browsers that send only Origin go on as before.
TEST_F(EdgeChecks, SameOriginAndNonBrowserRequestsStillWork) {
  startServer({"-trusted-origins", "https://dash.example,http://127.0.0.2:8080"});
  // A request that must go through, with the effect it should have. Each case names one effect at
  // most, and a null or false member is checked as well for the file and the pings: they must stay
  // as they were.
  struct Effect {
    Row row;
    const char* body;
    const char* saved;  // a key the saved configuration has, or nullptr: unchanged
    const char* call;   // the line the fake programs note, or nullptr
    bool pinged;
  } cases[] = {
      {{"POST", "/api/config", "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:{P}\r\n",
        200},
       "{\"a\":1}",
       "\"a\"",
       nullptr,
       false},
      {{"POST", "/api/config", "Origin: http://127.0.0.1:{P}\r\n", 200},
       "{\"b\":2}",
       "\"b\"",
       nullptr,
       false},
      {{"POST", "/api/config", "Host: LOCALHOST.:{P}\r\nOrigin: http://localhost:{P}\r\n", 200},
       "{\"c\":3}",
       "\"c\"",
       nullptr,
       false},
      {{"POST", "/api/config", "", 200}, "{\"d\":4}", "\"d\"", nullptr, false},
      {{"POST", "/api/config", "Sec-Fetch-Site: cross-site\r\nOrigin: https://Dash.Example\r\n",
        200},
       "{\"e\":5}",
       "\"e\"",
       nullptr,
       false},
      {{"POST", "/api/start", "Sec-Fetch-Site: same-origin\r\n", 200},
       "",
       nullptr,
       "/zolveran ",
       false},
      {{"GET", "/api/start", "Sec-Fetch-Site: none\r\n", 200}, "", nullptr, "/zolveran ", false},
      {{"GET", "/api/start", "Referer: http://127.0.0.1:{P}/index.html\r\n", 200},
       "",
       nullptr,
       "/zolveran ",
       false},
      {{"GET", "/api/start", "Referer: https://dash.example/board\r\n", 200},
       "",
       nullptr,
       "/zolveran ",
       false},
      {{"POST", "/api/start", "Origin: http://127.0.0.2:8080\r\n", 200},
       "",
       nullptr,
       "/zolveran ",
       false},
      {{"POST", "/api/stop", "Sec-Fetch-Site: same-origin\r\n", 200},
       "",
       nullptr,
       "/pkill zolveran",
       false},
      {{"POST", "/api/restart", "Sec-Fetch-Site: same-origin\r\n", 200},
       "",
       nullptr,
       "./zolveran \n",
       false},
      {{"GET", "/_ping?bind={R}", "Sec-Fetch-Site: same-origin\r\n", 200},
       "",
       nullptr,
       nullptr,
       true},
      {{"GET", "/_ping?bind={R}", "", 200}, "", nullptr, nullptr, true},
  };
  // The expected file contents and ping total, carried from case to case, since the cases share
  // one server and their effects add up.
  std::string config = kConfig;
  std::size_t pings = 0;
  for (const Effect& c : cases) {
    // Taken before the request, so that whatever calls holds beyond this length was noted because
    // of this case.
    std::string before = calls();
    Response r = request(c.row.method, c.row.target, c.row.fields, c.body);
    EXPECT_EQ(r.status, c.row.status) << c.row.target << " " << c.row.fields << ": " << r.body;
    std::string now = readFile(dir / "config.json");
    if (c.saved) {
      // The file must differ from its last contents as well as hold the key; what was saved then
      // becomes the expectation for the cases that follow.
      EXPECT_NE(now, config) << c.row.fields;
      EXPECT_NE(now.find(c.saved), std::string::npos) << now;
      config = now;
    }
    // Matters for the cases without `saved`: the file must still hold what the last saving case
    // left there.
    EXPECT_EQ(now, config) << c.row.fields;
    if (c.call) {
      // The reply can come before the started script has written its line, so wait for calls to
      // grow before looking at the new text.
      EXPECT_TRUE(fake_programs::waitFor([&] { return calls().size() > before.size(); }));
      // The expected fragments lean on the "$0 $*" format: "./zolveran \n" has nothing between the
      // space and the line's end, so it also shows that restart passed no arguments.
      EXPECT_NE(calls().substr(before.size()).find(c.call), std::string::npos) << calls();
    }
    if (c.pinged) ++pings;
    // An exact total, so it catches a missing ping, a doubled one, and one sent by a case that
    // should not ping.
    EXPECT_EQ(remote.requestCount(), pings) << c.row.target;
  }
}

TEST_F(EdgeChecks, HostCheckOnALoopbackListener) {
  // These names add to the hosts accepted anyway. "Proxy.Example.:443" passes as proxy.example:
  // letter case, a final dot and the port don't count. Two Host lines are refused even when they
  // are equal and good.
  startServer({"-allowed-hosts", "proxy.example,admin.lan"});
  const Row rows[] = {
      {"GET", "/api/config", "Host: evil.example:{P}\r\n", 421},
      {"GET", "/api/config", "Host: evil.example\r\n", 421},
      {"GET", "/api/config", "Host: EVIL.example.:{P}\r\n", 421},
      {"GET", "/api/config", "Host: localhost.example\r\n", 421},
      {"GET", "/api/config", "Host: t\r\n", 421},
      {"GET", "/api/config", "Host: \r\n", 421},
      {"GET", "/api/config", "Host: localhost:{P}\r\nHost: localhost:{P}\r\n", 421},
      {"GET", "/index.html", "Host: evil.example\r\n", 421},
      {"POST", "/api/start", "Host: evil.example:{P}\r\n", 421},
      {"POST", "/api/config", "Host: evil.example\r\nSec-Fetch-Site: same-origin\r\n", 421},
      {"GET", "/api/config", "Host: localhost:{P}\r\n", 200},
      {"GET", "/api/config", "Host: LocalHost.:{P}\r\n", 200},
      {"GET", "/api/config", "Host: app.localhost\r\n", 200},
      {"GET", "/api/config", "Host: 127.0.0.1:{P}\r\n", 200},
      {"GET", "/api/config", "Host: 10.1.2.3\r\n", 200},
      {"GET", "/api/config", "Host: [::1]:{P}\r\n", 200},
      {"GET", "/api/config", "Host: proxy.example\r\n", 200},
      {"GET", "/api/config", "Host: Proxy.Example.:443\r\n", 200},
      {"GET", "/api/config", "Host: admin.lan:{P}\r\n", 200},
  };
  for (const Row& row : rows) {
    // Valid JSON, so a POST let through by mistake would really be saved and show up in
    // expectNoEffect.
    Response r = request(row.method, row.target, row.fields, "{\"x\":1}");
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.target << " " << row.fields;
    if (row.status == 421) {
      EXPECT_EQ(r.body, kMisdirected) << row.fields;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    } else {
      // Holds because the accepted rows all read /api/config; a row accepted for another target
      // would need its own expected body.
      EXPECT_EQ(r.body, kConfig);
    }
    expectNoEffect(row, r);
  }
  // HTTP/1.0 may name no host.
  RawClient client(server->port());
  // Sent by hand because request() writes HTTP/1.1 and adds a Host line whenever none is given.
  client.send("GET /api/config HTTP/1.0\r\n\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// One request over IPv6 loopback, read to the end; the status, or 0.
int statusOverIPv6(std::uint16_t port, const std::string& host) {
  // Each failure, from the socket to a reply too short to parse, ends in 0, which the caller's
  // start-up loop takes as "not serving yet, try again".
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Connection: close makes the server end the stream after its reply, which is what ends the
    // read loop below.
    std::string text =
        "GET /api/config HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // A silent server is given 100 polls of 100 ms, about 10 seconds. Reads use up rounds too,
    // which is ample for one short reply.
    for (int i = 0; i < 100; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // End of stream and a read error both stop here; what has arrived by then is still parsed.
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.1 " takes up positions 0 to 8, so the status is the three characters from 9 and the
  // reply needs at least 12: "HTTP/1.1 421" gives 421.
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

// Binding is the real test, as an IPv6 socket can often be created where ::1 isn't configured. The
// port stays 0 from the zeroed address, so the kernel picks a free one and no clash can fail the
// check.
bool ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST_F(EdgeChecks, HostCheckOnTheIPv6Loopback) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  std::uint16_t port = freePort();
  ServerProcess v6(dir.path(), {"-addr", "[::1]:" + std::to_string(port)});
  int status = 0;
  // Asking for a status doubles as the readiness check: up to 500 tries with 10 ms between them,
  // ended early by any status or by the server exiting.
  for (int i = 0; i < 500 && status == 0 && !v6.wait(0); ++i) {
    status = statusOverIPv6(port, "[::1]:" + std::to_string(port));
    if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 200) << v6.log();
  EXPECT_EQ(statusOverIPv6(port, "localhost"), 200);
  EXPECT_EQ(statusOverIPv6(port, "evil.example:" + std::to_string(port)), 421);
}

// A server on every address checks Host too: localhost, IP literals and the names
// allowed pass, any other name gets 421.
TEST_F(EdgeChecks, HostCheckOnAWildcardListener) {
  // Two rounds, each with a fresh server. Only proxy.example changes between them, from 421 to
  // 200, so the option is shown to admit that name and nothing else in the table.
  for (bool named : {false, true}) {
    std::uint16_t port = freePort();
    std::vector<std::string> args = {"-addr", ":" + std::to_string(port)};
    if (named) args.insert(args.end(), {"-allowed-hosts", "proxy.example"});
    ServerProcess wildcard(dir.path(), args);
    // Wait until the port takes connections, but give up early when the server has already exited;
    // its log then appears in the assertion below.
    for (int i = 0; i < 500 && !canConnect(port) && !wildcard.wait(0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct Case {
      std::string host;
      int status;
    } cases[] = {
        {"evil.example:" + std::to_string(port), 421},
        {"server.lan", 421},
        {"proxy.example", named ? 200 : 421},
        {"app.localhost:" + std::to_string(port), 200},
        {"[::1]:" + std::to_string(port), 200},
        {"127.0.0.1:" + std::to_string(port), 200},
        {"192.0.2.7", 200},
        {"localhost", 200},
    };
    for (const Case& c : cases) {
      RawClient client(port);
      client.send("GET /api/config HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
      auto r = client.readResponse();
      ASSERT_TRUE(r) << c.host << " " << wildcard.log();
      EXPECT_EQ(r->status, c.status) << c.host << (named ? " with" : " without") << " names";
      if (c.status == 421) {
        EXPECT_EQ(r->body, kMisdirected);
      }
    }
  }
}

// A listener others can reach, without sign-in, says so once, after the start-up line.
TEST_F(EdgeChecks, AWildcardListenerWithoutSignInIsWarnedOf) {
  ::mkdir((dir / "web").c_str(), 0755);  // else the web root's warning follows
  // The loopback round is the counterpart: there the start-up line has to stand alone.
  for (bool wildcard : {true, false}) {
    std::uint16_t port = freePort();
    std::string address = (wildcard ? ":" : "127.0.0.1:") + std::to_string(port);
    ServerProcess server(dir.path(), {"-addr", address});
    for (int i = 0; i < 500 && !canConnect(port) && !server.wait(0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(canConnect(port)) << server.log();
    std::string expected = "Config server starting on " + address + "\n";
    if (wildcard) {
      expected += "warning: listening on " + address +
                  " beyond this machine without -auth-file: anyone who can reach it can change "
                  "the configuration and start programs; use -auth-file\n";
    }
    // A reply comes once the server serves, after anything it logs at start-up.
    RawClient client(port);
    client.send("GET /api/config HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(client.readResponse());
    std::string log;
    std::istringstream lines(server.log());
    // Cuts the 20-character prefix off each line so that only the messages are compared. A line
    // shorter than that would make substr throw std::out_of_range.
    for (std::string line; std::getline(lines, line);) log += line.substr(20) + "\n";
    // Comparing the whole log also catches a repeated warning, a wrong order or an extra line.
    EXPECT_EQ(log, expected);
  }
}

// The page may not be framed and loads only from its own origin; the endpoints' replies
// are never sniffed, and what they read is never cached.
TEST_F(EdgeChecks, RepliesCarryTheirSafetyFields) {
  ::mkdir((dir / "web").c_str(), 0755);
  ::mkdir((dir / "web/sub").c_str(), 0755);
  writeFile(dir / "web/index.html", "<!doctype html><title>t</title>");
  // Has no extension, so only its content can mark it as HTML; it must still get the page headers.
  writeFile(dir / "web/page", "<!doctype html><title>sniffed</title>");
  writeFile(dir / "web/style.css", "body {}");
  // The reverse case: it looks like HTML inside, but the .txt name decides and no page headers are
  // expected.
  writeFile(dir / "web/note.txt", "<html>not a page");
  startServer();
  const std::string csp =
      "default-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'self'; "
      "frame-ancestors 'none'";
  // A false flag means the header must be absent or empty, so the table also pins down which
  // replies go without each one. The error replies of /_ping and of a missing file are covered
  // too.
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool page;     // Content-Security-Policy and X-Frame-Options
    bool nosniff;  // X-Content-Type-Options: nosniff
    bool noStore;  // Cache-Control: no-store
  } cases[] = {
      {"GET", "/", 200, true, false, false},
      {"HEAD", "/", 200, true, false, false},
      {"GET", "/page", 200, true, false, false},
      {"GET", "/sub/", 200, true, false, false},
      {"GET", "/style.css", 200, false, false, false},
      {"GET", "/note.txt", 200, false, false, false},
      {"GET", "/api/config", 200, false, true, true},
      {"GET", "/api/status", 200, false, true, true},
      {"POST", "/api/config", 200, false, true, false},
      {"POST", "/api/start", 200, false, true, false},
      {"POST", "/api/stop", 200, false, true, false},
      {"POST", "/api/restart", 200, false, true, false},
      {"GET", "/_ping?bind={R}", 200, false, true, false},
      {"GET", "/_ping", 400, false, true, false},
      {"GET", "/missing.html", 404, false, true, false},
  };
  for (const Case& c : cases) {
    // /api/config needs a JSON body to answer 200; the other POST endpoints get the same one.
    Response r = request(c.method, c.target, "", c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.header("content-security-policy"), c.page ? csp : "") << c.target;
    EXPECT_EQ(r.header("x-frame-options"), c.page ? "DENY" : "") << c.target;
    EXPECT_EQ(r.header("x-content-type-options"), c.nosniff ? "nosniff" : "") << c.target;
    EXPECT_EQ(r.header("cache-control"), c.noStore ? "no-store" : "") << c.target;
  }
}

// Needs no fixture, as the process should end while reading its options, before it serves
// anything.
TEST(EdgeCheckOptions, MalformedListsAreOptionErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"-trusted-origins", "dash.example"},
       "invalid value \"dash.example\" for flag -trusted-origins: \"dash.example\" is not an "
       "origin of the form http[s]://host[:port]"},
      {{"-trusted-origins", "https://a/,https://b"},
       "invalid value \"https://a/,https://b\" for flag -trusted-origins: \"https://a/\" is not an "
       "origin of the form http[s]://host[:port]"},
      {{"-trusted-origins=https://a,"},
       "invalid value \"https://a,\" for flag -trusted-origins: empty entry in the list"},
      {{"-allowed-hosts", "proxy.example:443"},
       "invalid value \"proxy.example:443\" for flag -allowed-hosts: \"proxy.example:443\" is not "
       "a host name (no port, no scheme)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {serverBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // With port 0 a server that wrongly accepted the list would start on any free port, so the
    // failure would be about the list and not about an address in use.
    argv.insert(argv.end(), {"-addr", "127.0.0.1:0"});
    CommandResult result = runCommand(argv, dir.path(), 20000);
    EXPECT_EQ(result.status, 2) << c.args[0];
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.firstLine);
    // The leading newline requires the usage text to start on a line of its own after the error.
    EXPECT_NE(result.err.find("\nUsage of "), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
