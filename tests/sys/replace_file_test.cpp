// Files replaced whole: by a synced temporary file renamed over the target, or in place
// where a rename can't serve; links, permission bits and owners kept; failures leave
// the old file and no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/sys.hpp"
#include "support/file_system.hpp"
#include "support/scratch_directory.hpp"

namespace fs = std::filesystem;
using testing_support::modeOf;
using testing_support::readBytes;
using testing_support::UmaskScope;
using testing_support::writeFile;

namespace {

class ReplaceFileTest : public testing_support::ScratchDirectoryTest {};

// Writes `text` in one piece, its error naming `path`, as a caller's writer does.
sys::ContentWriter writerOf(std::string text, std::string path) {
  return [text = std::move(text), path = std::move(path)](int fd) {
    sys::Error error = sys::writeAll(fd, text);
    return error ? sys::fileError("write", path, error) : error;
  };
}

sys::Error replace(const std::string& path, const std::string& text,
                   std::shared_mutex* inPlace = nullptr) {
  return sys::replaceFile(path, writerOf(text, path), inPlace);
}

// ---- Content ----

TEST_F(ReplaceFileTest, ReplacesTheContentWhole) {
  const std::string target = path("file");
  // Longer first, so that a file that isn't cut to the new length shows.
  writeFile(target, std::string(200, 'x'));
  const std::string texts[] = {"shorter", "", std::string(100000, 'y'), "last"};
  for (const std::string& text : texts) {
    ASSERT_FALSE(replace(target, text));
    EXPECT_EQ(readBytes(target), text);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});
}

// ---- Permission bits and owner ----

TEST_F(ReplaceFileTest, NewFileGets0644LessTheUmask) {
  struct Case {
    mode_t mask;
    mode_t mode;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0644}};
  for (const Case& c : cases) {
    std::string target = path("new-" + std::to_string(c.mask));
    {
      UmaskScope scope(c.mask);
      ASSERT_FALSE(replace(target, "new"));
    }
    EXPECT_EQ(modeOf(target), c.mode) << "umask " << std::oct << c.mask;
  }
}

TEST_F(ReplaceFileTest, ExistingFileKeepsItsPermissionsWhateverTheUmask) {
  UmaskScope scope(077);
  for (mode_t mode : {0600, 0604, 0640, 0755}) {
    std::string target = path("existing-" + std::to_string(mode));
    writeFile(target, "old", mode);
    ASSERT_FALSE(replace(target, "new"));
    EXPECT_EQ(modeOf(target), mode) << std::oct << mode;
    EXPECT_EQ(readBytes(target), "new");
  }
}

// The owner is given before the mode: chown clears set-id bits, which the mode then
// restores. Other owners than our own need root.
TEST_F(ReplaceFileTest, ExistingFileKeepsItsOwnerAndSetIdBits) {
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  std::vector<Case> cases = {{::geteuid(), ::getegid(), 02755}, {::geteuid(), ::getegid(), 0640}};
  if (::geteuid() == 0) {
    cases.push_back({65534, 65534, 06755});
    cases.push_back({1234, 5678, 0604});
  }
  for (const Case& c : cases) {
    std::string target = path("owned-" + std::to_string(c.uid) + "-" + std::to_string(c.mode));
    writeFile(target, "old");
    ASSERT_EQ(::chown(target.c_str(), c.uid, c.gid), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    ASSERT_FALSE(replace(target, "new"));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, c.uid) << target;
    EXPECT_EQ(status.st_gid, c.gid) << target;
    EXPECT_EQ(status.st_mode & 07777, c.mode) << std::oct << (status.st_mode & 07777);
    EXPECT_EQ(readBytes(target), "new");
  }
}

// The temporary file holds the new text before it is in place: while it is written,
// only the owner may read it, whatever the target's mode and the umask.
TEST_F(ReplaceFileTest, TemporaryFileIs0600WhileItIsWritten) {
  UmaskScope scope(0);
  const std::string target = path("config.json");
  writeFile(target, "old", 0644);
  const std::string text(32u << 20, 'p');
  const std::string prefix = sys::tempNamePrefix(target);
  constexpr int kMaxSaves = 5;
  constexpr auto kWatchLimit = std::chrono::seconds(60);
  auto deadline = std::chrono::steady_clock::now() + kWatchLimit;

  // The modes seen, without repeats: 0600, and at the very end the target's own mode,
  // which it gets just before the rename.
  std::vector<mode_t> seen;
  for (int save = 0; save < kMaxSaves && seen.empty(); ++save) {
    std::atomic<bool> done{false};
    std::thread saver([&] {
      EXPECT_FALSE(replace(target, text));
      done = true;
    });
    while (!done && std::chrono::steady_clock::now() < deadline) {
      for (auto& entry : fs::directory_iterator(dir_)) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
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

// While the writer runs, the temporary file has the name the contract gives it and is
// locked, so that a clean-up of stale temporary files leaves it alone.
TEST_F(ReplaceFileTest, TheTemporaryFileIsNamedAsToldAndLockedWhileItIsWritten) {
  const std::string target = path("config.json");
  writeFile(target, "old");
  std::vector<std::string> names;
  int lockError = 0;
  sys::Error error = sys::replaceFile(target, [&](int fd) {
    names = entries();
    for (const std::string& name : names) {
      if (name == "config.json") continue;
      sys::UniqueFd other(::open(path(name).c_str(), O_RDONLY | O_CLOEXEC));
      lockError = ::flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    }
    return sys::writeAll(fd, "new");
  });
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(sys::tempNamePrefix(target), ".config.json.tmp-");
  ASSERT_EQ(names.size(), 2u);
  const std::string& temp = names[0];  // "." sorts before "c"
  EXPECT_TRUE(temp.starts_with(".config.json.tmp-")) << temp;
  EXPECT_EQ(temp.size(), sys::tempNamePrefix(target).size() + sys::kTempNameDigits) << temp;
  EXPECT_EQ(temp.find_first_not_of("0123456789abcdef", 17), std::string::npos) << temp;
  EXPECT_EQ(lockError, EWOULDBLOCK);
  EXPECT_EQ(readBytes(target), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});

  // A base name too long for a temporary name beside it is cut.
  EXPECT_EQ(sys::tempNamePrefix("dir/" + std::string(250, 'n')),
            "." + std::string(200, 'n') + ".tmp-");
}

// ---- What is at the path ----

TEST_F(ReplaceFileTest, MissingDirectoryFailsAtOpeningAndCreatesNothing) {
  std::string target = path("nodir/config.json");
  sys::Error e = replace(target, "new");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "open " + target + ": no such file or directory");
  EXPECT_TRUE(entries().empty());
}

TEST_F(ReplaceFileTest, DirectoryAtThePathFailsAndCreatesNothing) {
  ASSERT_EQ(::mkdir(path("config.json").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("config.json", path("link.json").c_str()), 0);
  for (const std::string name : {"config.json", "link.json"}) {
    sys::Error e = replace(path(name), "new");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + path(name) + ": is a directory");
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "link.json"}));
  EXPECT_TRUE(entries("config.json").empty());
}

TEST_F(ReplaceFileTest, SymbolicLinksStayLinksAndTheirTargetIsReplaced) {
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
  int round = 0;
  for (const Case& c : cases) {
    std::string text = "round " + std::to_string(++round);
    ASSERT_FALSE(replace(path(c.link), text)) << c.link;
    EXPECT_EQ(readBytes(path("real/target.json")), text);
    EXPECT_EQ(fs::read_symlink(path(c.link)).string(), c.pointsTo);
    EXPECT_EQ(modeOf(path("real/target.json")), 0640u);
  }
  EXPECT_EQ(entries("real"), (std::vector<std::string>{"sibling.json", "target.json"}));
}

// A link's target is read whole however long it is (the kernel takes up to 4095 bytes;
// the temporary name, beside the target, needs some room of that): a target cut short
// would send the replacement to another path.
TEST_F(ReplaceFileTest, LongLinkTargetsAreFollowedWhole) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  writeFile(path("real/target.json"), "old", 0640);
  const std::string name = "target.json";
  int round = 0;
  for (std::size_t length :
       {100, 255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 2047, 2048, 2049, 4000}) {
    SCOPED_TRACE(length);
    // "real", slashes, "target.json": every length names the same file.
    std::string pointsTo = "real" + std::string(length - 4 - name.size(), '/') + name;
    ASSERT_EQ(pointsTo.size(), length);
    std::string link = path("link" + std::to_string(length) + ".json");
    ASSERT_EQ(::symlink(pointsTo.c_str(), link.c_str()), 0);
    std::string text = "round " + std::to_string(++round);
    ASSERT_FALSE(replace(link, text));
    EXPECT_EQ(readBytes(path("real/target.json")), text);
    EXPECT_EQ(fs::read_symlink(link).string(), pointsTo);
    EXPECT_EQ(modeOf(path("real/target.json")), 0640u);
    EXPECT_EQ(entries("real"), std::vector<std::string>{name});
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"real"}));
}

TEST_F(ReplaceFileTest, DanglingLinkGetsItsTargetCreated) {
  ASSERT_EQ(::symlink("later.json", path("config.json").c_str()), 0);
  UmaskScope scope(022);
  ASSERT_FALSE(replace(path("config.json"), "null"));
  EXPECT_EQ(readBytes(path("later.json")), "null");
  EXPECT_EQ(fs::read_symlink(path("config.json")).string(), "later.json");
  EXPECT_EQ(modeOf(path("later.json")), 0644u);
}

TEST_F(ReplaceFileTest, LinkLoopFails) {
  ASSERT_EQ(::symlink("b.json", path("a.json").c_str()), 0);
  ASSERT_EQ(::symlink("a.json", path("b.json").c_str()), 0);
  sys::Error e = replace(path("a.json"), "new");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "open " + path("a.json") + ": too many levels of symbolic links");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.json", "b.json"}));
}

// ---- What a plain open would refuse ----

// The kernel's fs.protected_symlinks rule, kept whatever that setting says: in a sticky
// directory that others may write, only links of this user or of the directory's owner
// are followed; elsewhere any link is. Other owners need root.
TEST_F(ReplaceFileTest, LinksInASharedStickyDirectoryAreFollowedByTheKernelsRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of other users can only be made as root";
  constexpr uid_t kOther = 65534;
  constexpr uid_t kDirectoryOwner = 4321;
  struct Link {
    std::string name;
    uid_t owner;
    std::string pointsTo;
  };
  struct Case {
    std::string what;
    mode_t directoryMode;
    std::vector<Link> links;  // the first is the path replaced
    bool refused;
  } cases[] = {
      {"another user's link", 01777, {{"config.json", kOther, path("target.json")}}, true},
      {"another user's dangling link", 01777, {{"config.json", kOther, path("new.json")}}, true},
      {"our own link", 01777, {{"config.json", 0, path("target.json")}}, false},
      {"the directory owner's link",
       01777,
       {{"config.json", kDirectoryOwner, path("target.json")}},
       false},
      {"our link to another user's link",
       01777,
       {{"config.json", 0, "theirs.json"}, {"theirs.json", kOther, path("target.json")}},
       true},
      {"another user's link, not sticky",
       0777,
       {{"config.json", kOther, path("target.json")}},
       false},
      {"another user's link, sticky, not writable by others",
       01775,
       {{"config.json", kOther, path("target.json")}},
       false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shared = "shared" + std::to_string(++round);
    ASSERT_EQ(::mkdir(path(shared).c_str(), 0700), 0);
    ASSERT_EQ(::chown(path(shared).c_str(), kDirectoryOwner, kDirectoryOwner), 0);
    ASSERT_EQ(::chmod(path(shared).c_str(), c.directoryMode), 0);
    for (const Link& link : c.links) {
      std::string at = path(shared + "/" + link.name);
      ASSERT_EQ(::symlink(link.pointsTo.c_str(), at.c_str()), 0);
      ASSERT_EQ(::lchown(at.c_str(), link.owner, link.owner), 0);
    }
    writeFile(path("target.json"), "old", 0640);
    const std::string config = path(shared + "/config.json");

    sys::Result<sys::LinkTarget> followed = sys::followLinks(config);
    sys::Error e = replace(config, "new");
    if (c.refused) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text(), "open " + config + ": permission denied");
      EXPECT_EQ(followed.error.text(), e.text());
      EXPECT_EQ(readBytes(path("target.json")), "old");
    } else {
      ASSERT_FALSE(e) << e.text();
      EXPECT_EQ(followed.value.path, path("target.json"));
      EXPECT_EQ(readBytes(path("target.json")), "new");
      EXPECT_EQ(modeOf(path("target.json")), 0640u);
    }
    EXPECT_EQ(fs::read_symlink(config).string(), c.links[0].pointsTo);
    EXPECT_FALSE(fs::exists(path("new.json"))) << "a refused dangling link created its target";
    EXPECT_EQ(entries(shared).size(), c.links.size()) << "a temporary file is left";
  }
}

// A rename needs no right to write the file it replaces; a plain open does. A file this
// user may not write is refused with the open's error and stays as it was, even in a
// directory that takes new files; root may write it, as root may open it.
TEST_F(ReplaceFileTest, AFileThisUserMayNotWriteIsRefusedAsAPlainOpenIs) {
  writeFile(path("config.json"), "frozen", 0444);
  ASSERT_EQ(::symlink("config.json", path("link.json").c_str()), 0);
  runUnprivileged([&] {
    for (const std::string name : {"config.json", "link.json"}) {
      sys::Error e = replace(path(name), "new");
      ASSERT_TRUE(e) << name;
      EXPECT_EQ(e.text(), "open " + path(name) + ": permission denied");
    }
    EXPECT_EQ(readBytes(path("config.json")), "frozen");
    EXPECT_EQ(modeOf(path("config.json")), 0444u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "link.json"}));
    // A file it may write is replaced as ever.
    ASSERT_EQ(::chmod(path("config.json").c_str(), 0644), 0);
    EXPECT_FALSE(replace(path("link.json"), "thawed"));
    EXPECT_EQ(readBytes(path("config.json")), "thawed");
  });
  if (::geteuid() != 0) return;
  writeFile(path("root.json"), "frozen", 0444);
  ASSERT_FALSE(replace(path("root.json"), "new"));
  EXPECT_EQ(readBytes(path("root.json")), "new");
  EXPECT_EQ(modeOf(path("root.json")), 0444u);
}

// ---- Failures midway ----

// Whatever fails after the temporary file was made, the old file stays whole and the
// temporary file goes.
TEST_F(ReplaceFileTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const std::string target = path("config.json");
  const std::string old = "{\n  \"old\": true\n}";
  writeFile(target, old);

  // Past the file-size limit write() fails with EFBIG.
  sys::Error e;
  testing_support::withFileSizeLimit(100, [&] { e = replace(target, std::string(4096, 'p')); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "write " + target + ": file too large");
  EXPECT_EQ(readBytes(target), old);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});

  // The writer's own failure is returned as it is.
  e = sys::replaceFile(target, [](int fd) {
    (void)sys::writeAll(fd, "half");
    return sys::Error("the writer gave up");
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "the writer gave up");
  EXPECT_EQ(readBytes(target), old);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});

  // A process ending before its replacement does removes the temporary file, so the
  // rename fails.
  e = sys::replaceFile(target, [](int fd) {
    sys::removeTempFilesInProgress();
    return sys::writeAll(fd, "never in place");
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "write " + target + ": no such file or directory");
  EXPECT_EQ(readBytes(target), old);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

// A real file system that runs out of room, in a mount namespace of our own.
TEST_F(ReplaceFileTest, FullFileSystemLeavesTheOldFileAndNoTemporaryFile) {
  if (!testing_support::canBindMountPrivately()) {
    GTEST_SKIP() << "needs root and permission to make a mount namespace (unshare -m)";
  }
  runInChild([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    testing_support::SmallTmpfs small(path("small"), 64 * 1024);
    ASSERT_TRUE(small.mounted()) << small.whyNot();
    const std::string target = small.path() + "/config.json";
    writeFile(target, "old");
    sys::Error e = replace(target, std::string(1 << 20, 'p'));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "write " + target + ": no space left on device");
    EXPECT_EQ(readBytes(target), "old");
    EXPECT_EQ(entries("small"), std::vector<std::string>{"config.json"});
  });
}

// A file system mounted read-only refuses the save as a plain open for writing would,
// whether the file is there, reached through a link, or not yet made; nothing changes.
TEST_F(ReplaceFileTest, ReadOnlyFileSystemIsRefusedAsAPlainOpenIs) {
  if (!testing_support::canBindMountPrivately()) {
    GTEST_SKIP() << "needs root and permission to make a mount namespace (unshare -m)";
  }
  runInChild([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    testing_support::SmallTmpfs small(path("small"), 64 * 1024);
    ASSERT_TRUE(small.mounted()) << small.whyNot();
    writeFile(small.path() + "/config.json", "old");
    ASSERT_EQ(::symlink("config.json", (small.path() + "/link.json").c_str()), 0);
    ASSERT_EQ(::mount(nullptr, small.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    for (const std::string name : {"config.json", "link.json", "missing.json"}) {
      const std::string target = small.path() + "/" + name;
      sys::Error e = replace(target, "new");
      ASSERT_TRUE(e) << name;
      EXPECT_EQ(e.text(), "open " + target + ": read-only file system");
    }
    EXPECT_EQ(readBytes(small.path() + "/config.json"), "old");
    EXPECT_EQ(entries("small"), (std::vector<std::string>{"config.json", "link.json"}));
  });
}

// ---- In place ----

// Whether `inPlace` is held exclusively (by the replacement) when the writer runs.
struct LockSeen {
  std::shared_mutex inPlace;
  std::vector<bool> heldAtWrites;

  sys::ContentWriter writerOf(const std::string& text, const std::string& path) {
    return [this, inner = ::writerOf(text, path)](int fd) {
      bool free = inPlace.try_lock_shared();
      if (free) inPlace.unlock_shared();
      heldAtWrites.push_back(!free);
      return inner(fd);
    };
  }
};

TEST_F(ReplaceFileTest, ReadOnlyDirectoryFallsBackToWritingInPlace) {
  writeFile(path("config.json"), std::string(100, 'x'), 0600);
  runUnprivileged([&] {
    LockSeen seen;
    ASSERT_FALSE(sys::replaceFile(path("config.json"), seen.writerOf("old", path("config.json")),
                                  &seen.inPlace));
    EXPECT_EQ(seen.heldAtWrites, std::vector<bool>{false}) << "a rename needs no lock";
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);

    seen.heldAtWrites.clear();
    ASSERT_FALSE(sys::replaceFile(path("config.json"), seen.writerOf("new", path("config.json")),
                                  &seen.inPlace));
    EXPECT_EQ(readBytes(path("config.json")), "new");
    EXPECT_EQ(modeOf(path("config.json")), 0600u);
    EXPECT_EQ(seen.heldAtWrites, std::vector<bool>{true}) << "in place, readers must wait";

    sys::Error e = replace(path("new.json"), "new");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + path("new.json") + ": permission denied");

    ASSERT_EQ(::chmod(path("config.json").c_str(), 0400), 0);
    e = replace(path("config.json"), "refused");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "open " + path("config.json") + ": permission denied");
    EXPECT_EQ(readBytes(path("config.json")), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
  });
}

// A file that is a bind mount (as a container gets it) can't be renamed over: rename
// fails with EBUSY. The text is written into the mounted file instead.
TEST_F(ReplaceFileTest, BindMountedFileIsRewrittenInPlace) {
  if (!testing_support::canBindMountPrivately()) {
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

    LockSeen seen;
    EXPECT_FALSE(sys::replaceFile(target, seen.writerOf("new", target), &seen.inPlace));
    EXPECT_EQ(readBytes(target), "new");
    EXPECT_EQ(modeOf(target), 0640u);
    // Once into the temporary file, then again in place.
    EXPECT_EQ(seen.heldAtWrites, (std::vector<bool>{false, true}));
  });
  // Outside the child's namespace: the mounted file got the text, the file under the
  // mount point is untouched, and no temporary file is left.
  EXPECT_EQ(readBytes(mounted), "new");
  EXPECT_EQ(readBytes(target), "underneath");
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "mounted.json"}));
}

}  // namespace
