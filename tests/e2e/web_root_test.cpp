// The real binary's web root: another directory than "web" by -web-root, absolute or
// relative to the working directory, and a missing one, which leaves the API serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace testing_support;

Response ask(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  client.send(request);
  auto r = client.readResponse();
  EXPECT_TRUE(r) << request;
  return r ? *r : Response{};
}

std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line.substr(20));
  return result;
}

// Two front ends side by side: "web" holds one, the other is named by the option.
class WebRoot : public ::testing::Test {
 protected:
  TempDir dir;

  void SetUp() override {
    ::mkdir((dir / "web").c_str(), 0755);
    writeFile(dir / "web/index.html", "default root");
    writeFile(dir / "web/a.txt", "in web");
    ::mkdir((dir / "other").c_str(), 0755);
    ::mkdir((dir / "other/sub").c_str(), 0755);
    writeFile(dir / "other/index.html", "other root");
    writeFile(dir / "other/sub/a.txt", "0123456789");
  }
};

TEST_F(WebRoot, ServesTheDirectoryNamed) {
  for (const std::string& root : {dir / "other", std::string("other"), std::string("./other/")}) {
    auto server = ServerProcess::onFreePort(dir.path(), {"-web-root", root});
    Response index = ask(server->port(), get("/"));
    EXPECT_EQ(index.status, 200) << root;
    EXPECT_EQ(index.body, "other root") << root;
    Response range = ask(server->port(), get("/sub/a.txt", "Range: bytes=2-4\r\n"));
    EXPECT_EQ(range.status, 206) << root;
    EXPECT_EQ(range.body, "234") << root;
    // Nothing of "web" shows through, and nothing above the root.
    EXPECT_EQ(ask(server->port(), get("/a.txt")).status, 404) << root;
    EXPECT_EQ(ask(server->port(), get("/web/a.txt")).status, 404) << root;
    EXPECT_EQ(logLines(server->log()).size(), 1u) << server->log();
  }
}

TEST_F(WebRoot, DefaultIsWebInTheWorkingDirectory) {
  auto server = ServerProcess::onFreePort(dir.path());
  EXPECT_EQ(ask(server->port(), get("/")).body, "default root");
  EXPECT_EQ(logLines(server->log()).size(), 1u) << server->log();
}

// An empty root is the working directory, as "." would be, not the file system's root.
TEST_F(WebRoot, EmptyRootIsTheWorkingDirectory) {
  auto server = ServerProcess::onFreePort(dir.path(), {"-web-root="});
  EXPECT_EQ(ask(server->port(), get("/other/sub/a.txt")).body, "0123456789");
  EXPECT_EQ(ask(server->port(), get("/etc/passwd")).status, 404);
}

struct MissingRoot {
  std::string root;     // relative to the test directory
  std::string warning;  // the log line after the start-up line
};

// The warning comes once, after the start-up line; the API and the rest go on.
TEST_F(WebRoot, MissingRootWarnsOnceAndTheApiStillAnswers) {
  writeFile(dir / "config.json", "{\"a\":1}");
  for (const MissingRoot& c :
       {MissingRoot{"absent",
                    "warning: web root absent: no such file or directory; only the "
                    "API is served"},
        MissingRoot{"other/index.html",
                    "warning: web root other/index.html: not a directory; only the API is served"},
        MissingRoot{"other/index.html/x",
                    "warning: web root other/index.html/x: not a "
                    "directory; only the API is served"}}) {
    auto server = ServerProcess::onFreePort(dir.path(), {"-web-root", c.root});
    Response config = ask(server->port(), get("/api/config"));
    EXPECT_EQ(config.status, 200) << c.root;
    EXPECT_EQ(config.body, "{\"a\":1}") << c.root;
    EXPECT_EQ(ask(server->port(), get("/a.txt")).status, 404) << c.root;
    EXPECT_EQ(ask(server->port(), get("/sub/a.txt")).status, 404) << c.root;
    std::vector<std::string> logged = logLines(server->log());
    ASSERT_EQ(logged.size(), 2u) << server->log();
    EXPECT_EQ(logged[0], "Config server starting on 127.0.0.1:" + std::to_string(server->port()));
    EXPECT_EQ(logged[1], c.warning);
  }
}

// The root is looked up for each request: one that appears after the start is served.
TEST_F(WebRoot, RootMadeAfterTheStartIsServed) {
  auto server = ServerProcess::onFreePort(dir.path(), {"-web-root", "later"});
  EXPECT_EQ(ask(server->port(), get("/")).status, 404);
  ::mkdir((dir / "later").c_str(), 0755);
  writeFile(dir / "later/index.html", "now here");
  EXPECT_EQ(ask(server->port(), get("/")).body, "now here");
}

}  // namespace
