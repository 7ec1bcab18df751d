// The file server end to end over loopback, against a fixture tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server_files.hpp"

namespace {

using files_test::FileServer;
using files_test::kModified;
using files_test::kModifiedText;
using files_test::setModified;
using testing_support::RawClient;
using testing_support::Response;
using testing_support::TempDir;
using testing_support::writeFile;

// Runs requests against a file server over loopback and compares status, headers and body. The
// fixture gives each of its tests a fresh tree under web, beside a directory that traversal
// attempts aim at. Requests go through fetch, or through RawClient where two must share a
// connection. The server object exists before SetUp creates its root, and tests go on adding files
// afterwards, which works because files are looked up anew for each request. Types come from the
// built-in table except in the test that loads host tables.
class FileServerTest : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last: the server is gone before the temporary tree it
  // serves.
  TempDir dir;
  std::string root = dir / "web";
  http::MimeTypes types;  // the built-in table alone
  // Must stay below root and types, since members are initialized in declaration order and both
  // are used here.
  FileServer server{root, types};

  std::string web(const std::string& name) const { return root + "/" + name; }
  // The parent has to exist already, which is why indexdir is made before indexdir/index.html.
  void makeDir(const std::string& name) const { ::mkdir(web(name).c_str(), 0755); }

  void SetUp() override {
    ::mkdir(root.c_str(), 0755);
    writeFile(web("index.html"), "<h1>home</h1>");
    writeFile(web("ten.txt"), "0123456789");
    // A fixed time lets tests compare Last-Modified exactly and build conditional dates around it.
    setModified(web("ten.txt"), kModified);
    writeFile(web(".hidden"), "dot file");
    writeFile(web("empty.txt"), "");
    makeDir("sub");
    writeFile(web("sub/a.txt"), "a");
    makeDir("withindex");
    writeFile(web("withindex/index.html"), "inner index");
    makeDir("a dir");
    makeDir("x:y");
    makeDir("indexdir");
    makeDir("indexdir/index.html");  // a directory is no index file
    // A relative target is resolved from the directory of the link, so this reaches web/ten.txt.
    ASSERT_EQ(::symlink("ten.txt", web("link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", web("linkdir").c_str()), 0);
    ::mkfifo(web("fifo").c_str(), 0644);
    ::mkdir((dir / "outside").c_str(), 0755);
    // Lies next to the root, not below it. The distinctive text shows in a body if a request gets
    // out of the tree.
    writeFile(dir / "outside/secret.txt", "outside secret");
  }
};

TEST_F(FileServerTest, IndexRedirectsAndDirectories) {
  struct Case {
    // Sent still encoded. Decoding comes before the rules apply: %69ndex.html is treated as
    // index.html, and a final %2f counts as a trailing slash.
    std::string target;
    int status;
    // Relative, to be resolved by the client against the request path: from /ten.txt/,
    // "../ten.txt" leads to /ten.txt. The query is carried over.
    std::string location;  // for 301
    std::string body;      // for 200
  } cases[] = {
      {"/", 200, "", "<h1>home</h1>"},
      {"/index.html", 301, "./", ""},
      {"/index.html?x=1&y", 301, "./?x=1&y", ""},
      {"/%69ndex.html", 301, "./", ""},
      {"/sub/index.html", 301, "./", ""},  // redirected without looking
      {"/nowhere/index.html", 301, "./", ""},
      {"/sub", 301, "sub/", ""},
      {"/sub?q=1", 301, "sub/?q=1", ""},
      {"/a%20dir", 301, "a%20dir/", ""},
      {"/x:y", 301, "./x:y/", ""},
      {"/withindex", 301, "withindex/", ""},
      {"/withindex/", 200, "", "inner index"},
      {"/sub/", 200, "", "<pre>\n<a href=\"a.txt\">a.txt</a>\n</pre>\n"},
      {"/indexdir/", 200, "", "<pre>\n<a href=\"index.html/\">index.html/</a>\n</pre>\n"},
      {"/linkdir/", 200, "", "<pre>\n<a href=\"a.txt\">a.txt</a>\n</pre>\n"},
      {"/ten.txt/", 301, "../ten.txt", ""},
      {"/ten.txt/?a=b", 301, "../ten.txt?a=b", ""},
      {"/ten.txt%2f", 301, "../ten.txt", ""},
      {"/link", 200, "", "0123456789"},
      {"/.hidden", 200, "", "dot file"},
      {"/empty.txt", 200, "", ""},
  };
  for (const Case& c : cases) {
    Response r = server.fetch(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // A redirect carries no body, but says so with a length of 0 so that the client knows where
    // the response ends.
    if (c.status == 301) {
      EXPECT_EQ(r.header("location"), c.location) << c.target;
      EXPECT_EQ(r.body, "") << c.target;
      EXPECT_EQ(r.header("content-length"), "0") << c.target;
      EXPECT_FALSE(r.has("content-type")) << c.target;
    } else {
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.target;
    }
  }
}

TEST_F(FileServerTest, ListingBytesHeadersAndEscapes) {
  makeDir("names");
  // Between them the names need HTML escapes, URL escapes and the "./" that keeps x:y from reading
  // as a scheme.
  for (const char* name : {"a&b", "<tag>", "q\"uote", "it's", "with blank",
                           "\xc3\xbc"
                           "ber",
                           "100%", "what?#", "x:y"}) {
    writeFile(web("names/") + name, "x");
  }
  makeDir("names/sub dir");
  // Comes after the last entry is made, because creating an entry changes the directory's own
  // modification time.
  setModified(web("names"), kModified);
  Response r = server.fetch("/names/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("last-modified"), kModifiedText);
  // A listing is generated, not read from a file, and doesn't offer ranges.
  EXPECT_FALSE(r.has("accept-ranges"));
  EXPECT_EQ(r.body,
            "<pre>\n"
            "<a href=\"100%25\">100%</a>\n"
            "<a href=\"%3Ctag%3E\">&lt;tag&gt;</a>\n"
            "<a href=\"a%26b\">a&amp;b</a>\n"
            "<a href=\"it%27s\">it&#39;s</a>\n"
            "<a href=\"q%22uote\">q&#34;uote</a>\n"
            "<a href=\"sub%20dir/\">sub dir/</a>\n"
            "<a href=\"what%3F%23\">what?#</a>\n"
            "<a href=\"with%20blank\">with blank</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "<a href=\"%C3%BCber\">\xc3\xbc"
            "ber</a>\n"
            "</pre>\n");
  // Each link leads to its entry.
  EXPECT_EQ(server.fetch("/names/a%26b").body, "x");
  EXPECT_EQ(server.fetch("/names/what%3F%23").body, "x");
  EXPECT_EQ(server.fetch("/names/%C3%BCber").body, "x");
  EXPECT_EQ(server.fetch("/names/sub%20dir/").status, 200);

  // The listing's own validator is the directory's modification time.
  Response unchanged = server.fetch("/names/", "If-Modified-Since: " + kModifiedText + "\r\n");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  Response head = server.fetch("/names/", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD has to announce the length of the rendered page, not a size taken from the directory.
  EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServerTest, LargeListingGoesOutWhole) {
  makeDir("many");
  std::string expected = "<pre>\n";
  for (int i = 0; i < 500; ++i) {
    char name[16];
    // Zero padding makes numeric order equal byte order, so the expected page can be built in the
    // same loop. Without it, f10 would sort before f2.
    std::snprintf(name, sizeof name, "f%04d", i);
    writeFile(web("many/") + name, "");
    expected += "<a href=\"" + std::string(name) + "\">" + name + "</a>\n";
  }
  expected += "</pre>\n";
  Response r = server.fetch("/many/");
  EXPECT_EQ(r.body, expected);
  // Each entry takes 26 bytes, so the page is 500 * 26 + 13 = 13013 bytes long, and a body cut
  // short would show.
  EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
}

TEST_F(FileServerTest, FailuresAndTraversal) {
  // Resolved from web, where the link lies, so it points to the sibling directory. This is the one
  // row that may return the secret.
  ASSERT_EQ(::symlink("../outside", web("escape").c_str()), 0);
  struct Case {
    // Extra ".." steps are dropped at the root: /../outside/secret.txt maps to
    // web/outside/secret.txt, which doesn't exist, hence 404. In /sub/%00/index.html the NUL gives
    // 500 although the name would otherwise redirect without looking, so the NUL must be caught
    // first.
    std::string target;
    // A fifo answers 404 like a missing file; a plain blocking open for reading would wait for a
    // writer. The overlong name is a different failure from "not found" and gives 500.
    int status;
    std::string body;
  } cases[] = {
      {"/missing", 404, "404 page not found\n"},
      {"/missing/", 404, "404 page not found\n"},
      {"/ten.txt/more", 404, "404 page not found\n"},  // a file as a directory
      {"/sub/missing/x", 404, "404 page not found\n"},
      {"/a%00b", 500, "500 Internal Server Error\n"},
      {"/%00", 500, "500 Internal Server Error\n"},
      {"/sub/%00/index.html", 500, "500 Internal Server Error\n"},
      {"/fifo", 404, "404 page not found\n"},
      {"/" + std::string(5000, 'n'), 500, "500 Internal Server Error\n"},  // name too long
      // None of these leave the root, whatever the encoding.
      {"/../outside/secret.txt", 404, "404 page not found\n"},
      {"/..%2foutside%2fsecret.txt", 404, "404 page not found\n"},
      {"/%2e%2e/outside/secret.txt", 404, "404 page not found\n"},
      {"/%2E%2E%2Foutside%2Fsecret.txt", 404, "404 page not found\n"},
      {"/sub/%2e%2e/%2e%2e/outside/secret.txt", 404, "404 page not found\n"},
      {"/sub/..%2f..%2f..%2foutside/secret.txt", 404, "404 page not found\n"},
      {"/..%5coutside%5csecret.txt", 404, "404 page not found\n"},
      {"/..\\outside\\secret.txt", 404, "404 page not found\n"},
      {"/%c0%ae%c0%ae/outside/secret.txt", 404, "404 page not found\n"},
      {"/%c0%ae%c0%ae%c0%afoutside%c0%afsecret.txt", 404, "404 page not found\n"},
      {"/%e0%80%ae%e0%80%ae/outside/secret.txt", 404, "404 page not found\n"},
      {"/.%2e/outside/secret.txt", 404, "404 page not found\n"},
      {"//../outside/secret.txt", 404, "404 page not found\n"},
      {"/%2f%2e%2e%2foutside/secret.txt", 404, "404 page not found\n"},
      // A link inside the tree is followed wherever it points.
      {"/escape/secret.txt", 200, "outside secret"},
  };
  for (const Case& c : cases) {
    Response r = server.fetch(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.status != 200) {
      // Errors are declared as plain text, and nosniff keeps browsers from guessing another type.
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
    }
  }
}

TEST_F(FileServerTest, PermissionDenied) {
  // Root bypasses mode bits, so the 403 answers below couldn't be produced.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens files whatever their mode";
  writeFile(web("locked.txt"), "x");
  ::chmod(web("locked.txt").c_str(), 0);
  makeDir("lockeddir");
  ::chmod(web("lockeddir").c_str(), 0);
  makeDir("privateindex");
  // Written before its mode is cleared, since afterwards the test itself couldn't open it for
  // writing.
  writeFile(web("privateindex/index.html"), "hidden");
  ::chmod(web("privateindex/index.html").c_str(), 0);
  EXPECT_EQ(server.fetch("/locked.txt").status, 403);
  EXPECT_EQ(server.fetch("/locked.txt").body, "403 Forbidden\n");
  EXPECT_EQ(server.fetch("/lockeddir/").status, 403);
  // An index that can't be opened doesn't make the directory forbidden: the listing is served
  // instead and names the file without showing its content.
  Response listing = server.fetch("/privateindex/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body, "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n");
}

TEST_F(FileServerTest, ContentTypes) {
  makeDir("t");
  // Extensions match whatever their case, and the last one decides: a.tar.JSON is
  // application/json.
  const std::pair<std::string, std::string> cases[] = {
      {"f.avif", "image/avif"},
      {"f.css", "text/css; charset=utf-8"},
      {"f.gif", "image/gif"},
      {"f.htm", "text/html; charset=utf-8"},
      {"f.html", "text/html; charset=utf-8"},
      {"f.jpeg", "image/jpeg"},
      {"f.jpg", "image/jpeg"},
      {"f.js", "text/javascript; charset=utf-8"},
      {"f.json", "application/json"},
      {"f.mjs", "text/javascript; charset=utf-8"},
      {"f.pdf", "application/pdf"},
      {"f.png", "image/png"},
      {"f.svg", "image/svg+xml"},
      {"f.wasm", "application/wasm"},
      {"f.webp", "image/webp"},
      {"f.xml", "text/xml; charset=utf-8"},
      {"UPPER.PNG", "image/png"},
      {"Mixed.Js", "text/javascript; charset=utf-8"},
      {"a.tar.JSON", "application/json"},
  };
  for (const auto& [name, type] : cases) {
    writeFile(web("t/") + name, "plain text content");  // the extension wins over content
    Response r = server.fetch("/t/" + name);
    EXPECT_EQ(r.header("content-type"), type) << name;
    EXPECT_EQ(r.body, "plain text content") << name;
  }
}

TEST_F(FileServerTest, SniffedTypesAndTheWholeBodyFromItsStart) {
  makeDir("s");
  // 3009 bytes in all. The server has to look at the start to find the type and must then still
  // send the body from byte 0.
  std::string pdf = "%PDF-1.7\n" + std::string(3000, 'p');  // longer than the sniffed part
  // The explicit length is needed because the text starts with a NUL, where construction from a
  // plain C string would stop.
  std::string binary("\x00\x01\x02\x03rest", 8);
  // Each row is two pairs: name and content, then an unused empty string and the expected type.
  // "trailing." has nothing after its dot and "unknown.ext" isn't in the table, so both are typed
  // by content.
  const std::pair<std::string, std::string> cases[][2] = {
      {{"pdf", pdf}, {"", "application/pdf"}},
      {{"html", "<!DOCTYPE html><title>x</title>"}, {"", "text/html; charset=utf-8"}},
      {{"text", "just some words\n"}, {"", "text/plain; charset=utf-8"}},
      {{"binary", binary}, {"", "application/octet-stream"}},
      {{"png-data", std::string("\x89PNG\r\n\x1a\n....", 12)}, {"", "image/png"}},
      {{"unknown.ext", "words"}, {"", "text/plain; charset=utf-8"}},
      {{"trailing.", "<html>"}, {"", "text/html; charset=utf-8"}},
      {{"empty", ""}, {"", "text/plain; charset=utf-8"}},
  };
  for (const auto& c : cases) {
    const std::string& name = c[0].first;
    const std::string& content = c[0].second;
    const std::string& type = c[1].second;
    writeFile(web("s/") + name, content);
    Response r = server.fetch("/s/" + name);
    EXPECT_EQ(r.header("content-type"), type) << name;
    EXPECT_EQ(r.body, content) << name;
    // HEAD sends no content but must still examine it, or its type would differ from the one GET
    // reports.
    Response head = server.fetch("/s/" + name, "", "HEAD");
    EXPECT_EQ(head.header("content-type"), type) << name;
    EXPECT_EQ(head.header("content-length"), std::to_string(content.size())) << name;
  }
  EXPECT_EQ(server.fetch("/.hidden").header("content-type"), "text/plain; charset=utf-8");
}

TEST(FileServerHostTables, TypeFromAFixtureTable) {
  TempDir dir;
  // Doesn't use the fixture, whose server is already tied to a table without host entries.
  std::string root = dir / "web";
  ::mkdir(root.c_str(), 0755);
  // The second line tries to replace a built-in type. It must lose: c.css is still served as
  // text/css.
  writeFile(dir / "globs2", "50:image/x-fixture:*.fixture\n50:text/x-shadow:*.css\n");
  // Offers another type for the same extension as globs2, whose entry is expected to win.
  writeFile(dir / "mime.types", "text/x-unused fixture\n");
  http::MimeTypes types;
  // Loaded before the server is created, so the table is complete when the first request arrives.
  types.loadHostTables({dir / "globs2"}, {dir / "mime.types"});
  FileServer server(root, types);
  writeFile(root + "/a.fixture", "x");
  writeFile(root + "/b.FIXTURE", "x");
  writeFile(root + "/c.css", "x");
  EXPECT_EQ(server.fetch("/a.fixture").header("content-type"), "image/x-fixture");
  EXPECT_EQ(server.fetch("/b.FIXTURE").header("content-type"), "image/x-fixture");
  EXPECT_EQ(server.fetch("/c.css").header("content-type"), "text/css; charset=utf-8");
}

TEST_F(FileServerTest, RegularFileHeadersForEveryMethod) {
  Response get = server.fetch("/ten.txt");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("last-modified"), kModifiedText);
  EXPECT_EQ(get.header("accept-ranges"), "bytes");
  EXPECT_EQ(get.header("content-length"), "10");
  EXPECT_EQ(get.header("content-type"), "text/plain; charset=utf-8");
  // The size is known up front, so the body goes out with a length and not in chunks.
  EXPECT_FALSE(get.chunked);
  // The method doesn't select the action: these, even the made-up BREW, get the file just as GET
  // does.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
    Response r = server.fetch("/ten.txt", "", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "0123456789") << method;
  }
  Response head = server.fetch("/ten.txt", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD has to repeat the values GET gives, including the length of a body it doesn't send.
  for (const char* name : {"last-modified", "accept-ranges", "content-length", "content-type"}) {
    EXPECT_EQ(head.header(name), get.header(name)) << name;
  }
}

TEST_F(FileServerTest, FilesAreReadAnewForEachRequest) {
  EXPECT_EQ(server.fetch("/ten.txt").body, "0123456789");
  // The new content has 7 bytes instead of 10, so a remembered size would show as well as
  // remembered content.
  writeFile(web("ten.txt"), "changed");
  EXPECT_EQ(server.fetch("/ten.txt").body, "changed");
  writeFile(web("late.txt"), "new file");
  EXPECT_EQ(server.fetch("/late.txt").body, "new file");
  ::unlink(web("late.txt").c_str());
  EXPECT_EQ(server.fetch("/late.txt").status, 404);
}

// Conditional and range headers → status, headers and body, on the 10-byte file.
TEST_F(FileServerTest, ConditionalsAndRanges) {
  const std::string equal = kModifiedText;
  // One second either side of the file's time tests the comparisons at their edge.
  // If-Modified-Since gives 304 for an equal or newer date, and the older one already counts as
  // changed.
  const std::string older = "Sun, 06 Nov 1994 08:49:36 GMT";
  // If-Range wants an exact match, so this newer date brings the whole file where
  // If-Modified-Since would give 304.
  const std::string newer = "Sun, 06 Nov 1994 08:49:38 GMT";
  const std::string text = "text/plain; charset=utf-8";
  const std::string whole = "0123456789";
  const std::string unsatisfiable = "416 Requested Range Not Satisfiable\n";
  struct Case {
    // The method changes the outcome: If-None-Match: * is 304 for GET but 412 for POST, and a
    // Range is ignored for POST but honoured for GET and HEAD.
    std::string method;
    // Complete header lines, each with its own CRLF. Some rows pin precedence: If-None-Match with
    // "abc" doesn't match, so the equal date beside it is ignored and the file is sent; an
    // unchanged file gives 304 even when a Range is present.
    std::string headers;
    // A failed If-Range drops the Range before it is judged: with the older date, bytes=10- gives
    // 200, and with the equal date the same range gives 416.
    int status;
    std::string body;
    std::string contentRange;  // "" when there must be none
    std::string contentType;   // "" when there must be none
  } cases[] = {
      {"GET", "", 200, whole, "", text},
      {"GET", "Range: bytes=0-0\r\n", 206, "0", "bytes 0-0/10", text},
      {"GET", "Range: bytes=9-\r\n", 206, "9", "bytes 9-9/10", text},
      {"GET", "Range: bytes=4-\r\n", 206, "456789", "bytes 4-9/10", text},
      {"GET", "Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10", text},
      {"GET", "Range: bytes=-30\r\n", 206, whole, "bytes 0-9/10", text},
      {"GET", "Range: bytes=8-100\r\n", 206, "89", "bytes 8-9/10", text},
      {"GET", "Range: bytes=2-3,40-50\r\n", 206, "23", "bytes 2-3/10", text},
      {"GET", "Range: bytes=10-\r\n", 416, unsatisfiable, "bytes */10", text},
      {"GET", "Range: bytes=10-20\r\n", 416, unsatisfiable, "bytes */10", text},
      {"GET", "Range: bytes=-0\r\n", 416, unsatisfiable, "bytes */10", text},
      {"GET", "Range: bytes=3-2\r\n", 416, unsatisfiable, "bytes */10", text},
      {"GET", "Range: bytes=x-y\r\n", 416, unsatisfiable, "bytes */10", text},
      {"GET", "Range: 0-1\r\n", 416, unsatisfiable, "bytes */10", text},
      {"GET", "Range: bytes=0-9,0-9\r\n", 200, whole, "", text},  // more than the file
      {"GET", "Range: pages=1-2\r\n", 200, whole, "", text},      // a unit we don't know
      {"POST", "Range: bytes=0-0\r\n", 200, whole, "", text},     // ranges are for GET
      {"HEAD", "Range: bytes=0-0\r\n", 206, "", "bytes 0-0/10", text},
      {"GET", "If-Modified-Since: " + equal + "\r\n", 304, "", "", ""},
      {"GET", "If-Modified-Since: " + newer + "\r\n", 304, "", "", ""},
      {"GET", "If-Modified-Since: " + older + "\r\n", 200, whole, "", text},
      {"HEAD", "If-Modified-Since: " + equal + "\r\n", 304, "", "", ""},
      {"POST", "If-Modified-Since: " + equal + "\r\n", 200, whole, "", text},
      {"GET", "If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n", 304, "", "", ""},
      {"GET", "If-Modified-Since: Sun Nov  6 08:49:37 1994\r\n", 304, "", "", ""},
      {"GET", "If-Modified-Since: not a date\r\n", 200, whole, "", text},
      {"GET", "If-Modified-Since: " + equal + "\r\nRange: bytes=0-0\r\n", 304, "", "", ""},
      {"GET", "If-None-Match: *\r\n", 304, "", "", ""},
      {"POST", "If-None-Match: *\r\n", 412, "", "", ""},
      {"GET", "If-None-Match: \"abc\"\r\nIf-Modified-Since: " + equal + "\r\n", 200, whole, "",
       text},
      {"GET", "If-Match: *\r\n", 200, whole, "", text},
      {"GET", "If-Match: \"abc\"\r\n", 412, "", "", ""},
      {"GET", "If-Unmodified-Since: " + older + "\r\n", 412, "", "", ""},
      {"PUT", "If-Unmodified-Since: " + equal + "\r\n", 200, whole, "", text},
      {"GET", "If-Range: " + equal + "\r\nRange: bytes=0-0\r\n", 206, "0", "bytes 0-0/10", text},
      {"GET", "If-Range: " + older + "\r\nRange: bytes=0-0\r\n", 200, whole, "", text},
      {"GET", "If-Range: " + newer + "\r\nRange: bytes=0-0\r\n", 200, whole, "", text},
      {"GET", "If-Range: \"abc\"\r\nRange: bytes=0-0\r\n", 200, whole, "", text},
      {"GET", "If-Range: " + older + "\r\nRange: bytes=10-\r\n", 200, whole, "", text},
      {"GET", "If-Range: " + equal + "\r\nRange: bytes=10-\r\n", 416, unsatisfiable, "bytes */10",
       text},
      {"GET", "If-Range: " + equal + "\r\n", 200, whole, "", text},
  };
  for (const Case& c : cases) {
    std::string label = c.method + " " + c.headers;
    Response r = server.fetch("/ten.txt", c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.body, c.body) << label;
    EXPECT_EQ(r.header("content-range"), c.contentRange) << label;
    EXPECT_EQ(r.header("content-type"), c.contentType) << label;
    // Expected for each status in the table, including 304, 412 and 416.
    EXPECT_EQ(r.header("last-modified"), kModifiedText) << label;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.header("accept-ranges"), "bytes") << label;
      // HEAD has no body to measure, so its length is derived from the row: 10 for the whole file,
      // or 1 with a Content-Range, because the HEAD range row asks for a single byte. A HEAD row
      // with a longer range would need this changed.
      std::size_t length = c.method == "HEAD" ? c.contentRange.empty() ? 10 : 1 : c.body.size();
      EXPECT_EQ(r.header("content-length"), std::to_string(length)) << label;
    }
    if (c.status == 304) {
      EXPECT_FALSE(r.has("content-length")) << label;
    }
  }
}

// One part as a client reads it. A header that isn't found leaves its field empty, so a later
// comparison catches it.
struct Part {
  std::string contentType;
  std::string contentRange;
  std::string data;
};

// Splits a multipart/byteranges body at its boundary; nullopt when it is not well-formed.
std::optional<std::vector<Part>> parseMultipart(const std::string& body,
                                                const std::string& boundary) {
  std::vector<Part> parts;
  std::string delimiter = "--" + boundary;
  // The first delimiter has to open the body with no CRLF before it. Searching backwards from
  // position 0 can match only at the start.
  if (body.rfind(delimiter + "\r\n", 0) != 0) return std::nullopt;
  // At the top of the loop this is the first header byte of a part. For the boundary BOUND the
  // delimiter has 7 characters, so the first part starts at 9.
  std::size_t at = delimiter.size() + 2;
  for (;;) {
    std::size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string::npos) return std::nullopt;
    Part part;
    std::string headers = body.substr(at, headersEnd - at);
    std::size_t line = 0;
    // Takes one header line per turn. The last line has no CRLF left, because the block was cut
    // before it, so its end is set to the size; adding 2 then goes past the size and ends the
    // loop.
    while (line <= headers.size()) {
      std::size_t end = headers.find("\r\n", line);
      if (end == std::string::npos) end = headers.size();
      std::string field = headers.substr(line, end - line);
      // 14 is the length of "Content-Type: " with its blank, and 15 that of "Content-Range: "
      // below.
      if (field.rfind("Content-Type: ", 0) == 0) part.contentType = field.substr(14);
      if (field.rfind("Content-Range: ", 0) == 0) part.contentRange = field.substr(15);
      line = end + 2;
    }
    std::size_t dataStart = headersEnd + 4;
    // The CRLF before a delimiter belongs to the delimiter, not to the data. Looking for both
    // together keeps it out of the part.
    std::size_t next = body.find("\r\n" + delimiter, dataStart);
    if (next == std::string::npos) return std::nullopt;
    part.data = body.substr(dataStart, next - dataStart);
    parts.push_back(part);
    // Steps over the CRLF and the delimiter. What follows decides: "--" closes the body, and a
    // bare CRLF opens another part.
    at = next + 2 + delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0) {
      // Nothing may follow the closing line, so a body with extra bytes at its end counts as not
      // well-formed.
      return at + 4 == body.size() ? std::optional(parts) : std::nullopt;
    }
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
  }
}

TEST_F(FileServerTest, SeveralRangesAsMultipart) {
  RawClient client(server.port());
  // Two requests on one connection: the declared length must be exact for the second to
  // be read from the right place.
  client.send(
      "GET /ten.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=0-1, 4-6,-2\r\n\r\n"
      "GET /ten.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=5-5\r\n\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_FALSE(r->chunked);
  // Each part states its own range, so the response as a whole has none.
  EXPECT_FALSE(r->has("content-range"));
  std::string type = r->header("content-type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Must hold before the boundary is cut out, since the cut assumes the prefix is there.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  auto parts = parseMultipart(r->body, boundary);
  ASSERT_TRUE(parts) << r->body;
  ASSERT_EQ(parts->size(), 3u);
  // In the order asked for. The suffix -2 becomes 8-9, and the three ranges add up to 2 + 3 + 2 =
  // 7 of 10 bytes, few enough to be sent as parts.
  const std::pair<const char*, const char*> expected[] = {
      {"bytes 0-1/10", "01"}, {"bytes 4-6/10", "456"}, {"bytes 8-9/10", "89"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*parts)[i].contentType, "text/plain; charset=utf-8") << i;
    EXPECT_EQ((*parts)[i].contentRange, expected[i].first) << i;
    EXPECT_EQ((*parts)[i].data, expected[i].second) << i;
  }
  // Fails if the first response was longer or shorter than announced, because reading would then
  // start at the wrong byte.
  auto next = client.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 206);
  EXPECT_EQ(next->body, "5");

  // HEAD announces the same length and sends none of it.
  RawClient headClient(server.port());
  headClient.send(
      "HEAD /ten.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=0-1,4-6,-2\r\n\r\n"
      "GET /ten.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  // The argument marks the answer to a HEAD request: it announces a length, but no body follows to
  // be read.
  auto head = headClient.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  // The boundary is random, so the length matches GET's because it has the same size.
  EXPECT_EQ(head->header("content-length"), r->header("content-length"));
  auto after = headClient.readResponse();
  ASSERT_TRUE(after);
  // The second answer reads correctly only if the HEAD response really sent no body bytes.
  EXPECT_EQ(after->body, "0123456789");
}

TEST_F(FileServerTest, ManyRangesAreAnsweredWithTheWholeFile) {
  std::string ranges = "bytes=0-0";
  // Counts up to and including kMaxRanges on top of the first range, giving one more than the
  // limit. Unlike a malformed value, this is answered with 200 and not 416.
  for (std::size_t i = 1; i <= http::kMaxRanges; ++i) ranges += ",0-0";
  Response r = server.fetch("/ten.txt", "Range: " + ranges + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
}

TEST_F(FileServerTest, EmptyFileHasNoRangeToGive) {
  // An open range from 0 needs a byte 0, which an empty file doesn't have. The size in the answer
  // is then 0.
  Response r = server.fetch("/empty.txt", "Range: bytes=0-\r\n");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("content-range"), "bytes */0");
  // On a file with content, a suffix longer than the file shrinks to the whole of it; with nothing
  // to give, it is refused as well.
  Response suffix = server.fetch("/empty.txt", "Range: bytes=-1\r\n");
  EXPECT_EQ(suffix.status, 416);
}

// A sparse file larger than 4 GiB: sizes and offsets need all 64 bits.
TEST_F(FileServerTest, FilesBeyondFourGigabytes) {
  // 5368709127, above what 32 bits can hold. An offset cut to 32 bits would land in the zeros near
  // 1 GiB.
  constexpr std::uint64_t kTailAt = (5ull << 30) + 7;
  {
    // The inner block closes the descriptor before the first request is made.
    sys::UniqueFd fd(::open(web("huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    // Writing far past the end leaves a hole that reads as zeros, so on file systems with sparse
    // files the test needs little disk space.
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, static_cast<off_t>(kTailAt)), 4);
  }
  const std::string size = std::to_string(kTailAt + 4);
  // HEAD checks the size without moving more than 5 GiB over loopback.
  Response head = server.fetch("/huge.bin", "", "HEAD");
  EXPECT_EQ(head.header("content-length"), size);
  Response tail = server.fetch("/huge.bin", "Range: bytes=" + std::to_string(kTailAt) + "-\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "tail");
  EXPECT_EQ(tail.header("content-range"),
            "bytes " + std::to_string(kTailAt) + "-" + std::to_string(kTailAt + 3) + "/" + size);
  Response suffix = server.fetch("/huge.bin", "Range: bytes=-6\r\n");
  // The last six bytes are two zeros from the hole and then the text. The length is given because
  // the expected string starts with NULs.
  EXPECT_EQ(suffix.body, std::string("\0\0tail", 6));
  // Takes bytes from both ends of the file in one response, so the server has to jump over 5 GiB
  // between the parts.
  Response both = server.fetch("/huge.bin", "Range: bytes=0-1,-4\r\n");
  EXPECT_NE(both.body.find("tail"), std::string::npos);
  EXPECT_NE(both.body.find("Content-Range: bytes " + std::to_string(kTailAt) + "-"),
            std::string::npos);
}

}  // namespace
