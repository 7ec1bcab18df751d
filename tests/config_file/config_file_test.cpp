/*
 * Checks loading and saving of the configuration against real files in a scratch directory,
 * comparing exact bytes and exact error texts. A request body goes through canonicalOf to become
 * the document that SaveConfig writes, and the bytes found on disk are compared with literals or
 * with what indented makes of the same body. Loads keep state between calls, a file held open, so
 * several tests load twice per step and the order of their steps matters. Tests that depend on
 * permission bits run under runUnprivileged, because root passes such checks. The last part runs
 * savers and loaders in parallel threads, once for each way a save can reach the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/document.hpp"
#include "support/scratch_directory.hpp"

namespace fs = std::filesystem;
using testing_support::modeOf;
using testing_support::readBytes;
using testing_support::writeFile;

namespace {

// The file-level guarantees of a save (links, modes, owners, in place, failures) are
// sys::replaceFile's, tested in tests/sys; these tests are about the configuration.
class ConfigFileTest : public testing_support::ScratchDirectoryTest {
 protected:
  // Must run under runUnprivileged when the argument is true: it then sets the directory to mode
  // 0555, which wouldn't stop root from creating files there.
  void checkLoadsSeeOneWholeSave(bool readOnlyDirectory);
};

// A document as the endpoint reads it from a request body.
json::CanonicalText canonicalOf(std::string_view body) {
  // The predicate decides which kinds of document the reader holds. A body of another kind, such
  // as an array, still reads without error but gives a text whose held() is false.
  json::CanonicalReader reader(config::isConfigurationKind);
  reader.feed(body);
  sys::Result<json::CanonicalText> read = reader.take();
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value. After a failed read the value is returned all the same.
  EXPECT_TRUE(read.ok()) << read.error.text();
  return std::move(read.value);
}

// Writer 2, round 5 and padding 3 give {"pad":"ccc","round":5}. The letter tells writers apart and
// the number tells rounds apart, so a text mixed from two writers' saves equals none of the
// expected ones.
std::string paddedBody(int writer, int round, std::size_t padding) {
  return "{\"pad\":\"" + std::string(padding, static_cast<char>('a' + writer)) +
         "\",\"round\":" + std::to_string(round) + "}";
}

// The text the tree writer gives for `body`.
std::string indented(std::string_view body) {
  std::string text;
  // Goes by way of a parsed tree, not through CanonicalReader, so the expected text doesn't come
  // from the path that canonicalOf and SaveConfig use.
  EXPECT_FALSE(json::writeIndented(json::read(body).value, text, "", "  "));
  return text;
}

// ---- LoadConfig ----

TEST_F(ConfigFileTest, LoadFailuresNameOperationPathAndReason) {
  // A directory can be opened for reading and fails only at the read, which is why its error names
  // "read" where the other two name "open".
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

// Loading doesn't parse: empty text, broken JSON, NUL bytes and invalid UTF-8 come back unchanged.
TEST_F(ConfigFileTest, LoadReturnsRawBytesAsTheyAre) {
  static const char kBinary[] = "nul\0inside\xff\xfe invalid utf-8\n";
  // 196,625 bytes, 17 past a multiple of 64 KiB, so reading in blocks of a power of two ends on a
  // partial block. The pattern repeats every 251 bytes, which divides no such block size, so a
  // block lost or put in the wrong place changes the bytes.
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
    // Nothing else is using the file here, so an empty optional would be a failure. The concurrent
    // test lets one pass.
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
  // The count includes the descriptor that the iteration itself opens. Comparisons between two
  // counts aren't affected, since both hold it.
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
    // Both ways of loading are asked in each round, so a step that leaves stale state behind shows
    // up in either of them.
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
  // The baseline is taken with no configuration file held. Counted after a successful load, it
  // could include the kept descriptor, and the later comparisons would be off by one.
  int before = openDescriptors();
  writeFile(config, "first");
  expectLoad("created", "first", "");
  writeFile(path("next"), "renamed over it");
  ASSERT_EQ(::rename(path("next").c_str(), config.c_str()), 0);
  expectLoad("renamed over", "renamed over it", "");
  // Both texts are 15 bytes long, so neither the inode nor the size shows that the content is new.
  writeFile(config, "same size now!!");  // in place, same inode, same length
  expectLoad("rewritten in place", "same size now!!", "");
  writeFile(config, "grown in place to a longer text");
  expectLoad("grown", "grown in place to a longer text", "");
  ASSERT_EQ(::truncate(config.c_str(), 5), 0);
  expectLoad("truncated", "grown", "");
  ASSERT_EQ(::unlink(config.c_str()), 0);
  expectLoad("removed", "", "open " + config + ": no such file or directory");
  // An open descriptor would keep the removed file's content alive and readable, so the failed
  // load must also have closed it.
  EXPECT_EQ(openDescriptors(), before) << "a removed file is still held open";
  ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
  expectLoad("a directory", "", "read " + config + ": is a directory");
  ASSERT_EQ(::rmdir(config.c_str()), 0);
  writeFile(path("target"), "through a link");
  // A relative target is looked up from the link's own directory, so this names the file written
  // just before.
  ASSERT_EQ(::symlink("target", config.c_str()), 0);
  expectLoad("a link", "through a link", "");
  writeFile(path("target"), "the link's target changed");
  expectLoad("the target rewritten", "the link's target changed", "");
  // At most one file may stay open between loads; keeping none would pass as well.
  EXPECT_LE(openDescriptors(), before + 1);
  EXPECT_EQ(config::LoadConfig(path("missing")).error.text(),
            "open " + path("missing") + ": no such file or directory");
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ConfigFileTest, ALoadAfterTheFileBecameUnreadableFails) {
  const std::string config = path("config.json");
  writeFile(config, "{}");
  // Permission bits are checked when a file is opened, not when it is read, so a descriptor kept
  // from the first load could still deliver the content after the chmod to 0.
  runUnprivileged([&] {
    ASSERT_EQ(config::LoadConfig(config).value, "{}");
    ASSERT_EQ(::chmod(config.c_str(), 0), 0);
    EXPECT_EQ(config::LoadConfig(config).error.text(), "open " + config + ": permission denied");
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
    EXPECT_EQ(config::LoadConfig(config).value, "{}");
  });
}

// Loads follow links by the rule saves follow them by (sys::followLinks): in a sticky
// directory that others may write, none of another user's, even when the file behind
// it is held open from an earlier load through a link that was allowed.
TEST_F(ConfigFileTest, LoadsAndSavesRefuseAnotherUsersLinkInASharedStickyDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of other users can only be made as root";
  constexpr uid_t kOther = 65534;
  constexpr uid_t kDirectoryOwner = 4321;
  ASSERT_EQ(::mkdir(path("shared").c_str(), 0700), 0);
  ASSERT_EQ(::chown(path("shared").c_str(), kDirectoryOwner, kDirectoryOwner), 0);
  // Set by chmod because the umask would take bits away from a mode given to mkdir.
  ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0);
  writeFile(path("target.json"), "stored");
  const std::string config = path("shared/config.json");
  ASSERT_EQ(::symlink(path("target.json").c_str(), config.c_str()), 0);
  const std::string refused = "open " + config + ": permission denied";

  struct Step {
    uid_t linkOwner;
    // Followed are links of the process's own user (root here) and of the directory's owner. The
    // refused owner comes after each of these, so each refusal happens right after a load that
    // succeeded through the same path.
    std::string error;  // empty: followed
  } steps[] = {{0, ""}, {kOther, refused}, {kDirectoryOwner, ""}, {kOther, refused}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.linkOwner);
    // lchown changes the owner of the link itself; chown would follow it and change target.json.
    ASSERT_EQ(::lchown(config.c_str(), step.linkOwner, step.linkOwner), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the first opens, the second reuses
      sys::Result<std::string> loaded = config::LoadConfig(config);
      EXPECT_EQ(loaded.error.text(), step.error);
      EXPECT_EQ(loaded.value, step.error.empty() ? "stored" : "");
      std::optional<sys::Result<std::string>> quick = config::tryLoadConfigWithoutWaiting(config);
      ASSERT_TRUE(quick.has_value());
      EXPECT_EQ(quick->error.text(), step.error);
    }
    if (!step.error.empty()) {
      // A save is refused with the same text as a load, and the file behind the link keeps its
      // content.
      EXPECT_EQ(config::SaveConfig(config, canonicalOf("{}")).text(), step.error);
      EXPECT_EQ(readBytes(path("target.json")), "stored");
    }
  }

  // Another user's link to nothing: nothing is created.
  ASSERT_EQ(::unlink(config.c_str()), 0);
  ASSERT_EQ(::symlink(path("created.json").c_str(), config.c_str()), 0);
  ASSERT_EQ(::lchown(config.c_str(), kOther, kOther), 0);
  // The refusal comes before the missing target is noticed, otherwise the error would be "no such
  // file or directory".
  EXPECT_EQ(config::LoadConfig(config).error.text(), refused);
  EXPECT_EQ(config::SaveConfig(config, canonicalOf("{}")).text(), refused);
  EXPECT_FALSE(fs::exists(path("created.json")));
  // Only the link is left, so the refused save put no file of its own beside it.
  EXPECT_EQ(entries("shared"), std::vector<std::string>{"config.json"});
}

// ---- SaveConfig ----

TEST_F(ConfigFileTest, SaveWritesTheIndentedTextWithoutTrailingLineFeed) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"({"b":2,"a":0.5})", "{\n  \"a\": 0.5,\n  \"b\": 2\n}"},
      {"{}", "{}"},
      {"null", "null"},
  };
  // Keys come out sorted, an empty object stays on one line, and null is accepted as a
  // configuration. SaveConfig returns an error that is false on success.
  for (const Case& c : cases) {
    ASSERT_FALSE(config::SaveConfig(path("config.json"), canonicalOf(c.body)));
    EXPECT_EQ(readBytes(path("config.json")), c.text);
    EXPECT_EQ(config::LoadConfig(path("config.json")).value, c.text);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

// A document that the reader did not hold (another kind than a configuration, or past
// the budget) is never written: the file isn't even opened.
TEST_F(ConfigFileTest, SaveOfADocumentNotReadWholeFailsAndTouchesNothing) {
  json::CanonicalText document = canonicalOf("[1,2]");
  // canonicalOf has already expected the read to succeed, so held() is the only sign that the
  // array was not kept.
  ASSERT_FALSE(document.held());
  writeFile(path("config.json"), "old");
  // One target exists and one doesn't: the first must keep its content and the second must not be
  // created.
  const std::string targets[] = {path("config.json"), path("new.json")};
  for (const std::string& target : targets) {
    sys::Error e = config::SaveConfig(target, document);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "the configuration document was not read whole");
  }
  EXPECT_EQ(readBytes(path("config.json")), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, StreamedSaveWritesWhatTheTreeWriterWrites) {
  std::string large = "{\"z\":[";
  // About 1.6 MB of input, with keys out of order in each element, so that sorting and output are
  // tried well beyond one small buffer.
  for (int k = 0; k < 100000; ++k)
    large += k == 0 ? "{\"b\":1,\"a\":\"<\"}" : ",{\"b\":1,\"a\":\"<\"}";
  large += "],\"a\":null}";
  // A repeated key and the number 1e21 are cases where two writers could easily differ.
  const std::string bodies[] = {R"({"b":2,"a":{"x":[]}})", "{}", "null",
                                R"({"a":1,"a":[0.5,1e21]})", large};
  // Longer than the first text saved over it, so a tail left from the old content would show.
  writeFile(path("config.json"), std::string(200, 'x'));
  for (const std::string& body : bodies) {
    ASSERT_FALSE(config::SaveConfig(path("config.json"), canonicalOf(body)));
    EXPECT_EQ(readBytes(path("config.json")), indented(body)) << body.substr(0, 100);
  }
}

// The pieces' write errors name the configured path.
TEST_F(ConfigFileTest, StreamedSaveThatFailsMidwayLeavesTheOldFile) {
  const std::string old = "{\n  \"old\": true\n}";
  writeFile(path("config.json"), old);
  // The 300,000 letters alone exceed the 100,000 byte limit set below, so the write fails after
  // part of the text is out.
  json::CanonicalText document = canonicalOf("{\"a\":\"" + std::string(300000, 'p') + "\"}");

  sys::Error e;
  // Past the first pieces.
  testing_support::withFileSizeLimit(
      100000, [&] { e = config::SaveConfig(path("config.json"), document); });

  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "write " + path("config.json") + ": file too large");
  EXPECT_EQ(readBytes(path("config.json")), old);
  // The partly written text must be gone too, not left under another name.
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, StreamedSaveInAReadOnlyDirectoryWritesInPlace) {
  writeFile(path("config.json"), std::string(100, 'x'), 0600);
  runUnprivileged([&] {
    // Without write permission on the directory no file can be created or renamed in it, so an
    // existing file has to be rewritten directly. For new.json there is nothing to rewrite, and
    // the save fails.
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    ASSERT_FALSE(config::SaveConfig(path("config.json"), canonicalOf(R"({"b":[1,2],"a":1})")));
    EXPECT_EQ(readBytes(path("config.json")), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(modeOf(path("config.json")), 0600u);
    sys::Error e = config::SaveConfig(path("new.json"), canonicalOf("{}"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + path("new.json") + ": permission denied");
  });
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

  // The 80 possible texts are built before any thread starts and don't change afterwards, so the
  // readers search them without a lock.
  std::vector<std::string> texts;
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRounds; ++r) texts.push_back(indented(paddedBody(w, r, kPadding)));
  }
  const std::string target = path("config.json");
  // Readers may load before the first save is finished, so the starting content counts as whole
  // too.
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
    // The loop variable is copied, since the thread outlives the pass that started it; the rest is
    // captured by reference and lives until the joins below.
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        if (config::SaveConfig(target, canonicalOf(paddedBody(w, r, kPadding)))) ++failures;
      }
      --writersLeft;
    });
  }
  for (int reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back([&, reader] {
      // Readers go on until the last writer is done; the limit on loads bounds them if writers
      // take very long.
      for (int i = 0; i < kMaxLoadsPerReader && writersLeft > 0; ++i) {
        // Readers 0 and 2 use the waiting load, 1 and 3 the one that doesn't wait, so both kinds
        // run against the same saves.
        if (reader % 2 == 0) {
          sys::Result<std::string> result = config::LoadConfig(target);
          if (!result.ok() || !known(result.value)) ++failures;
        } else {
          std::optional<sys::Result<std::string>> result =
              config::tryLoadConfigWithoutWaiting(target);
          // An empty optional is no failure here, as a save may be under way; a result that does
          // come back must be whole.
          if (result && (!result->ok() || !known(result->value))) ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  // Which writer finishes last isn't fixed, so any one of the whole texts is accepted.
  EXPECT_TRUE(known(readBytes(target)));
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

INSTANTIATE_TEST_SUITE_P(ByRenameAndInPlace, ConcurrentConfigFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InPlace" : "ByRename"; });

}  // namespace
