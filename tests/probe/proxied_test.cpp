// Probes through a fake proxy on loopback. The made-up target names are answered by the
// proxy alone; they are never looked up.
#include <gtest/gtest.h>

#include "probe/fixture_server.hpp"
#include "probe/run_probe.hpp"
#include "probe/tls_fixtures.hpp"

namespace {

using probe_testing::always;
using probe_testing::Answer;
using probe_testing::FixtureServer;
using probe_testing::kMadeUpHost;
using probe_testing::Received;
using probe_testing::reply;
using probe_testing::runProbe;

probe::Settings viaProxy(const FixtureServer& proxy, const std::string& noProxy = "") {
  probe::Settings settings;
  settings.proxies.httpProxy = proxy.hostPort();
  settings.proxies.noProxy = noProxy;
  return settings;
}

TEST(ProbeProxied, HttpTargetsGoToTheProxyWithTheAbsoluteUrl) {
  FixtureServer proxy(always({reply("HTTP/1.1 200 From Proxy")}));
  probe::Client client(viaProxy(proxy));
  // The port is not the default one for http, so it has to show up both in the absolute URL of the
  // request line and in the Host header.
  std::string target = std::string("http://") + kMadeUpHost + ":8080/_ping";
  probe::ProbeResult outcome = runProbe(client, target);
  ASSERT_TRUE(outcome.ok()) << outcome.error.text();
  EXPECT_EQ(outcome.value.statusText, "200 From Proxy");
  std::vector<Received> got = proxy.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].requestLine(), "GET " + target + " HTTP/1.1");
  // Compares the whole list in order, so an additional header, such as a Proxy-Connection one,
  // fails the test just as a missing one does.
  EXPECT_EQ(got[0].headerNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding"}));
  EXPECT_EQ(got[0].header("Host"), std::string(kMadeUpHost) + ":8080");
}

TEST(ProbeProxied, NoProxyEntriesAndLoopbackGoDirect) {
  // "*.localhost" names reach loopback inside curl, without a lookup, yet are not
  // "localhost" itself: what decides between proxy and direct here is NO_PROXY alone.
  FixtureServer proxy(always({reply("HTTP/1.1 200 Proxy")}));
  // Both servers answer 200 and differ only in the reason phrase, which is how the status text
  // tells who replied.
  FixtureServer remote(always({reply("HTTP/1.1 200 Direct")}));
  // Each target URL carries this port, so the entry "svc.localhost:" + port matches and goes
  // direct, while "svc.localhost:1" names another port and leaves the probe to the proxy.
  std::string port = std::to_string(remote.port());
  struct Case {
    std::string noProxy;
    std::string host;
    bool direct;
  } cases[] = {
      {"", "svc.localhost", false},
      {"svc.localhost", "svc.localhost", true},
      {"other.example, svc.localhost", "svc.localhost", true},
      {"localhost", "svc.localhost", true},  // a domain and its subdomains
      {".localhost", "svc.localhost", true},
      {"*.localhost", "svc.localhost", true},
      {"svc.localhost:" + port, "svc.localhost", true},
      {"svc.localhost:1", "svc.localhost", false},
      {"other.localhost", "svc.localhost", false},
      {"*", "svc.localhost", true},
      {"", "127.0.0.1", true},  // loopback is always direct
      {"", "localhost", true},
  };
  for (const Case& c : cases) {
    probe::Client client(viaProxy(proxy, c.noProxy));
    // Both servers live through the whole table and their counts keep growing, so each case
    // compares the difference from these two snapshots. A direct case must add 1 at the remote and
    // 0 at the proxy.
    std::size_t proxied = proxy.requestCount();
    std::size_t direct = remote.requestCount();
    probe::ProbeResult outcome = runProbe(client, "http://" + c.host + ":" + port + "/_ping");
    ASSERT_TRUE(outcome.ok()) << c.noProxy << ": " << outcome.error.text();
    EXPECT_EQ(outcome.value.statusText, c.direct ? "200 Direct" : "200 Proxy") << c.noProxy;
    EXPECT_EQ(remote.requestCount() - direct, c.direct ? 1u : 0u) << c.noProxy;
    EXPECT_EQ(proxy.requestCount() - proxied, c.direct ? 0u : 1u) << c.noProxy;
  }
}

TEST(ProbeProxied, HttpsTargetsTunnelWithConnect) {
  FixtureServer proxy(always({reply("HTTP/1.1 403 Forbidden")}));
  probe::Settings settings;
  // This proxy is spoken to in plain HTTP although the target is https. Its 403 to the CONNECT
  // means no tunnel opens, so the probe fails before any TLS with the target.
  settings.proxies.httpsProxy = "http://" + proxy.hostPort();
  probe::Client client(settings);
  std::string target = std::string("https://") + kMadeUpHost + "/_ping";
  probe::ProbeResult outcome = runProbe(client, target);
  EXPECT_FALSE(outcome.ok());
  // The 7 counts the characters around the target: five in 'Get "' and two in '":'. Only this
  // prefix is compared; the full text is printed when it differs.
  EXPECT_EQ(outcome.error.text().substr(0, target.size() + 7), "Get \"" + target + "\":")
      << outcome.error.text();
  std::vector<Received> got = proxy.received();
  ASSERT_EQ(got.size(), 1u);
  // The target URL has no port, but CONNECT needs one, so the https default of 443 is expected
  // here.
  EXPECT_EQ(got[0].requestLine(), std::string("CONNECT ") + kMadeUpHost + ":443 HTTP/1.1");
}

TEST(ProbeProxied, ARefusingProxyFailsTheProbe) {
  std::uint16_t port;
  {
    // The inner scope ends this server before the probe starts, while its port number outlives it.
    // The test relies on nothing else taking that port in between.
    FixtureServer gone(always({}));
    port = gone.port();
  }
  probe::Settings settings;
  settings.proxies.httpProxy = "127.0.0.1:" + std::to_string(port);
  probe::Client client(settings);
  std::string target = std::string("http://") + kMadeUpHost + "/_ping";
  // The "proxyconnect: " part marks the failure as one of reaching the proxy, not the target.
  EXPECT_EQ(runProbe(client, target).error.text(),
            "Get \"" + target + "\": proxyconnect: connection refused");
}

TEST(ProbeProxied, CgiEnvironmentRefusesTheHttpProxy) {
  FixtureServer proxy(always({reply("HTTP/1.1 200 Proxy")}));
  FixtureServer remote(always({reply("HTTP/1.1 200 Direct")}));
  probe::Settings settings = viaProxy(proxy);
  settings.proxies.cgi = true;
  probe::Client client(settings);
  // This target is on loopback, which would otherwise go direct, so the error shows that the CGI
  // check comes before that rule.
  std::string target = "http://" + remote.hostPort() + "/_ping";
  EXPECT_EQ(runProbe(client, target).error.text(),
            "Get \"" + target + "\": refusing to use HTTP_PROXY value in CGI environment");
  // Counts connections, not requests, so even one opened and left unused would fail. The sum is 0
  // only if both counts are.
  EXPECT_EQ(proxy.connectionCount() + remote.connectionCount(), 0u);
}

}  // namespace
