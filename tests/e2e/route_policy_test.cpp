// The route table's policy against the real binary: every route × method, once from
// another site and once from a client that is no browser. The cross-origin refusal
// comes before the router's 405; a refused request and a 405 run nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "process/fake_programs.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

const std::string kConfig = "{\n  \"kept\": true\n}\n";

class RoutePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "bin").c_str(), 0755);
    std::string note = "echo \"$0\" >> " + dir / "calls";
    for (const std::string& program : {dir / "bin/zolveran", dir / "bin/pkill", dir / "zolveran"}) {
      fake_programs::writeScript(program, note);
    }
    writeFile(dir / "config.json", kConfig);
    server = ServerProcess::onFreePort(dir.path(), {}, {"PATH=" + dir / "bin"});
  }

  void TearDown() override {
    if (server) fake_programs::waitUntilNoChildren(server->pid());
  }

  Response request(const std::string& method, const std::string& target,
                   const std::string& fields) {
    RawClient client(server->port());
    // A body the configuration's reader refuses: a POST that reaches it saves nothing.
    client.send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + fields +
                "Content-Length: 1\r\n\r\nx");
    auto r = client.readResponse(method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : Response{};
  }

  // The lines the fake programs noted, one a run, sorted.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = readFile(dir / "calls");
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  TempDir dir;
  std::unique_ptr<ServerProcess> server;
};

const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "get"};

struct Row {
  const char* target;
  int fromAnotherSite[std::size(kMethods)];  // 403: refused by the route's guard
  int notFromABrowser[std::size(kMethods)];  // 405: refused by the route table
};

// clang-format off
const Row kRows[] = {
    //                     GET  HEAD POST PUT  DEL  OPT  PATCH get
    {"/api/config",       {200, 405, 403, 403, 403, 403, 403, 403},
                          {200, 405, 400, 405, 405, 405, 405, 405}},
    {"/api/restart",      {403, 403, 403, 403, 403, 403, 403, 403},
                          {405, 405, 200, 405, 405, 405, 405, 405}},
    {"/api/start",        {403, 403, 403, 403, 403, 403, 403, 403},
                          {200, 200, 200, 200, 200, 200, 200, 200}},
    {"/api/stop",         {403, 403, 403, 403, 403, 403, 403, 403},
                          {200, 200, 200, 200, 200, 200, 200, 200}},
    {"/api/status",       {200, 200, 403, 403, 403, 405, 403, 403},
                          {200, 200, 405, 405, 405, 405, 405, 405}},
    {"/_ping",            {403, 403, 403, 403, 403, 403, 403, 403},
                          {400, 405, 405, 405, 405, 405, 405, 405}},
    // Started without -history: its routes answer 404 behind the same checks.
    {"/api/activity",     {200, 405, 403, 403, 403, 405, 403, 403},
                          {200, 405, 405, 405, 405, 405, 405, 405}},
    {"/api/config/history",
                          {404, 405, 403, 403, 403, 405, 403, 403},
                          {404, 405, 405, 405, 405, 405, 405, 405}},
    {"/api/config/history/1/restore",
                          {404, 405, 403, 403, 403, 405, 403, 403},
                          {404, 405, 404, 405, 405, 405, 405, 405}},
    {"/nothing.txt",      {404, 404, 404, 404, 404, 404, 404, 404},
                          {404, 404, 404, 404, 404, 404, 404, 404}},
};
// clang-format on

void expectRefusal(const Response& r, const std::string& method, const std::string& body) {
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
  if (method != "HEAD") {
    EXPECT_EQ(r.body, body);
  }
}

TEST_F(RoutePolicy, EveryRouteAndMethodFromAnotherSiteAndFromNoBrowser) {
  for (const Row& row : kRows) {
    for (std::size_t i = 0; i < std::size(kMethods); ++i) {
      std::string method = kMethods[i];
      Response r = request(method, row.target, "Sec-Fetch-Site: cross-site\r\n");
      EXPECT_EQ(r.status, row.fromAnotherSite[i]) << "cross-site " << method << " " << row.target;
      if (r.status == 403) expectRefusal(r, method, "cross-origin request refused\n");
    }
  }
  // Nothing refused ran, and reading the configuration changed nothing.
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_EQ(readFile(dir / "config.json"), kConfig);

  for (const Row& row : kRows) {
    for (std::size_t i = 0; i < std::size(kMethods); ++i) {
      std::string method = kMethods[i];
      Response r = request(method, row.target, "");
      EXPECT_EQ(r.status, row.notFromABrowser[i]) << method << " " << row.target;
      if (r.status == 405) {
        EXPECT_EQ(r.statusLine, "HTTP/1.1 405 Method Not Allowed");
        expectRefusal(r, method, "Method not allowed\n");
      }
    }
  }
  // Start and stop ran for every method, restart for its POST alone; a 405 ran nothing.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    expected.push_back(dir / "bin/pkill");
    expected.push_back(dir / "bin/zolveran");
  }
  expected.push_back("./zolveran");
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(fake_programs::waitFor([&] { return calls().size() >= expected.size(); }));
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(readFile(dir / "config.json"), kConfig);
}

}  // namespace
