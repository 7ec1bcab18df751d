// Target URLs: forming, parsing, redaction, redirect resolution, Referer, Basic auth.
#include <gtest/gtest.h>

#include "platform/probe/probe.hpp"

namespace {

TEST(ProbeUrl, TargetIsSchemeAddressAndPath) {
  EXPECT_EQ(probe::targetUrl("http", "127.0.0.1:8080"), "http://127.0.0.1:8080/_ping");
  EXPECT_EQ(probe::targetUrl("HTTPS", "[::1]:9"), "HTTPS://[::1]:9/_ping");
  EXPECT_EQ(probe::targetUrl("http", "a b"), "http://a b/_ping");
}

TEST(ProbeUrl, RedactsPasswordsOnly) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:secret@h/_ping", "http://user:***@h/_ping"},
      {"http://user:@h/_ping", "http://user:***@h/_ping"},
      {"http://user@h/_ping", "http://user@h/_ping"},
      {"http://h/_ping", "http://h/_ping"},
      {"http://u:p@w@h:1/x?a@b", "http://u:***@h:1/x?a@b"},  // the last "@" of the authority
      {"http://h/a:b@c", "http://h/a:b@c"},                  // not in the authority
      {"/relative:x@y", "/relative:x@y"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe::redactPassword(c.url), c.shown) << c.url;
}

TEST(ProbeUrl, ParsesTheParts) {
  sys::Result<probe::Url> url = probe::parseUrl("HTTP://us%40er:p%3Ass@Example.COM:8080/_ping?q#f");
  ASSERT_TRUE(url.ok()) << url.error.text();
  EXPECT_EQ(url.value.scheme, "http");
  EXPECT_TRUE(url.value.hasUserInfo);
  EXPECT_EQ(url.value.user, "us@er");
  EXPECT_EQ(url.value.password, "p:ss");
  EXPECT_EQ(url.value.hostPort, "Example.COM:8080");
  EXPECT_EQ(url.value.host, "example.com");
  EXPECT_EQ(url.value.port, "8080");
  EXPECT_EQ(url.value.withoutUserInfo, "http://Example.COM:8080/_ping?q#f");

  url = probe::parseUrl("https://[::1]/_ping");
  ASSERT_TRUE(url.ok()) << url.error.text();
  EXPECT_EQ(url.value.host, "::1");
  EXPECT_EQ(url.value.port, "");
  EXPECT_EQ(url.value.hostPort, "[::1]");
  EXPECT_FALSE(url.value.hasUserInfo);

  url = probe::parseUrl("http://user@h:/_ping");
  ASSERT_TRUE(url.ok()) << url.error.text();
  EXPECT_EQ(url.value.user, "user");
  EXPECT_FALSE(url.value.password.has_value());
  EXPECT_EQ(url.value.hostPort, "h");  // an empty port is dropped

  url = probe::parseUrl("/_ping");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value.scheme, "");
  EXPECT_EQ(url.value.host, "");
  url = probe::parseUrl("ftp://h/_ping");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value.scheme, "ftp");
}

TEST(ProbeUrl, ParseErrors) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://a b/_ping", "invalid character \" \" in host name"},
      {"http://a{b/_ping", "invalid character \"{\" in host name"},
      {"http://h:x/_ping", "invalid port \":x\" after host"},
      {"http://[::1]x/_ping", "invalid port \"x\" after host"},
      {"http://[::1/_ping", "missing ']' in host"},
      {"://h/_ping", "missing protocol scheme"},
      {"h t://h/_ping", "first path segment in URL cannot contain colon"},
      {"http://h\t/_ping", "invalid control character in URL"},
      {"http://a%zzb/_ping", "invalid URL escape \"%zz\""},
      {"http://u%zz:p@h/_ping", "invalid URL escape \"%zz\""},
      {"http://u s@h/_ping", "invalid userinfo"},
  };
  for (const Case& c : cases) {
    sys::Result<probe::Url> url = probe::parseUrl(c.url);
    EXPECT_FALSE(url.ok()) << c.url;
    EXPECT_EQ(url.error.text(), c.error) << c.url;
  }
  // curl's own checks come last, in curl's words.
  EXPECT_FALSE(probe::parseUrl("http://h:99999/_ping").ok());
}

TEST(ProbeUrl, ResolvesLocationsAgainstTheRequestedUrl) {
  struct Case {
    const char* base;
    const char* location;
    const char* resolved;
  } cases[] = {
      {"http://h:1/_ping", "/next", "http://h:1/next"},
      {"http://h:1/a/_ping", "next?x=1", "http://h:1/a/next?x=1"},
      {"http://h:1/a/b", "../c", "http://h:1/c"},
      {"http://u:p@h:1/_ping", "/next", "http://u:p@h:1/next"},  // user info stays
      {"http://h:1/_ping", "//other:2/x", "http://other:2/x"},
      {"https://h/_ping", "http://g/y", "http://g/y"},
      {"http://h/_ping", "/a b", "http://h/a%20b"},
  };
  for (const Case& c : cases) {
    sys::Result<std::string> resolved = probe::resolveLocation(c.base, c.location);
    ASSERT_TRUE(resolved.ok()) << c.location << ": " << resolved.error.text();
    EXPECT_EQ(resolved.value, c.resolved) << c.location;
  }
}

TEST(ProbeUrl, RefererDropsUserInfoAndHttpsToHttp) {
  auto parse = [](const char* text) { return probe::parseUrl(text).value; };
  EXPECT_EQ(probe::refererFor(parse("http://u:p@h:1/_ping"), parse("http://h:1/next")),
            "http://h:1/_ping");
  EXPECT_EQ(probe::refererFor(parse("https://h/_ping"), parse("https://g/x")), "https://h/_ping");
  EXPECT_EQ(probe::refererFor(parse("http://h/_ping"), parse("https://g/x")), "http://h/_ping");
  EXPECT_EQ(probe::refererFor(parse("https://h/_ping"), parse("http://g/x")), "");
}

TEST(ProbeUrl, BasicAuthorization) {
  EXPECT_EQ(probe::basicAuthorization("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(probe::basicAuthorization("", ""), "Basic Og==");
  EXPECT_EQ(probe::basicAuthorization("a", ""), "Basic YTo=");
  EXPECT_EQ(probe::basicAuthorization("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
