// Canonical-path redirects and exact matching of the router.
#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "test_server.hpp"

namespace {

using testing_support::InProcessServer;
using testing_support::RawClient;

// The handler answers with a trace of how it was reached: its name, the method and the raw query,
// parted by single spaces. With no query the trailing space stays, so a GET for "/api/config"
// gives "/api/config GET ". The lambda is a coroutine that reads its captured name, so the stored
// handler has to outlive the reply.
http::Handler named(std::string name) {
  return [name](http::ResponseWriter& w, const http::Request& r) -> boost::asio::awaitable<void> {
    co_await w.write(name + " " + std::string(r.method) + " " + std::string(r.rawQuery));
  };
}

// GoogleTest builds a new fixture object for each test, so a test may add routes or servers
// without affecting the next one.
class RouterTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the server already refers to the router while the
  // routes are being added. That works because the lambda looks the router up per request, and no
  // client connects until the constructor is done.
  RouterTest() {
    for (const char* path : {"/api/config", "/api/restart", "/api/start", "/api/stop", "/_ping"}) {
      router.handle(path, named(path));
    }
    // The catch-all is named "static" rather than by its pattern, so a test that compares a body
    // with a pattern has to treat "/" as a case of its own.
    router.handle("/", named("static"));
  }
  // Declared before the server, so it is destroyed after it: the server's lambda reaches the
  // router through `this` for as long as the server exists.
  http::Router router;
  InProcessServer server{
      [this](http::ResponseWriter& w, const http::Request& r) { return router.serve(w, r); }};

  // Opens a new connection per call, so no reply can be affected by bytes left from an earlier
  // one. A missing reply is recorded as a failure and turned into an empty Response: the ASSERT
  // macros can't be used in a function that returns a value, and callers can go on to read fields
  // without testing for null.
  testing_support::Response request(const std::string& method, const std::string& target) {
    RawClient client(server.port());
    client.send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    // A reply to HEAD may declare a length but carries no body, so the reader has to be told not
    // to wait for one.
    auto r = client.readResponse(method == "HEAD");
    EXPECT_TRUE(r) << target;
    return r ? *r : testing_support::Response{};
  }
};

TEST_F(RouterTest, NonCanonicalPathsRedirect) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api//config", "/api/config"},
      {"/x/../api/config", "/api/config"},
      {"/./_ping?bind=h", "/_ping?bind=h"},
      {"//", "/"},
      {"/a/./b/", "/a/b/"},
      {"/a/..?x=1;y", "/?x=1;y"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escaped dots are a name, not a step up: no redirect
  };
  for (const Case& c : cases) {
    auto r = request("GET", c.target);
    // A row whose location equals its target stands for a path that is already canonical; the
    // catch-all answers it with 200.
    if (std::string(c.target) == c.location) {
      EXPECT_EQ(r.status, 200) << c.target;
      continue;
    }
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << c.target;
    // None of these locations holds a character that HTML escapes, so plain concatenation gives
    // the expected link. Escaping is checked in the next test.
    EXPECT_EQ(r.body, std::string("<a href=\"") + c.location + "\">Moved Permanently</a>.\n\n")
        << c.target;
  }
}

// GET and HEAD redirects carry the HTML type, while a POST gets neither type nor body, just a zero
// length. The Location header keeps the query as it was sent, "<b>" included.
TEST_F(RouterTest, RedirectBodyAndTypeDependOnMethod) {
  auto head = request("HEAD", "/api//config");
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
  auto post = request("POST", "/api//config?a=<b>");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.header("location"), "/api/config?a=<b>");
  EXPECT_FALSE(post.has("content-type"));
  EXPECT_EQ(post.header("content-length"), "0");
  // The path cleans to "/b" and the query q="& is kept. Inside the link the quote becomes &#34;
  // and the ampersand &amp;, since the text stands within a quoted attribute.
  auto get = request("GET", "/a/../b?q=\"&");
  EXPECT_EQ(get.body, "<a href=\"/b?q=&#34;&amp;\">Moved Permanently</a>.\n\n");
}

// The path is split at its literal slashes and the segments are then decoded: "/_p%69ng" reaches
// "/_ping", but "/api%2Fconfig" is a single segment and falls to the catch-all. Letter case and a
// trailing slash both count as differences.
TEST_F(RouterTest, ExactSegmentDecodedMatching) {
  struct Case {
    const char* method;
    const char* target;
    const char* reached;
  } cases[] = {
      {"GET", "/api/config", "/api/config GET "},
      {"POST", "/api/start", "/api/start POST "},
      {"DELETE", "/api/stop?x=1", "/api/stop DELETE x=1"},
      {"GET", "/_p%69ng?bind=h", "/_ping GET bind=h"},
      {"GET", "/api/config/", "static GET "},
      {"GET", "/API/CONFIG", "static GET "},
      {"GET", "/api%2Fconfig", "static GET "},
      {"GET", "/api/config/x", "static GET "},
      {"GET", "/", "static GET "},
      {"PUT", "/anything/else", "static PUT "},
  };
  for (const Case& c : cases) {
    auto r = request(c.method, c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.reached) << c.target;
  }
  // The declared length is that of the body the handler wrote, though it isn't sent: "/api/start
  // HEAD " is 16 bytes.
  auto head = request("HEAD", "/api/start");
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string("/api/start HEAD ").size()));
}

// Paths of up to three segments built from names, dots and escapes.
std::vector<std::string> pathShapes() {
  // An empty piece gives doubled or trailing slashes. The loops yield 8 + 64 + 384 = 456 paths,
  // all different.
  const char* pieces[] = {"", ".", "..", "api", "config", "%61pi", "_ping", "x"};
  std::vector<std::string> paths;
  for (const char* a : pieces) {
    paths.push_back(std::string("/") + a);
    for (const char* b : pieces) {
      paths.push_back(std::string("/") + a + "/" + b);
      for (const char* c : {"", ".", "config", "_ping", "st%61rt", "%5fping"}) {
        paths.push_back(std::string("/") + a + "/" + b + "/" + c);
      }
    }
  }
  return paths;
}

// Every path built from these segments is redirected exactly when cleanPath changes it,
// and otherwise reaches the route whose decoded segments it has.
TEST_F(RouterTest, EveryPathShapeAgreesWithCleaningAndDecoding) {
  const char* routes[] = {"/api/config", "/api/restart", "/api/start", "/api/stop", "/_ping"};
  for (const std::string& path : pathShapes()) {
    auto r = request("GET", path);
    // The expected result comes from the library's own cleanPath and decodeSegments, so this test
    // shows that the router agrees with them, not that they are right. The tables in the other
    // tests pin the actual values.
    std::string cleaned = http::cleanPath(path);
    if (cleaned != path) {
      EXPECT_EQ(r.status, 301) << path;
      EXPECT_EQ(r.header("location"), cleaned) << path;
      continue;
    }
    std::vector<std::string> segments, expected;
    ASSERT_TRUE(http::decodeSegments(path, segments)) << path;
    // Stays "static" unless a route has the same segments. For "/%61pi/config" the decoded
    // segments are "api" and "config", so the body must start with "/api/config".
    std::string reached = "static";
    for (const char* route : routes) {
      // `expected` is reused from route to route, so the comparison relies on decodeSegments
      // replacing the old contents instead of adding to them.
      http::decodeSegments(route, expected);
      if (expected == segments) reached = route;
    }
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, reached + " GET ") << path;
  }
}

// A match's pattern names the handler serve() runs for it: its pattern, "/" for the
// catch-all, "" for a redirect; checks in front of the router rely on it, and serve the
// match they judged, as done here.
TEST_F(RouterTest, MatchPatternNamesTheHandlerServeRuns) {
  // A second server over the fixture's router, which reports the match in a header next to the
  // body that the handler wrote.
  InProcessServer reporting(
      [this](http::ResponseWriter& w, const http::Request& r) -> boost::asio::awaitable<void> {
        http::Router::Match route = router.match(r);
        // Set before serve(), because a handler's write may already send the head.
        w.header().set("X-Route", route.pattern());
        co_await router.serve(w, r, route);
      });
  // These add what pathShapes() lacks: other methods, a target that isn't a path, and an escaped
  // slash.
  std::vector<std::pair<std::string, std::string>> requests = {{"CONNECT", "example.test:443"},
                                                               {"PUT", "/api/st%6fp"},
                                                               {"GET", "/_p%69ng?bind=h"},
                                                               {"POST", "/api/config/"},
                                                               {"GET", "/api%2Fstart"}};
  for (const std::string& path : pathShapes()) requests.emplace_back("GET", path);
  for (const auto& [method, target] : requests) {
    RawClient client(reporting.port());
    client.send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.readResponse();
    ASSERT_TRUE(r) << target;
    std::string route = r->header("x-route");
    if (r->status == 301) {
      EXPECT_EQ(route, "") << target;
    } else if (route == "/") {
      EXPECT_TRUE(r->body.starts_with("static ")) << target << ": " << r->body;
    } else {
      // Routes other than the catch-all are named by their own pattern, so the body's first word
      // is the pattern.
      EXPECT_EQ(r->body.substr(0, r->body.find(' ')), route) << target;
      // Without this check an empty body and an empty pattern would compare equal and pass.
      EXPECT_FALSE(route.empty()) << target;
    }
  }
}

// The target is a host and port, not a path, so there is nothing to clean; the request goes to the
// catch-all.
TEST_F(RouterTest, ConnectIsNeverRedirected) {
  auto r = request("CONNECT", "example.test:443");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "static CONNECT ");
}

// The route table answers 405 for a method its entry doesn't name, before any handler
// runs; an entry that names none answers every method. Methods compare exactly.
TEST(RouterMethods, AnEntryAnswersItsMethodsAndTheRouter405sTheRest) {
  http::Router router;
  router.handle({.path = "/two", .methods = {"GET", "POST"}}, named("two"));
  router.handle({.path = "/any"}, named("any"));
  router.handle({.path = "/", .methods = {"GET"}}, named("static"));
  InProcessServer server(
      [&router](http::ResponseWriter& w, const http::Request& r) { return router.serve(w, r); });
  struct Case {
    const char* method;
    const char* target;
    const char* reached;  // the handler's body, or nullptr for the router's 405
  } cases[] = {
      {"GET", "/two", "two GET "},     {"POST", "/two?x", "two POST x"},
      {"PUT", "/two", nullptr},        {"get", "/two", nullptr},
      {"POSTX", "/two", nullptr},      {"OPTIONS", "/tw%6f", nullptr},
      {"BREW", "/any", "any BREW "},   {"get", "/any", "any get "},
      {"GET", "/else", "static GET "}, {"DELETE", "/else", nullptr},
      {"POST", "/two//", nullptr},  // cleaned first: the redirect doesn't depend on the method
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    client.send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.readResponse();
    ASSERT_TRUE(r) << c.method << " " << c.target;
    if (c.reached) {
      EXPECT_EQ(r->status, 200) << c.method << " " << c.target;
      // A null `reached` covers two outcomes, told apart by the target: one ending in "//" expects
      // the redirect, the others the 405.
      EXPECT_EQ(r->body, c.reached) << c.method << " " << c.target;
    } else if (std::string(c.target).ends_with("//")) {
      EXPECT_EQ(r->status, 301) << c.target;
    } else {
      EXPECT_EQ(r->statusLine, "HTTP/1.1 405 Method Not Allowed") << c.method << " " << c.target;
      EXPECT_EQ(r->body, "Method not allowed\n") << c.method << " " << c.target;
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
      // "Method not allowed" is 18 characters, and the newline makes 19.
      EXPECT_EQ(r->header("content-length"), "19");
    }
  }
}

// What the checks in front of the router read from a match: the matched entry's guard,
// the default for an entry that names none, and Off where the router answers itself.
TEST(RouterMethods, MatchCarriesTheEntrysGuard) {
  using http::Guard;
  http::Router router;
  router.handle({.path = "/every", .guard = Guard::EveryMethod}, named("every"));
  router.handle({.path = "/default"}, named("default"));
  router.handle("/plain", named("plain"));
  // Copied after the three entries are added, so both routers share them; the "/" added next
  // belongs to the copy alone. "/nothing" therefore gives Off on the first router and the
  // catch-all's guard on the second.
  http::Router withCatchAll = router;
  withCatchAll.handle({.path = "/", .guard = Guard::ExceptGetAndHead}, named("static"));
  struct Case {
    const http::Router* router;
    const char* path;
    Guard guard;
  } cases[] = {
      {&router, "/every", Guard::EveryMethod},
      {&router, "/ev%65ry", Guard::EveryMethod},
      {&router, "/default", Guard::UnsafeMethods},
      {&router, "/plain", Guard::UnsafeMethods},
      {&router, "/every//", Guard::Off},
      {&router, "/nothing", Guard::Off},
      {&withCatchAll, "/nothing", Guard::ExceptGetAndHead},
      {&withCatchAll, "/x/..", Guard::Off},
      {&withCatchAll, "/every", Guard::EveryMethod},
  };
  // No server is involved, so the request is filled in by hand, with the raw path and its decoded
  // form both set: "/ev%65ry" goes with "/every".
  for (const Case& c : cases) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = c.path;
    std::string decoded;
    ASSERT_TRUE(http::unescapePath(c.path, decoded)) << c.path;
    request.decodedPath = decoded;
    EXPECT_EQ(c.router->match(request).guard(), c.guard) << c.path;
  }
}

// Which methods each guard covers.
TEST(RouterMethods, GuardsCoverTheirMethods) {
  using http::Guard;
  // The lower-case "get" is not GET: the guards that spare GET still cover it.
  const char* methods[] = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "DELETE", "PATCH", "get"};
  struct Case {
    Guard guard;
    const char* covered;  // one letter a method, in the order above: y or n
  } cases[] = {
      {Guard::UnsafeMethods, "nnnyyyyy"},
      {Guard::ExceptGetAndHead, "nnyyyyyy"},
      {Guard::EveryMethod, "yyyyyyyy"},
      {Guard::Off, "nnnnnnnn"},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < std::size(methods); ++i) {
      // Letter i belongs to method i. OPTIONS, at index 2, is "n" for UnsafeMethods and "y" for
      // ExceptGetAndHead, which is where those two differ.
      EXPECT_EQ(http::guards(c.guard, methods[i]), c.covered[i] == 'y')
          << static_cast<int>(c.guard) << " " << methods[i];
    }
  }
}

TEST(RouterWithoutCatchAll, AnswersNotFound) {
  http::Router router;
  InProcessServer server(
      [&router](http::ResponseWriter& w, const http::Request& r) { return router.serve(w, r); });
  RawClient client(server.port());
  client.send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
  http::Request unrouted;
  unrouted.method = "GET";
  unrouted.target = unrouted.path = "/nothing";
  // The pattern is empty here as it is for a redirect, so an empty pattern alone doesn't tell the
  // two apart.
  EXPECT_EQ(router.match(unrouted).pattern(), "");
}

}  // namespace

namespace {

// A path ending in "/" takes itself and the paths below it that no exact entry has.
TEST(RouterSubtree, TakesThePathsBelowIt) {
  // "/api/h/" is added before "/api/h/pinned", yet the exact entry wins for its path, so
  // precedence doesn't come from the order of registration.
  http::Router router;
  router.handle("/api/h", named("exact"));
  router.handle("/api/h/", named("below"));
  router.handle("/api/h/pinned", named("pinned"));
  router.handle("/", named("static"));
  struct Case {
    const char* path;
    const char* pattern;
  } cases[] = {
      {"/api/h", "/api/h"},
      {"/api/h/1", "/api/h/"},
      {"/api/h/1/restore", "/api/h/"},
      {"/api/h/pinned", "/api/h/pinned"},
      {"/api/h/", "/api/h/"},
      {"/api/hx/1", "/"},
      {"/api/h%2F1", "/"},  // an escaped slash is part of a segment
  };
  // "/api/h%2F1" and "/api/h/1" have the same decoded path but different patterns, so match()
  // can't decide from decodedPath alone. "/api/hx/1" shares letters with the subtree but not a
  // whole segment, and goes to the catch-all.
  for (const Case& c : cases) {
    http::Request request;
    request.method = "GET";
    request.target = request.path = c.path;
    std::string decoded;
    ASSERT_TRUE(http::unescapePath(c.path, decoded)) << c.path;
    request.decodedPath = decoded;
    EXPECT_EQ(router.match(request).pattern(), c.pattern) << c.path;
  }
}

}  // namespace
