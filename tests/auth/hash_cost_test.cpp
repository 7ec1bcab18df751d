// Which of a file's hashes costs most to check, so that an unknown name can cost as much.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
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
    EXPECT_EQ(auth::costliestHash(usersWith(c.hashes)).hash, c.costliest) << c.hashes.size();
  }
}

// With the times in the test's hands: each setting is timed once or twice, whether the
// file holds one or several, and the cost given is the faster run of the dearest one.
TEST(CostliestHash, TheFasterOfTwoRunsOfEachSetting) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::vector<std::string> hashes;
    std::map<std::string, std::vector<int>> runs;  // ms of each run in turn, by hash
    std::string costliest;
    milliseconds cost;
    std::vector<std::string> timed;
  } cases[] = {
      {"one setting is timed too",
       {kYescrypt},
       {{kYescrypt, {44, 40}}},
       kYescrypt,
       milliseconds(40),
       {kYescrypt, kYescrypt}},
      {"the faster run counts, whichever comes first",
       {kSha512, kYescrypt, kSha512},
       {{kSha512, {4, 5}}, {kYescrypt, {38, 41}}},
       kYescrypt,
       milliseconds(38),
       {kSha512, kSha512, kYescrypt, kYescrypt}},
      {"a long first run needs no second",
       {kBcrypt2b, kSha512Rounds},
       {{kBcrypt2b, {3, 2}}, {kSha512Rounds, {120}}},
       kSha512Rounds,
       milliseconds(120),
       {kBcrypt2b, kBcrypt2b, kSha512Rounds}},
      {"a slow run of a cheap kind counts it as cheap",
       {kSha512, kYescrypt},
       {{kSha512, {90, 4}}, {kYescrypt, {35, 36}}},
       kYescrypt,
       milliseconds(35),
       {kSha512, kSha512, kYescrypt, kYescrypt}},
      {"no users, nothing timed", {}, {}, "", milliseconds(0), {}},
  };
  for (Case& c : cases) {
    std::vector<std::string> timed;
    auto time = [&](const std::string& hash) -> std::chrono::nanoseconds {
      timed.push_back(hash);
      std::vector<int>& runs = c.runs.at(hash);
      int ms = runs.front();
      runs.erase(runs.begin());
      return milliseconds(ms);
    };
    auth::HashCost found = auth::costliestHash(usersWith(c.hashes), time);
    EXPECT_EQ(found.hash, c.costliest) << c.name;
    EXPECT_EQ(found.cost, c.cost) << c.name;
    EXPECT_EQ(timed, c.timed) << c.name;
  }
}

}  // namespace
