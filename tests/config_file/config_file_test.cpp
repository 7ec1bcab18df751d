#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "support/json_values.hpp"

namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards even when a test made it read-only.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/config_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    for (auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) ::chmod(entry.path().c_str(), 0700);
    }
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Root ignores permissions, so as root `body` runs in a child process as "nobody",
  // which then owns the test directory; the child's failures come back as its output.
  void runUnprivileged(const std::function<void()>& body) {
    if (::geteuid() != 0) return body();
    runInChild([&] {
      becomeNobody();
      body();
    });
  }

  // Runs `body` in a child process, whose changes to the process (user, mount namespace)
  // end with it; the child's failures come back as its output.
  void runInChild(const std::function<void()>& body) {
    EXPECT_EXIT(
        {
          ::testing::TestPartResultArray results;
          {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            body();
          }
          for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& r = results.GetTestPartResult(i);
            std::fprintf(stderr, "%s:%d: %s\n", r.file_name(), r.line_number(), r.message());
          }
          std::_Exit(results.size() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  void becomeNobody() {
    constexpr uid_t kNobody = 65534;
    bool owned = ::lchown(dir_.c_str(), kNobody, kNobody) == 0;
    for (auto& entry : fs::recursive_directory_iterator(dir_)) {
      owned = owned && ::lchown(entry.path().c_str(), kNobody, kNobody) == 0;
    }
    if (!owned || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
        ::setuid(kNobody) != 0) {
      std::fprintf(stderr, "can't become nobody: %s\n", std::strerror(errno));
      std::_Exit(2);
    }
  }

  // Names in the test directory, sorted: shows leftover temporary files.
  std::vector<std::string> entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(sub.empty() ? dir_ : path(sub))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void checkInPlaceFallback();
  void checkLoadsSeeOneWholeSave(bool readOnlyDirectory);

  std::string dir_;
};

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Sets the file-creation mask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

json::Value object(std::vector<std::pair<std::string, double>> members) {
  json::Object object;
  for (auto& [key, number] : members) object.push_back({key, json::Value(number)});
  json_test::normalizeObject(object);
  return json::Value(std::move(object));
}

json::Value paddedDocument(int writer, int round, std::size_t padding) {
  json::Object object;
  object.push_back({"pad", json::Value(std::string(padding, static_cast<char>('a' + writer)))});
  object.push_back({"round", json::Value(static_cast<double>(round))});
  return json::Value(std::move(object));
}

std::string indented(const json::Value& document) {
  std::string text;
  EXPECT_FALSE(json::writeIndented(document, text, "", "  "));
  return text;
}

// ---- LoadConfig ----

TEST_F(ConfigFileTest, LoadFailuresNameOperationPathAndReason) {
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {path("missing.json"), "open " + path("missing.json") + ": no such file or directory"},
      {path("nodir/config.json"),
       "open " + path("nodir/config.json") + ": no such file or directory"},
      {path("sub"), "read " + path("sub") + ": is a directory"},
  };
  for (const Case& c : cases) {
    sys::Result<std::string> result = config::LoadConfig(c.path);
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error.text(), c.text);
  }
}

TEST_F(ConfigFileTest, LoadReturnsRawBytesAsTheyAre) {
  static const char kBinary[] = "nul\0inside\xff\xfe invalid utf-8\n";
  std::string large(3 * 64 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const std::string contents[] = {
      "",
      "not json at all {",
      std::string(kBinary, sizeof kBinary - 1),
      large,
  };
  for (const std::string& content : contents) {
    writeFile(path("config.json"), content);
    sys::Result<std::string> result = config::LoadConfig(path("config.json"));
    ASSERT_TRUE(result.ok()) << result.error.text();
    EXPECT_EQ(result.value, content) << "size " << content.size();
    std::optional<sys::Result<std::string>> quick =
        config::tryLoadConfigWithoutWaiting(path("config.json"));
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->value, content);
  }
}

TEST_F(ConfigFileTest, LoadReadsPastAReportedSizeOfZero) {
  // Files under /proc report size 0 and still have content.
  sys::Result<std::string> result = config::LoadConfig("/proc/self/status");
  ASSERT_TRUE(result.ok()) << result.error.text();
  EXPECT_NE(result.value.find("\nUmask:"), std::string::npos);
}

// Descriptors this process has open now.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Loads keep the file open between calls; each change to what the path names must show
// in the next load exactly as a fresh open would see it.
TEST_F(ConfigFileTest, EachLoadSeesTheFileAsItIsNow) {
  const std::string config = path("config.json");
  auto expectLoad = [&](const std::string& step, const std::string& content,
                        const std::string& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // the first opens, the second reuses
      sys::Result<std::string> loaded = config::LoadConfig(config);
      EXPECT_EQ(loaded.error.text(), error) << step;
      EXPECT_EQ(loaded.value, content) << step;
      std::optional<sys::Result<std::string>> quick = config::tryLoadConfigWithoutWaiting(config);
      ASSERT_TRUE(quick.has_value());
      EXPECT_EQ(quick->value, content) << step;
    }
  };
  (void)config::LoadConfig(path("missing"));  // lets go of a file an earlier load kept
  int before = openDescriptors();
  writeFile(config, "first");
  expectLoad("created", "first", "");
  writeFile(path("next"), "renamed over it");
  ASSERT_EQ(::rename(path("next").c_str(), config.c_str()), 0);
  expectLoad("renamed over", "renamed over it", "");
  writeFile(config, "same size now!!");  // in place, same inode, same length
  expectLoad("rewritten in place", "same size now!!", "");
  writeFile(config, "grown in place to a longer text");
  expectLoad("grown", "grown in place to a longer text", "");
  ASSERT_EQ(::truncate(config.c_str(), 5), 0);
  expectLoad("truncated", "grown", "");
  ASSERT_EQ(::unlink(config.c_str()), 0);
  expectLoad("removed", "", "open " + config + ": no such file or directory");
  EXPECT_EQ(openDescriptors(), before) << "a removed file is still held open";
  ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
  expectLoad("a directory", "", "read " + config + ": is a directory");
  ASSERT_EQ(::rmdir(config.c_str()), 0);
  writeFile(path("target"), "through a link");
  ASSERT_EQ(::symlink("target", config.c_str()), 0);
  expectLoad("a link", "through a link", "");
  writeFile(path("target"), "the link's target changed");
  expectLoad("the target rewritten", "the link's target changed", "");
  EXPECT_LE(openDescriptors(), before + 1);
  EXPECT_EQ(config::LoadConfig(path("missing")).error.text(),
            "open " + path("missing") + ": no such file or directory");
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ConfigFileTest, ALoadAfterTheFileBecameUnreadableFails) {
  const std::string config = path("config.json");
  writeFile(config, "{}");
  runUnprivileged([&] {
    ASSERT_EQ(config::LoadConfig(config).value, "{}");
    ASSERT_EQ(::chmod(config.c_str(), 0), 0);
    EXPECT_EQ(config::LoadConfig(config).error.text(), "open " + config + ": permission denied");
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
    EXPECT_EQ(config::LoadConfig(config).value, "{}");
  });
}

// ---- SaveConfig: content ----

TEST_F(ConfigFileTest, SaveWritesTheIndentedTextWithoutTrailingLineFeed) {
  struct Case {
    json::Value document;
    std::string text;
  };
  Case cases[] = {
      {object({{"a", 1}}), "{\n  \"a\": 1\n}"},
      {object({{"b", 2}, {"a", 0.5}}), "{\n  \"a\": 0.5,\n  \"b\": 2\n}"},
      {object({}), "{}"},
      {json::Value(), "null"},
  };
  // Longer first, so that a file that isn't cut to the new length shows.
  writeFile(path("config.json"), std::string(200, 'x'));
  for (const Case& c : cases) {
    ASSERT_FALSE(config::SaveConfig(path("config.json"), c.document));
    EXPECT_EQ(readBytes(path("config.json")), c.text);
    EXPECT_EQ(config::LoadConfig(path("config.json")).value, c.text);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, SaveOfAnUnwritableDocumentReturnsTheWriterErrorAndTouchesNothing) {
  json::Object members;
  members.push_back({"x", json::Value(std::numeric_limits<double>::infinity())});
  json::Value document(std::move(members));
  std::string expected;
  sys::Error writerError = json::writeIndented(document, expected, "", "  ");
  ASSERT_TRUE(writerError);

  writeFile(path("config.json"), "old");
  const std::string targets[] = {path("config.json"), path("new.json")};
  for (const std::string& target : targets) {
    sys::Error e = config::SaveConfig(target, document);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), writerError.text());
  }
  EXPECT_EQ(readBytes(path("config.json")), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

// ---- SaveConfig: permissions ----

TEST_F(ConfigFileTest, NewFileGets0644LessTheUmask) {
  struct Case {
    mode_t mask;
    mode_t mode;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0644}};
  for (const Case& c : cases) {
    std::string target = path("new-" + std::to_string(c.mask) + ".json");
    {
      UmaskScope scope(c.mask);
      ASSERT_FALSE(config::SaveConfig(target, object({{"a", 1}})));
    }
    EXPECT_EQ(modeOf(target), c.mode) << "umask " << std::oct << c.mask;
  }
}

TEST_F(ConfigFileTest, ExistingFileKeepsItsPermissionsWhateverTheUmask) {
  UmaskScope scope(077);
  for (mode_t mode : {0600, 0604, 0640, 0755}) {
    std::string target = path("existing-" + std::to_string(mode) + ".json");
    writeFile(target, "old", mode);
    ASSERT_FALSE(config::SaveConfig(target, object({{"a", 1}})));
    EXPECT_EQ(modeOf(target), mode) << std::oct << mode;
    EXPECT_EQ(readBytes(target), "{\n  \"a\": 1\n}");
  }
}

// The temporary file holds the new text before it is in place: while it is written,
// only the owner may read it, whatever the target's mode and the umask.
TEST_F(ConfigFileTest, TemporaryFileIs0600WhileItIsWritten) {
  UmaskScope scope(0);
  const std::string target = path("config.json");
  writeFile(target, "old", 0644);
  json::Object members;
  members.push_back({"pad", json::Value(std::string(32u << 20, 'p'))});
  const json::Value document(std::move(members));
  constexpr int kMaxSaves = 5;
  constexpr auto kWatchLimit = std::chrono::seconds(60);
  auto deadline = std::chrono::steady_clock::now() + kWatchLimit;

  // The modes seen, without repeats: 0600, and at the very end the target's own mode,
  // which it gets just before the rename.
  std::vector<mode_t> seen;
  for (int save = 0; save < kMaxSaves && seen.empty(); ++save) {
    std::atomic<bool> done{false};
    std::thread saver([&] {
      EXPECT_FALSE(config::SaveConfig(target, document));
      done = true;
    });
    while (!done && std::chrono::steady_clock::now() < deadline) {
      for (auto& entry : fs::directory_iterator(dir_)) {
        if (!entry.path().filename().string().starts_with(".config.json.tmp-")) continue;
        struct stat status {};
        if (::stat(entry.path().c_str(), &status) != 0) continue;  // renamed meanwhile
        mode_t mode = status.st_mode & 07777;
        if (seen.empty() || seen.back() != mode) seen.push_back(mode);
      }
    }
    saver.join();
  }
  ASSERT_FALSE(seen.empty()) << "the temporary file was never seen";
  EXPECT_EQ(seen[0], 0600u) << std::oct << seen[0];
  EXPECT_LE(seen.size(), 2u);
  if (seen.size() == 2) {
    EXPECT_EQ(seen[1], 0644u) << std::oct << seen[1];
  }
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

// ---- SaveConfig: what is at the path ----

TEST_F(ConfigFileTest, SaveIntoAMissingDirectoryFailsAtOpeningAndCreatesNothing) {
  std::string target = path("nodir/config.json");
  sys::Error e = config::SaveConfig(target, object({{"a", 1}}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "open " + target + ": no such file or directory");
  EXPECT_TRUE(entries().empty());
}

TEST_F(ConfigFileTest, SaveOverADirectoryFailsAndCreatesNothing) {
  ASSERT_EQ(::mkdir(path("config.json").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("config.json", path("link.json").c_str()), 0);
  for (const std::string name : {"config.json", "link.json"}) {
    sys::Error e = config::SaveConfig(path(name), object({{"a", 1}}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + path(name) + ": is a directory");
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "link.json"}));
  EXPECT_TRUE(entries("config.json").empty());
}

TEST_F(ConfigFileTest, SymbolicLinksStayLinksAndTheirTargetIsReplaced) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  writeFile(path("real/target.json"), "old", 0640);
  struct Case {
    std::string link;
    std::string pointsTo;
  } cases[] = {
      {"relative.json", "real/target.json"},
      {"absolute.json", path("real/target.json")},
      {"chain.json", "relative.json"},
      // Relative to the link's own directory, not to the working directory.
      {"real/sibling.json", "target.json"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::symlink(c.pointsTo.c_str(), path(c.link).c_str()), 0);
  }
  double round = 0;
  for (const Case& c : cases) {
    ASSERT_FALSE(config::SaveConfig(path(c.link), object({{"round", ++round}}))) << c.link;
    EXPECT_EQ(readBytes(path("real/target.json")), indented(object({{"round", round}})));
    EXPECT_EQ(fs::read_symlink(path(c.link)).string(), c.pointsTo);
    EXPECT_EQ(modeOf(path("real/target.json")), 0640u);
  }
  EXPECT_EQ(entries("real"), (std::vector<std::string>{"sibling.json", "target.json"}));
}

// A link's target is read whole however long it is (the kernel takes up to 4095 bytes;
// the save's temporary name, beside the target, needs some room of that): a target cut
// short would send the save to another path.
TEST_F(ConfigFileTest, LongLinkTargetsAreFollowedWhole) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  writeFile(path("real/target.json"), "old", 0640);
  const std::string name = "target.json";
  double round = 0;
  for (std::size_t length :
       {100, 255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 2047, 2048, 2049, 4000}) {
    SCOPED_TRACE(length);
    // "real", slashes, "target.json": every length names the same file.
    std::string pointsTo = "real" + std::string(length - 4 - name.size(), '/') + name;
    ASSERT_EQ(pointsTo.size(), length);
    std::string link = path("link" + std::to_string(length) + ".json");
    ASSERT_EQ(::symlink(pointsTo.c_str(), link.c_str()), 0);
    ASSERT_FALSE(config::SaveConfig(link, object({{"round", ++round}})));
    EXPECT_EQ(readBytes(path("real/target.json")), indented(object({{"round", round}})));
    EXPECT_EQ(fs::read_symlink(link).string(), pointsTo);
    EXPECT_EQ(modeOf(path("real/target.json")), 0640u);
    EXPECT_EQ(entries("real"), std::vector<std::string>{name});
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"real"}));
}

TEST_F(ConfigFileTest, DanglingLinkGetsItsTargetCreated) {
  ASSERT_EQ(::symlink("later.json", path("config.json").c_str()), 0);
  UmaskScope scope(022);
  ASSERT_FALSE(config::SaveConfig(path("config.json"), json::Value()));
  EXPECT_EQ(readBytes(path("later.json")), "null");
  EXPECT_EQ(fs::read_symlink(path("config.json")).string(), "later.json");
  EXPECT_EQ(modeOf(path("later.json")), 0644u);
}

TEST_F(ConfigFileTest, LinkLoopFails) {
  ASSERT_EQ(::symlink("b.json", path("a.json").c_str()), 0);
  ASSERT_EQ(::symlink("a.json", path("b.json").c_str()), 0);
  sys::Error e = config::SaveConfig(path("a.json"), json::Value());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "open " + path("a.json") + ": too many levels of symbolic links");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.json", "b.json"}));
}

// ---- SaveConfig: failures midway ----

TEST_F(ConfigFileTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old = "{\n  \"old\": true\n}";
  writeFile(path("config.json"), old);
  json::Value document = paddedDocument(0, 1, 4096);

  // Past the file-size limit write() fails with EFBIG once SIGXFSZ is ignored.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  sys::Error e = config::SaveConfig(path("config.json"), document);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "write " + path("config.json") + ": file too large");
  EXPECT_EQ(readBytes(path("config.json")), old);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, ReadOnlyDirectoryFallsBackToWritingInPlace) {
  writeFile(path("config.json"), std::string(100, 'x'), 0600);
  runUnprivileged([&] { checkInPlaceFallback(); });
}

void ConfigFileTest::checkInPlaceFallback() {
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);

  ASSERT_FALSE(config::SaveConfig(path("config.json"), object({{"a", 1}})));
  EXPECT_EQ(readBytes(path("config.json")), "{\n  \"a\": 1\n}");
  EXPECT_EQ(modeOf(path("config.json")), 0600u);

  sys::Error e = config::SaveConfig(path("new.json"), object({{"a", 1}}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "open " + path("new.json") + ": permission denied");

  ASSERT_EQ(::chmod(path("config.json").c_str(), 0400), 0);
  e = config::SaveConfig(path("config.json"), object({{"b", 2}}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "open " + path("config.json") + ": permission denied");
  EXPECT_EQ(readBytes(path("config.json")), "{\n  \"a\": 1\n}");
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

// ---- SaveConfig of a document read without a tree ----

json::CanonicalText canonicalOf(std::string_view body) {
  json::CanonicalReader reader;
  reader.feed(body);
  sys::Result<json::CanonicalText> read = reader.take();
  EXPECT_TRUE(read.ok()) << read.error.text();
  return std::move(read.value);
}

TEST_F(ConfigFileTest, StreamedSaveWritesWhatTheTreeSaveWrites) {
  std::string large = "{\"z\":[";
  for (int k = 0; k < 100000; ++k)
    large += k == 0 ? "{\"b\":1,\"a\":\"<\"}" : ",{\"b\":1,\"a\":\"<\"}";
  large += "],\"a\":null}";
  const std::string bodies[] = {R"({"b":2,"a":{"x":[]}})", "{}", "null",
                                R"({"a":1,"a":[0.5,1e21]})", large};
  writeFile(path("config.json"), std::string(200, 'x'));
  for (const std::string& body : bodies) {
    ASSERT_FALSE(config::SaveConfig(path("tree.json"), json::read(body).value));
    ASSERT_FALSE(config::SaveConfig(path("config.json"), canonicalOf(body)));
    EXPECT_EQ(readBytes(path("config.json")), readBytes(path("tree.json"))) << body.substr(0, 100);
  }
  EXPECT_EQ(modeOf(path("config.json")), modeOf(path("tree.json")));
}

TEST_F(ConfigFileTest, StreamedSaveThatFailsMidwayLeavesTheOldFile) {
  const std::string old = "{\n  \"old\": true\n}";
  writeFile(path("config.json"), old);
  json::CanonicalText document = canonicalOf("{\"a\":\"" + std::string(300000, 'p') + "\"}");

  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = 100000;  // past the first pieces
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  sys::Error e = config::SaveConfig(path("config.json"), document);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "write " + path("config.json") + ": file too large");
  EXPECT_EQ(readBytes(path("config.json")), old);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, StreamedSaveInAReadOnlyDirectoryWritesInPlace) {
  writeFile(path("config.json"), std::string(100, 'x'), 0600);
  runUnprivileged([&] {
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    ASSERT_FALSE(config::SaveConfig(path("config.json"), canonicalOf(R"({"b":[1,2],"a":1})")));
    EXPECT_EQ(readBytes(path("config.json")), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(modeOf(path("config.json")), 0600u);
    sys::Error e = config::SaveConfig(path("new.json"), canonicalOf("{}"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + path("new.json") + ": permission denied");
  });
}

// Whether this process may make a mount namespace of its own and bind mount in it
// (root, and a container that permits it); tried in a child, which leaves ours alone.
bool canBindMountPrivately() {
  if (::geteuid() != 0) return false;
  pid_t child = ::fork();
  if (child == 0) {
    bool ok = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr) == 0;
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A configuration file that is a bind mount (as a container gets it) can't be renamed
// over: rename fails with EBUSY. The text is written into the mounted file instead.
TEST_F(ConfigFileTest, BindMountedFileIsRewrittenInPlace) {
  if (!canBindMountPrivately()) {
    GTEST_SKIP() << "needs root and permission to make a mount namespace (unshare -m)";
  }
  const std::string target = path("config.json");
  const std::string mounted = path("mounted.json");
  writeFile(target, "underneath", 0644);
  writeFile(mounted, "old", 0640);
  runInChild([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount(mounted.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // The premise: a rename over the mount point is refused.
    writeFile(path("probe"), "probe");
    ASSERT_NE(::rename(path("probe").c_str(), target.c_str()), 0);
    ASSERT_EQ(errno, EBUSY);
    ASSERT_EQ(::unlink(path("probe").c_str()), 0);

    EXPECT_FALSE(config::SaveConfig(target, object({{"a", 1}})));
    EXPECT_EQ(readBytes(target), "{\n  \"a\": 1\n}");
    EXPECT_EQ(modeOf(target), 0640u);
  });
  // Outside the child's namespace: the mounted file got the text, the file under the
  // mount point is untouched, and no temporary file is left.
  EXPECT_EQ(readBytes(mounted), "{\n  \"a\": 1\n}");
  EXPECT_EQ(readBytes(target), "underneath");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "mounted.json"}));
}

// ---- Concurrency ----

// Several threads save different documents while others load: every load sees one
// whole save, never a mixture, whether saves rename or rewrite in place.
class ConcurrentConfigFileTest : public ConfigFileTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentConfigFileTest, LoadsSeeOneWholeSave) {
  if (GetParam()) {
    runUnprivileged([&] { checkLoadsSeeOneWholeSave(true); });
  } else {
    checkLoadsSeeOneWholeSave(false);
  }
}

void ConfigFileTest::checkLoadsSeeOneWholeSave(bool readOnlyDirectory) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 20;
  constexpr int kMaxLoadsPerReader = 100000;
  // Large enough that one write() can't always carry a whole text.
  constexpr std::size_t kPadding = 256 * 1024;

  std::vector<std::string> texts;
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRounds; ++r) texts.push_back(indented(paddedDocument(w, r, kPadding)));
  }
  const std::string target = path("config.json");
  const std::string initial = "initial";
  writeFile(target, initial);
  if (readOnlyDirectory) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  }

  auto known = [&](const std::string& text) {
    return text == initial || std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  std::atomic<int> failures{0};
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        if (config::SaveConfig(target, paddedDocument(w, r, kPadding))) ++failures;
      }
      --writersLeft;
    });
  }
  for (int reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back([&, reader] {
      for (int i = 0; i < kMaxLoadsPerReader && writersLeft > 0; ++i) {
        if (reader % 2 == 0) {
          sys::Result<std::string> result = config::LoadConfig(target);
          if (!result.ok() || !known(result.value)) ++failures;
        } else {
          std::optional<sys::Result<std::string>> result =
              config::tryLoadConfigWithoutWaiting(target);
          if (result && (!result->ok() || !known(result->value))) ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(known(readBytes(target)));
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

INSTANTIATE_TEST_SUITE_P(ByRenameAndInPlace, ConcurrentConfigFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InPlace" : "ByRename"; });

}  // namespace
