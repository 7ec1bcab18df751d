// Probes over TLS: a test authority, openssl s_server (HTTP/1.x) and nghttpd (HTTP/2).
#include <gtest/gtest.h>

#include "probe/fixture_server.hpp"
#include "probe/run_probe.hpp"
#include "probe/tls_fixtures.hpp"

namespace {

using probe_testing::Answer;
using probe_testing::FixtureServer;
using probe_testing::kMadeUpHost;
using probe_testing::RemoteProcess;
using probe_testing::runProbe;
using probe_testing::TestAuthority;

// Ties the tests to the openssl command: without it they are skipped, but if it is there and
// making the certificates fails, they fail. The check has to come first because the first call of
// TestAuthority::get() already runs openssl. The authority is then shared by the tests of this
// program.
class ProbeTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!probe_testing::haveProgram("openssl"))
      GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_TRUE(TestAuthority::get().ok()) << TestAuthority::get().error();
  }

  // Settings whose root file is the test authority's own certificate, the one that signed the
  // certificate both kinds of TLS server present.
  static probe::Settings trusting() {
    probe::Settings settings;
    settings.caFile = TestAuthority::get().caFile();
    return settings;
  }
};

TEST_F(ProbeTls, CertificateCheckedAgainstTheConfiguredRoots) {
  auto remote = RemoteProcess::tlsServer();
  ASSERT_TRUE(remote->up());
  std::string target = "https://" + remote->hostPort() + "/_ping";
  {
    // With default settings the test authority is not among the roots, so the same server that is
    // accepted further down must be rejected here.
    probe::Client client{probe::Settings{}};
    probe::ProbeResult outcome = runProbe(client, target);
    ASSERT_FALSE(outcome.ok());
    // Only the start of the message is fixed, up to "tls: "; the reason that follows is left open.
    std::string prefix = "Get \"" + target + "\": tls: ";
    EXPECT_EQ(outcome.error.text().substr(0, prefix.size()), prefix) << outcome.error.text();
  }
  probe::Client client(trusting());
  // The second URL differs only in its upper-case scheme, which must be treated like the
  // lower-case one.
  for (std::string url : {target, "HTTPS://" + remote->hostPort() + "/_ping"}) {
    probe::ProbeResult outcome = runProbe(client, url);
    ASSERT_TRUE(outcome.ok()) << url << ": " << outcome.error.text();
    EXPECT_EQ(outcome.value.statusText, "200 ok");  // HTTP/1.0, as s_server words it
  }
}

TEST_F(ProbeTls, HostNameChecked) {
  // The certificate names 127.0.0.1 and localhost, not ::1.
  auto remote = RemoteProcess::tlsServer();
  ASSERT_TRUE(remote->up());
  probe::Client client(trusting());
  EXPECT_TRUE(
      runProbe(client, "https://localhost:" + std::to_string(remote->port()) + "/_ping").ok());
}

TEST_F(ProbeTls, Http2ChosenByAlpnGivesStandardReasonPhrases) {
  if (!probe_testing::haveProgram("nghttpd")) {
    GTEST_SKIP() << "nghttpd (Debian package nghttp2-server) is not installed";
  }
  // The servers differ only in whether a "_ping" file exists, which yields a 200 and a 404. HTTP/2
  // sends no reason phrase, so the "OK" and "Not Found" expected below must be filled in on the
  // client's side.
  auto withPing = RemoteProcess::http2Server(true);
  auto without = RemoteProcess::http2Server(false);
  ASSERT_TRUE(withPing->up() && without->up());
  probe::Client client(trusting());
  probe::ProbeResult found = runProbe(client, "https://" + withPing->hostPort() + "/_ping");
  ASSERT_TRUE(found.ok()) << found.error.text();
  EXPECT_EQ(found.value.statusText, "200 OK");
  probe::ProbeResult missing = runProbe(client, "https://" + without->hostPort() + "/_ping");
  // A 404 is still a successful probe: a reply came, and its status is the result.
  ASSERT_TRUE(missing.ok()) << missing.error.text();
  EXPECT_EQ(missing.value.statusText, "404 Not Found");
}

TEST_F(ProbeTls, ThroughAConnectTunnelToAMadeUpName) {
  auto remote = RemoteProcess::tlsServer();
  ASSERT_TRUE(remote->up());
  // The proxy accepts the CONNECT and then relays to the TLS server's port, whatever name was
  // asked for. The host name check still passes because the server certificate lists the made-up
  // name too.
  FixtureServer proxy(probe_testing::always(
      {"HTTP/1.1 200 Connection established\r\n\r\n", Answer::Then::Tunnel, 0, remote->port()}));
  probe::Settings settings = trusting();
  settings.proxies.httpsProxy = proxy.hostPort();
  probe::Client client(settings);
  std::string authority = std::string(kMadeUpHost) + ":" + std::to_string(remote->port());
  probe::ProbeResult outcome = runProbe(client, "https://" + authority + "/_ping");
  ASSERT_TRUE(outcome.ok()) << outcome.error.text();
  // This wording is s_server's, not the proxy's "200 Connection established", so the reply to the
  // CONNECT was not taken for the target's.
  EXPECT_EQ(outcome.value.statusText, "200 ok");
  // The GET travels encrypted inside the tunnel, so the CONNECT is the only request the proxy
  // sees.
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.received()[0].requestLine(), "CONNECT " + authority + " HTTP/1.1");
}

TEST_F(ProbeTls, HandshakesThatNeverFinishEndAtTheLimit) {
  // The remote takes the client's first handshake bytes and answers nothing; a few at
  // once on one loop, each of which its own timer must end.
  FixtureServer remote(probe_testing::always({"", Answer::Then::Hang}));
  std::string target = "https://" + remote.hostPort() + "/_ping";
  // Default settings are enough, as the handshake never gets as far as a certificate.
  probe::Client client{probe::Settings{}};
  auto started = std::chrono::steady_clock::now();
  auto outcomes = probe_testing::runProbes(client, {target, target, target});
  auto took = std::chrono::steady_clock::now() - started;
  for (const auto& outcome : outcomes) {
    // runProbes stops waiting after 30 seconds, so a probe whose timer never fired shows up here
    // as an empty outcome instead of blocking the test.
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error.text(), "Get \"" + target + "\": timeout awaiting reply headers (5s)");
  }
  EXPECT_GE(took, probe::kOverallLimit - std::chrono::milliseconds(100));
  // The upper bound also proves that the probes ran side by side: with the 5 seconds named in the
  // message, all three must end within 8, while one after another they would need 15.
  EXPECT_LT(took, probe::kOverallLimit + std::chrono::seconds(3));
}

}  // namespace
