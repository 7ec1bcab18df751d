// Which of a file's hashes costs most to check, so that an unknown name can cost as much.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/known_hashes.hpp"
#include "platform/auth/auth.hpp"

namespace {

using namespace known_hashes;

TEST(HashSetting, KindAndParametersWithoutSalt) {
  EXPECT_EQ(auth::hashSetting(kYescrypt), "$y$j9T$");
  EXPECT_EQ(auth::hashSetting(kSha512), "$6$");
  EXPECT_EQ(auth::hashSetting(kSha512Rounds), "$6$rounds=10000$");
  EXPECT_EQ(auth::hashSetting(kBcrypt2b), "$2b$05$");
  EXPECT_EQ(auth::hashSetting(kBcrypt2y), "$2y$05$");
}

std::vector<auth::UserEntry> usersWith(const std::vector<std::string>& hashes) {
  std::vector<auth::UserEntry> users;
  for (const std::string& hash : hashes) {
    users.push_back({"user" + std::to_string(users.size()), hash, static_cast<int>(users.size())});
  }
  return users;
}

// The costs differ tenfold or more (yescrypt's 16 MiB against 5,000 or 10,000 rounds of
// SHA-512 against bcrypt's 32 rounds), whatever else the machine is doing.
TEST(CostliestHash, TheDearestKindWhereverItStands) {
  struct Case {
    std::vector<std::string> hashes;
    std::string costliest;
  } cases[] = {
      {{kYescrypt}, kYescrypt},
      {{kSha512, kYescrypt}, kYescrypt},
      {{kSha512, kSha512, kBcrypt2b, kYescrypt, kSha512Rounds}, kYescrypt},
      {{kBcrypt2b, kSha512}, kSha512},
      {{kSha512, kBcrypt2y}, kSha512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth::costliestHash(usersWith(c.hashes)), c.costliest) << c.hashes.size();
  }
}

}  // namespace
