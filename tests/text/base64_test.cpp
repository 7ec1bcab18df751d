// Base64 against Debian's base64(1) from coreutils: every length up to 3 * 40 of random
// bytes, encoded and decoded both ways, and the texts the tool refuses.
#include "platform/text/base64.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace {

struct Tool {
  int status = -1;
  std::string out;
};

// Runs `base64 ARGS` on `input`, through a file so that nothing can deadlock.
Tool runTool(const std::string& args, const std::string& input) {
  char path[] = "/tmp/base64_test_XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fd);
  Tool tool;
  std::string command = "base64 " + args + " < " + path + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) tool.out.append(buffer, got);
  int status = ::pclose(pipe);
  tool.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::unlink(path);
  return tool;
}

TEST(Base64, EncodesAndDecodesAsTheToolDoes) {
  std::mt19937 random(28);
  for (std::size_t length = 0; length <= 120; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    std::string encoded = text::base64(bytes);
    Tool tool = runTool("-w0", bytes);
    ASSERT_EQ(tool.status, 0);
    ASSERT_EQ(encoded, tool.out) << length;
    ASSERT_EQ(text::decodeBase64(encoded), bytes) << length;
    Tool back = runTool("-d", encoded);
    ASSERT_EQ(back.out, bytes) << length;
  }
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  // Each is refused here; those the tool refuses too are marked. The tool reads past
  // line breaks and nonzero pad bits, which a key's text must not have, since two texts
  // would then name one key.
  struct Case {
    std::string text;
    bool toolRefuses;
  } cases[] = {
      {"Zm9", true},  {"Zm9v=", true}, {"Z===", true}, {"Zm=v", true},    {"Zm 9v", true},
      {"Zm9_", true}, {"Zm9-", true},  {"====", true}, {"Zm9w\n", false}, {"Zh==", false},
  };
  EXPECT_EQ(text::decodeBase64("Zm9w"), "fop");  // a control: the canonical neighbour
  for (const Case& c : cases) {
    EXPECT_EQ(text::decodeBase64(c.text), std::nullopt) << c.text;
    if (c.toolRefuses) {
      EXPECT_NE(runTool("-d", c.text).status, 0) << c.text;
    }
  }
}

}  // namespace
