// Debian's Prometheus scrapes the real binary every second, with Basic sign-in as the
// README's prometheus.yml snippet sets it up: its HTTP API shows the target up, a
// request counter grown by exactly the requests sent, and a save histogram whose count
// is the number of saves. Prometheus listens on loopback, keeps its data in a temporary
// directory and is ended by its pid.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "e2e/metrics_support.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::freePort;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::Response;
using testing_support::runCommand;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::writeFile;

// The value of an instant query that yields one sample, or nullopt (no sample, or
// Prometheus not answering yet).
std::optional<double> query(std::uint16_t port, const std::string& expression) {
  std::string encoded;
  for (unsigned char c : expression) {
    if (std::isalnum(c) || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  RawClient client(port);
  if (!client.send("GET /api/v1/query?query=" + encoded +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return std::nullopt;
  }
  std::optional<Response> r = client.readResponse();
  if (!r || r->status != 200) return std::nullopt;
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[1.5,"3"]}]}}
  static const std::regex one(
      R"re("result":\[\{"metric":\{[^}]*\},"value":\[[0-9.]+,"([^"]+)"\]\}\])re");
  std::smatch match;
  if (!std::regex_search(r->body, match, one)) return std::nullopt;
  return std::stod(match[1]);
}

// Waits (bounded) until the query's value is `wanted`; the last value seen.
std::optional<double> awaitValue(std::uint16_t port, const std::string& expression, double wanted,
                                 std::chrono::seconds bound = 30s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::optional<double> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = query(port, expression);
    if (seen && *seen == wanted) return seen;
    std::this_thread::sleep_for(200ms);
  }
  return seen;
}

TEST(Prometheus, ScrapesEverySecondWithBasicAuth) {
  TempDir dir;
  auto hashed = runCommand({"mkpasswd", "-m", "yescrypt", "scrape-pw"});
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  writeFile(dir / "users", "prometheus:" + hashed.out.substr(0, hashed.out.find('\n')) + "\n");
  ::chmod((dir / "users").c_str(), 0600);
  writeFile(dir / "config.json", "{}\n");
  auto server = ServerProcess::onFreePort(
      dir.path(), {"-config", dir / "config.json", "-auth-file", dir / "users"});
  ASSERT_TRUE(server && server->waitUntilListening());
  const std::string authorization = "Authorization: Basic cHJvbWV0aGV1czpzY3JhcGUtcHc=\r\n";

  writeFile(dir / "password", "scrape-pw");
  writeFile(dir / "prometheus.yml",
            "global:\n"
            "  scrape_interval: 1s\n"
            "  evaluation_interval: 1s\n"
            "scrape_configs:\n"
            "  - job_name: config-server\n"
            "    basic_auth:\n"
            "      username: prometheus\n"
            "      password_file: " +
                (dir / "password") +
                "\n"
                "    static_configs:\n"
                "      - targets: ['127.0.0.1:" +
                std::to_string(server->port()) + "']\n");
  auto checked = runCommand({"promtool", "check", "config", dir / "prometheus.yml"});
  ASSERT_EQ(checked.status, 0) << checked.out << checked.err;

  std::uint16_t port = freePort();
  Process prometheus({"prometheus", "--config.file=" + (dir / "prometheus.yml"),
                      "--storage.tsdb.path=" + (dir / "data"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                     dir.path(), {}, dir / "prometheus.out", dir / "prometheus.err");
  ASSERT_GT(prometheus.pid(), 0);

  EXPECT_EQ(awaitValue(port, R"(up{job="config-server"})", 1), 1)
      << testing_support::readFile(dir / "prometheus.err");
  // The counter as Prometheus last saw it, once it has seen it at all: no status
  // request has been sent yet.
  const std::string statusRequests =
      R"(sum(config_server_requests_total{route="/api/status",method="GET"}) or vector(0))";
  ASSERT_EQ(awaitValue(port, statusRequests, 0), 0);
  constexpr int kStatusRequests = 7;
  for (int i = 0; i < kStatusRequests; ++i) {
    RawClient client(server->port());
    client.send(testing_support::get("/api/status", authorization));
    std::optional<Response> r = client.readResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  constexpr int kSaves = 3;
  for (int i = 0; i < kSaves; ++i) {
    RawClient client(server->port());
    std::string body = "{\"n\":" + std::to_string(i) + "}";
    client.send("POST /api/config HTTP/1.1\r\nHost: t\r\n" + authorization +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::optional<Response> r = client.readResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  EXPECT_EQ(awaitValue(port, statusRequests, kStatusRequests), kStatusRequests);
  EXPECT_EQ(awaitValue(port, "config_server_save_duration_seconds_count", kSaves), kSaves);
  EXPECT_EQ(awaitValue(port, R"(config_server_saves_total{code="200"})", kSaves), kSaves);
  // Still exactly so a few scrapes later: the scrapes themselves count elsewhere.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(query(port, statusRequests), kStatusRequests);
  EXPECT_EQ(query(port, R"(up{job="config-server"})"), 1);
  // Prometheus scraped in OpenMetrics (its first choice) and was signed in each time.
  EXPECT_EQ(
      query(port, R"(sum(config_server_requests_total{route="/metrics",code="401"}) or vector(0))"),
      0);
  EXPECT_GE(query(port, R"(config_server_requests_total{route="/metrics",code="200"})").value_or(0),
            3);
  prometheus.kill();
}

}  // namespace
