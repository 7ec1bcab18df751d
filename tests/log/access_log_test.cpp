#include "platform/log/access_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using logging::AccessEntry;

// The time zone for one test, restored afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

std::string line(const AccessEntry& entry) {
  std::string out;
  logging::appendCombinedLine(out, entry);
  return out;
}

// 2000-10-10 13:55:36 UTC, the time of Apache's own example line.
constexpr std::time_t kExampleTime = 971186136;

TEST(AccessLine, Fields) {
  TimeZone utc("UTC");
  struct Case {
    AccessEntry entry;
    std::string expected;
  } cases[] = {
      {{.client = "127.0.0.1",
        .user = "frank",
        .time = kExampleTime,
        .method = "GET",
        .target = "/apache_pb.gif",
        .version = 10,
        .status = 200,
        .bytes = 2326,
        .referer = "http://www.example.com/start.html",
        .userAgent = "Mozilla/4.08 [en] (Win98; I ;Nav)"},
       "127.0.0.1 - frank [10/Oct/2000:13:55:36 +0000] \"GET /apache_pb.gif HTTP/1.0\" 200 2326 "
       "\"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"\n"},
      // Nothing signed in, no referer or agent: "-"; a HEAD sends no body.
      {{.client = "2001:db8::1",
        .time = kExampleTime,
        .method = "HEAD",
        .target = "/",
        .status = 200},
       "2001:db8::1 - - [10/Oct/2000:13:55:36 +0000] \"HEAD / HTTP/1.1\" 200 0 \"-\" \"-\"\n"},
      // A request that could not be read has no request line.
      {{.client = "192.0.2.1", .time = kExampleTime, .status = 400, .bytes = 12},
       "192.0.2.1 - - [10/Oct/2000:13:55:36 +0000] \"-\" 400 12 \"-\" \"-\"\n"},
      // Quotes, backslashes, controls and bytes from 0x7F on, in every quoted field and
      // the user, as nginx writes them.
      {{.client = "10.0.0.1",
        .user = "a\"b\\c",
        .time = kExampleTime,
        .method = "GET",
        .target = "/x?q=\"1\"&r=\\\x7f\xc3\xa9",
        .status = 404,
        .bytes = 10,
        .referer = "http://e/\"><script>",
        .userAgent = std::string_view("ua\t\x01\x1f\0end", 9)},
       "10.0.0.1 - a\\x22b\\x5Cc [10/Oct/2000:13:55:36 +0000] \"GET "
       "/x?q=\\x221\\x22&r=\\x5C\\x7F\\xC3\\xA9 HTTP/1.1\" 404 10 \"http://e/\\x22><script>\" "
       "\"ua\\x09\\x01\\x1F\\x00end\"\n"},
      {{.client = "10.0.0.1",
        .time = kExampleTime,
        .method = "GET",
        .target = "/big",
        .status = 206,
        .bytes = 18446744073709551615u},
       "10.0.0.1 - - [10/Oct/2000:13:55:36 +0000] \"GET /big HTTP/1.1\" 206 18446744073709551615 "
       "\"-\" \"-\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(line(c.entry), c.expected);
}

// Every byte alone in the user agent: the printable ones but '"' and '\' stay, the rest
// are \xHH.
TEST(AccessLine, EveryByteOfAField) {
  TimeZone utc("UTC");
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    std::string got = line({.client = "1.2.3.4", .time = kExampleTime, .userAgent = {&c, 1}});
    std::string field = got.substr(got.find("\"-\" \"") + 5);
    field.resize(field.size() - 2);  // the closing quote and the line feed
    char expected[8];
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      std::snprintf(expected, sizeof expected, "%c", byte);
    } else {
      std::snprintf(expected, sizeof expected, "\\x%02X", byte);
    }
    EXPECT_EQ(field, expected) << byte;
  }
}

TEST(AccessLine, LocalTimeWithItsOffset) {
  struct Case {
    const char* zone;
    std::time_t time;
    const char* expected;
  } cases[] = {
      {"UTC", kExampleTime, "[10/Oct/2000:13:55:36 +0000]"},
      {"Europe/Berlin", kExampleTime, "[10/Oct/2000:15:55:36 +0200]"},
      {"Europe/Berlin", 976456536, "[10/Dec/2000:14:55:36 +0100]"},
      {"America/St_Johns", kExampleTime, "[10/Oct/2000:11:25:36 -0230]"},
      {"Asia/Kolkata", 0, "[01/Jan/1970:05:30:00 +0530]"},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(logging::formatAccessTime(c.time), c.expected) << c.zone;
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AccessLogFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/access-log-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static AccessEntry entry(const std::string& target) {
    return {.client = "127.0.0.1",
            .time = kExampleTime,
            .method = "GET",
            .target = target,
            .status = 200};
  }

 private:
  std::string dir_;
};

// Lines of several loops reach the file at flush(), each whole, each loop's in order.
TEST_F(AccessLogFile, FlushWritesEveryLoopsLines) {
  TimeZone utc("UTC");
  auto opened = logging::AccessLog::open(path("access.log"), 4);
  ASSERT_TRUE(opened.ok()) << opened.error.text();
  constexpr int kPerLoop = 2000;
  std::vector<std::thread> loops;
  for (std::size_t loop = 0; loop < 4; ++loop) {
    loops.emplace_back([&, loop] {
      for (int i = 0; i < kPerLoop; ++i) {
        opened.value->append(loop, entry("/" + std::to_string(loop) + "/" + std::to_string(i)));
      }
    });
  }
  for (auto& thread : loops) thread.join();
  opened.value->flush();
  std::istringstream in(readAll(path("access.log")));
  std::vector<int> next(4, 0);
  int count = 0;
  for (std::string text; std::getline(in, text); ++count) {
    std::size_t at = text.find("\"GET /");
    ASSERT_NE(at, std::string::npos) << text;
    int loop = text[at + 6] - '0';
    ASSERT_TRUE(loop >= 0 && loop < 4) << text;
    EXPECT_EQ(text + "\n",
              line(entry("/" + std::to_string(loop) + "/" + std::to_string(next[loop]))));
    ++next[loop];
  }
  EXPECT_EQ(count, 4 * kPerLoop);
}

// Without a flush, lines reach the file within about a second.
TEST_F(AccessLogFile, LinesReachTheFileWithinASecond) {
  auto opened = logging::AccessLog::open(path("access.log"), 1);
  ASSERT_TRUE(opened.ok());
  opened.value->append(0, entry("/soon"));
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = readAll(path("access.log")).find("/soon") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

// After the file is moved away, lines go on to it until reopen(), then to a new file at
// the path; a file that can't be opened at start is an error with its path.
TEST_F(AccessLogFile, ReopenAfterAMove) {
  auto opened = logging::AccessLog::open(path("access.log"), 2);
  ASSERT_TRUE(opened.ok());
  opened.value->append(0, entry("/before"));
  opened.value->flush();
  ASSERT_EQ(::rename(path("access.log").c_str(), path("access.log.1").c_str()), 0);
  opened.value->append(1, entry("/moved"));
  opened.value->reopen();
  opened.value->flush();
  opened.value->append(0, entry("/after"));
  opened.value.reset();  // the destructor writes what is left
  std::string old = readAll(path("access.log.1"));
  std::string now = readAll(path("access.log"));
  EXPECT_NE(old.find("/before"), std::string::npos) << old;
  EXPECT_NE(old.find("/moved"), std::string::npos) << old;
  EXPECT_EQ(old.find("/after"), std::string::npos) << old;
  EXPECT_EQ(now.find("/moved"), std::string::npos) << now;
  EXPECT_NE(now.find("/after"), std::string::npos) << now;
  struct stat status {};
  ASSERT_EQ(::stat(path("access.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777 & ~0640u, 0u) << std::oct << status.st_mode;

  auto missing = logging::AccessLog::open(path("no/such/dir/access.log"), 1);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error.text(),
            "open " + path("no/such/dir/access.log") + ": no such file or directory");
}

}  // namespace
