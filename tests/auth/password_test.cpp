// Password checks with libxcrypt, against hashes made by Debian's own tools.
#include <gtest/gtest.h>

#include <string>

#include "platform/auth/auth.hpp"
#include "support/process.hpp"

namespace {

using namespace testing_support;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

struct Tool {
  std::string name;
  std::vector<std::string> argv;  // the password is appended
  bool userPrefix;                // htpasswd prints "user:hash"
};

// mkpasswd (whois), openssl and htpasswd (apache2-utils) are installed by setup.sh.
const Tool kTools[] = {
    {"mkpasswd yescrypt", {"mkpasswd", "-m", "yescrypt"}, false},
    {"mkpasswd sha512crypt", {"mkpasswd", "-m", "sha512crypt"}, false},
    {"mkpasswd bcrypt", {"mkpasswd", "-m", "bcrypt"}, false},
    {"openssl passwd -6", {"openssl", "passwd", "-6"}, false},
    {"htpasswd -B", {"htpasswd", "-nbB", "-C", "5", "user"}, true},
};

TEST(PasswordMatches, HashesOfDebiansTools) {
  for (const std::string password : {"secret", "p\xc3\xa4ss word:with colon", "x"}) {
    for (const Tool& tool : kTools) {
      std::vector<std::string> argv = tool.argv;
      argv.push_back(password);
      CommandResult r = runCommand(argv);
      ASSERT_EQ(r.status, 0) << tool.name << ": " << r.err;
      std::string hash = firstLine(r.out);
      if (tool.userPrefix) hash = hash.substr(hash.find(':') + 1);
      EXPECT_EQ(auth::hashProblem(hash), "") << tool.name << " " << hash;
      EXPECT_TRUE(auth::passwordMatches(password, hash)) << tool.name;
      EXPECT_FALSE(auth::passwordMatches(password + "x", hash)) << tool.name;
      EXPECT_FALSE(auth::passwordMatches(password.substr(1), hash)) << tool.name;
      EXPECT_FALSE(auth::passwordMatches("", hash)) << tool.name;
      // A NUL byte would cut the password short for crypt_r.
      EXPECT_FALSE(auth::passwordMatches(password + std::string(1, '\0') + "tail", hash))
          << tool.name;
    }
  }
}

TEST(PasswordMatches, MalformedHashesNeverMatch) {
  // crypt_r answers these with a failure token ("*0"), which must not count as a match.
  for (std::string hash : {"", "*0", "*1", "$y$", "$6$", "{PLAIN}secret", "$apr1$x$y"}) {
    EXPECT_FALSE(auth::passwordMatches("secret", hash)) << hash;
    EXPECT_FALSE(auth::passwordMatches("*0", hash)) << hash;
  }
}

}  // namespace
