// Reading processes from /proc: the stat line parser, the other files, start times, and
// a scan of a tree laid out by the test.
#include "platform/procfs/procfs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// A stat line as the kernel writes it: pid, name, state, then fields 4 to 52, with
// field 22 (the start time) given.
std::string statLine(const std::string& pid, const std::string& name, const std::string& state,
                     const std::string& start) {
  std::string line = pid + " (" + name + ") " + state;
  for (int field = 4; field <= 52; ++field) {
    line += ' ';
    line += field == 22 ? start : std::to_string(field * 7);
  }
  return line + "\n";
}

TEST(ProcfsStat, Lines) {
  struct Case {
    std::string line;
    std::optional<procfs::StatFields> expected;
  } cases[] = {
      {statLine("42", "zolveran", "S", "1211541"),
       procfs::StatFields{42, "zolveran", 'S', 1211541}},
      // The name runs to the last ")": blanks and parentheses inside it are its own.
      {statLine("7", "(zol) veran)", "R", "5"), procfs::StatFields{7, "(zol) veran)", 'R', 5}},
      {statLine("7", "a b) Z 1 (c", "t", "0"), procfs::StatFields{7, "a b) Z 1 (c", 't', 0}},
      {statLine("7", "", "Z", "9"), procfs::StatFields{7, "", 'Z', 9}},
      {statLine("7", "line\nbreak", "I", "9"), procfs::StatFields{7, "line\nbreak", 'I', 9}},
      {statLine("2147483647", "k", "D", "18446744073709551615"),
       procfs::StatFields{2147483647, "k", 'D', std::numeric_limits<std::uint64_t>::max()}},
      // Only fields 1 to 22 matter: a line that ends after the start time still reads.
      {"9 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 333",
       procfs::StatFields{9, "x", 'S', 333}},
      {"9 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", std::nullopt},
      {statLine("7", "x", "SS", "9"), std::nullopt},
      {statLine("7", "x", "S", "18446744073709551616"), std::nullopt},
      {statLine("7", "x", "S", "-1"), std::nullopt},
      {statLine("7", "x", "S", "12a"), std::nullopt},
      {statLine("2147483648", "x", "S", "9"), std::nullopt},
      {statLine("0", "x", "S", "9"), std::nullopt},
      {statLine("x7", "x", "S", "9"), std::nullopt},
      {statLine("07", "x", "S", "9"), std::nullopt},  // not the kernel's form
      {statLine("7", "x", "S", "09"), std::nullopt},
      {"7 (x S 1 2", std::nullopt},
      {"7 x) S 1 2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<procfs::StatFields> got = procfs::parseStat(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->pid, c.expected->pid) << c.line;
    EXPECT_EQ(got->name, c.expected->name) << c.line;
    EXPECT_EQ(got->state, c.expected->state) << c.line;
    EXPECT_EQ(got->startTicks, c.expected->startTicks) << c.line;
  }
}

// This very process, against what the kernel says elsewhere: comm, and the start time
// that /proc/self/stat gives when split at blanks after the name (the name of a test
// program holds none).
TEST(ProcfsStat, ThisProcess) {
  std::string line = readFile("/proc/self/stat");
  std::optional<procfs::StatFields> got = procfs::parseStat(line);
  ASSERT_TRUE(got) << line;
  EXPECT_EQ(got->pid, ::getpid());
  std::string comm = readFile("/proc/self/comm");
  EXPECT_EQ(std::string(got->name) + "\n", comm);
  EXPECT_EQ(got->state, 'R');
  std::vector<std::string> fields;
  std::string rest = line.substr(line.rfind(')') + 2);
  for (std::size_t at = 0; at < rest.size();) {
    std::size_t end = rest.find_first_of(" \n", at);
    fields.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GT(fields.size(), 19u);
  EXPECT_EQ(std::to_string(got->startTicks), fields[19]);  // field 22, the 20th after the name
}

TEST(ProcfsStatm, ResidentPages) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> pages;
  } cases[] = {
      {"730 423 396 5 0 89 0\n", 423},
      {"0 0 0 0 0 0 0\n", 0},
      {"1 18446744073709551615 0\n", std::numeric_limits<std::uint64_t>::max()},
      {"1 2", 2},
      {"1 x 0\n", std::nullopt},
      {"1  2 0\n", std::nullopt},
      {"730\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(procfs::parseResidentPages(c.text), c.pages) << c.text;
}

// The head of a status file as the kernel writes it, with the given Uid: line.
std::string statusText(const std::string& uidLine) {
  return "Name:\tzolveran\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\nNgid:\t0\n"
         "Pid:\t42\nPPid:\t1\nTracerPid:\t0\n" +
         uidLine + "Gid:\t5\t6\t7\t8\nFDSize:\t64\nGroups:\t5 27 \n";
}

TEST(ProcfsStatus, Uids) {
  struct Case {
    std::string text;
    std::optional<procfs::Uids> uids;
  } cases[] = {
      {statusText("Uid:\t1000\t1001\t1002\t1003\n"), procfs::Uids{1000, 1001}},
      {statusText("Uid:\t0\t0\t0\t0\n"), procfs::Uids{0, 0}},
      {statusText("Uid:\t65534\t0\t0\t0\n"), procfs::Uids{65534, 0}},
      {statusText("Uid:\t4294967294\t7\t7\t7\n"), procfs::Uids{4294967294, 7}},
      // The line first, or cut after the two ids that matter.
      {"Uid:\t3\t4\t5\t6\nGid:\t0\t0\t0\t0\n", procfs::Uids{3, 4}},
      {"Name:\tx\nUid:\t3\t4", procfs::Uids{3, 4}},
      // No uid of the kernel's form: -1 is nobody's, and the line must be there whole.
      {statusText("Uid:\t4294967295\t0\t0\t0\n"), std::nullopt},
      {statusText("Uid:\t1000\n"), std::nullopt},
      {statusText("Uid:\t\t1000\t1000\t1000\n"), std::nullopt},
      {statusText("Uid: 1000 1000 1000 1000\n"), std::nullopt},
      {statusText("Uid:\t01000\t1000\t1000\t1000\n"), std::nullopt},
      {statusText("Uid:\t-1\t1000\t1000\t1000\n"), std::nullopt},
      {statusText("Uid:\t1000x\t1000\t1000\t1000\n"), std::nullopt},
      // A Uid: inside another line is not the line.
      {"Name:\tUid:\t1\t1\nState:\tS\n", std::nullopt},
      {statusText(""), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<procfs::Uids> got = procfs::parseUids(c.text);
    ASSERT_EQ(got.has_value(), c.uids.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->real, c.uids->real) << c.text;
    EXPECT_EQ(got->effective, c.uids->effective) << c.text;
  }
}

TEST(ProcfsCmdline, SplitAtNul) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::vector<std::string> arguments;
  } cases[] = {
      {"zolveran\0-x\0"s, {"zolveran", "-x"}},
      {""s, {}},
      {"\0"s, {""}},
      {"a\0\0b\0"s, {"a", "", "b"}},
      // Rewritten in place by the program, without the final NUL.
      {"zolveran: worker"s, {"zolveran: worker"}},
      {"a\0b"s, {"a", "b"}},
      {"\xff\xfe\0\"\0"s, {"\xff\xfe", "\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(procfs::splitCommand(c.bytes), c.arguments);
}

TEST(ProcfsState, Names) {
  struct Case {
    char letter;
    const char* name;
  } cases[] = {{'R', "running"},      {'S', "sleeping"}, {'D', "disk-sleep"}, {'T', "stopped"},
               {'t', "tracing-stop"}, {'Z', "zombie"},   {'X', "dead"},       {'x', "dead"},
               {'P', "parked"},       {'I', "idle"},     {'W', "unknown"},    {'?', "unknown"},
               {'r', "unknown"},      {'\0', "unknown"}};
  for (const Case& c : cases) EXPECT_EQ(procfs::stateName(c.letter), c.name) << c.letter;
}

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(ProcfsStartTime, Conversion) {
  struct Case {
    procfs::Clocks now;
    std::uint64_t ticks;
    long perSecond;
    std::int64_t unixSeconds;
    std::int64_t age;
  } cases[] = {
      // Booted at 1000.5 s of the real clock; now 1500.5 s after boot.
      {{2501 * kSecond, 1500 * kSecond + kSecond / 2}, 100 * 100, 100, 1100, 1400},
      {{2501 * kSecond, 1500 * kSecond + kSecond / 2}, 150000, 100, 2500, 0},
      // 10 ms ticks: a start 0.9 s before now is 0 whole seconds old, 1.5 s is 1.
      {{2501 * kSecond, 1500 * kSecond + kSecond / 2}, 149960, 100, 2500, 0},
      {{2501 * kSecond, 1500 * kSecond + kSecond / 2}, 149900, 100, 2499, 1},
      // A start "after" now (clocks read a moment apart) is no negative age.
      {{2501 * kSecond, 1500 * kSecond}, 150001, 100, 2501, 0},
      // Another tick rate, and starts that need no rounding.
      {{10 * kSecond, 10 * kSecond}, 1000, 1000, 1, 9},
      {{10 * kSecond, 10 * kSecond}, 7, 3, 2, 7},
      // The real clock set before 1970: rounded down all the same.
      {{kSecond / 2, 2 * kSecond}, 100, 100, -1, 1},
      // Many years of uptime in ticks: no overflow.
      {{4'000'000'000 * kSecond, 3'000'000'000 * kSecond},
       100ULL * 2'000'000'000,
       100,
       3'000'000'000,
       1'000'000'000},
  };
  for (const Case& c : cases) {
    procfs::StartTime time = procfs::startTime(c.now, c.ticks, c.perSecond);
    EXPECT_EQ(time.unixSeconds, c.unixSeconds) << c.ticks << "/" << c.perSecond;
    EXPECT_EQ(time.ageSeconds, c.age) << c.ticks << "/" << c.perSecond;
  }
}

// Against gmtime_r and strftime, over leap days, year ends and the clock's range.
TEST(ProcfsStartTime, UtcTextAgreesWithTheCLibrary) {
  std::vector<std::int64_t> moments = {0,         59,        86399,      86400,      951782400,
                                       951868799, 978307199, 1798025405, 4102444800, 253402300799};
  for (std::int64_t t = -86400 * 3; t < 86400 * 365 * 60; t += 86400 * 7 + 3607)
    moments.push_back(t);
  for (std::int64_t t : moments) {
    std::time_t when = static_cast<std::time_t>(t);
    std::tm parts{};
    ASSERT_NE(::gmtime_r(&when, &parts), nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    EXPECT_EQ(procfs::utcText(t), text) << t;
  }
}

// A tree laid out like /proc: each process directory holds comm, stat, statm, cmdline
// and status.
class ProcfsTree : public ::testing::Test {
 protected:
  void addProcess(const std::string& pid, const std::string& comm, const std::string& statName,
                  const std::string& state, const std::string& start, const std::string& statm,
                  const std::optional<std::string>& cmdline,
                  const std::optional<std::string>& uidLine = "Uid:\t1000\t1001\t1002\t1003\n") {
    std::string at = dir / pid;
    ::mkdir(at.c_str(), 0755);
    writeFile(at + "/comm", comm + "\n");
    if (!statName.empty()) writeFile(at + "/stat", statLine(pid, statName, state, start));
    writeFile(at + "/statm", statm);
    if (cmdline) writeFile(at + "/cmdline", *cmdline);
    if (uidLine) writeFile(at + "/status", statusText(*uidLine));
  }

  TempDir dir;
};

bool holdsZolveran(std::string_view name) {
  return name.find("zolveran") != std::string_view::npos;
}

TEST_F(ProcfsTree, MatchingProcessesInPidOrder) {
  using namespace std::string_literals;
  addProcess("100", "zolveran", "zolveran", "S", "500", "10 20 3 0 0 0 0\n", "zolveran\0-x\0"s,
             "Uid:\t65534\t0\t0\t0\n");
  addProcess("31", "myzolveran", "myzolveran", "R", "400", "10 5 3 0 0 0 0\n", "./my\0"s);
  addProcess("7", "other", "other", "S", "1", "1 1 1 0 0 0 0\n", "other\0"s);
  addProcess("250", "zolveran", "zolveran", "Z", "600", "0 0 0 0 0 0 0\n", ""s);
  // Ended between its name and its stat line: left out.
  addProcess("40", "zolveran", "", "S", "1", "1 1 1 0 0 0 0\n", "gone\0"s);
  // Executed another program between the two reads: left out.
  addProcess("41", "zolveran", "bash", "S", "1", "1 1 1 0 0 0 0\n", "bash\0"s);
  // Ended before its command line was read: left out.
  addProcess("42", "zolveran", "zolveran", "S", "1", "1 1 1 0 0 0 0\n", std::nullopt);
  // Unreadable memory figures: left out.
  addProcess("43", "zolveran", "zolveran", "S", "1", "\n", "zolveran\0"s);
  // Ended before its owner was read, or with no owner to be read: left out.
  addProcess("44", "zolveran", "zolveran", "S", "1", "1 1 1 0 0 0 0\n", "zolveran\0"s,
             std::nullopt);
  addProcess("45", "zolveran", "zolveran", "S", "1", "1 1 1 0 0 0 0\n", "zolveran\0"s, "");
  // What else /proc holds: files and directories that are no process.
  ::mkdir((dir / "sys").c_str(), 0755);
  writeFile(dir / "uptime", "1.0 1.0\n");
  ::mkdir((dir / "12x").c_str(), 0755);

  sys::Result<std::vector<procfs::Process>> found =
      procfs::findProcesses(dir.path(), holdsZolveran);
  ASSERT_TRUE(found.ok()) << found.error.text();
  ASSERT_EQ(found.value.size(), 3u);
  const procfs::Process& my = found.value[0];
  EXPECT_EQ(my.pid, 31);
  EXPECT_EQ(my.name, "myzolveran");
  EXPECT_EQ(my.state, 'R');
  EXPECT_EQ(my.startTicks, 400u);
  EXPECT_EQ(my.residentPages, 5u);
  EXPECT_EQ(my.command, std::vector<std::string>{"./my"});
  EXPECT_EQ(my.realUid, 1000u);
  EXPECT_EQ(my.effectiveUid, 1001u);
  const procfs::Process& main = found.value[1];
  EXPECT_EQ(main.pid, 100);
  EXPECT_EQ(main.residentPages, 20u);
  EXPECT_EQ(main.command, (std::vector<std::string>{"zolveran", "-x"}));
  EXPECT_EQ(main.realUid, 65534u);
  EXPECT_EQ(main.effectiveUid, 0u);
  const procfs::Process& zombie = found.value[2];
  EXPECT_EQ(zombie.pid, 250);
  EXPECT_EQ(zombie.state, 'Z');
  EXPECT_EQ(zombie.residentPages, 0u);
  EXPECT_TRUE(zombie.command.empty());
}

TEST_F(ProcfsTree, LongCommandLinesAreCut) {
  std::string argument(procfs::kCommandLimit + 100, 'a');
  addProcess("5", "zolveran", "zolveran", "S", "1", "1 1 1 0 0 0 0\n",
             std::string("zolveran\0", 9) + argument);
  sys::Result<std::vector<procfs::Process>> found =
      procfs::findProcesses(dir.path(), holdsZolveran);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found.value.size(), 1u);
  ASSERT_EQ(found.value[0].command.size(), 2u);
  EXPECT_EQ(found.value[0].command[1].size(), procfs::kCommandLimit - 9);
}

TEST(ProcfsScan, MissingRootIsTheOnlyFailure) {
  TempDir dir;
  sys::Result<std::vector<procfs::Process>> found =
      procfs::findProcesses(dir / "none", holdsZolveran);
  EXPECT_EQ(found.error.text(), "open " + dir / "none" + ": no such file or directory");
  found = procfs::findProcesses(dir.path(), holdsZolveran);
  EXPECT_TRUE(found.ok());
  EXPECT_TRUE(found.value.empty());
}

// The kernel's /proc: this process, found by its own name, as it is.
TEST(ProcfsScan, FindsThisProcessInTheRealTree) {
  std::string comm = readFile("/proc/self/comm");
  comm.pop_back();
  pid_t self = ::getpid();
  sys::Result<std::vector<procfs::Process>> found =
      procfs::findProcesses(procfs::kRoot, [&](std::string_view name) { return name == comm; });
  ASSERT_TRUE(found.ok()) << found.error.text();
  const procfs::Process* me = nullptr;
  for (const procfs::Process& p : found.value) {
    EXPECT_EQ(p.name, comm);
    if (p.pid == self) me = &p;
  }
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->state, 'R');
  std::string cmdline = readFile("/proc/self/cmdline");
  EXPECT_EQ(me->command, procfs::splitCommand(cmdline));
  EXPECT_GT(me->residentPages, 0u);
  EXPECT_EQ(me->realUid, ::getuid());
  EXPECT_EQ(me->effectiveUid, ::geteuid());
  // Started within the last hour, by both clocks.
  procfs::StartTime start =
      procfs::startTime(procfs::clocksNow(), me->startTicks, procfs::ticksPerSecond());
  EXPECT_LT(start.ageSeconds, 3600);
  EXPECT_LE(std::abs(std::time(nullptr) - start.ageSeconds - start.unixSeconds), 2);
}

}  // namespace
