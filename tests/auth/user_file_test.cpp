// The user file: its lines, the hash kinds taken and refused, and the checks made on
// the file itself before it is read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "auth/known_hashes.hpp"
#include "platform/auth/auth.hpp"
#include "support/process.hpp"

namespace {

using namespace testing_support;

using namespace known_hashes;

// An empty reason means the hash is accepted. SHA-512 is tried with and without a rounds field,
// bcrypt under both prefixes.
TEST(HashProblem, AcceptedKinds) {
  for (const std::string& hash : {kYescrypt, kSha512, kSha512Rounds, kBcrypt2b, kBcrypt2y}) {
    EXPECT_EQ(auth::hashProblem(hash), "") << hash;
  }
}

TEST(HashProblem, RefusedKindsNeverQuoteTheHash) {
  struct Case {
    std::string hash;
    // Compared with starts_with, so the reason may go on after it. An empty text here would match
    // every reason, even the empty one of an accepted hash.
    std::string start;  // how the reason begins
  } cases[] = {
      {"secret", "not a crypt(3) hash"},
      {"L/kBgWTExwpuc", "not a crypt(3) hash"},  // DES
      {"{PLAIN}secret", "scheme in braces refused"},
      {"{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", "scheme in braces refused"},
      {"$1$9346c3xI$Rpdqo3Ub1M7pe1POEGl1m1", "hash kind $1$ refused"},
      {"$apr1$1CpmAYBv$DKY3U4dirNizrvQOVfr611", "hash kind $apr1$ refused"},
      {"$5$3SUlH3NLp1Y.xRum$yZ4RM5f8oGR2igbyzip6F7zDByuUEIzfOpyoBd0SnG7", "hash kind $5$ refused"},
      {"$2a$05$cn.bFWnzmw/PgCxY.WOmSuCxyrXWSXviiiyaZhjiO/ivSKX4o9QR2", "hash kind $2a$ refused"},
      {"$7$CU..../....rZxtZa0bz3ZmuAVD/k/HH1$k8iekOtvEu4CXYTpYh1U63wiUP4uRs99r7CUjllJb/A",
       "hash kind $7$ refused"},
      {"$gy$j9T$jrjQJKCKZQNTWmg.hVKAk0$6mPSvAJCssmeK8uCAIRIz4QZsliPvjJhhIz8lqaC/j3",
       "hash kind $gy$ refused"},
      // A password that happens to start with "$" is not named.
      {"$ecret$pass", "unknown hash kind"},
      {"", "no password hash"},
      // Truncated or damaged hashes of accepted kinds.
      {kYescrypt.substr(0, kYescrypt.size() - 1), "malformed yescrypt hash"},
      {"$y$j9T$", "malformed yescrypt hash"},
      {kSha512.substr(0, kSha512.size() - 1), "malformed SHA-512 hash"},
      {kSha512 + "x", "malformed SHA-512 hash"},
      {"$6$", "malformed SHA-512 hash"},
      {"$6$rounds=x$uckXijypa8kH8Op5$" + kSha512Rounds.substr(kSha512Rounds.rfind('$') + 1),
       "malformed SHA-512 hash"},
      {kBcrypt2b.substr(0, 59), "malformed bcrypt hash"},
      {"$2b$5$" + kBcrypt2b.substr(7), "malformed bcrypt hash"},
      {kYescrypt.substr(0, 20) + " " + kYescrypt.substr(21), "malformed yescrypt hash"},
  };
  for (const Case& c : cases) {
    std::string reason = auth::hashProblem(c.hash);
    EXPECT_TRUE(reason.starts_with(c.start)) << c.hash << " -> " << reason;
    // The last 8 characters stand in for the part that must stay out of messages. Short inputs are
    // passed over: for "$6$" size() - 8 would wrap around and substr would throw.
    if (c.hash.size() >= 12) {
      EXPECT_EQ(reason.find(c.hash.substr(c.hash.size() - 8)), std::string::npos) << reason;
    }
  }
}

// What parseUserFile should make of one text; `{}` expects neither users nor problems.
struct Expected {
  std::vector<std::pair<std::string, int>> users;  // name, line
  std::vector<int> problemLines;
};

// Reduces the parsed list to names and line numbers and compares those in order, so a failure
// prints short values. Hashes aren't compared here, which HashesAreKeptExactly does, and neither
// is the wording of the problems.
void expectParse(const std::string& text, const Expected& expected) {
  auth::UserList list = auth::parseUserFile(text);
  std::vector<std::pair<std::string, int>> users;
  for (const auth::UserEntry& user : list.users) users.emplace_back(user.name, user.line);
  EXPECT_EQ(users, expected.users) << text;
  std::vector<int> lines;
  for (const auth::LineProblem& problem : list.problems) lines.push_back(problem.line);
  EXPECT_EQ(lines, expected.problemLines) << text;
}

TEST(ParseUserFile, Lines) {
  struct Case {
    std::string text;
    Expected expected;
  } cases[] = {
      {"", {}},
      {"\n\n  \n\t\n", {}},
      {"# a comment\n  # an indented one\n", {}},
      {"alice:" + kYescrypt + "\n", {{{"alice", 1}}, {}}},
      {"alice:" + kYescrypt, {{{"alice", 1}}, {}}},  // no final line feed
      // CRLF, blanks around the line, a comment field after the hash.
      {"alice:" + kYescrypt + "\r\nbob:" + kSha512 + "\r\n", {{{"alice", 1}, {"bob", 2}}, {}}},
      {"  alice:" + kBcrypt2b + "  \n", {{{"alice", 1}}, {}}},
      {"alice:" + kBcrypt2y + ":Alice Liddell\n", {{{"alice", 1}}, {}}},
      // Every kind at once, with comments and blank lines between.
      {"# users\nalice:" + kYescrypt + "\n\nbob:" + kSha512 + "\n# off\ncarol:" + kBcrypt2b +
           "\ndan:" + kBcrypt2y + "\neve:" + kSha512Rounds + "\n",
       {{{"alice", 2}, {"bob", 4}, {"carol", 6}, {"dan", 7}, {"eve", 8}}, {}}},
      // Malformed lines are skipped and named; the others still count.
      {"alice\nbob:" + kSha512 + "\n:" + kYescrypt + "\ncarol:\n", {{{"bob", 2}}, {1, 3, 4}}},
      // Plain text and refused kinds.
      {"alice:secret\nbob:{PLAIN}secret\ncarol:$1$9346c3xI$Rpdqo3Ub1M7pe1POEGl1m1\ndan:" +
           kYescrypt + "\n",
       {{{"dan", 4}}, {1, 2, 3}}},
      // A name given twice: the first line counts.
      {"alice:" + kYescrypt + "\nalice:" + kSha512 + "\n", {{{"alice", 1}}, {2}}},
      // A UTF-8 name.
      {"j\xc3\xbcrgen:" + kYescrypt + "\n", {{{"j\xc3\xbcrgen", 1}}, {}}},
  };
  for (const Case& c : cases) expectParse(c.text, c.expected);
}

// The first hash is followed by a carriage return and the second by a further field. Either one
// left on the hash would change it, and the password would no longer match.
TEST(ParseUserFile, HashesAreKeptExactly) {
  auth::UserList list = auth::parseUserFile("a:" + kYescrypt + "\r\nb:" + kSha512 + ":x\n");
  // Fatal, because the checks below index both entries.
  ASSERT_EQ(list.users.size(), 2u);
  EXPECT_EQ(list.users[0].hash, kYescrypt);
  EXPECT_EQ(list.users[1].hash, kSha512);
}

TEST(ReadUserFile, ModesAndKinds) {
  TempDir dir;
  std::string path = dir / "users";
  writeFile(path, "alice:" + kYescrypt + "\n");
  const std::string others = path + ": others may read or write it; make it private (chmod o-rwx)";
  const std::string group = path + ": its group may write it; make it read-only (chmod g-w)";
  struct Case {
    mode_t mode;
    std::string error;  // "" when it is read
  } cases[] = {{0600, ""},     {0400, ""},     {0640, ""},     {0650, ""},     {0700, ""},
               {0660, group},  {0620, group},  {0670, group},  {0644, others}, {0604, others},
               {0602, others}, {0601, others}, {0666, others}, {0622, others}};
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto read = auth::readUserFile(path);
    EXPECT_EQ(read.error.text(), c.error) << std::oct << c.mode;
    if (c.error.empty()) {
      EXPECT_EQ(read.value, "alice:" + kYescrypt + "\n");
    }
  }

  EXPECT_EQ(auth::readUserFile(dir / "missing").error.text(),
            "open " + (dir / "missing") + ": no such file or directory");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  EXPECT_EQ(auth::readUserFile(dir / "folder").error.text(),
            (dir / "folder") + ": not a regular file");
  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(auth::readUserFile(dir / "fifo").error.text(), (dir / "fifo") + ": not a regular file");
  // A symbolic link is followed to what it names.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(auth::readUserFile(dir / "link").ok());

  // Owned by root or by the process's own user, nobody else, whatever the mode.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 0), 0);
    EXPECT_EQ(auth::readUserFile(path).error.text(),
              path + ": owned by uid 65534, neither root nor the server's user (uid 0); chown it");
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    EXPECT_FALSE(auth::readUserFile(path).ok());
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_TRUE(auth::readUserFile(path).ok());
  } else {
    // The file is the process's own; another owner needs root to make.
    EXPECT_TRUE(auth::readUserFile(path).ok());
  }

  std::string big = dir / "big";
  writeFile(big, std::string(auth::kUserFileLimit + 1, '#'));
  ASSERT_EQ(::chmod(big.c_str(), 0600), 0);
  EXPECT_EQ(auth::readUserFile(big).error.text(), big + ": larger than 1 MiB");
  writeFile(big, std::string(auth::kUserFileLimit, '#'));
  EXPECT_TRUE(auth::readUserFile(big).ok());
}

}  // namespace
