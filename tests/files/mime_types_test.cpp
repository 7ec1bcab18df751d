// Content types by extension: the built-in table and the host's tables from fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/http/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// Only the text/ types are expected to carry a charset; .json and .svg go without one. The first
// test looks up each row twice, as written and in upper case.
const std::pair<std::string, std::string> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

std::string upper(std::string text) {
  // toupper is defined only for unsigned char values and EOF, so a negative char must be converted
  // first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Turns a missing type into "(none)", so one string comparison covers both outcomes and a failure
// prints readable text.
std::string typeOf(const http::MimeTypes& types, std::string_view extension) {
  auto type = types.lookup(extension);
  return type ? std::string(*type) : "(none)";
}

// The extension keeps its dot, and a leading dot counts like any other: ".bashrc" is all
// extension. "trailing." gives just ".", while a name with no dot gives an empty string.
TEST(ExtensionOf, FromTheLastDot) {
  EXPECT_EQ(http::extensionOf("a.tar.gz"), ".gz");
  EXPECT_EQ(http::extensionOf("index.html"), ".html");
  EXPECT_EQ(http::extensionOf(".bashrc"), ".bashrc");
  EXPECT_EQ(http::extensionOf("trailing."), ".");
  EXPECT_EQ(http::extensionOf("README"), "");
}

TEST(MimeTypes, BuiltInTableWithoutHostTables) {
  http::MimeTypes types;
  // With both lists empty no host file is named, so the result doesn't depend on the machine
  // running the test.
  types.loadHostTables({}, {});
  for (const auto& [extension, type] : kBuiltin) {
    EXPECT_EQ(typeOf(types, extension), type) << extension;
    EXPECT_EQ(typeOf(types, upper(extension)), type) << upper(extension);
  }
  EXPECT_EQ(typeOf(types, ".Js"), "text/javascript; charset=utf-8");
  // The dot is part of the key, so "js" finds nothing although ".js" is known.
  for (const char* unknown : {"", ".", ".txt", ".foo", ".jsx", "js"}) {
    EXPECT_EQ(typeOf(types, unknown), "(none)") << unknown;
  }
}

TEST(MimeTypes, MissingHostFilesLeaveTheBuiltInTable) {
  TempDir dir;
  http::MimeTypes types;
  types.loadHostTables({dir / "none-globs2"}, {dir / "none.types", dir.path()});
  EXPECT_EQ(typeOf(types, ".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeOf(types, ".txt"), "(none)");
}

// The temporary directory is declared before the paths because members are initialized in
// declaration order and each path is built from it.
class HostTables : public ::testing::Test {
 protected:
  TempDir dir;
  std::string globs = dir / "globs2";
  std::string otherGlobs = dir / "other-globs2";
  std::string types1 = dir / "mime1.types";
  std::string types2 = dir / "mime2.types";

  void SetUp() override {
    // Each row is weight:type:pattern, with further fields possible after the pattern, as in the
    // ":cs" row. The last row ends in CRLF, so ".fixture" is found only if the carriage return is
    // dropped.
    writeFile(globs,
              "# comment\n"
              "60:text/x-first:*.dup\n"
              "50:text/x-second:*.dup\n"        // lower weight: never replaces
              "50:application/x-shadow:*.js\n"  // never replaces a built-in type
              "50:text/x-c-source:*.c\n"        // text/: charset added
              "50:text/x-latin; charset=iso-8859-1:*.lat\n"
              "50:application/x-Case:*.MixedCase:cs\n"
              "50:application/x-glob:*.[ch]\n"  // not a plain extension
              "50:application/x-any:*.a?\n"
              "50:application/x-whole:Makefile\n"  // a name, not an extension
              "50:application/x-noglobs:__NOGLOBS__\n"
              "broken line\n"
              "\n"
              "40:image/x-fixture:*.fixture\r\n");
    writeFile(otherGlobs, "50:application/x-other:*.other\n");
    // Here a type comes first and its extensions follow, without dots, separated by tabs or
    // spaces. A type with no extensions adds nothing.
    writeFile(types1,
              "# type exts\n"
              "application/x-one\tone uno\n"
              "text/x-script js\n"  // replaces the built-in type
              "application/x-commented  cmt # not-an-extension\n"
              "application/x-lonely\n"
              "image/png png\n");
    // Claims "one" again, so the result for ".one" shows which of the two files won.
    writeFile(types2, "application/x-two one\n");
  }
};

TEST_F(HostTables, GlobsAddTypesWithoutReplacingKnownOnes) {
  http::MimeTypes types;
  // The missing path is passed over and globs is used. The search ends there: neither otherGlobs
  // nor types1 contributes, which is why ".other" and ".one" are absent below.
  types.loadHostTables({dir / "missing", globs, otherGlobs}, {types1});
  EXPECT_EQ(typeOf(types, ".dup"), "text/x-first; charset=utf-8");
  EXPECT_EQ(typeOf(types, ".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeOf(types, ".c"), "text/x-c-source; charset=utf-8");
  // A type that already names a charset keeps it; no second one is appended.
  EXPECT_EQ(typeOf(types, ".lat"), "text/x-latin; charset=iso-8859-1");
  EXPECT_EQ(typeOf(types, ".fixture"), "image/x-fixture");
  EXPECT_EQ(typeOf(types, ".FIXTURE"), "image/x-fixture");
  // Extensions match in either case, but the type keeps its own spelling, capital C included.
  EXPECT_EQ(typeOf(types, ".MixedCase"), "application/x-Case");
  EXPECT_EQ(typeOf(types, ".mixedcase"), "application/x-Case");
  for (const char* absent : {".h", ".[ch]", ".a?", "Makefile", ".other", ".one"}) {
    EXPECT_EQ(typeOf(types, absent), "(none)") << absent;  // only the first readable globs2
  }
}

TEST_F(HostTables, EmptyGlobsFileStillStopsTheSearch) {
  // Being readable is what ends the search, not having entries, so types1 still goes unused.
  writeFile(globs, "");
  http::MimeTypes types;
  types.loadHostTables({globs}, {types1});
  EXPECT_EQ(typeOf(types, ".one"), "(none)");
  EXPECT_EQ(typeOf(types, ".js"), "text/javascript; charset=utf-8");
}

TEST_F(HostTables, MimeTypesFilesReplaceInOrderWhenNoGlobsFile) {
  http::MimeTypes types;
  // Unlike globs2 files, these are all read, and a later one replaces earlier entries: ".one" goes
  // from x-one to x-two, while ".uno", named only in types1, stays.
  types.loadHostTables({dir / "missing"}, {types1, dir / "missing.types", types2});
  EXPECT_EQ(typeOf(types, ".one"), "application/x-two");
  EXPECT_EQ(typeOf(types, ".uno"), "application/x-one");
  EXPECT_EQ(typeOf(types, ".js"), "text/x-script; charset=utf-8");
  EXPECT_EQ(typeOf(types, ".JS"), "text/x-script; charset=utf-8");
  EXPECT_EQ(typeOf(types, ".cmt"), "application/x-commented");
  EXPECT_EQ(typeOf(types, ".png"), "image/png");
  EXPECT_EQ(typeOf(types, ".html"), "text/html; charset=utf-8");  // untouched built-in
  EXPECT_EQ(typeOf(types, ".not-an-extension"), "(none)");
  EXPECT_EQ(typeOf(types, ".#"), "(none)");
}

TEST_F(HostTables, UnreadableFilesAreSkipped) {
  // A directory opens but can't be read, whoever runs the test.
  http::MimeTypes types;
  // Both lists begin with a directory. Failing to read it must not end either search, so types1 is
  // still reached.
  types.loadHostTables({dir.path()}, {dir.path(), types1});
  EXPECT_EQ(typeOf(types, ".one"), "application/x-one");
  if (::geteuid() == 0) return;  // root reads files whatever their mode
  ::chmod(globs.c_str(), 0);
  // A fresh object is needed: the first one already knows ".one" and would pass whatever happened
  // to the unreadable file.
  http::MimeTypes modes;
  modes.loadHostTables({globs}, {types1});
  EXPECT_EQ(typeOf(modes, ".one"), "application/x-one");
}

TEST(HostMimeTypes, LoadedOnceAndKeepsTheBuiltInTypes) {
  const http::MimeTypes& first = http::hostMimeTypes();
  // Equal addresses show that both calls return the same object rather than loading the tables
  // again.
  EXPECT_EQ(&first, &http::hostMimeTypes());
  // Types the host's globs2 files can't replace; mime.types files could, but never
  // turn an image into something else.
  EXPECT_EQ(typeOf(first, ".png"), "image/png");
  EXPECT_EQ(typeOf(first, ".gif"), "image/gif");
}

}  // namespace
