// Reading directories and the listing page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/http/files.hpp"
#include "support/process.hpp"

namespace {

using http::DirectoryEntry;
using testing_support::TempDir;
using testing_support::writeFile;

// Reads real directories from temporary trees through an open descriptor, then renders hand-made
// entries as a page. readDirectory reports names and whether each is a directory, and
// renderListing sorts and escapes them. The path handed to readDirectory appears in its error
// text, while the descriptor selects what is read and stays with the caller.
TEST(ReadDirectory, EntriesWithTheirKind) {
  TempDir dir;
  writeFile(dir / "file", "x");
  writeFile(dir / ".hidden", "x");
  ::mkdir((dir / "sub").c_str(), 0755);
  // The target is a directory, yet the entry is expected as a non-directory: the kind is that of
  // the link itself.
  ASSERT_EQ(::symlink("sub", (dir / "link").c_str()), 0);
  sys::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  ASSERT_TRUE(fd);
  auto entries = http::readDirectory(fd.get(), dir.path());
  ASSERT_TRUE(entries.ok()) << entries.error.text();
  // Directory order is up to the file system, so the entries are sorted before they are compared
  // as a list.
  std::sort(entries.value.begin(), entries.value.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  EXPECT_EQ(entries.value,
            (std::vector<DirectoryEntry>{
                {".hidden", false}, {"file", false}, {"link", false}, {"sub", true}}));
  // The caller's descriptor is still its own and still usable.
  auto again = http::readDirectory(fd.get(), dir.path());
  // The first read moved through the directory, so a second one gets all four entries only if it
  // starts from the beginning.
  EXPECT_EQ(again.value.size(), 4u);
}

TEST(ReadDirectory, ErrorNamesThePath) {
  TempDir dir;
  writeFile(dir / "file", "x");
  sys::UniqueFd fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  // The label differs from the real temporary path, which shows that the error text uses the
  // argument.
  auto entries = http::readDirectory(fd.get(), "web/file");
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error.text(), "readdir web/file: not a directory");
  EXPECT_TRUE(entries.value.empty());
  EXPECT_FALSE(http::readDirectory(-1, "web/x").ok());
}

TEST(RenderListing, ExactBytesInByteOrder) {
  // Given out of order on purpose. Sorting goes by the raw bytes of the name, so "B" comes before
  // "a&b", and x:y keeps its place although its link starts with "./".
  std::vector<DirectoryEntry> entries{
      {"z", false},
      {"a&b", false},
      {"<tag>", false},
      {"q\"uote", false},
      {"it's", false},
      {"with blank", false},
      {"\xc3\xbc"
       "ber",
       false},
      {"sub dir", true},
      {"x:y", false},
      {"100%", false},
      {"what?#", false},
      {"B", false},
      {".dot", false},
  };
  // The link and its text are escaped differently: a&b is a%26b in the href and a&amp;b in the
  // text. Directories get a slash in both.
  EXPECT_EQ(http::renderListing(entries),
            "<pre>\n"
            "<a href=\".dot\">.dot</a>\n"
            "<a href=\"100%25\">100%</a>\n"
            "<a href=\"%3Ctag%3E\">&lt;tag&gt;</a>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a%26b\">a&amp;b</a>\n"
            "<a href=\"it%27s\">it&#39;s</a>\n"
            "<a href=\"q%22uote\">q&#34;uote</a>\n"
            "<a href=\"sub%20dir/\">sub dir/</a>\n"
            "<a href=\"what%3F%23\">what?#</a>\n"
            "<a href=\"with%20blank\">with blank</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "<a href=\"z\">z</a>\n"
            "<a href=\"%C3%BCber\">\xc3\xbc"
            "ber</a>\n"
            "</pre>\n");
  EXPECT_EQ(http::renderListing({}), "<pre>\n</pre>\n");
}

}  // namespace
