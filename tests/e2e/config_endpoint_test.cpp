// "/api/config" against the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace testing_support;

// Runs a real server process in a temporary directory, talks to "/api/config" over raw HTTP, and
// checks both the reply and the configuration file on disk. Tests on the fixture share one
// pattern: put known content in config.json, send a request on a fresh connection, then read the
// file back to see whether it was replaced or left alone. Tests that need other flags or
// environment settings start their own server instead. Helper functions build a request body side
// by side with the canonical text expected for it, so that large documents can be compared in
// full.
class ConfigEndpoint : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are initialised in declaration order and destroyed in reverse, so the directory exists
  // before the server starts in it and outlives the server.
  std::unique_ptr<ServerProcess> server = ServerProcess::onFreePort(dir.path());

  std::string configFile() const { return dir / "config.json"; }

  // Opens a new connection for each call. When no reply comes, the failure is recorded and an
  // empty Response returned, so callers can read its fields without a check of their own.
  Response request(const std::string& method, const std::string& body = "",
                   const std::string& path = "/api/config") {
    RawClient client(server->port());
    client.send(method + " " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    // A reply to HEAD has no body whatever its headers announce, so the reader must know the
    // method or it could wait for bytes that never come.
    auto r = client.readResponse(method == "HEAD");
    // Bodies here reach 64 MiB; the first 80 characters are enough to tell which request failed.
    EXPECT_TRUE(r) << method << " " << body.substr(0, 80);
    return r ? *r : Response{};
  }
};

TEST_F(ConfigEndpoint, GetOfAMissingFile) {
  Response r = request("GET");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "open config.json: no such file or directory\n");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
}

TEST_F(ConfigEndpoint, GetReturnsTheBytesAsStored) {
  // None of the three is valid JSON: GET must pass stored bytes through without parsing them. The
  // explicit length 3 keeps the string from ending at its NUL byte.
  for (std::string content : {std::string("hello"), std::string(), std::string("\xff\x00{", 3)}) {
    writeFile(configFile(), content);
    Response r = request("GET");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, content);
  }
}

TEST_F(ConfigEndpoint, PostSavesTheIndentedCanonicalText) {
  Response saved = request("POST", "{\"b\":2,\"a\":{\"x\":[]}}");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "");
  EXPECT_EQ(saved.header("content-length"), "0");
  EXPECT_FALSE(saved.has("content-type"));
  // Keys come back sorted although "b" was sent first, an empty array stays on one line, and no
  // newline follows the last brace.
  std::string expected = "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": 2\n}";
  EXPECT_EQ(readFile(configFile()), expected);
  EXPECT_EQ(request("GET").body, expected);
  struct stat info {};
  ASSERT_EQ(::stat(configFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~0022u);  // the tests run under umask 022 or tighter
}

// Accepted text is parsed and printed anew, not copied. The last of two equal keys wins, text
// after the first complete value is ignored, and numbers take the precision of a double, so
// 12345678901234567890 becomes 12345678901234567000. Underflow such as 1e-400 gives 0 with its
// sign kept, while overflow such as 1e400 is refused. From 1e21 on, numbers are printed with an
// exponent. A lone surrogate becomes U+FFFD.
TEST_F(ConfigEndpoint, PostCases) {
  struct Case {
    std::string body;
    int status;
    std::string saved;  // the file afterwards; for 400, the previous content stays
  } cases[] = {
      {"null", 200, "null"},
      {" {\"a\":1} trailing garbage {", 200, "{\n  \"a\": 1\n}"},
      {"{\"a\":1,\"a\":2}", 200, "{\n  \"a\": 2\n}"},
      {"{\"n\":1e-400,\"m\":-1e-400}", 200, "{\n  \"m\": -0,\n  \"n\": 0\n}"},
      {"{\"n\":12345678901234567890}", 200, "{\n  \"n\": 12345678901234567000\n}"},
      // Integer parts that are multiples of 2^64, with a fraction after them.
      {"{\"a\": 18446744073709551616.0}", 200, "{\n  \"a\": 18446744073709552000\n}"},
      {"{\"a\": 1844674407370955161600.25}", 200, "{\n  \"a\": 1.8446744073709552e+21\n}"},
      {"{\"a\": -36893488147419103232.5e-3}", 200, "{\n  \"a\": -36893488147419100\n}"},
      {"{\"s\":\"<b>&\\u2028\\ud83d\\ude00\\ud800\"}", 200,
       "{\n  \"s\": \"\\u003cb\\u003e\\u0026\\u2028\xf0\x9f\x98\x80\xef\xbf\xbd\"\n}"},
      {"", 400, ""},
      {"   ", 400, ""},
      {"[1,2]", 400, ""},
      {"\"text\"", 400, ""},
      {"42", 400, ""},
      {"{", 400, ""},
      {"{\"n\":1e400}", 400, ""},
      {"\xef\xbb\xbf{}", 400, ""},
      {"{\"a\" 1}", 400, ""},
  };
  for (const Case& c : cases) {
    // Rewritten for each case, so a refused save shows as "previous" still in place and no case
    // depends on the one before it.
    writeFile(configFile(), "previous");
    Response r = request("POST", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " → " << r.body;
    EXPECT_EQ(readFile(configFile()), c.status == 200 ? c.saved : "previous") << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      // Any message of more than its closing newline passes here; the exact texts are compared in
      // ReadingErrorsSayWhatWentWrong.
      EXPECT_GT(r.body.size(), 1u);
      EXPECT_EQ(r.body.back(), '\n');
    }
  }
}

TEST_F(ConfigEndpoint, ReadingErrorsSayWhatWentWrong) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"[1]", "cannot unmarshal array into the configuration: it must be an object or null\n"},
      {"{\"n\":1e400}", "number 1e400 is out of range\n"},
      {"{", "unexpected end of JSON input\n"},
      {"{\"a\" 1}", "invalid character '1' after object key\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(request("POST", c.body).body, c.message) << c.body;
}

TEST_F(ConfigEndpoint, NestingLimit) {
  // The object counts as the first level: nested(10000) is one object around 9999 arrays. The
  // depth must be at least 2, since 1 would leave "a" without a value.
  auto nested = [](int depth) {  // an object holding depth - 1 arrays inside one another
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(request("POST", nested(10000)).status, 200);
  std::string saved = readFile(configFile());
  // Two spaces per level, on the way in and again on the way out, add up to about 200 MB of text
  // at this depth; its beginning is enough to show that it was indented.
  EXPECT_EQ(saved.substr(0, 9), "{\n  \"a\": ");
  Response refused = request("POST", nested(10001));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(readFile(configFile()), saved);
}

TEST_F(ConfigEndpoint, OtherMethodsAreRefused) {
  // Method names are matched with their case, so "get" is refused, and HEAD isn't answered as a
  // GET.
  for (const char* method : {"HEAD", "PUT", "get", "DELETE", "OPTIONS"}) {
    Response r = request(method);
    EXPECT_EQ(r.status, 405) << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "Method not allowed\n") << method;
    }
  }
}

TEST(ConfigEndpointPaths, MissingDirectoryCreatesNothing) {
  TempDir dir;
  // The relative path is resolved in the server's working directory, and the error repeats it as
  // given on the command line.
  auto server = ServerProcess::onFreePort(dir.path(), {"-config", "nodir/config.json"});
  RawClient client(server->port());
  client.send("POST /api/config HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "open nodir/config.json: no such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "nodir"));
}

TEST_F(ConfigEndpoint, BodyBeyondTheLimitIsRefused) {
  writeFile(configFile(), "previous");
  // The string holds 64 MiB plus 16 bytes, and the JSON around it adds 8. The text is well formed,
  // so the refusal can only come from its size.
  std::string body = "{\"a\":\"" + std::string((64u << 20) + 16, 'x') + "\"}";
  Response r = request("POST", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "request body too large\n");
  EXPECT_EQ(readFile(configFile()), "previous");
}

// A document of about 1 MiB whose canonical text is known.
std::pair<std::string, std::string> largeDocument() {
  std::string body = "{";
  std::string canonical = "{\n";
  for (int i = 0; i < 20000; ++i) {
    // Zero padding makes numeric order equal to sorted key order (k00009 before k00010), so the
    // canonical text can be built in the same pass as the body.
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", i);
    std::string value = "\"" + std::string(40, 'v') + "\"";
    body += std::string(i ? "," : "") + "\"" + key + "\":" + value;
    canonical += std::string(i ? ",\n" : "") + "  \"" + key + "\": " + value;
  }
  return {body + "}", canonical + "\n}"};
}

TEST_F(ConfigEndpoint, CurlPostsALargeDocumentWithExpectContinue) {
  auto [body, canonical] = largeDocument();
  writeFile(dir / "body.json", body);
  // The status goes to stdout through -w while the body is dropped; -v writes the exchange to
  // stderr, where the interim 100 reply can be found. The command runs in the test's directory,
  // which is where @body.json is looked up.
  CommandResult post =
      runCommand({"curl", "-sS", "-v", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                  "@body.json", "-H", "Expect: 100-continue",
                  "http://127.0.0.1:" + std::to_string(server->port()) + "/api/config"},
                 dir.path());
  EXPECT_EQ(post.status, 0) << post.err;
  EXPECT_EQ(post.out, "200");
  EXPECT_NE(post.err.find("HTTP/1.1 100 Continue"), std::string::npos) << post.err;
  CommandResult get = runCommand(
      {"curl", "-sS", "http://127.0.0.1:" + std::to_string(server->port()) + "/api/config"},
      dir.path());
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of a megabyte of text.
  EXPECT_TRUE(get.out == canonical) << get.out.size() << " bytes, expected " << canonical.size();
}

TEST_F(ConfigEndpoint, ConcurrentSavesAndReadsNeverMix) {
  constexpr int kWriters = 4, kReaders = 4, kRounds = 25;
  std::set<std::string> saved;
  std::vector<std::string> bodies;
  // Each writer has its own letter and length (2000, 5000, 8000 and 11000 characters), so a reply
  // that is cut short or joins two saves equals no entry of the saved set.
  for (int w = 0; w < kWriters; ++w) {
    std::string value(2000 + w * 3000, static_cast<char>('a' + w));
    bodies.push_back("{\"w\":\"" + value + "\"}");
    saved.insert("{\n  \"w\": \"" + value + "\"\n}");
  }
  // The file must exist before the readers start, or an early GET would get 500 for a missing file
  // and count as bad.
  request("POST", bodies[0]);
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop changes it while threads run;
    // everything captured by reference lives until the joins below.
    threads.emplace_back([&, w] {
      RawClient client(server->port());
      for (int i = 0; i < kRounds; ++i) {
        client.send("POST /api/config HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                    std::to_string(bodies[w].size()) + "\r\n\r\n" + bodies[w]);
        auto r = client.readResponse();
        if (!r || r->status != 200) ++bad;
      }
    });
  }
  for (int reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back([&] {
      RawClient client(server->port());
      for (int i = 0; i < kRounds * 2; ++i) {
        client.send("GET /api/config HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = client.readResponse();
        ++reads;
        // The readers search this set at the same time without a lock, which holds as long as
        // nothing inserts into it once the threads have started.
        if (!r || r->status != 200 || !saved.count(r->body)) ++bad;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(reads, kReaders * kRounds * 2);
  EXPECT_TRUE(saved.count(readFile(configFile())));
  // No temporary file is left beside the configuration.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // Matching any name that contains "config" also counts a temporary file whose name is derived
    // from config.json.
    if (entry.path().filename().string().find("config") != std::string::npos) ++files;
  }
  EXPECT_EQ(files, 1);
}

}  // namespace

// A refused outermost array is read for errors only: the same texts however large.
TEST_F(ConfigEndpoint, LargeRefusedArrayGetsTheSameText) {
  writeFile(configFile(), "previous");
  std::string zeros = "[";
  for (int i = 0; i < 4'000'000; ++i) zeros += i ? ",0" : "0";
  Response r = request("POST", zeros + "]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "cannot unmarshal array into the configuration: it must be an object or null\n");
  // Errors of the text outrank the wrong outermost type: the out-of-range number after four
  // million zeros is what gets reported. Without the closing bracket, the unexpected end outranks
  // the number too.
  r = request("POST", zeros + ",1e400]");
  EXPECT_EQ(r.body, "number 1e400 is out of range\n");
  r = request("POST", zeros + ",1e400");
  EXPECT_EQ(r.body, "unexpected end of JSON input\n");
  EXPECT_EQ(readFile(configFile()), "previous");
}

// Members out of order around a long array, saved and read back in canonical form.
std::pair<std::string, std::string> reorderedDocument(int elements) {
  // Sent with "b" before "a" and "y" before "x", with 0.50 and a bare "<", so the canonical form
  // differs in order, number format and escaping. There must be at least one element, because an
  // empty array would be printed as [] on one line.
  std::string body = "{\"b\":[";
  std::string canonical =
      "{\n  \"a\": {\n    \"x\": \"\\u003c\",\n    \"y\": 1\n  },\n  \"b\": [\n";
  for (int i = 0; i < elements; ++i) {
    body += i ? ",0.50" : "0.50";
    canonical += i ? ",\n    0.5" : "    0.5";
  }
  body += "],\"a\":{\"y\":1,\"x\":\"<\"}}";
  canonical += "\n  ]\n}";
  return {body, canonical};
}

TEST_F(ConfigEndpoint, LargeDocumentReadsBackInCanonicalForm) {
  auto [body, canonical] = reorderedDocument(2'000'000);
  EXPECT_EQ(request("POST", body).status, 200);
  Response r = request("GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == canonical) << r.body.size() << " bytes, expected " << canonical.size();
}

TEST(ConfigEndpointBudget, SaveBeyondTheBudgetIsRefusedAndTouchesNothing) {
  TempDir dir;
  // With five bytes per element, the 400,000 elements below make about 2 MB of text, so a single
  // document is already past this budget.
  auto server =
      ServerProcess::onFreePort(dir.path(), {}, {"CONFIG_SERVER_SAVE_BUDGET_BYTES=1000000"});
  std::string config = dir / "config.json";
  writeFile(config, "previous");
  auto post = [&](const std::string& body) {
    RawClient client(server->port());
    client.send("POST /api/config HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = client.readResponse();
    EXPECT_TRUE(r);
    return r ? *r : Response{};
  };
  auto [large, canonical] = reorderedDocument(400'000);  // 2 MB of text
  for (int round = 0; round < 3; ++round) {              // and the budget is given back each time
    Response r = post(large);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body,
              "too many large configuration documents are being saved at once; try again later\n");
    EXPECT_EQ(readFile(config), "previous");
  }
  // Errors of the text come first, also past the budget.
  EXPECT_EQ(post(large.substr(0, large.size() - 1)).body, "unexpected end of JSON input\n");
  // Dropping the last brace and adding a member keeps the syntax whole. The bad number then stands
  // at the very end, so the server must read on after the budget is used up to report it.
  EXPECT_EQ(post(large.substr(0, large.size() - 1) + ",\"c\":1e400}").body,
            "number 1e400 is out of range\n");
  EXPECT_EQ(readFile(config), "previous");
  // About 5 KB of text. Its success after all those refusals shows that none of them kept a share
  // of the budget.
  auto [small, smallCanonical] = reorderedDocument(1000);
  EXPECT_EQ(post(small).status, 200);
  EXPECT_EQ(readFile(config), smallCanonical);
}
