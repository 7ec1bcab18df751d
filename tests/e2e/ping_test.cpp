// "/_ping" against the real binary, with remote servers, proxies and TLS servers that
// the tests start on loopback. Made-up host names are only ever sent to fake proxies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "e2e/holdings.hpp"
#include "probe/fixture_server.hpp"
#include "probe/tls_fixtures.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;
using probe_testing::always;
using probe_testing::Answer;
using probe_testing::FixtureServer;
using probe_testing::kMadeUpHost;
using probe_testing::Received;
using probe_testing::RemoteProcess;
using probe_testing::reply;
using probe_testing::TestAuthority;

// The tests compare these texts byte for byte with the server's replies. The last two are
// prefixes: a test appends the remote's status text, as in "404 Not Found", or the error of the
// failed probe.
const char kSuccessMsg[] = "服务器已启动并正常运行";
const char kBadStatus[] = "服务器响应异常: ";
const char kUnreachable[] = "无法连接到服务器: ";

// The server's environment starts without any variable the probe reads.
std::vector<std::string> cleanEnvironment(std::vector<std::string> changes = {}) {
  std::vector<std::string> env = {"HTTP_PROXY",     "http_proxy",    "HTTPS_PROXY",
                                  "https_proxy",    "NO_PROXY",      "no_proxy",
                                  "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  // The caller's NAME=value entries go after the bare names, so a variable that a test sets
  // appears twice in the list, first bare and then with its value.
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

// The report for a message, as the JSON writer escapes it.
std::string messageReport(const std::string& message) {
  // Works on single bytes and escapes just the five characters below, so `Get "x"` becomes `Get
  // \"x\"`. The closing newline is part of the reply body, and comparisons of whole bodies depend
  // on it.
  std::string out = "{\"msg\":\"";
  for (char c : message) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // UTF-8 text passes through unchanged, because no byte of a multi-byte character equals
        // one of the ASCII cases above. Control characters would pass too, so a message must not
        // contain them.
        out += c;
    }
  }
  return out + "\"}\n";
}

// Gets an address that refuses connections: a fixture server takes a port, the number is copied
// out, and the inner block destroys the server before the address is returned.
std::string closedPort() {
  std::uint16_t port;
  {
    FixtureServer gone(always({}));
    port = gone.port();
  }
  return "127.0.0.1:" + std::to_string(port);
}

// Runs each test against a server process of its own. The helpers send one request per connection
// and compare the whole reply, and a test that needs another environment calls startServer again.
class PingEndpoint : public ::testing::Test {
 protected:
  // Replaces any earlier server. The new one is created before the assignment destroys the old
  // one, and its port may differ, so read server->port() after the call instead of keeping an
  // earlier value.
  void startServer(std::vector<std::string> env = {}) {
    server = ServerProcess::onFreePort(dir.path(), {}, cleanEnvironment(std::move(env)));
  }

  void SetUp() override { startServer(); }

  // Puts the query into the request line as given, so the caller does any percent-encoding. An
  // empty query drops the "?" as well.
  Response get(const std::string& query, const std::string& method = "GET") {
    RawClient client(server->port());
    client.send(method + " /_ping" + (query.empty() ? "" : "?" + query) +
                " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    // A reply to HEAD ends after its headers even if they announce a length, so the reader has to
    // be told not to wait for a body.
    auto r = client.readResponse(method == "HEAD");
    // Without a reply, whether the server still runs and what it logged tell a probe that
    // never ended from a server that never took the port (another process answered).
    EXPECT_TRUE(r) << method << " " << query << "; server "
                   << (server->wait(0) ? "exited" : "still running") << ", its log:\n"
                   << server->log();
    // After a failed read the caller gets an empty Response, so its own checks fail with their
    // messages instead of dereferencing nothing.
    return r ? *r : Response{};
  }

  // Probes `remote` (an address) and expects the bad-status or unreachable report.
  void expectReport(const std::string& query, int status, const std::string& message) {
    Response r = get(query);
    EXPECT_EQ(r.status, status) << query;
    EXPECT_EQ(r.body, messageReport(message)) << query;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << query;
  }

  // Cuts the body into a fixed head, the digits of the time and a fixed tail, then checks that the
  // time lies between two clock readings taken around the request. An ASSERT in here leaves this
  // helper only; the calling test goes on.
  void expectSuccess(const std::string& query) {
    // The server reads the precise clock; time() may read a coarser one that lags it.
    auto secondsNow = [] {
      // Truncates to whole seconds, which keeps the bounds inclusive: readings at 100.9 before and
      // 101.2 after give 100 and 101, and a server time of 101 passes.
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    std::int64_t before = secondsNow();
    Response r = get(query);
    std::int64_t after = secondsNow();
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    const std::string head = "{\"data\":{\"now\":";
    const std::string tail = std::string(",\"ns1\":\"200 OK\"},\"msg\":\"") + kSuccessMsg + "\"}\n";
    // Strictly greater, so at least one character is left for the time. It also keeps the unsigned
    // subtractions below from wrapping on a short error body, which is why this has to stop the
    // helper.
    ASSERT_GT(r.body.size(), head.size() + tail.size()) << r.body;
    EXPECT_EQ(r.body.substr(0, head.size()), head) << r.body;
    EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail) << r.body;
    std::string now = r.body.substr(head.size(), r.body.size() - head.size() - tail.size());
    // With digits only, and at least one by the check above, stoll finds a number to convert;
    // other text would make it throw or stop early.
    ASSERT_EQ(now.find_first_not_of("0123456789"), std::string::npos) << r.body;
    std::int64_t seconds = std::stoll(now);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
  }

  // Declared before the server so that it is destroyed after it: the directory outlasts the
  // process that was started in it.
  TempDir dir;
  // Null until startServer runs. The fixtures derived below don't start one in SetUp, so their
  // tests must do so before they call get or an expect helper.
  std::unique_ptr<ServerProcess> server;
};

TEST_F(PingEndpoint, OnlyGetIsAllowed) {
  // Lower-case "get" is among the refused ones because HTTP method names are case-sensitive. The
  // query has a usable bind, so a 405 can't be mistaken for the 400 of a missing address.
  for (std::string method : {"POST", "HEAD", "get", "PUT"}) {
    Response r = get("bind=127.0.0.1:1", method);
    EXPECT_EQ(r.status, 405) << method;
    if (method != "HEAD") {
      EXPECT_EQ(r.body, "Method not allowed\n") << method;
    }
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

TEST_F(PingEndpoint, QueryRulesDecideTheProbedUrl) {
  // An "ftp" probe fails before any connection with its URL in the report, which shows
  // what the query gave; "" means the 400 reply.
  std::string refused = closedPort();
  struct Case {
    // Pieces are split at "&", and one with a bad escape or a ";" is skipped. The first value left
    // wins: in "bind=%zz&bind=h2" the first piece drops out and h2 is probed. Names are
    // case-sensitive, so "BIND" doesn't count.
    std::string query;
    // The URL after decoding, with the protocol in lower case: "f%74p" reads as ftp, and
    // "h%3A1%3Fq" becomes "h:1?q", put before "/_ping" without being escaped again.
    std::string url;
  } cases[] = {
      {"", ""},
      {"bind=", ""},
      {"bind", ""},
      {"BIND=h&protocol=ftp", ""},
      {"bind=%zz&protocol=ftp", ""},
      {"bind=a;b&protocol=ftp", ""},
      {"protocol=ftp", ""},
      {"protocol=ftp&bind=h1&bind=h2", "ftp://h1/_ping"},
      {"protocol=ftp&bind=%zz&bind=h2", "ftp://h2/_ping"},
      {"protocol=ftp&bind=x;y&bind=h3", "ftp://h3/_ping"},
      {"protocol=ftp&&bind=h%3A1%3Fq", "ftp://h:1?q/_ping"},
      {"protocol=f%74p&bind=h", "ftp://h/_ping"},
      {"protocol=FTP&bind=h", "ftp://h/_ping"},
      {"bind=h&protocol=ftp&protocol=http", "ftp://h/_ping"},
  };
  for (const Case& c : cases) {
    if (c.url.empty()) {
      Response r = get(c.query);
      EXPECT_EQ(r.status, 400) << c.query;
      EXPECT_EQ(r.body, "bind address is required\n") << c.query;
    } else {
      expectReport(
          c.query, 503,
          std::string(kUnreachable) + "Get \"" + c.url + "\": unsupported protocol scheme \"ftp\"");
    }
  }
  // An absent or empty protocol, or one whose pieces are all skipped, is "http".
  for (std::string query :
       {"bind=" + refused, "protocol=&bind=" + refused, "protocol=ftp;x&bind=" + refused}) {
    expectReport(
        query, 503,
        std::string(kUnreachable) + "Get \"http://" + refused + "/_ping\": connection refused");
  }
  // A blank in the host, from "+" or %20: the URL doesn't parse, nothing is sent.
  for (std::string query : {"bind=a+b", "bind=a%20b"}) {
    // Both spellings decode to the same blank, so one expected text serves for the two queries.
    expectReport(query, 503,
                 std::string(kUnreachable) +
                     "parse \"http://a b/_ping\": invalid character \" \" in host name");
  }
}

TEST_F(PingEndpoint, SuccessWithAnyReasonPhrase) {
  for (std::string statusLine : {"HTTP/1.1 200 OK", "HTTP/1.1 200 Fine Thanks", "HTTP/1.0 200"}) {
    FixtureServer remote(always({reply(statusLine, "", "pong")}));
    // expectSuccess demands "200 OK" in the report for all three status lines, so the reported
    // text must not depend on the phrase the remote sent, or on its having sent one.
    expectSuccess("bind=" + remote.hostPort());
    EXPECT_EQ(remote.requestCount(), 1u);
  }
}

TEST_F(PingEndpoint, OtherStatusesGiveTheBadStatusReport) {
  struct Case {
    std::string statusLine;
    std::string text;
  } cases[] = {
      {"HTTP/1.1 204 No Content", "204 No Content"},
      {"HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HTTP/1.1 500 <b>Broken</b> & Gone", "500 <b>Broken</b> & Gone"},  // escaped in JSON
      {"HTTP/1.1 302 Found", "302 Found"},                                // no Location: final
      {"HTTP/1.1 201 Created", "201 Created"},
  };
  for (const Case& c : cases) {
    FixtureServer remote(always({reply(c.statusLine)}));
    // The report repeats the remote's own phrase, and 201 and 204 count as bad too: only 200 is a
    // success.
    expectReport("bind=" + remote.hostPort(), 502, kBadStatus + c.text);
  }
  FixtureServer odd(always({reply("HTTP/1.1 500 <&>")}));
  Response r = get("bind=" + odd.hostPort());
  // Looks for the escapes literally, without messageReport, so this expectation holds even if that
  // helper were changed along with the server.
  EXPECT_NE(r.body.find("\\u003c\\u0026\\u003e"), std::string::npos) << r.body;
}

TEST_F(PingEndpoint, OneRedirectThenSuccess) {
  FixtureServer remote([](const Received& request, int) -> Answer {
    // The blank after "/_ping" ties the match to the end of the path in "GET /_ping HTTP/1.1". The
    // request for /elsewhere doesn't match and gets the 200.
    if (request.requestLine().find("/_ping ") != std::string::npos) {
      return {reply("HTTP/1.1 307 Temporary Redirect", "Location: /elsewhere\r\n")};
    }
    return {reply("HTTP/1.1 200 OK")};
  });
  expectSuccess("bind=" + remote.hostPort());
  EXPECT_EQ(remote.requestCount(), 2u);
}

TEST_F(PingEndpoint, EndlessRedirectsAreUnreachableAfterTenRequests) {
  FixtureServer remote(always({reply("HTTP/1.1 302 Found", "Location: /again\r\n")}));
  // The tenth redirect is received but not followed, so no eleventh request goes out. The report
  // shows the Location as the remote wrote it, "/again", not the full URL.
  expectReport("bind=" + remote.hostPort(), 503,
               std::string(kUnreachable) + "Get \"/again\": stopped after 10 redirects");
  EXPECT_EQ(remote.requestCount(), 10u);
}

TEST_F(PingEndpoint, RemoteClosingConnectionsUnderEachRequestIsHealthy) {
  // Each redirect goes out first on the connection the reply before it came on, and the
  // remote closes that connection as the request arrives, before answering it.
  std::atomic<int> answered{0};
  FixtureServer remote([&answered](const Received& request, int) -> Answer {
    // A second request on a connection is dropped unanswered, so the client has to send it again
    // on a new connection, where it is the first and gets an answer.
    if (request.onConnection > 0) return {"", Answer::Then::Drop};
    // Counts answered requests only: numbers 1 to 9 redirect and number 10 gives the 200, which
    // stays within the redirect limit. KeepAlive is needed, or the client would have no old
    // connection to try first.
    if (++answered < 10)
      return {reply("HTTP/1.1 302 Found", "Location: /again\r\n"), Answer::Then::KeepAlive};
    return {reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive};
  });
  expectSuccess("bind=" + remote.hostPort());
  // Ten answered requests plus nine dropped ones, one for each redirect, make 19. Each answer is
  // the first on its connection, hence ten connections.
  EXPECT_EQ(remote.requestCount(), 19u);
  EXPECT_EQ(remote.connectionCount(), 10u);
}

TEST_F(PingEndpoint, ClosedPortIsUnreachable) {
  std::string refused = closedPort();
  expectReport(
      "bind=" + refused, 503,
      std::string(kUnreachable) + "Get \"http://" + refused + "/_ping\": connection refused");
}

TEST_F(PingEndpoint, SilentRemoteIsUnreachableAfterTheLimit) {
  // The remote takes the connection but sends nothing, so this test lasts as long as the limit
  // named in the report, about five seconds.
  FixtureServer remote(always({"", Answer::Then::Hang}));
  expectReport("bind=" + remote.hostPort(), 503,
               std::string(kUnreachable) + "Get \"http://" + remote.hostPort() +
                   "/_ping\": timeout awaiting reply headers (5s)");
}

TEST_F(PingEndpoint, EndlessBodyIsNotRead) {
  // The reply has no Content-Length, so its body would end only when the connection closes. A
  // probe that waited for the end would never report success; the status line and headers have to
  // be enough.
  FixtureServer remote(always({"HTTP/1.1 200 OK\r\n\r\n", Answer::Then::EndlessBody}));
  expectSuccess("bind=" + remote.hostPort());
}

TEST_F(PingEndpoint, ProbingItselfGivesItsOwn400) {
  // The inner request is a plain /_ping without a query, so it gets the 400 for a missing bind,
  // which the outer one reports as a bad status. The server must answer the inner request while
  // the outer one is still waiting.
  expectReport("bind=127.0.0.1:" + std::to_string(server->port()), 502,
               std::string(kBadStatus) + "400 Bad Request");
}

TEST_F(PingEndpoint, HeadersTheRemoteReceives) {
  FixtureServer remote([](const Received& request, int) -> Answer {
    if (request.requestLine().find("/_ping ") != std::string::npos) {
      return {reply("HTTP/1.1 301 Moved Permanently", "Location: /moved\r\n")};
    }
    return {reply("HTTP/1.1 200 OK")};
  });
  // The part before "@" has to turn into a Basic Authorization header and stay out of Host and
  // Referer, which the checks below compare with the bare address.
  expectSuccess("bind=user:pass@" + remote.hostPort());
  std::vector<Received> got = remote.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].requestLine(), "GET /_ping HTTP/1.1");
  // Comparing the whole list fixes the order of the headers and rules out extra ones, such as an
  // Accept that an HTTP library might add by itself.
  EXPECT_EQ(got[0].headerNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Authorization", "Accept-Encoding"}));
  EXPECT_EQ(got[0].header("Host"), remote.hostPort());
  EXPECT_EQ(got[0].header("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(got[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(got[1].requestLine(), "GET /moved HTTP/1.1");
  // Authorization is sent again because the redirect stays on the same host and port. Referer is
  // the one new header.
  EXPECT_EQ(got[1].headerNames(), (std::vector<std::string>{"Host", "User-Agent", "Authorization",
                                                            "Referer", "Accept-Encoding"}));
  EXPECT_EQ(got[1].header("Referer"), "http://" + remote.hostPort() + "/_ping");
}

TEST_F(PingEndpoint, PasswordHiddenInReports) {
  std::string refused = closedPort();
  Response r = get("bind=user:s3cret@" + refused);
  // Only the password is masked; the user name stays readable in the report.
  EXPECT_EQ(r.body, messageReport(std::string(kUnreachable) + "Get \"http://user:***@" + refused +
                                  "/_ping\": connection refused"));
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
}

TEST_F(PingEndpoint, ManyConcurrentProbesAllAnswered) {
  // Each remote answer takes 300 ms: one after another, 200 would take a minute.
  constexpr int kRequests = 200;
  FixtureServer remote(always({reply("HTTP/1.1 200 OK"), Answer::Then::Close, 300}));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    // Sent without get(), which would wait for each reply in turn. All requests are out before the
    // first reply is read, so the probes can overlap.
    ASSERT_TRUE(clients.back()->send("GET /_ping?bind=" + remote.hostPort() +
                                     " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  }
  int successes = 0;
  for (auto& client : clients) {
    auto r = client->readResponse();
    if (r && r->status == 200) ++successes;
  }
  EXPECT_EQ(successes, kRequests);
  // One remote request per ping: probes for the same address are neither merged nor repeated.
  EXPECT_EQ(remote.requestCount(), static_cast<std::size_t>(kRequests));
}

TEST_F(PingEndpoint, ProbesInFlightAreBounded) {
  // Silent pings beyond the bound wait for a slot without a socket; a genuine ping gets
  // through once the silent ones have run into the limit.
  constexpr int kBound = 4;
  constexpr int kSilent = 24;
  startServer({"CONFIG_SERVER_MAX_PROBES=" + std::to_string(kBound)});
  FixtureServer healthy(always({reply("HTTP/1.1 200 OK")}));
  expectSuccess("bind=" + healthy.hostPort());  // loads libcurl and its state
  // Taken after a first successful probe, so that what the server opens once and keeps isn't
  // counted against the silent pings later.
  holdings::Holdings baseline = holdings::quiescent(server->pid());

  FixtureServer silent(always({"", Answer::Then::Hang}));
  auto request = [](const std::string& bind) {
    return "GET /_ping?bind=" + bind + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kSilent; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->send(request(silent.hostPort())));
  }
  // While the silent ones hold their slots: the server's descriptors are the baseline,
  // the connections of the pings, and one socket per slot (two spare for curl's own).
  int most = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // Samples descriptors until the slots are full. The deadline of 4 s, plus the half second of
  // sampling below, stays under the 5 s limit, so the first probes still hold their slots at the
  // end.
  while (silent.connectionCount() < static_cast<std::size_t>(kBound) &&
         std::chrono::steady_clock::now() < deadline) {
    most = std::max(most, holdings::descriptorsOf(server->pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, holdings::descriptorsOf(server->pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still exactly four after another half second, although 24 pings are waiting: a fifth
  // connection would mean that a ping got past the bound.
  EXPECT_EQ(silent.connectionCount(), static_cast<std::size_t>(kBound));
  // That is the baseline plus 24 + 4 + 2 = 30. If each silent ping had its own probe socket, the
  // count would near the baseline plus 48.
  EXPECT_LE(most, baseline.descriptors + kSilent + kBound + 2);

  std::string queued = std::string(kUnreachable) + "Get \"http://" + silent.hostPort() +
                       "/_ping\": too many probes in flight";
  std::string timedOut = std::string(kUnreachable) + "Get \"http://" + silent.hostPort() +
                         "/_ping\": timeout awaiting reply headers (5s)";
  for (auto& client : clients) {
    auto r = client->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    // Both endings are valid: a ping that got a slot runs into the reply limit, while one that was
    // still queued when its wait ended reports too many probes.
    EXPECT_TRUE(r->body == messageReport(queued) || r->body == messageReport(timedOut)) << r->body;
  }
  // Twice: the remote may see a new connection before the close of the one it replaces.
  EXPECT_LE(silent.mostAtOnce(), 2u * kBound);

  // Every slot is free again: a genuine ping succeeds at once.
  expectSuccess("bind=" + healthy.hostPort());
  holdings::Holdings now = holdings::settle(server->pid(), baseline);
  EXPECT_LE(now.descriptors, baseline.descriptors) << now.text() << " vs " << baseline.text();
  // Neither descriptors nor threads may stay above the baseline, so probes that timed out or never
  // got a slot must give back what they held.
  EXPECT_LE(now.threads, baseline.threads) << now.text() << " vs " << baseline.text();
}

TEST_F(PingEndpoint, AGenuinePingWaitsForASlot) {
  // One slot, held by a ping to a silent remote; a ping that comes later gets it when
  // the first runs into the limit, with time left for a remote that answers.
  startServer({"CONFIG_SERVER_MAX_PROBES=1"});
  FixtureServer silent(always({"", Answer::Then::Hang}));
  FixtureServer healthy(always({reply("HTTP/1.1 200 OK")}));
  RawClient first(server->port());
  ASSERT_TRUE(first.send("GET /_ping?bind=" + silent.hostPort() +
                         " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // The connection at the silent remote proves that the first ping has the slot. Without this wait
  // the later ping could take it first, and nothing would be tested.
  while (silent.connectionCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(silent.connectionCount(), 1u);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // so that the later one has time left
  // This ping starts about 1 s after the first took the slot and waits about 4 s more, until the
  // first reaches its 5 s limit. It then still has to get its answer from the healthy remote.
  expectSuccess("bind=" + healthy.hostPort());
  auto r = first.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, messageReport(std::string(kUnreachable) + "Get \"http://" + silent.hostPort() +
                                   "/_ping\": timeout awaiting reply headers (5s)"));
  EXPECT_EQ(healthy.requestCount(), 1u);
}

// Doesn't start a server in SetUp, because the certificate settings differ by test and a process
// takes its environment at the start. A skip or failed ASSERT in SetUp keeps the test body from
// running.
class PingTls : public PingEndpoint {
 protected:
  void SetUp() override {
    if (!probe_testing::haveProgram("openssl"))
      GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_TRUE(TestAuthority::get().ok()) << TestAuthority::get().error();
  }
};

TEST_F(PingTls, TrustedOnlyWithTheTestAuthority) {
  auto remote = RemoteProcess::tlsServer();
  ASSERT_TRUE(remote->up());
  startServer();
  Response r = get("protocol=https&bind=" + remote->hostPort());
  EXPECT_EQ(r.status, 503);
  // Only the text up to "tls: " is compared, which leaves the wording of the certificate error
  // free. The quotes are escaped by hand because messageReport would also close the object.
  std::string prefix = "{\"msg\":\"" + std::string(kUnreachable) + "Get \\\"https://" +
                       remote->hostPort() + "/_ping\\\": tls: ";
  EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;

  // Same remote, new server: the only change is the authority file, so the failure above came from
  // trust and not from the connection.
  startServer({"SSL_CERT_FILE=" + TestAuthority::get().caFile()});
  expectSuccess("protocol=https&bind=" + remote->hostPort());
  expectSuccess("protocol=HTTPS&bind=" + remote->hostPort());
}

TEST_F(PingTls, Http2StatusWithTheStandardReasonPhrase) {
  if (!probe_testing::haveProgram("nghttpd")) {
    GTEST_SKIP() << "nghttpd (Debian package nghttp2-server) is not installed";
  }
  auto withPing = RemoteProcess::http2Server(true);
  auto without = RemoteProcess::http2Server(false);
  ASSERT_TRUE(withPing->up() && without->up());
  startServer({"SSL_CERT_FILE=" + TestAuthority::get().caFile()});
  expectSuccess("protocol=https&bind=" + withPing->hostPort());
  // An HTTP/2 reply carries a status number but no phrase, so "Not Found" has to be supplied on
  // the probing side.
  expectReport("protocol=https&bind=" + without->hostPort(), 502,
               std::string(kBadStatus) + "404 Not Found");
}

class PingProxy : public PingEndpoint {
 protected:
  // Left empty because a proxy's port is known only once the test has created it, and it must be
  // in the environment before the server starts.
  void SetUp() override {}
};

TEST_F(PingProxy, HttpProxyGetsTheAbsoluteUrl) {
  FixtureServer proxy(always({reply("HTTP/1.1 200 Via Proxy")}));
  startServer({"HTTP_PROXY=http://" + proxy.hostPort()});
  expectSuccess(std::string("bind=") + kMadeUpHost);
  std::vector<Received> got = proxy.received();
  ASSERT_EQ(got.size(), 1u);
  // A proxy gets the absolute URL in the request line, where a direct probe sends just the path;
  // Host still names the target, not the proxy.
  EXPECT_EQ(got[0].requestLine(), std::string("GET http://") + kMadeUpHost + "/_ping HTTP/1.1");
  EXPECT_EQ(got[0].header("Host"), kMadeUpHost);
}

TEST_F(PingProxy, LowerCaseVariablesServeToo) {
  FixtureServer proxy(always({reply("HTTP/1.1 404 From Proxy")}));
  startServer({"http_proxy=" + proxy.hostPort()});
  expectReport(std::string("bind=") + kMadeUpHost, 502, std::string(kBadStatus) + "404 From Proxy");
  EXPECT_EQ(proxy.requestCount(), 1u);
}

TEST_F(PingProxy, NoProxyEntriesGoDirect) {
  // "svc.localhost" reaches loopback inside the HTTP client without a lookup, and is not
  // "localhost" itself: NO_PROXY alone decides whether it goes direct.
  FixtureServer proxy(always({reply("HTTP/1.1 503 Proxy")}));
  FixtureServer remote(always({reply("HTTP/1.1 200 OK")}));
  std::string port = std::to_string(remote.port());
  // Covers the exact name, its parent domain without and with a leading dot, the wildcard, and a
  // list whose second entry also gives the port.
  for (std::string noProxy :
       {std::string("svc.localhost"), std::string("localhost"), std::string(".localhost"),
        std::string("*"), "x.test,svc.localhost:" + port}) {
    startServer({"HTTP_PROXY=" + proxy.hostPort(), "NO_PROXY=" + noProxy});
    // The proxy answers 503, so a success is possible only on the direct way; the zero count after
    // the loop confirms it.
    expectSuccess("bind=svc.localhost:" + port);
  }
  EXPECT_EQ(proxy.requestCount(), 0u);
  // "other.localhost" shares a parent domain with the target but doesn't match it, so the same
  // probe now goes to the proxy and its 503 is reported.
  startServer({"HTTP_PROXY=" + proxy.hostPort(), "no_proxy=other.localhost"});
  expectReport("bind=svc.localhost:" + port, 502, std::string(kBadStatus) + "503 Proxy");
  EXPECT_EQ(proxy.requestCount(), 1u);
}

TEST_F(PingProxy, HttpsProxyTunnelsWithConnect) {
  if (!probe_testing::haveProgram("openssl"))
    GTEST_SKIP() << "the openssl command is not installed";
  ASSERT_TRUE(TestAuthority::get().ok()) << TestAuthority::get().error();
  auto remote = RemoteProcess::tlsServer();
  ASSERT_TRUE(remote->up());
  // The proxy accepts CONNECT and passes the bytes on to the local TLS server's port, whatever
  // host was asked for. That is how a probe of the made-up name can end in a real TLS session.
  FixtureServer proxy(always(
      {"HTTP/1.1 200 Connection established\r\n\r\n", Answer::Then::Tunnel, 0, remote->port()}));
  startServer(
      {"HTTPS_PROXY=" + proxy.hostPort(), "SSL_CERT_FILE=" + TestAuthority::get().caFile()});
  std::string authority = std::string(kMadeUpHost) + ":" + std::to_string(remote->port());
  expectSuccess("protocol=https&bind=" + authority);
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.received()[0].requestLine(), "CONNECT " + authority + " HTTP/1.1");
}

TEST_F(PingProxy, CgiEnvironmentRefusesHttpProxy) {
  FixtureServer proxy(always({reply("HTTP/1.1 200 Proxy")}));
  FixtureServer remote(always({reply("HTTP/1.1 200 OK")}));
  // REQUEST_METHOD is the sign of a CGI environment, where a request header named Proxy also
  // arrives as HTTP_PROXY, so the value can't be told from a real setting.
  startServer({"HTTP_PROXY=" + proxy.hostPort(), "REQUEST_METHOD=GET"});
  expectReport("bind=" + remote.hostPort(), 503,
               std::string(kUnreachable) + "Get \"http://" + remote.hostPort() +
                   "/_ping\": refusing to use HTTP_PROXY value in CGI environment");
  // Neither side sees a connection: the probe fails before sending anything and doesn't fall back
  // to the direct way.
  EXPECT_EQ(proxy.connectionCount() + remote.connectionCount(), 0u);
}

}  // namespace
