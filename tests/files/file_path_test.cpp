// Mapping request paths below the root, and the escapes used in links and locations.
#include <gtest/gtest.h>

#include "platform/http/files.hpp"

namespace {

TEST(MapFilePath, StaysBelowTheRoot) {
  struct Case {
    std::string path;  // decoded, as the file server sees it
    std::string name;
  } cases[] = {
      {"/", "web"},
      {"", "web"},
      {"/a.txt", "web/a.txt"},
      {"a.txt", "web/a.txt"},
      {"/sub/", "web/sub"},
      {"/sub//x", "web/sub/x"},
      {"/..", "web"},
      {"/../etc/passwd", "web/etc/passwd"},
      {"/../../../../etc/passwd", "web/etc/passwd"},
      {"/sub/../../x", "web/x"},
      {"/./.././x", "web/x"},
      {"..", "web"},
      {"../x", "web/x"},
      // "%2e%2e" and "%2f" decoded before mapping are plain dots and slashes.
      {"/a/../../b", "web/b"},
      // Backslashes are name characters on this system, not separators.
      {"/..\\..\\etc\\passwd", "web/..\\..\\etc\\passwd"},
      {"/\\..\\x", "web/\\..\\x"},
      // Overlong UTF-8 forms of "." and "/" are just bytes.
      {"/\xc0\xae\xc0\xae/x", "web/\xc0\xae\xc0\xae/x"},
      {"/..\xc0\xafx", "web/..\xc0\xafx"},
      {"/.hidden", "web/.hidden"},
      {"/...", "web/..."},
  };
  for (const Case& c : cases) EXPECT_EQ(http::mapFilePath("web", c.path), c.name) << c.path;
}

TEST(LastSegment, IgnoresTrailingSlashes) {
  EXPECT_EQ(http::lastSegment("/a/b"), "b");
  EXPECT_EQ(http::lastSegment("/a/b/"), "b");
  EXPECT_EQ(http::lastSegment("/a//"), "a");
  EXPECT_EQ(http::lastSegment("/"), "");
  EXPECT_EQ(http::lastSegment("x"), "x");
}

TEST(EscapeUrlPath, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain-name_1.2~x", "plain-name_1.2~x"},
      {"sub/", "sub/"},
      {"a b", "a%20b"},
      {"a&b", "a%26b"},
      {"it's", "it%27s"},
      {"q\"uote", "q%22uote"},
      {"<tag>", "%3Ctag%3E"},
      {"what?", "what%3F"},
      {"hash#x", "hash%23x"},
      {"100%", "100%25"},
      {"$+,;=@", "$+,;=@"},
      {"\xc3\xbc", "%C3%BC"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"line\r\nbreak", "line%0D%0Abreak"},
      {"back\\slash", "back%5Cslash"},
      // A colon in the first segment would read as a scheme.
      {"x:y", "./x:y"},
      {"x:y/", "./x:y/"},
      {"../x:y", "../x:y"},
      {"a/b:c", "a/b:c"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::escapeUrlPath(c.in), c.out) << c.in;
}

TEST(EscapeHtml, TheFiveCharacters) {
  EXPECT_EQ(http::escapeHtml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(http::escapeHtml("\xc3\xbc plain"), "\xc3\xbc plain");
}

}  // namespace
