// The Authorization header and base64, against coreutils' base64 where it applies.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/auth/auth.hpp"
#include "support/process.hpp"

namespace {

using namespace testing_support;

TEST(DecodeBase64, AgreesWithCoreutilsOnEveryLength) {
  TempDir dir;
  for (std::size_t length = 0; length < 70; ++length) {
    std::string data = patterned(length + 3).substr(3);
    writeFile(dir / "data", data);
    CommandResult r = runCommand({"base64", "-w0", dir / "data"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string decoded;
    ASSERT_TRUE(auth::decodeBase64(r.out, decoded)) << r.out;
    EXPECT_EQ(decoded, data) << length;
    // The same without its padding.
    std::string unpadded = r.out.substr(0, r.out.find('='));
    ASSERT_TRUE(auth::decodeBase64(unpadded, decoded)) << unpadded;
    EXPECT_EQ(decoded, data) << length;
  }
}

TEST(DecodeBase64, RefusedInputs) {
  for (std::string_view bad : {"a", "abcde", "ab=c", "a===", "abc==", "=abc", "ab c", "ab\tc",
                               "ab-_", "YQ=", "YWI==", "YW\xc3\xa9", "====", "YQ==YQ=="}) {
    std::string out;
    EXPECT_FALSE(auth::decodeBase64(bad, out)) << bad;
  }
}

TEST(ParseBasic, Table) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"Basic YWxpY2U6c2VjcmV0", {{"alice", "secret"}}},
      {"basic YWxpY2U6c2VjcmV0", {{"alice", "secret"}}},
      {"BASIC YWxpY2U6c2VjcmV0", {{"alice", "secret"}}},
      {"bAsIc   YWxpY2U6c2VjcmV0  ", {{"alice", "secret"}}},
      {"Basic\tYWxpY2U6c2VjcmV0", {{"alice", "secret"}}},
      // "bob:x" padded and not.
      {"Basic Ym9iOng=", {{"bob", "x"}}},
      {"Basic Ym9iOng", {{"bob", "x"}}},
      // The user ends at the first colon; the password may hold more.
      {"Basic YTpiOmM=", {{"a", "b:c"}}},
      // Empty password, empty user.
      {"Basic YTo=", {{"a", ""}}},
      {"Basic OnB3", {{"", "pw"}}},
      // UTF-8 user "jürgen", password "pässword".
      {"Basic asO8cmdlbjpww6Rzc3dvcmQ=", {{"j\xc3\xbcrgen", "p\xc3\xa4ssword"}}},
      // No colon.
      {"Basic YWxpY2U=", std::nullopt},
      // Bad base64.
      {"Basic YWxpY2U6c2VjcmV0!", std::nullopt},
      {"Basic YWxp Y2U6", std::nullopt},
      {"Basic Y", std::nullopt},
      // Another scheme, no credentials, no blank after the scheme.
      {"Bearer YWxpY2U6c2VjcmV0", std::nullopt},
      {"Digest username=\"a\"", std::nullopt},
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},
      {"BasicYWxpY2U6c2VjcmV0", std::nullopt},
      {"Basi YWxpY2U6c2VjcmV0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = auth::parseBasic(c.header);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.header;
    if (!parsed) continue;
    EXPECT_EQ(parsed->user, c.expected->first) << c.header;
    EXPECT_EQ(parsed->password, c.expected->second) << c.header;
  }
}

TEST(ParseBasic, ColonsAndUtf8EncodedByCoreutils) {
  // Encoded by coreutils' base64 as curl -u would send them.
  for (std::string credentials : {"alice:secret", "j\xc3\xbcrgen:p\xc3\xa4ss:word", "a:", ":b"}) {
    TempDir dir;
    writeFile(dir / "in", credentials);
    CommandResult r = runCommand({"base64", "-w0", dir / "in"});
    ASSERT_EQ(r.status, 0);
    auto parsed = auth::parseBasic("Basic " + r.out);
    ASSERT_TRUE(parsed) << credentials;
    EXPECT_EQ(parsed->user + ":" + parsed->password, credentials);
  }
}

}  // namespace
