// The front end's files from "web" in the real binary's working directory, with real
// clients (curl, wget) as well as raw requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sys/sys.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

// Sun, 06 Nov 1994 08:49:37 GMT, the fixtures' modification time.
constexpr std::int64_t kModified = 784111777;
// The same instant as kModified in the form HTTP uses. It serves both as the expected
// Last-Modified and as the date given to curl, so the two constants must change together.
const std::string kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

// Sets the access and the modification time alike. The nanoseconds are zero because HTTP dates
// have whole seconds only, so a comparison with the header's date can be exact.
void setModified(const std::string& path, std::int64_t seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Sends one request on a connection of its own and follows no redirect. The target goes out
// exactly as given, which the traversal tests need, so the caller does the escaping. Each line in
// headers must end in CRLF, because the blank line that ends the head is added right after them.
Response fetch(std::uint16_t port, const std::string& target, const std::string& headers = "",
               const std::string& method = "GET") {
  RawClient client(port);
  client.send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n");
  // A response to HEAD has no body even when its headers state a length, so the reader has to be
  // told.
  auto r = client.readResponse(method == "HEAD");
  EXPECT_TRUE(r) << method << " " << target;
  // Without a response the test is already marked as failed. The empty one lets the caller's
  // checks run on.
  return r ? *r : Response{};
}

// sha256sum prints 64 hex digits and then the file name; only the digits are kept, so files at
// different paths can be compared.
std::string sha256(const std::string& path) {
  CommandResult r = runCommand({"sha256sum", path});
  return r.out.substr(0, 64);
}

// The tree every test starts from, in the server's working directory.
class StaticFiles : public ::testing::Test {
 protected:
  // Declared before the server and therefore destroyed after it: the server goes first, then the
  // directory it works in.
  TempDir dir;
  std::unique_ptr<ServerProcess> server;

  std::string web(const std::string& name) const { return dir / ("web/" + name); }
  // The path must already be percent-encoded. Usable only once SetUp has started the server, whose
  // port it needs.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }

  void SetUp() override {
    ::mkdir((dir / "web").c_str(), 0755);
    writeFile(web("index.html"), "<!doctype html><p>front end</p>");
    writeFile(web("ten.txt"), "0123456789");
    setModified(web("ten.txt"), kModified);
    ::mkdir(web("sub").c_str(), 0755);
    writeFile(web("sub/page.js"), "let x = 1;");
    ::mkdir(web("names").c_str(), 0755);
    // Names that need escaping in HTML, in a URL or in both; the last one has a two-byte UTF-8
    // character. Each file contains its own name, so a followed link proves that it led to the
    // right file.
    for (const char* name : {"a&b", "<x>", "say \"hi\"", "it's", "two words", "caf\xc3\xa9"}) {
      writeFile(web("names/") + name, name);
    }
    ::mkdir(web("names/dir one").c_str(), 0755);
    // Lies beside "web", not in it: the target that the traversal requests must not reach.
    writeFile(dir / "secret.txt", "not for the web");
    server = ServerProcess::onFreePort(dir.path());
  }
};

TEST_F(StaticFiles, IndexRedirectsAndListing) {
  Response index = fetch(server->port(), "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><p>front end</p>");
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");

  // The first group of locations is relative to the requested path: from "/sub", "sub/" leads to
  // "/sub/", and from "/ten.txt/", "../ten.txt" leads to "/ten.txt". A query is carried over.
  struct Redirect {
    std::string target;
    std::string location;
  } redirects[] = {
      {"/index.html", "./"},
      {"/index.html?v=2", "./?v=2"},
      {"/sub", "sub/"},
      {"/sub?a=1", "sub/?a=1"},
      {"/ten.txt/", "../ten.txt"},
      {"/sub/page.js/?q", "../page.js?q"},
      {"/names/dir%20one", "dir%20one/"},
      // Non-canonical paths are the router's: an absolute location to the cleaned path.
      {"/sub/../ten.txt", "/ten.txt"},
      {"//sub/", "/sub/"},
  };
  for (const Redirect& r : redirects) {
    Response got = fetch(server->port(), r.target);
    EXPECT_EQ(got.status, 301) << r.target;
    EXPECT_EQ(got.header("location"), r.location) << r.target;
  }

  // Done only now because creating the entries in SetUp changed the directory's own modification
  // time.
  setModified(web("names"), kModified);
  Response listing = fetch(server->port(), "/names/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(listing.header("last-modified"), kModifiedText);
  // Entries are in byte order of the raw names, so "<" (0x3C) comes before "a". Each name is
  // escaped twice in different ways: "&" becomes "%26" in the link and "&amp;" in the text. A
  // directory has a slash in both.
  EXPECT_EQ(listing.body,
            "<pre>\n"
            "<a href=\"%3Cx%3E\">&lt;x&gt;</a>\n"
            "<a href=\"a%26b\">a&amp;b</a>\n"
            "<a href=\"caf%C3%A9\">caf\xc3\xa9</a>\n"
            "<a href=\"dir%20one/\">dir one/</a>\n"
            "<a href=\"it%27s\">it&#39;s</a>\n"
            "<a href=\"say%20%22hi%22\">say &#34;hi&#34;</a>\n"
            "<a href=\"two%20words\">two words</a>\n"
            "</pre>\n");
  // curl follows each link to its file, whose content is its name.
  const std::pair<const char*, const char*> links[] = {
      {"a%26b", "a&b"},   {"%3Cx%3E", "<x>"},           {"say%20%22hi%22", "say \"hi\""},
      {"it%27s", "it's"}, {"two%20words", "two words"}, {"caf%C3%A9", "caf\xc3\xa9"}};
  for (const auto& [link, name] : links) {
    // The "*" for --noproxy keeps a proxy set in the environment from getting these local
    // requests.
    CommandResult r = runCommand({"curl", "-sS", "--noproxy", "*", url("/names/") + link});
    EXPECT_EQ(r.status, 0) << link << r.err;
    EXPECT_EQ(r.out, name) << link;
  }
}

TEST_F(StaticFiles, FailuresAndTraversal) {
  // The encoded dots get 404 at once, not the 301 that raw ones get below, so the router does not
  // clean them. "%5c" is a backslash, and "%c0%ae" and "%c0%af" are overlong UTF-8 forms of "."
  // and "/", which must not be taken for those characters.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/missing.html", 404, "404 page not found\n"},
      {"/ten.txt/x", 404, "404 page not found\n"},
      {"/a%00b", 500, "500 Internal Server Error\n"},
      {"/%00/x", 500, "500 Internal Server Error\n"},
      // The route table's paths with a difference belong to the files.
      {"/api/config/", 404, "404 page not found\n"},
      {"/API/CONFIG", 404, "404 page not found\n"},
      // Nothing outside "web" is reachable.
      {"/%2e%2e/secret.txt", 404, "404 page not found\n"},
      {"/..%2fsecret.txt", 404, "404 page not found\n"},
      {"/sub/%2e%2e%2f%2e%2e%2fsecret.txt", 404, "404 page not found\n"},
      {"/..%5csecret.txt", 404, "404 page not found\n"},
      {"/..\\secret.txt", 404, "404 page not found\n"},
      {"/%c0%ae%c0%ae/secret.txt", 404, "404 page not found\n"},
      {"/%c0%ae%c0%ae%c0%afsecret.txt", 404, "404 page not found\n"},
      {"/.%2e/secret.txt", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Response r = fetch(server->port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Raw ".." segments are cleaned by the router first, and land inside "web".
  for (const char* target : {"/../secret.txt", "/sub/../../secret.txt", "/../../../etc/passwd"}) {
    Response r = fetch(server->port(), target);
    EXPECT_EQ(r.status, 301) << target;
    // "/sub/../../secret.txt" is cleaned to "/secret.txt", which means "web/secret.txt". No such
    // file exists, so following the redirect ends in 404.
    EXPECT_EQ(fetch(server->port(), r.header("location")).status, 404) << target;
  }
  // Without --path-as-is curl would remove the ".." itself before sending. With -L the code
  // printed is that of the last response, hence 404 and not 301.
  CommandResult curl = runCommand({"curl", "-sS", "--noproxy", "*", "--path-as-is", "-o",
                                   "/dev/null", "-w", "%{http_code}", "-L", url("/../secret.txt")});
  EXPECT_EQ(curl.out, "404");
}

TEST_F(StaticFiles, CurlRangesAndConditionals) {
  // Returns the body, a newline and the status code: the first byte alone gives "0\n206". With "-o
  // /dev/null" the body is dropped and "\n416" is left.
  auto curl = [this](std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url("/ten.txt"));
    return runCommand(argv).out;
  };
  EXPECT_EQ(curl({"-r", "0-0"}), "0\n206");
  // "-3" asks for the last three bytes and "4-" for all from offset 4. "20-30" begins past the end
  // of the ten bytes, so it cannot be satisfied.
  EXPECT_EQ(curl({"-r", "-3"}), "789\n206");
  EXPECT_EQ(curl({"-r", "4-"}), "456789\n206");
  EXPECT_EQ(curl({"-r", "20-30", "-o", "/dev/null"}), "\n416");
  // With a date, -z sends If-Modified-Since. The file's own time or a later one gives 304, and a
  // day earlier gives the whole file.
  EXPECT_EQ(curl({"-z", kModifiedText}), "\n304");
  EXPECT_EQ(curl({"-z", "Sat, 05 Nov 1994 08:49:37 GMT"}), "0123456789\n200");
  EXPECT_EQ(curl({"-z", "Mon, 07 Nov 1994 08:49:37 GMT"}), "\n304");
  // "-z -DATE" asks If-Unmodified-Since.
  EXPECT_EQ(curl({"-z", "-Sat, 05 Nov 1994 08:49:37 GMT"}), "\n412");
  // A local file's time: the same file copied with its time is not modified.
  std::string copy = dir / "copy.txt";
  writeFile(copy, "0123456789");
  setModified(copy, kModified);
  EXPECT_EQ(curl({"-z", copy}), "\n304");

  // Two ranges: curl receives the multipart body as it is.
  CommandResult multi =
      runCommand({"curl", "-sS", "--noproxy", "*", "-r", "0-1,8-9", "-D", "-", url("/ten.txt")});
  EXPECT_NE(multi.out.find("Content-Type: multipart/byteranges; boundary="), std::string::npos);
  // The blank line ends the part's headers, and exactly the two bytes asked for follow. The 10 is
  // the length of the whole file.
  EXPECT_NE(multi.out.find("Content-Range: bytes 0-1/10\r\n\r\n01\r\n"), std::string::npos);
  EXPECT_NE(multi.out.find("Content-Range: bytes 8-9/10\r\n\r\n89\r\n"), std::string::npos);
}

TEST_F(StaticFiles, ResumedDownloadsMatchTheFile) {
  const std::string content = patterned(3 << 20);
  writeFile(web("big.bin"), content);
  TempDir downloads;

  // wget continues a partial file it finds under the same name.
  writeFile(downloads / "big.bin", content.substr(0, (1 << 20) + 12345));
  // With -S wget prints the response headers to its standard error, where the checks below look
  // for them. --no-config keeps settings of the machine out.
  CommandResult wget = runCommand(
      {"wget", "--no-config", "--no-proxy", "-nv", "-S", "-c", url("/big.bin")}, downloads.path());
  ASSERT_EQ(wget.status, 0) << wget.err;
  EXPECT_NE(wget.err.find("HTTP/1.1 206 Partial Content"), std::string::npos) << wget.err;
  // The partial file has 1048576 + 12345 = 1060921 bytes, so the rest starts at that offset. The
  // file has 3 * 1048576 = 3145728 bytes, and its last offset is one less.
  EXPECT_NE(wget.err.find("Content-Range: bytes 1060921-3145727/3145728"), std::string::npos)
      << wget.err;
  EXPECT_EQ(sha256(downloads / "big.bin"), sha256(web("big.bin")));

  // curl -C -: the bytes already there are kept, which shows that only the rest came.
  std::string marked = std::string(777777, 'M');
  // These bytes differ from the real content on purpose: a download from the start would overwrite
  // them.
  writeFile(downloads / "resumed.bin", marked);
  CommandResult curl = runCommand({"curl", "-sS", "--noproxy", "*", "-C", "-", "-o",
                                   downloads / "resumed.bin", url("/big.bin")});
  ASSERT_EQ(curl.status, 0) << curl.err;
  // Compared inside EXPECT_TRUE, so that a failure does not print strings of 3 MiB.
  EXPECT_TRUE(readFile(downloads / "resumed.bin") == marked + content.substr(marked.size()));
}

TEST_F(StaticFiles, LargeSparseFileStreamsWithFlatMemory) {
  constexpr std::uint64_t kSize = 1ull << 30;
  // The server's resident memory may grow by less than this while it sends the file.
  constexpr long kAllowedGrowthKiB = 64 * 1024;
  {
    sys::UniqueFd fd(::open(web("sparse.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    // Extending an empty file this way leaves a hole: it reads as 1 GiB of zeros but takes hardly
    // any disk space. The descriptor is closed at the end of the block, before the server opens
    // the file.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kSize)), 0);
  }
  // Reads the number after "VmRSS:", which is 6 characters long; atol skips the blanks and stops
  // at the unit. Without such a line the result is -1, which can never raise the peak.
  auto residentKiB = [this]() -> long {
    std::string status = readFile("/proc/" + std::to_string(server->pid()) + "/status");
    std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
  };
  EXPECT_EQ(fetch(server->port(), "/ten.txt").status, 200);  // warmed up
  long before = residentKiB();
  ASSERT_GT(before, 0);

  TempDir outputs;
  // Runs beside the test, so that memory can be sampled during the transfer. Its output goes to
  // files, read after it has ended.
  Process curl({"curl", "-sS", "--noproxy", "*", "--max-time", "120", "-o", "/dev/null", "-w",
                "%{size_download}", url("/sparse.bin")},
               "/tmp", {}, outputs / "out", outputs / "err");
  long peak = before;
  std::optional<int> status;
  // 24000 rounds of 5 ms make 120 seconds, the same limit that curl gets through --max-time.
  for (int i = 0; i < 24000 && !(status = curl.wait(0)); ++i) {  // at most ~2 minutes
    peak = std::max(peak, residentKiB());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(status) << "the download did not end";
  EXPECT_EQ(*status, 0) << readFile(outputs / "err");
  EXPECT_EQ(readFile(outputs / "out"), std::to_string(kSize));
  // The limit is 65536 KiB. A server that held the whole file in memory would grow by 1048576 KiB,
  // sixteen times as much.
  EXPECT_LT(peak - before, kAllowedGrowthKiB) << "before " << before << " KiB, peak " << peak;
}

TEST(StaticWithoutWeb, NotFoundWhileTheApiWorks) {
  TempDir dir;
  writeFile(dir / "config.json", "{}");
  auto server = ServerProcess::onFreePort(dir.path());
  for (const char* target : {"/", "/index.html?x", "/app.js"}) {
    Response r = fetch(server->port(), target);
    if (std::string(target) == "/index.html?x") {
      EXPECT_EQ(r.status, 301);  // redirected before anything is opened
      continue;
    }
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  Response config = fetch(server->port(), "/api/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body, "{}");
  // The directory is looked up anew for each request.
  ::mkdir((dir / "web").c_str(), 0755);
  // The server has been running without "web" until now, so the next request succeeds only if
  // nothing about its absence was remembered.
  writeFile(dir / "web/index.html", "now here");
  EXPECT_EQ(fetch(server->port(), "/").body, "now here");
}

// File modes only bind a server that is not root: as root, the server runs as "nobody".
TEST(StaticPermissions, ForbiddenFiles) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ::mkdir((dir / "web").c_str(), 0755);
  writeFile(dir / "web/locked.txt", "x");
  ::chmod((dir / "web/locked.txt").c_str(), 0);
  ::mkdir((dir / "web/lockeddir").c_str(), 0);
  ::mkdir((dir / "web/private").c_str(), 0755);
  writeFile(dir / "web/private/index.html", "hidden");
  ::chmod((dir / "web/private/index.html").c_str(), 0);
  writeFile(dir / "web/open.txt", "open");

  std::unique_ptr<ServerProcess> asUser;
  // Only one of the two servers is started. Both put their port into the same variable, so the
  // requests below are the same for either.
  std::optional<Process> asNobody;
  std::uint16_t port = 0;
  std::string stderrPath = dir / "nobody-stderr";
  if (::geteuid() != 0) {
    asUser = ServerProcess::onFreePort(dir.path());
    port = asUser->port();
  } else {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    // A copy the unprivileged user can surely run, whatever the build tree's modes.
    std::string binary = dir / "config-server";
    std::filesystem::copy_file(serverBinary(), binary);
    ::chmod(binary.c_str(), 0755);
    port = freePort();
    // Drops the user, the group and the supplementary groups, since any of root's left over could
    // still open the files. "t" is the Host that fetch sends. Standard error goes to a file, which
    // is checked at the end.
    asNobody.emplace(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups", binary, "-addr",
                                 "127.0.0.1:" + std::to_string(port), "-allowed-hosts", "t"},
        dir.path(), std::vector<std::string>{"CONFIG_SERVER_STALL_REPORT_MS=500"}, "/dev/null",
        stderrPath);
    bool listening = false;
    for (int i = 0; i < 1000 && !listening; ++i) {
      listening = canConnect(port);
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(listening) << readFile(stderrPath);
  }
  EXPECT_EQ(fetch(port, "/open.txt").body, "open");
  Response locked = fetch(port, "/locked.txt");
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body, "403 Forbidden\n");
  // A directory with mode 0 can neither be listed nor searched, so a name in it is forbidden too,
  // not reported as missing.
  EXPECT_EQ(fetch(port, "/lockeddir/").status, 403);
  EXPECT_EQ(fetch(port, "/lockeddir/x").status, 403);
  Response listing = fetch(port, "/private/");
  EXPECT_EQ(listing.status, 200);
  // An index file that cannot be read does not make its directory forbidden: the listing is sent
  // instead and names the file, but its content stays hidden.
  EXPECT_EQ(listing.body, "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n");
  if (asNobody) {
    // Ended before its log is read. None of the markers may be in it, so the refused requests
    // caused neither a stall report nor a sanitizer error.
    asNobody->kill();
    std::string log = readFile(stderrPath);
    for (const char* marker : {"stall:", "AddressSanitizer", "runtime error:"}) {
      EXPECT_EQ(log.find(marker), std::string::npos) << log;
    }
  }
}

}  // namespace
