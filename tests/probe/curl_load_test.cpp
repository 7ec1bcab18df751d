// Opening libcurl at run time, and probes when it cannot be opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/probe/curl_api.hpp"
#include "probe/fixture_server.hpp"
#include "probe/run_probe.hpp"

namespace {

using probe_testing::always;
using probe_testing::FixtureServer;
using probe_testing::reply;
using probe_testing::runProbes;

// These tests check how libcurl is opened by file name at run time. They go from the loader
// itself, through the per-file result that is shared, up to a client whose probes can't get the
// library and the setting that names it. This name stands for a file the loader can't find, so the
// failing tests use it wherever a load has to fail.
constexpr const char* kMissingLibrary = "libcurl-missing-for-tests.so.4";

TEST(CurlLoad, TheRealLibraryResolvesEveryFunction) {
  sys::Result<probe::detail::CurlApi> loaded = probe::detail::loadCurl(probe::kCurlLibrary);
  ASSERT_TRUE(loaded.ok()) << loaded.error.text();
  // The last function resolved, and a call through the table reaching the library.
  EXPECT_NE(loaded.value.curlFree, nullptr);
  EXPECT_STREQ(loaded.value.easyStrerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

TEST(CurlLoad, FailuresNameTheFileAndTheLoadersCause) {
  struct Case {
    std::string file;
    std::string cause;  // part of the loader's text
  } cases[] = {
      {kMissingLibrary, "cannot open shared object file"},
      // A library that opens but is not libcurl: the first lookup fails.
      {"libc.so.6", "undefined symbol: curl_global_init"},
  };
  for (const Case& c : cases) {
    sys::Result<probe::detail::CurlApi> loaded = probe::detail::loadCurl(c.file);
    ASSERT_FALSE(loaded.ok()) << c.file;
    const std::string& text = loaded.error.text();
    // For the second case this is "load libc.so.6: ", and the loader's own text follows it. Only a
    // part of that text is compared, as the rest may vary.
    std::string prefix = "load " + c.file + ": ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(loaded.value.globalInit, nullptr) << "a failed load leaves no functions behind";
  }
}

// The results come back by reference, so equal addresses show that a second call got the stored
// result and not a new load with equal contents.
TEST(CurlLoad, EachFileIsLoadedOnce) {
  const sys::Result<probe::detail::CurlApi>& first = probe::detail::curlFrom(probe::kCurlLibrary);
  ASSERT_TRUE(first.ok()) << first.error.text();
  EXPECT_EQ(&probe::detail::curl(), &first);
  const sys::Result<probe::detail::CurlApi>& missing = probe::detail::curlFrom(kMissingLibrary);
  EXPECT_FALSE(missing.ok());
  // A failure is kept like a success: asking again gives the same failed result.
  EXPECT_EQ(&probe::detail::curlFrom(kMissingLibrary), &missing);
}

TEST(CurlLoad, WithoutTheLibraryEveryProbeFailsWithTheLoadError) {
  FixtureServer server(always({reply("HTTP/1.1 200 OK")}));
  probe::Settings settings;
  settings.curlLibrary = kMissingLibrary;
  // Taken from a direct load, so the test doesn't depend on the loader's wording.
  std::string expected = probe::detail::loadCurl(kMissingLibrary).error.text();
  {
    // Probes handed over at once, while the client's thread may still be loading.
    probe::Client client(settings);
    std::string good = "http://" + server.hostPort() + "/_ping";
    // The third URL has a space in its host, yet it must report the load error too, not a
    // complaint about the URL.
    auto outcomes = runProbes(client, {good, good, "http://a b/_ping"});
    for (const auto& outcome : outcomes) {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->error.text(), expected);
    }
  }
  // Counted after the client is gone, so no probe of its can still connect.
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(CurlLoad, TheEnvironmentCanNameTheLibrary) {
  const char* kVariable = "CONFIG_SERVER_CURL_LIBRARY";
  // The default can only be checked while the variable is unset; a run that has it in its
  // environment stops here.
  ASSERT_EQ(std::getenv(kVariable), nullptr);
  EXPECT_EQ(probe::Settings::fromEnvironment().curlLibrary, probe::kCurlLibrary);
  ::setenv(kVariable, kMissingLibrary, 1);
  // EXPECT, not ASSERT: a mismatch must still reach the unsetenv below, or the variable would stay
  // set for later tests in this process.
  EXPECT_EQ(probe::Settings::fromEnvironment().curlLibrary, kMissingLibrary);
  ::unsetenv(kVariable);
}

}  // namespace
