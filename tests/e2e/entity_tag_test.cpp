// The configuration's ETag against curl, the reference client: the tag is the first 32
// hex digits of the file's SHA-256 (Debian's sha256sum), If-None-Match gets 304, and a
// save whose If-Match is stale gets 412 and saves nothing, also when several saves made
// from one version arrive together.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using namespace testing_support;

// A Reply left at its defaults, with status 0, is what a failed request gives, so the tests'
// status checks fail on it.
struct Reply {
  int status = 0;
  std::string etag;  // "" when none
  std::string body;
};

// curl -i: the status line, the header fields, a blank line and the body.
Reply curlReply(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "-i"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult run = runCommand(argv);
  Reply reply;
  std::size_t end = run.out.find("\r\n\r\n");
  // Without a blank line `end` is npos: the whole output is then the head and the body stays
  // empty.
  std::string head = run.out.substr(0, end);
  reply.body = end == std::string::npos ? "" : run.out.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9. Output too short for
  // that, as when curl can't connect, leaves the status at 0.
  if (head.size() > 12) reply.status = std::stoi(head.substr(9, 3));
  // `at` stands on the line break before a field, so the status line itself is never looked at.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;
       at = head.find("\r\n", at + 2)) {
    // For the last field the inner find gives npos; the count is then huge, and substr cuts it to
    // what is left.
    std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    // Field names compare without regard to case. The value keeps its quotes, so a test can send
    // it back as it is.
    if (line.size() > 6 && strncasecmp(line.c_str(), "ETag: ", 6) == 0) reply.etag = line.substr(6);
  }
  return reply;
}

std::string sha256sumOf(const std::string& path) {
  // sha256sum prints 64 hex digits, then the file's name.
  return runCommand({"sha256sum", path}).out.substr(0, 64);
}

class EntityTag : public ::testing::Test {
 protected:
  void SetUp() override {
    // Laid out unlike the server's own saves, so a tag made from reformatted JSON would not match
    // the digest of these bytes.
    writeFile(dir / "config.json", "{\"hand\": \"written\"}\n");
    server = ServerProcess::onFreePort(dir.path());
    ASSERT_TRUE(server);
    url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/config";
  }
  // Declared before `server`, so it is destroyed after it: the directory outlasts the process that
  // works in it.
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::string url;
};

TEST_F(EntityTag, IsTheFilesDigestAndIfNoneMatchGets304) {
  Reply got = curlReply({url});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.etag, "\"" + sha256sumOf(dir / "config.json").substr(0, 32) + "\"");
  EXPECT_EQ(got.body, readFile(dir / "config.json"));
  // If-None-Match compares weakly, so the W/ form matches too, as do a list holding the tag and
  // "*".
  for (std::string field :
       {got.etag, "W/" + got.etag, "\"other\", " + got.etag, std::string("*")}) {
    Reply again = curlReply({"-H", "If-None-Match: " + field, url});
    EXPECT_EQ(again.status, 304) << field;
    EXPECT_EQ(again.etag, got.etag) << field;
    EXPECT_EQ(again.body, "") << field;
  }
  EXPECT_EQ(curlReply({"-H", "If-None-Match: \"other\"", url}).status, 200);
  // A save changes the tag; the old one no longer matches.
  ASSERT_EQ(curlReply({"--data", "{\"b\":1}", url}).status, 200);
  Reply saved = curlReply({"-H", "If-None-Match: " + got.etag, url});
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.etag, "\"" + sha256sumOf(dir / "config.json").substr(0, 32) + "\"");
  EXPECT_NE(saved.etag, got.etag);
}

TEST_F(EntityTag, ASaveWithAStaleIfMatchGets412AndSavesNothing) {
  std::string tag = curlReply({url}).etag;
  ASSERT_FALSE(tag.empty());
  std::string before = readFile(dir / "config.json");
  // If-Match compares strongly, so the W/ form of the current tag is refused. The last value is
  // the tag without its quotes: 34 characters become 32.
  for (std::string field : {std::string("\"0123456789abcdef0123456789abcdef\""), "W/" + tag,
                            tag.substr(1, tag.size() - 2)}) {
    Reply refused = curlReply({"-H", "If-Match: " + field, "--data", "{\"b\":1}", url});
    EXPECT_EQ(refused.status, 412) << field;
    EXPECT_EQ(refused.body,
              "someone else has saved the configuration since; load it again before saving\n");
    EXPECT_EQ(readFile(dir / "config.json"), before) << field;
  }
  EXPECT_EQ(curlReply({"-H", "If-Match: " + tag, "--data", "{\"b\":2}", url}).status, 200);
  // The server stores the document indented by two spaces and without a final newline, not the
  // bytes it was sent.
  EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"b\": 2\n}");
  // The tag it saved from is now stale; the new one works, and so does "*".
  EXPECT_EQ(curlReply({"-H", "If-Match: " + tag, "--data", "{\"b\":3}", url}).status, 412);
  // Asked for again because the save of 2 changed the file, and with it the tag.
  std::string now = curlReply({url}).etag;
  EXPECT_EQ(curlReply({"-H", "If-Match: \"x\", " + now, "--data", "{\"b\":4}", url}).status, 200);
  EXPECT_EQ(curlReply({"-H", "If-Match: *", "--data", "{\"b\":5}", url}).status, 200);
  EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"b\": 5\n}");
}

TEST_F(EntityTag, IfMatchSeesAFileEditedByHandAndAMissingFile) {
  std::string tag = curlReply({url}).etag;
  // The edit goes round the server, so a tag remembered from the last request would wrongly still
  // match.
  writeFile(dir / "config.json", "{\"edited\": true}");
  EXPECT_EQ(curlReply({"-H", "If-Match: " + tag, "--data", "{\"b\":1}", url}).status, 412);
  EXPECT_EQ(readFile(dir / "config.json"), "{\"edited\": true}");
  ::unlink((dir / "config.json").c_str());
  // "*" matches any existing file, so with none there it fails, and the refused save must not
  // create one.
  EXPECT_EQ(curlReply({"-H", "If-Match: *", "--data", "{\"b\":1}", url}).status, 412);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
  EXPECT_EQ(curlReply({"--data", "{\"b\":1}", url}).status, 200);  // no If-Match: as ever
}

// In the loop-count suites: saves that arrive together are written as one group.
TEST(SaveGroups, OfSavesMadeFromOneVersionExactlyOneIsSaved) {
  TempDir dir;
  writeFile(dir / "config.json", "{}");
  auto server = ServerProcess::onFreePort(dir.path());
  std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/config";
  std::string tag = curlReply({url}).etag;
  constexpr int kSaves = 16;
  // Sized before the threads start: each writes only its own element, so they need no lock.
  std::vector<int> statuses(kSaves);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSaves; ++i) {
    // `i` is copied because the loop goes on changing it; what is taken by reference lives past
    // the joins.
    clients.emplace_back([&, i] {
      statuses[i] =
          curlReply({"-H", "If-Match: " + tag, "--data", "{\"n\":" + std::to_string(i) + "}", url})
              .status;
    });
  }
  for (std::thread& client : clients) client.join();
  int saved = -1;
  for (int i = 0; i < kSaves; ++i) {
    EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 412) << statuses[i];
    if (statuses[i] == 200) {
      EXPECT_EQ(saved, -1) << "saves " << saved << " and " << i << " both saved";
      saved = i;
    }
  }
  // Fatal, because the comparison below needs the index of a real save.
  ASSERT_NE(saved, -1);
  // The content must be that of the save answered with 200: if client 7 got it, "n" is 7. A save
  // answered 412 that wrote afterwards would show here.
  EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"n\": " + std::to_string(saved) + "\n}");
}

}  // namespace
