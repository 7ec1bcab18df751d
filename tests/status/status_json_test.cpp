// The status reply's body: its keys and their order, times, sizes, and command lines
// whatever bytes they hold, shown only for the server's own user.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/status_handler.hpp"
#include "platform/json/json.hpp"

namespace {

using namespace std::string_literals;

// Feeds hand-made process records and a fixed clock to config::statusJson and compares the text it
// returns with text written out by hand. exampleClock() and process() have to agree: the start
// tick in each record and the two clock readings together give the start time and uptime that the
// expected bodies repeat, so changing one means changing the others. A last test checks
// config::companionName on its own, with plain names.
constexpr std::int64_t kSecond = 1'000'000'000;

// Takes the month as 1 to 12 and the full year, while tm counts months from 0 and years from 1900:
// December 2026 becomes 11 and 126. timegm reads the fields as UTC, so the result doesn't depend
// on the machine's time zone.
std::int64_t unixTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return ::timegm(&parts);
}

// Booted 1000 s of boot-clock time before a process that started at 11:30:05 UTC and
// has run 73.5 s.
config::StatusClock exampleClock() {
  std::int64_t started = unixTime(2026, 12, 21, 11, 30, 5);
  config::StatusClock clock;
  // The half second shows that uptime is cut to whole seconds: 1073.5 s less the start at 1000 s
  // is 73.5 s, and the bodies expect 73.
  clock.now.bootNs = 1073 * kSecond + kSecond / 2;
  // Carries the same half second as bootNs, so that going back 73.5 s lands exactly on 11:30:05.
  clock.now.realNs = (started + 73) * kSecond + kSecond / 2;
  clock.ticksPerSecond = 100;
  // Resident sizes in the bodies are pages times this: 351 pages give 1437696 bytes.
  clock.pageSize = 4096;
  return clock;
}

// The server's effective uid in these tests, and another user's.
constexpr uid_t kServerUser = 1000;
constexpr uid_t kOtherUser = 1001;

procfs::Process process(pid_t pid, char state, std::uint64_t pages,
                        std::vector<std::string> command, uid_t realUid = kServerUser,
                        uid_t effectiveUid = kServerUser) {
  // The start is in clock ticks since boot: 100000 ticks at 100 a second is 1000 s.
  return procfs::Process{pid,   "zolveran",         state,   1000 * 100,
                         pages, std::move(command), realUid, effectiveUid};
}

TEST(StatusJson, Bodies) {
  // `ours` lists the pids the server started and may hold some that are not among `processes`,
  // such as 12 and 17. It alone decides started_by_server, whatever the uids: pid 21 has its
  // command withheld and is still marked true.
  struct Case {
    const char* what;
    std::vector<procfs::Process> processes;
    std::vector<pid_t> ours;
    std::string body;
  } cases[] = {
      {"none", {}, {}, R"({"running":false,"processes":[]})"},
      {"none, though the server has a child", {}, {12}, R"({"running":false,"processes":[]})"},
      {"one started here",
       {process(4242, 'S', 351, {"zolveran", "-x"})},
       {17, 4242},
       R"({"running":true,"processes":[{"pid":4242,"state":"sleeping","started":"2026-12-21T11:30:05Z","uptime_seconds":73,"resident_bytes":1437696,"command":["zolveran","-x"],"started_by_server":true}]})"},
      {"a zombie alone is no running companion",
       {process(9, 'Z', 0, {})},
       {9},
       R"({"running":false,"processes":[{"pid":9,"state":"zombie","started":"2026-12-21T11:30:05Z","uptime_seconds":73,"resident_bytes":0,"command":[],"started_by_server":true}]})"},
      {"two, beside a zombie",
       {process(9, 'Z', 0, {}), process(10, 'R', 1, {"./zolveran"}), process(11, 'T', 2, {""})},
       {10},
       R"({"running":true,"processes":[{"pid":9,"state":"zombie","started":"2026-12-21T11:30:05Z","uptime_seconds":73,"resident_bytes":0,"command":[],"started_by_server":false},)"
       R"({"pid":10,"state":"running","started":"2026-12-21T11:30:05Z","uptime_seconds":73,"resident_bytes":4096,"command":["./zolveran"],"started_by_server":true},)"
       R"({"pid":11,"state":"stopped","started":"2026-12-21T11:30:05Z","uptime_seconds":73,"resident_bytes":8192,"command":[""],"started_by_server":false}]})"},
      // Another user's arguments can hold secrets: shown only when both the real and the
      // effective uid are the server's.
      {"another user's, one setuid to the server's user, one that became another user",
       {process(20, 'S', 1, {"zolveran", "--db-url=postgres://app:secret@db/prod"}, kOtherUser,
                kOtherUser),
        process(21, 'S', 1, {"zolveran", "secret"}, kOtherUser, kServerUser),
        process(22, 'S', 1, {"zolveran", "secret"}, kServerUser, kOtherUser),
        process(23, 'Z', 0, {}, kOtherUser, kOtherUser), process(24, 'S', 1, {"zolveran", "-x"})},
       {21},
       R"({"running":true,"processes":[{"pid":20,"state":"sleeping","started":"2026-12-21T11:30:05Z","uptime_seconds":73,"resident_bytes":4096,"command":null,"started_by_server":false},)"
       R"({"pid":21,"state":"sleeping","started":"2026-12-21T11:30:05Z","uptime_seconds":73,"resident_bytes":4096,"command":null,"started_by_server":true},)"
       R"({"pid":22,"state":"sleeping","started":"2026-12-21T11:30:05Z","uptime_seconds":73,"resident_bytes":4096,"command":null,"started_by_server":false},)"
       R"({"pid":23,"state":"zombie","started":"2026-12-21T11:30:05Z","uptime_seconds":73,"resident_bytes":0,"command":null,"started_by_server":false},)"
       R"({"pid":24,"state":"sleeping","started":"2026-12-21T11:30:05Z","uptime_seconds":73,"resident_bytes":4096,"command":["zolveran","-x"],"started_by_server":false}]})"},
  };
  for (const Case& c : cases) {
    // Compares the whole text, so a change in key order or spacing fails too.
    EXPECT_EQ(config::statusJson(c.processes, c.ours, exampleClock(), kServerUser), c.body)
        << c.what;
    // Parses the handwritten body, so a slip in its JSON shows up here as well.
    EXPECT_TRUE(json::read(c.body).ok()) << c.what;
  }
}

// Arguments are any bytes but NUL: the body stays valid JSON, with each byte that begins
// no UTF-8 sequence as U+FFFD, and valid text as it is.
TEST(StatusJson, CommandLinesOfAnyBytes) {
  // 0xff and 0xfe each become a replacement character, as does a lone 0xc3, a lead byte without
  // its continuation. The last argument is valid UTF-8 for U+2028, yet is expected as an escape,
  // like <, > and &.
  std::vector<std::string> command = {
      "q\"b\\s", "line\nfeed\ttab\x01", "<a&b>", "\xff\xfe", "caf\xc3\xa9", "\xc3", "\xe2\x80\xa8"};
  std::string body =
      config::statusJson({process(5, 'S', 1, command)}, {}, exampleClock(), kServerUser);
  // The raw string holds the backslashes just as the body must contain them.
  EXPECT_NE(
      body.find(
          R"("command":["q\"b\\s","line\nfeed\ttab\u0001","\u003ca\u0026b\u003e","\ufffd\ufffd","café","\ufffd","\u2028"])"),
      std::string::npos)
      << body;
  sys::Result<json::Value> read = json::read(body);
  ASSERT_TRUE(read.ok()) << read.error.text();
}

// The match is a case-sensitive substring search. Linux keeps at most 15 bytes of a process name,
// so a longer one can lose the end of the word: "abcdefghzolvera" is 15 bytes long and doesn't
// match.
TEST(StatusJson, CompanionNamesAreThoseThatHoldTheWord) {
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {{"zolveran", true},         {"zolveran-helper", true},
               {"myzolveran", true},       {"xzolveranlongna", true},
               {"abcdefghzolvera", false}, {"ZOLVERAN", false},
               {"zolvera", false},         {"zol veran", false},
               {"a\nzolveran", true},      {"", false}};
  for (const Case& c : cases) EXPECT_EQ(config::companionName(c.name), c.matches) << c.name;
}

}  // namespace
