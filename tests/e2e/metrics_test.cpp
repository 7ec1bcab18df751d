// "/metrics" on the real binary: the values after a scripted sequence of requests, the
// two formats, sign-in in front of it and no cross-origin check, and the health check
// of "/api/status?check".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/metrics_support.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using metrics_support::parseSamples;
using metrics_support::Samples;
using metrics_support::scrape;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::Response;
using testing_support::runCommand;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::writeFile;

// One request on a connection of its own, answered before the next is sent.
int exchange(std::uint16_t port, const std::string& request, bool head = false) {
  RawClient client(port);
  if (!client.send(request)) return -1;
  std::optional<Response> reply = client.readResponse(head);
  return reply ? reply->status : -1;
}

double valueOf(const Samples& samples, const std::string& series) {
  auto it = samples.find(series);
  return it == samples.end() ? -1 : it->second;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "config.json", "{}\n");
    server = ServerProcess::onFreePort(dir.path(), {"-config", dir / "config.json"});
    ASSERT_TRUE(server && server->waitUntilListening());
  }
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(Metrics, ValuesAfterAScriptedSequence) {
  using testing_support::get;
  using testing_support::post;
  std::uint16_t port = server->port();
  struct Step {
    std::string request;
    int status;
    bool head = false;
  };
  const std::vector<Step> steps = {
      {get("/api/config"), 200},
      {get("/api/config"), 200},
      {post("/api/config", R"({"a":1})"), 200},
      {post("/api/config", R"({"a":2})"), 200},
      {post("/api/config", R"({"a":[1,2,3]})"), 200},
      {post("/api/config", R"({"a":)"), 400},
      {get("/no/such/file"), 404},
      {get("/no/such/other"), 404},
      {"PUT /api/status HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405},
      {"HEAD /api/status HTTP/1.1\r\nHost: t\r\n\r\n", 200, true},
      {get("/a/../api/status"), 301},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host: refused by the connection
      {"BREW /api/config HTTP/1.1\r\nHost: t\r\n\r\n", 405},
  };
  // Connections before the steps (the wait for the listener made some).
  std::optional<Response> initial = scrape(port);
  ASSERT_TRUE(initial);
  double acceptedBefore =
      valueOf(parseSamples(initial->body), "config_server_connections_accepted_total");
  ASSERT_GE(acceptedBefore, 1);
  for (const Step& step : steps) {
    ASSERT_EQ(exchange(port, step.request, step.head), step.status) << step.request;
  }
  auto before = std::chrono::system_clock::now();
  std::optional<Response> first = scrape(port);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  Samples s = parseSamples(first->body);

  const std::vector<std::pair<std::string, double>> expected = {
      {R"(config_server_requests_total{route="/api/config",method="GET",code="200"})", 2},
      {R"(config_server_requests_total{route="/api/config",method="POST",code="200"})", 3},
      {R"(config_server_requests_total{route="/api/config",method="POST",code="400"})", 1},
      {R"(config_server_requests_total{route="/api/config",method="other",code="405"})", 1},
      {R"(config_server_requests_total{route="/",method="GET",code="404"})", 2},
      {R"(config_server_requests_total{route="/api/status",method="PUT",code="405"})", 1},
      {R"(config_server_requests_total{route="/api/status",method="HEAD",code="200"})", 1},
      {R"(config_server_requests_total{route="none",method="GET",code="301"})", 1},
      {R"(config_server_requests_total{route="none",method="other",code="400"})", 1},
      {R"(config_server_request_duration_seconds_count{route="/api/config"})", 7},
      {R"(config_server_request_duration_seconds_bucket{route="/api/config",le="+Inf"})", 7},
      {R"(config_server_request_duration_seconds_count{route="/"})", 2},
      {R"(config_server_request_duration_seconds_count{route="/metrics"})", 1},
      {R"(config_server_requests_total{route="/metrics",method="GET",code="200"})", 1},
      {"config_server_connections_accepted_total",
       acceptedBefore + static_cast<double>(steps.size() + 1)},
      {R"(config_server_saves_total{code="200"})", 3},
      {R"(config_server_saves_total{code="400"})", 1},
      {R"(config_server_saves_total{code="412"})", 0},
      {R"(config_server_saves_total{code="500"})", 0},
      {R"(config_server_saves_total{code="503"})", 0},
      {"config_server_save_duration_seconds_count", 4},
      // Each save was answered before the next was sent: a group each.
      {"config_server_save_groups_written_total", 3},
      {"config_server_save_fsync_seconds_count", 3},
      {"config_server_save_groups_failed_total", 0},
      {"config_server_config_size_bytes",
       static_cast<double>(std::filesystem::file_size(dir / "config.json"))},
      {R"(config_server_probes_total{code="200"})", 0},
      {"config_server_probes_in_flight", 0},
      {"config_server_probes_waiting", 0},
      {R"(config_server_companion_starts_total{code="200"})", 0},
      {R"(config_server_sign_in_refusals_total{reason="wrong_password"})", 0},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(valueOf(s, series), value) << series << "\n" << first->body;
  }
  // The only series of requests are those above.
  double requests = 0;
  for (const auto& [series, value] : s) {
    if (series.starts_with("config_server_requests_total{")) requests += value;
  }
  EXPECT_EQ(requests, static_cast<double>(steps.size() + 1));
  double open = valueOf(s, "config_server_connections_open");
  EXPECT_GE(open, 1);  // the scrape's own
  EXPECT_LE(open, static_cast<double>(steps.size() + 2));
  double saved = valueOf(s, "config_server_last_save_timestamp_seconds");
  double now = std::chrono::duration<double>(before.time_since_epoch()).count();
  EXPECT_GT(saved, now - 60);
  EXPECT_LE(saved, now + 1);
  double started = valueOf(s, "process_start_time_seconds");
  EXPECT_GT(started, now - 120);
  EXPECT_LE(started, now + 1);
  struct stat info {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(server->pid())).c_str(), &info), 0);
  EXPECT_GT(valueOf(s, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(valueOf(s, "process_open_fds"), 3);
  EXPECT_GT(valueOf(s, "process_max_fds"), 0);

  // The first scrape is counted once its reply has gone.
  std::optional<Response> second = scrape(port);
  ASSERT_TRUE(second);
  Samples again = parseSamples(second->body);
  EXPECT_EQ(
      valueOf(again, R"(config_server_requests_total{route="/metrics",method="GET",code="200"})"),
      2);
  EXPECT_EQ(valueOf(again, "config_server_connections_accepted_total"),
            acceptedBefore + static_cast<double>(steps.size() + 2));
}

TEST_F(Metrics, OpenMetricsWhenAcceptAsksForIt) {
  const std::string prometheusAccept =
      "Accept: application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
      "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\n";
  std::optional<Response> open = scrape(server->port(), prometheusAccept);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200);
  EXPECT_EQ(open->header("content-type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(open->body.ends_with("\n# EOF\n"));
  EXPECT_NE(open->body.find("# TYPE config_server_requests counter\n"), std::string::npos);
  EXPECT_NE(open->body.find("# TYPE process_cpu_seconds counter\n"), std::string::npos);
  EXPECT_EQ(open->body.find("_total counter"), std::string::npos);

  std::optional<Response> plain = scrape(server->port(), "Accept: text/plain\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain->body.find("# EOF"), std::string::npos);
  EXPECT_NE(plain->body.find("# TYPE config_server_requests_total counter\n"), std::string::npos);
  EXPECT_EQ(plain->header("cache-control"), "no-store");
}

// A page of another site may read it: a read changes nothing, and every reply is
// refused to a script of that site anyway. The scrape is answered as any other.
TEST_F(Metrics, NoCrossOriginCheckAndAReadOnlyRoute) {
  std::optional<Response> cross =
      scrape(server->port(), "Sec-Fetch-Site: cross-site\r\nOrigin: http://elsewhere.example\r\n");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 200);
  EXPECT_EQ(exchange(server->port(), testing_support::post("/metrics", "")), 405);
  EXPECT_EQ(exchange(server->port(), "HEAD /metrics HTTP/1.1\r\nHost: t\r\n\r\n", true), 200);
}

// Sign-in stands in front of it as of every route, and its refusals are counted by
// reason.
TEST(MetricsSignIn, SignInAppliesAndRefusalsAreCountedByReason) {
  TempDir dir;
  auto hashed = runCommand({"mkpasswd", "-m", "yescrypt", "scrape-pw"});
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  writeFile(dir / "users", "prometheus:" + hashed.out.substr(0, hashed.out.find('\n')) + "\n");
  ::chmod((dir / "users").c_str(), 0600);
  writeFile(dir / "config.json", "{}\n");
  auto server = ServerProcess::onFreePort(
      dir.path(), {"-config", dir / "config.json", "-auth-file", dir / "users"});
  ASSERT_TRUE(server && server->waitUntilListening());
  const std::string signedIn =
      "Authorization: Basic cHJvbWV0aGV1czpzY3JhcGUtcHc=\r\n";  // prometheus:scrape-pw
  struct Refused {
    std::string field;
    const char* reason;
  };
  const std::vector<Refused> refusals = {
      {"", "no_credentials"},
      {"Authorization: Basic !!!\r\n", "malformed"},
      {"Authorization: Basic cHJvbWV0aGV1czp3cm9uZw==\r\n", "wrong_password"},  // prometheus:wrong
      {"Authorization: Basic bm9ib2R5OnNjcmFwZS1wdw==\r\n", "unknown_user"},    // nobody:scrape-pw
  };
  for (const Refused& refused : refusals) {
    std::optional<Response> r = scrape(server->port(), refused.field);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << refused.reason;
    EXPECT_EQ(r->body.find("config_server"), std::string::npos);
  }
  std::optional<Response> r = scrape(server->port(), signedIn);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  Samples s = parseSamples(r->body);
  for (const Refused& refused : refusals) {
    EXPECT_EQ(valueOf(s, std::string("config_server_sign_in_refusals_total{reason=\"") +
                             refused.reason + "\"}"),
              1)
        << refused.reason;
  }
  EXPECT_EQ(valueOf(s, R"(config_server_sign_in_refusals_total{reason="no_users"})"), 0);
  EXPECT_EQ(valueOf(s, R"(config_server_sign_in_refusals_total{reason="too_busy"})"), 0);
  EXPECT_EQ(valueOf(s, R"(config_server_requests_total{route="/metrics",method="GET",code="401"})"),
            4);
}

TEST(MetricsPromtool, CheckMetricsPassesOnBothScrapes) {
  TempDir dir;
  writeFile(dir / "config.json", "{}\n");
  auto server = ServerProcess::onFreePort(dir.path(), {"-config", dir / "config.json"});
  ASSERT_TRUE(server && server->waitUntilListening());
  // Every family with samples: a save, a 404, a refused request.
  ASSERT_EQ(exchange(server->port(), testing_support::post("/api/config", "{}")), 200);
  ASSERT_EQ(exchange(server->port(), testing_support::get("/nothing")), 404);
  for (int i = 0; i < 2; ++i) {
    std::optional<Response> r = scrape(server->port());
    ASSERT_TRUE(r);
    writeFile(dir / "scrape.txt", r->body);
    auto checked = runCommand({"sh", "-c", "promtool check metrics < scrape.txt"}, dir.path());
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "") << r->body;
  }
}

// The health check: 200 while a companion runs, 503 while none does, with the JSON of
// "/api/status" either way. Other tests on the machine may run companions of their own,
// so the reply without one is checked against its own JSON.
TEST_F(Metrics, HealthCheckOfStatus) {
  auto check = [this](const std::string& target) {
    RawClient client(server->port());
    client.send(testing_support::get(target));
    return client.readResponse();
  };
  auto running = [](const Response& r) { return r.body.starts_with(R"({"running":true,)"); };
  for (const char* target : {"/api/status?check", "/api/status?check=1", "/api/status?x&check"}) {
    std::optional<Response> r = check(target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, running(*r) ? 200 : 503) << target << " " << r->body;
    EXPECT_EQ(r->header("content-type"), "application/json");
  }
  std::optional<Response> plain = check("/api/status?checked");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);

  // A companion of the test's own: a copy of sleep named as the companion.
  std::filesystem::copy_file("/bin/sleep", dir / "zolveran");
  ::chmod((dir / "zolveran").c_str(), 0755);
  Process companion({dir / "zolveran", "30"}, dir.path(), {}, "/dev/null", "/dev/null");
  std::optional<Response> up;
  for (int i = 0; i < 200; ++i) {  // until the process has its name (bounded)
    up = check("/api/status?check");
    if (up &&
        up->body.find("\"pid\":" + std::to_string(companion.pid()) + ",") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  EXPECT_TRUE(running(*up));
  Samples s = parseSamples(scrape(server->port())->body);
  EXPECT_EQ(valueOf(s, "config_server_companion_running"), 1);
  EXPECT_GE(valueOf(s, R"(config_server_companion_processes{state="sleeping"})"), 1);
  std::optional<Response> same = check("/api/status");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  companion.kill();
}

}  // namespace
