// Probes against fixture servers on the loopback interface.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "probe/fixture_server.hpp"
#include "probe/run_probe.hpp"

namespace {

using probe_testing::always;
using probe_testing::Answer;
using probe_testing::FixtureServer;
using probe_testing::Received;
using probe_testing::reply;
using probe_testing::runProbe;
using probe_testing::runProbes;

std::string pingUrl(const FixtureServer& server, const std::string& userInfo = "") {
  return "http://" + userInfo + server.hostPort() + "/_ping";
}

class ProbeClient : public ::testing::Test {
 protected:
  probe::Client client{probe::Settings{}};
};

TEST_F(ProbeClient, FinalStatusAsSent) {
  struct Case {
    std::string bytes;
    int code;
    std::string text;
  } cases[] = {
      {reply("HTTP/1.1 200 Everything Is Fine"), 200, "200 Everything Is Fine"},
      {reply("HTTP/1.1 200 OK "), 200, "200 OK "},
      {reply("HTTP/1.0 204 No Content"), 204, "204 No Content"},
      {reply("HTTP/1.1 404 Not Found"), 404, "404 Not Found"},
      {reply("HTTP/1.1 503 <b>&amp;</b>"), 503, "503 <b>&amp;</b>"},
      {reply("HTTP/1.1 200"), 200, "200"},
      {"HTTP/1.1 100 Continue\r\n\r\n" + reply("HTTP/1.1 200 After All"), 200, "200 After All"},
      {reply("HTTP/1.1 302 Found"), 302, "302 Found"},  // a redirect without Location is final
      {reply("HTTP/1.1 300 Multiple Choices", "Location: /x\r\n"), 300, "300 Multiple Choices"},
      {reply("HTTP/1.1 304 Not Modified", "Location: /x\r\n"), 304, "304 Not Modified"},
  };
  for (const Case& c : cases) {
    FixtureServer server(always({c.bytes}));
    probe::ProbeResult outcome = runProbe(client, pingUrl(server));
    ASSERT_TRUE(outcome.ok()) << c.text << ": " << outcome.error.text();
    EXPECT_EQ(outcome.value.code, c.code);
    EXPECT_EQ(outcome.value.statusText, c.text);
    EXPECT_EQ(server.requestCount(), 1u) << c.text;
  }
}

TEST_F(ProbeClient, SendsExactlyTheseHeadersInOrder) {
  FixtureServer server(always({reply("HTTP/1.1 200 OK")}));
  ASSERT_TRUE(runProbe(client, pingUrl(server)).ok());
  ASSERT_TRUE(runProbe(client, pingUrl(server, "us%40er:p%3Ass@")).ok());
  std::vector<Received> got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].requestLine(), "GET /_ping HTTP/1.1");
  EXPECT_EQ(got[0].headerNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding"}));
  EXPECT_EQ(got[0].header("Host"), server.hostPort());
  EXPECT_EQ(got[0].header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(got[0].header("User-Agent").empty());
  EXPECT_EQ(got[1].requestLine(), "GET /_ping HTTP/1.1");
  EXPECT_EQ(got[1].headerNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Authorization", "Accept-Encoding"}));
  EXPECT_EQ(got[1].header("Authorization"), probe::basicAuthorization("us@er", "p:ss"));
  EXPECT_EQ(got[1].header("Host"), server.hostPort());  // no user info in Host
}

TEST_F(ProbeClient, FollowsRedirectsWithReferer) {
  FixtureServer final(always({reply("HTTP/1.1 200 Landed")}));
  FixtureServer server([&](const Received& request, int) -> Answer {
    if (request.requestLine() == "GET /_ping HTTP/1.1")
      return {reply("HTTP/1.1 302 Found", "Location: /next\r\n", "moved")};
    return {reply("HTTP/1.1 301 Moved", "Location: http://" + final.hostPort() + "/end\r\n")};
  });
  probe::ProbeResult outcome = runProbe(client, pingUrl(server, "user:pass@"));
  ASSERT_TRUE(outcome.ok()) << outcome.error.text();
  EXPECT_EQ(outcome.value.statusText, "200 Landed");

  std::vector<Received> first = server.received();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].requestLine(), "GET /next HTTP/1.1");
  // A relative location keeps the user information, so Authorization goes again.
  EXPECT_EQ(first[1].headerNames(), (std::vector<std::string>{"Host", "User-Agent", "Authorization",
                                                              "Referer", "Accept-Encoding"}));
  EXPECT_EQ(first[1].header("Referer"), "http://" + server.hostPort() + "/_ping");
  std::vector<Received> last = final.received();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].requestLine(), "GET /end HTTP/1.1");
  EXPECT_EQ(last[0].headerNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Referer", "Accept-Encoding"}));
  EXPECT_EQ(last[0].header("Host"), final.hostPort());
  EXPECT_EQ(last[0].header("Referer"), "http://" + server.hostPort() + "/next");
}

TEST_F(ProbeClient, RedirectCodesFollowed) {
  for (int code : {301, 302, 303, 307, 308}) {
    FixtureServer server([code](const Received& request, int) -> Answer {
      if (request.requestLine().find("/done") != std::string::npos)
        return {reply("HTTP/1.1 200 OK")};
      return {reply("HTTP/1.1 " + std::to_string(code) + " Elsewhere", "Location: /done\r\n")};
    });
    probe::ProbeResult outcome = runProbe(client, pingUrl(server));
    ASSERT_TRUE(outcome.ok()) << code << ": " << outcome.error.text();
    EXPECT_EQ(outcome.value.code, 200) << code;
    EXPECT_EQ(server.requestCount(), 2u) << code;
  }
}

TEST_F(ProbeClient, EndlessRedirectsStopAfterTenRequests) {
  FixtureServer server(always({reply("HTTP/1.1 302 Found", "Location: /loop\r\n")}));
  probe::ProbeResult outcome = runProbe(client, pingUrl(server));
  EXPECT_EQ(outcome.error.text(), "Get \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(server.requestCount(), 10u);
}

TEST_F(ProbeClient, UnparsableLocationFails) {
  FixtureServer server(always({reply("HTTP/1.1 302 Found", "Location: http://a b/\r\n")}));
  probe::ProbeResult outcome = runProbe(client, pingUrl(server));
  std::string prefix =
      "Get \"" + pingUrl(server) + "\": failed to parse Location header \"http://a b/\": ";
  EXPECT_EQ(outcome.error.text().substr(0, prefix.size()), prefix) << outcome.error.text();
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ProbeClient, ClosedPortIsRefused) {
  std::uint16_t port;
  {
    FixtureServer gone(always({}));
    port = gone.port();
  }
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/_ping";
  probe::ProbeResult outcome = runProbe(client, url);
  EXPECT_EQ(outcome.error.text(), "Get \"http://user:***@127.0.0.1:" + std::to_string(port) +
                                      "/_ping\": connection refused");
}

TEST_F(ProbeClient, FailsBeforeConnectingOnBadUrls) {
  FixtureServer server(always({reply("HTTP/1.1 200 OK")}));
  std::string at = server.hostPort();
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://a b/_ping", "parse \"http://a b/_ping\": invalid character \" \" in host name"},
      {"http://u:pw@a b/_ping",
       "parse \"http://u:***@a b/_ping\": invalid character \" \" in host name"},
      {"ftp://" + at + "/_ping",
       "Get \"ftp://" + at + "/_ping\": unsupported protocol scheme \"ftp\""},
      {"FTP://" + at + "/_ping",
       "Get \"ftp://" + at + "/_ping\": unsupported protocol scheme \"ftp\""},
      {"http:///_ping", "Get \"http:///_ping\": no Host in request URL"},
      {"http://" + at + ":x/_ping",
       "parse \"http://" + at + ":x/_ping\": invalid port \":x\" after host"},
      {"://" + at + "/_ping", "parse \"://" + at + "/_ping\": missing protocol scheme"},
      {at + "/_ping", "parse \"" + at + "/_ping\": first path segment in URL cannot contain colon"},
      {"/_ping", "Get \"/_ping\": unsupported protocol scheme \"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(runProbe(client, c.url).error.text(), c.error) << c.url;
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(ProbeClient, TheBodyIsNeverRead) {
  Answer answers[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n", Answer::Then::EndlessBody},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Answer::Then::EndlessBody},
      {"HTTP/1.1 200 OK\r\n\r\n", Answer::Then::EndlessBody},
      // The head alone, then silence: waiting for the body would run into the limit.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", Answer::Then::Hang},
  };
  for (const Answer& answer : answers) {
    FixtureServer server(always(answer));
    probe::ProbeResult outcome = runProbe(client, pingUrl(server));
    ASSERT_TRUE(outcome.ok()) << answer.bytes << outcome.error.text();
    EXPECT_EQ(outcome.value.statusText, "200 OK");
  }
}

TEST_F(ProbeClient, ConnectionsReusedOnlyAfterBodilessReplies) {
  FixtureServer empty(always({reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive}));
  FixtureServer withBody(always({reply("HTTP/1.1 200 OK", "", "hello"), Answer::Then::KeepAlive}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runProbe(client, pingUrl(empty)).ok());
    ASSERT_TRUE(runProbe(client, pingUrl(withBody)).ok());
  }
  EXPECT_EQ(empty.requestCount(), 3u);
  EXPECT_EQ(empty.connectionCount(), 1u);
  EXPECT_EQ(withBody.requestCount(), 3u);
  EXPECT_EQ(withBody.connectionCount(), 3u);
}

TEST_F(ProbeClient, SocketsAreCloseOnExec) {
  FixtureServer server(always({reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive}));
  ASSERT_TRUE(runProbe(client, pingUrl(server)).ok());  // its connection stays pooled
  DIR* fds = ::opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  int sockets = 0;
  while (dirent* entry = ::readdir(fds)) {
    int fd = std::atoi(entry->d_name);
    struct stat info {};
    if (entry->d_name[0] == '.' || fd == ::dirfd(fds) || ::fstat(fd, &info) != 0) continue;
    if (!S_ISSOCK(info.st_mode)) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd;
  }
  ::closedir(fds);
  EXPECT_GE(sockets, 2);  // at least the pooled connection and the fixture's listener
}

// The server closes a kept-alive connection as the next request reaches it, before any
// byte of a reply: what a server whose idle timer runs out at that moment does.
TEST_F(ProbeClient, RequestOnAConnectionClosedUnderItIsSentAgain) {
  // With several pooled connections, each dead one is tried in turn before a new one.
  for (std::size_t pooled : {std::size_t{1}, probe::kMaxIdlePerDestination}) {
    for (Answer::Then ending : {Answer::Then::Drop, Answer::Then::Reset}) {
      FixtureServer server([ending](const Received& request, int) -> Answer {
        if (request.onConnection > 0) return {"", ending};
        // Slow enough that the first probes overlap, each on a connection of its own.
        return {reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive, 200};
      });
      for (auto& first : runProbes(client, std::vector<std::string>(pooled, pingUrl(server)))) {
        ASSERT_TRUE(first && first->ok());  // their connections stay pooled
      }
      ASSERT_EQ(server.connectionCount(), pooled);
      probe::ProbeResult outcome = runProbe(client, pingUrl(server));
      ASSERT_TRUE(outcome.ok()) << pooled << ": " << outcome.error.text();
      EXPECT_EQ(outcome.value.statusText, "200 OK");
      EXPECT_EQ(server.requestCount(), 2 * pooled + 1);
      EXPECT_EQ(server.connectionCount(), pooled + 1);
    }
  }
}

TEST_F(ProbeClient, EveryHopOfARedirectChainMayFindItsConnectionClosed) {
  // Each request after the first goes out on the connection the one before it left, and
  // that connection is closed under it: every hop is sent twice.
  for (Answer::Then ending : {Answer::Then::Drop, Answer::Then::Reset}) {
    std::atomic<int> answered{0};
    FixtureServer server([&answered, ending](const Received& request, int) -> Answer {
      if (request.onConnection > 0) return {"", ending};
      if (++answered < probe::kMaxRequests) {
        return {reply("HTTP/1.1 302 Found", "Location: /next\r\n"), Answer::Then::KeepAlive};
      }
      return {reply("HTTP/1.1 200 Arrived"), Answer::Then::KeepAlive};
    });
    probe::ProbeResult outcome = runProbe(client, pingUrl(server));
    ASSERT_TRUE(outcome.ok()) << outcome.error.text();
    EXPECT_EQ(outcome.value.statusText, "200 Arrived");
    EXPECT_EQ(server.requestCount(), 2u * probe::kMaxRequests - 1);
    EXPECT_EQ(server.connectionCount(), static_cast<std::size_t>(probe::kMaxRequests));
  }
}

TEST_F(ProbeClient, RequestsThatGotReplyBytesOrWentOnANewConnectionAreNotSentAgain) {
  struct Case {
    std::string name;
    Answer onReused;  // to a request on a connection that answered before
    Answer onNew;     // to the first request on any later connection
    std::size_t requests;
    std::string error;  // after `Get "URL": `
  } cases[] = {
      {"status line, then closed",
       {"HTTP/1.1 200 OK\r\n", Answer::Then::Drop},
       {},
       2,
       "connection closed before any reply"},
      {"head cut short, then reset",
       {"HTTP/1.1 200 OK\r\nContent-Le", Answer::Then::Reset},
       {},
       2,
       "connection reset by peer"},
      {"the new connection closed too",
       {"", Answer::Then::Drop},
       {"", Answer::Then::Drop},
       3,
       "connection closed before any reply"},
  };
  for (const Case& c : cases) {
    FixtureServer server([&c](const Received& request, int index) -> Answer {
      if (index == 0) return {reply("HTTP/1.1 200 OK"), Answer::Then::KeepAlive};
      return request.onConnection > 0 ? c.onReused : c.onNew;
    });
    ASSERT_TRUE(runProbe(client, pingUrl(server)).ok()) << c.name;
    probe::ProbeResult outcome = runProbe(client, pingUrl(server));
    EXPECT_EQ(outcome.error.text(), "Get \"" + pingUrl(server) + "\": " + c.error) << c.name;
    EXPECT_EQ(server.requestCount(), c.requests) << c.name;
  }
}

TEST_F(ProbeClient, ManyAtOnceAgainstASlowRemote) {
  // Each answer takes a while; one after another they would far exceed the limit.
  constexpr int kProbes = 300;
  FixtureServer server(always({reply("HTTP/1.1 200 Slow"), Answer::Then::Close, 300}));
  std::vector<std::string> urls(kProbes, pingUrl(server));
  std::vector<std::optional<probe::ProbeResult>> outcomes = runProbes(client, urls);
  int answered = 0;
  for (auto& outcome : outcomes) {
    if (outcome && outcome->ok() && outcome->value.code == 200) ++answered;
  }
  EXPECT_EQ(answered, kProbes);
  EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(kProbes));
}

TEST(ProbeClientBound, ProbesBeyondTheBoundWaitForASlot) {
  // Three rounds of two: far within the limit, so every one gets its turn.
  constexpr std::size_t kBound = 2;
  constexpr int kProbes = 6;
  probe::Settings settings;
  settings.maxInFlight = kBound;
  probe::Client client(settings);
  FixtureServer server(always({reply("HTTP/1.1 200 Slow"), Answer::Then::Close, 200}));
  std::vector<std::optional<probe::ProbeResult>> outcomes =
      runProbes(client, std::vector<std::string>(kProbes, pingUrl(server)));
  for (auto& outcome : outcomes) {
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok()) << outcome->error.text();
  }
  EXPECT_EQ(server.connectionCount(), static_cast<std::size_t>(kProbes));
  // A probe starts once another has ended, but the fixture may see the new connection
  // before the close of the one it replaces.
  EXPECT_LE(server.mostAtOnce(), 2 * kBound);
  EXPECT_GE(server.mostAtOnce(), kBound);
}

}  // namespace
