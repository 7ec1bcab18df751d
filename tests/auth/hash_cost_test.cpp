// Which of a file's hashes costs most to check, so that an unknown name can cost as much.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/auth/auth.hpp"

namespace {

// Made with mkpasswd and openssl passwd; all of the password "secret".
const std::string kYescrypt =
    "$y$j9T$cmn51JgJSW28R.GrXNbVA/$VDXfAW8NMMpMsGpBp04CwOqNe6fa8245VhnIwTxE/m2";
const std::string kSha512 =
    "$6$WpKKTb2e8wqjW397$rk6aFW2q8FSRSgtrUFh2Q7lxUVOyP.rVQlCz.Hlqr5GUGzb3XMpgnxIa01kDFwncyF7GZZa0C"
    "piNNOThbUw6m1";
const std::string kSha512Rounds =
    "$6$rounds=10000$uckXijypa8kH8Op5$mPPCeeQ2N0vl7ACXWbNRzKtk7n0HcmSC2gSRYBV.OLII2wva1f0hg3ohp.bCz"
    "i99YUYotTfRa/l/9BDCmoO3r1";
const std::string kBcrypt2b = "$2b$05$sROuI897WkIjV8MyJyPgBeIPm5m7CnoRBV2nzDXiboxv3hEQdwyt2";
const std::string kBcrypt2y = "$2y$05$FvrG/Ad7jnHAHVMhjHIDGOBcMaX51/rcFFx7GFIhN4OUdbxe3cBVu";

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
