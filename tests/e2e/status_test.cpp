// "/api/status" against the real binary: the processes it lists are those that Debian's
// own `pgrep zolveran` lists (the same matcher as the `pkill zolveran` of a stop), and
// their times agree with `ps`. Fake companions are the tests' own programs, ended by pid.
// Other tests on the machine may run companions of their own meanwhile, so a comparison
// with pgrep over the whole machine is made between two pgrep runs that agree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "platform/json/json.hpp"
#include "process/fake_programs.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace fake_programs;
using testing_support::Process;
using testing_support::RawClient;
using testing_support::Response;
using testing_support::runCommand;
using testing_support::ServerProcess;
using testing_support::TempDir;

struct Entry {
  pid_t pid = 0;
  std::string state;
  std::string started;
  std::int64_t uptime = -1;
  std::int64_t resident = -1;
  std::optional<std::vector<std::string>> command;  // null for another user's process
  bool ours = false;
};

struct Status {
  bool running = false;
  std::vector<Entry> entries;

  const Entry* find(pid_t pid) const {
    for (const Entry& e : entries) {
      if (e.pid == pid) return &e;
    }
    return nullptr;
  }
  std::set<pid_t> pids() const {
    std::set<pid_t> all;
    for (const Entry& e : entries) all.insert(e.pid);
    return all;
  }
};

// The reply's exact layout: these keys, in this order, compact; a command line is an
// array of texts or null. Matched entry by entry: std::regex recurses for every
// character it matches, and a reply of hundreds of entries matched whole would overflow
// the stack.
bool hasReplyLayout(const std::string& body) {
  static const std::string text = R"("(?:[^"\\]|\\.)*")";
  static const std::regex head(R"(\{"running":(?:true|false),"processes":\[)");
  static const std::regex entry(
      R"(\{"pid":[1-9][0-9]*,"state":"[a-z-]+","started":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",)"
      R"("uptime_seconds":(?:0|[1-9][0-9]*),"resident_bytes":(?:0|[1-9][0-9]*),"command":(?:null|\[(?:)" +
      text + "(?:," + text + R"()*)?\]),"started_by_server":(?:true|false)\})");
  constexpr auto kHere = std::regex_constants::match_continuous;
  std::smatch match;
  auto at = body.cbegin();
  if (!std::regex_search(at, body.cend(), match, head, kHere)) return false;
  at = match[0].second;
  for (bool first = true; at != body.cend() && *at != ']'; first = false) {
    if (!first && *at++ != ',') return false;
    if (!std::regex_search(at, body.cend(), match, entry, kHere)) return false;
    at = match[0].second;
  }
  // Then the programs the control endpoints launch, each with its path or null.
  static const std::regex programs(
      R"(\],"programs":\{"restart":\{"command":)" + text + R"(,"path":(?:null|)" + text +
      R"()\},"start":\{"command":"zolveran","path":(?:null|)" + text +
      R"()\}\},"history":\{"enabled":(?:true|false),"error":(?:null|)" + text + R"()\}\})");
  return std::regex_match(at, body.cend(), programs);
}

std::optional<Status> parseStatus(const std::string& body) {
  if (!hasReplyLayout(body)) {
    ADD_FAILURE() << "layout: " << body;
    return std::nullopt;
  }
  sys::Result<json::Value> read = json::read(body);
  if (!read.ok()) {
    ADD_FAILURE() << read.error.text() << ": " << body;
    return std::nullopt;
  }
  Status status;
  status.running = read.value.find("running")->asBoolean();
  for (const json::Value& item : read.value.find("processes")->asArray()) {
    Entry e;
    e.pid = static_cast<pid_t>(item.find("pid")->asNumber());
    e.state = item.find("state")->asString();
    e.started = item.find("started")->asString();
    e.uptime = static_cast<std::int64_t>(item.find("uptime_seconds")->asNumber());
    e.resident = static_cast<std::int64_t>(item.find("resident_bytes")->asNumber());
    const json::Value* command = item.find("command");
    if (!command->isNull()) {
      e.command.emplace();
      for (const json::Value& part : command->asArray()) e.command->emplace_back(part.asString());
    }
    e.ours = item.find("started_by_server")->asBoolean();
    status.entries.push_back(std::move(e));
  }
  return status;
}

// The paths that "programs" gives for start and restart; "null" for a null.
std::pair<std::string, std::string> programPaths(const std::string& body) {
  sys::Result<json::Value> read = json::read(body);
  if (!read.ok()) return {"unreadable", "unreadable"};
  auto path = [&](const char* which) {
    const json::Value* p = read.value.find("programs")->find(which)->find("path");
    return p->isNull() ? std::string("null") : std::string(p->asString());
  };
  return std::pair(path("start"), path("restart"));
}

// Debian's pgrep, by its full path: the tests' PATH holds fakes.
std::set<pid_t> pgrepPids() {
  testing_support::CommandResult listed = runCommand({"/usr/bin/pgrep", "zolveran"});
  EXPECT_TRUE(listed.status == 0 || listed.status == 1) << listed.err;
  std::set<pid_t> pids;
  for (std::size_t at = 0; at < listed.out.size();) {
    std::size_t end = listed.out.find('\n', at);
    if (end == std::string::npos) end = listed.out.size();
    pid_t pid = 0;
    std::from_chars(listed.out.data() + at, listed.out.data() + end, pid);
    if (pid > 0) pids.insert(pid);
    at = end + 1;
  }
  return pids;
}

char procState(pid_t pid) {
  std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

std::string statusRequest(std::uint16_t port, const std::string& method = "GET") {
  return method + " /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: 0\r\n\r\n";
}

// A server in a temporary directory with <dir>/bin as its PATH; the programs it started
// are released at the end, or killed by pid.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { ::mkdir((dir / "bin").c_str(), 0755); }

  void TearDown() override {
    helpers.clear();
    if (!server) return;
    writeFile(dir / "release", "");
    if (!waitFor([&] { return childrenOf(server->pid()).empty(); })) {
      ADD_FAILURE() << "the server still has children";
      killChildren(server->pid());
      waitUntilNoChildren(server->pid());
    }
  }

  void startServer() {
    server = ServerProcess::onFreePort(dir.path(), {}, {"PATH=" + dir / "bin"});
  }

  Response request(const std::string& method, const std::string& path) {
    RawClient client(server->port());
    client.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(server->port()) + "\r\nContent-Length: 0\r\n\r\n");
    auto r = client.readResponse(method == "HEAD");
    EXPECT_TRUE(r) << method << " " << path;
    return r ? *r : Response{};
  }

  std::optional<Status> status() {
    Response r = request("GET", "/api/status");
    lastStatusBody = r.body;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    return r.status == 200 ? parseStatus(r.body) : std::nullopt;
  }

  // A reply taken between two pgrep runs that agree lists exactly their pids; on a
  // machine where companions come and go, a few tries are allowed.
  std::optional<Status> statusAsPgrepSees() {
    std::optional<Status> last;
    std::set<pid_t> before, after;
    for (int attempt = 0; attempt < 20; ++attempt) {
      before = pgrepPids();
      last = status();
      after = pgrepPids();
      if (!last) return last;
      if (before == after && last->pids() == before) return last;
    }
    ADD_FAILURE() << "never the pids of pgrep, last: " << ::testing::PrintToString(before);
    return last;
  }

  // A program of the test's own, started under the name `name` (a link to `target`),
  // ended by pid at the end.
  Process& runAs(const std::string& name, std::vector<std::string> args,
                 const std::string& target = "/bin/sleep") {
    std::string path = dir / name;
    ::unlink(path.c_str());
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    args.insert(args.begin(), path);
    helpers.push_back(std::make_unique<Process>(args, dir.path(), std::vector<std::string>{},
                                                "/dev/null", "/dev/null"));
    return *helpers.back();
  }

  // Waits until the program's name is `name` (it has executed) and its state `state`.
  bool waitUntil(pid_t pid, const std::string& name, char state) {
    return waitFor([&] {
      std::string comm = testing_support::readFile("/proc/" + std::to_string(pid) + "/comm");
      return comm == name.substr(0, 15) + "\n" && (state == '?' || procState(pid) == state);
    });
  }

  std::vector<std::string> commandOf(pid_t pid) {
    return splitAtNul(testing_support::readFile("/proc/" + std::to_string(pid) + "/cmdline"));
  }

  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::unique_ptr<Process>> helpers;
  std::string lastStatusBody;  // the body of the last reply that status() read
};

TEST_F(StatusTest, NoCompanion) {
  startServer();
  Response r = request("GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  std::optional<Status> seen = statusAsPgrepSees();
  ASSERT_TRUE(seen);
  if (seen->entries.empty()) {
    // As pgrep saw it just before and after: nothing, in exactly these bytes. That reply
    // itself, since another test's companion may appear right after it.
    EXPECT_EQ(lastStatusBody,
              R"({"running":false,"processes":[],"programs":{"restart":{"command":"./zolveran",)"
              R"("path":null},"start":{"command":"zolveran","path":null}},)"
              R"("history":{"enabled":false,"error":null}})");
  }
}

// One started through /api/start, one by the test: both listed, in pid order, only the
// first as the server's; a reply sent right after the start's already shows it.
TEST_F(StatusTest, StartedByTheServerAndByOthers) {
  writeScript(dir / "bin/zolveran", waitForFileLines(dir / "release"));
  startServer();
  ASSERT_EQ(request("POST", "/api/start").status, 200);
  std::optional<Status> first = status();
  std::vector<Child> children = childrenOf(server->pid());
  ASSERT_EQ(children.size(), 1u);
  pid_t started = children[0].pid;
  ASSERT_TRUE(first);
  const Entry* entry = first->find(started);
  ASSERT_NE(entry, nullptr) << "the started companion is not listed at once";
  EXPECT_TRUE(entry->ours);
  EXPECT_TRUE(first->running);
  // The companion's shell waits in vfork, shown as disk sleep, while it starts each sleep.
  EXPECT_TRUE(entry->state == "sleeping" || entry->state == "running" ||
              entry->state == "disk-sleep")
      << entry->state;
  EXPECT_EQ(entry->command, commandOf(started));
  EXPECT_EQ(entry->command, (std::vector<std::string>{"/bin/sh", dir / "bin/zolveran"}));
  EXPECT_GT(entry->resident, 0);

  Process& own = runAs("zolveran", {"30"});
  ASSERT_TRUE(waitUntil(own.pid(), "zolveran", 'S'));
  std::optional<Status> both = statusAsPgrepSees();
  ASSERT_TRUE(both);
  const Entry* serverOne = both->find(started);
  const Entry* testOne = both->find(own.pid());
  ASSERT_NE(serverOne, nullptr);
  ASSERT_NE(testOne, nullptr);
  EXPECT_TRUE(serverOne->ours);
  EXPECT_FALSE(testOne->ours);
  EXPECT_EQ(testOne->state, "sleeping");
  EXPECT_EQ(testOne->command, (std::vector<std::string>{dir / "zolveran", "30"}));
  EXPECT_TRUE(std::is_sorted(both->entries.begin(), both->entries.end(),
                             [](const Entry& a, const Entry& b) { return a.pid < b.pid; }));
  EXPECT_TRUE(both->running);

  // Once it has ended and the server has collected it, it is gone.
  writeFile(dir / "release", "");
  ASSERT_TRUE(waitUntilNoChildren(server->pid()));
  std::optional<Status> after = status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->find(started), nullptr);
  ASSERT_NE(after->find(own.pid()), nullptr);
  EXPECT_FALSE(after->find(own.pid())->ours);
}

// A companion that ended and that nobody collected: listed as a zombie, which alone is
// no running companion.
TEST_F(StatusTest, ZombieIsListedButDoesNotRun) {
  startServer();
  Process& zombie = runAs("zolveran", {"0"});
  ASSERT_TRUE(waitUntil(zombie.pid(), "zolveran", 'Z'));
  std::optional<Status> seen = statusAsPgrepSees();
  ASSERT_TRUE(seen);
  const Entry* entry = seen->find(zombie.pid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->state, "zombie");
  EXPECT_EQ(entry->resident, 0);
  ASSERT_TRUE(entry->command);
  EXPECT_TRUE(entry->command->empty());
  EXPECT_FALSE(entry->ours);
  bool othersRun = std::any_of(seen->entries.begin(), seen->entries.end(),
                               [](const Entry& e) { return e.state != "zombie"; });
  EXPECT_EQ(seen->running, othersRun);

  Process& live = runAs("zolveran-helper", {"30"});
  ASSERT_TRUE(waitUntil(live.pid(), "zolveran-helper", 'S'));
  seen = statusAsPgrepSees();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->running);
  EXPECT_EQ(seen->find(zombie.pid())->state, "zombie");
}

// Names that hold "zolveran" within the 15 bytes the kernel keeps, and names that
// don't: each listed exactly when pgrep lists it, and a stopped one as stopped.
TEST_F(StatusTest, NamesAsPkillMatchesThem) {
  struct Case {
    std::string name;
    bool listed;
  } cases[] = {
      {"zolveran-helper", true},   {"myzolveran", true}, {"xzolveranlongname", true},
      {"abcdefghzolveran", false}, {"ZOLVERAN", false},  {"zolvera", false},
      {"zolveran.sh", true},       {"sleeper", false},
  };
  startServer();
  std::vector<pid_t> pids;
  for (const Case& c : cases) {
    pids.push_back(runAs(c.name, {"30"}).pid());
    ASSERT_TRUE(waitUntil(pids.back(), c.name, 'S')) << c.name;
  }
  ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);
  ASSERT_TRUE(waitFor([&] { return procState(pids[0]) == 'T'; }));
  std::optional<Status> seen = statusAsPgrepSees();
  ASSERT_TRUE(seen);
  std::set<pid_t> listedByPgrep = pgrepPids();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen->find(pids[i]) != nullptr, cases[i].listed) << cases[i].name;
    EXPECT_EQ(listedByPgrep.count(pids[i]) == 1, cases[i].listed) << cases[i].name;
  }
  ASSERT_NE(seen->find(pids[0]), nullptr);
  EXPECT_EQ(seen->find(pids[0])->state, "stopped");
  ::kill(pids[0], SIGCONT);
}

// ps -o etimes=,lstart= (procps, from /proc/stat's boot time and /proc/uptime) against
// the reply, within two seconds.
TEST_F(StatusTest, TimesAgreeWithPs) {
  startServer();
  Process& own = runAs("zolveran", {"30"});
  ASSERT_TRUE(waitUntil(own.pid(), "zolveran", 'S'));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::optional<Status> seen = status();
  testing_support::CommandResult ps =
      runCommand({"/usr/bin/env", "TZ=UTC", "LC_ALL=C", "/usr/bin/ps", "-o",
                  "etimes=,lstart=", "-p", std::to_string(own.pid())});
  ASSERT_EQ(ps.status, 0) << ps.err;
  ASSERT_TRUE(seen);
  const Entry* entry = seen->find(own.pid());
  ASSERT_NE(entry, nullptr);

  std::int64_t etimes = -1;
  std::size_t digits = ps.out.find_first_not_of(' ');
  std::from_chars(ps.out.data() + digits, ps.out.data() + ps.out.size(), etimes);
  std::size_t blank = ps.out.find(' ', digits);
  std::tm parts{};
  ASSERT_NE(::strptime(ps.out.c_str() + blank, " %a %b %d %H:%M:%S %Y", &parts), nullptr) << ps.out;
  std::time_t lstart = ::timegm(&parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);

  EXPECT_GE(entry->uptime, 1);
  EXPECT_LE(std::abs(entry->uptime - etimes), 2) << entry->uptime << " vs " << ps.out;
  std::tm reported{};
  ASSERT_NE(::strptime(entry->started.c_str(), "%Y-%m-%dT%H:%M:%SZ", &reported), nullptr);
  EXPECT_LE(std::abs(::timegm(&reported) - lstart), 2) << entry->started << " vs " << text;
  // And with the test's own clock: started + uptime is about now.
  EXPECT_LE(std::abs(::timegm(&reported) + entry->uptime - std::time(nullptr)), 2);
}

// Companions that start and end all the time while replies are being made: every reply
// is a 200 with the layout, whatever was caught mid-read.
TEST_F(StatusTest, ProcessesEndingWhileRead) {
  constexpr int kChurns = 300;
  constexpr int kPollers = 3;
  constexpr int kPollsEach = 100;
  startServer();
  std::string link = dir / "zolveran";
  ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < kChurns && !done; ++i) {
      // Ends on its own at once, is killed at once, or becomes a zombie for a moment.
      Process p({link, i % 3 == 0 ? "0" : "5"}, dir.path(), {}, "/dev/null", "/dev/null");
      if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (i % 3 == 0) p.wait(5000);
    }
  });
  std::atomic<int> good{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < kPollers; ++t) {
    pollers.emplace_back([&] {
      for (int i = 0; i < kPollsEach; ++i) {
        RawClient client(server->port());
        client.send(statusRequest(server->port()));
        std::optional<Response> r = client.readResponse();
        if (!r || r->status != 200 || !hasReplyLayout(r->body)) {
          ADD_FAILURE() << (r ? r->body : "no reply");
          return;
        }
        ++good;
      }
    });
  }
  for (std::thread& poller : pollers) poller.join();
  done = true;
  churn.join();
  EXPECT_EQ(good, kPollers * kPollsEach);
}

// Many replies at once right after a start: each shows the started companion, and
// the server stays responsive.
TEST_F(StatusTest, ManyRequestsAtOnceAfterAStart) {
  constexpr std::size_t kClients = 40;
  writeScript(dir / "bin/zolveran", waitForFileLines(dir / "release"));
  startServer();
  ASSERT_EQ(request("GET", "/api/start").status, 200);
  std::vector<Child> children = childrenOf(server->pid());
  ASSERT_EQ(children.size(), 1u);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    clients.back()->send(statusRequest(server->port()));
  }
  for (auto& client : clients) {
    std::optional<Response> r = client->readResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    std::optional<Status> seen = parseStatus(r->body);
    ASSERT_TRUE(seen);
    ASSERT_NE(seen->find(children[0].pid), nullptr) << r->body;
    EXPECT_TRUE(seen->find(children[0].pid)->ours);
  }
}

// While pollers keep scans going at almost every moment, the reply to a request sent
// after a start's reply still shows the started companion: no reply is a copy kept from
// a scan made before its request.
TEST_F(StatusTest, NoReplyPredatesItsRequest) {
  constexpr int kStarts = 10;
  constexpr int kPollers = 2;
  constexpr int kMaxPolls = 5000;
  writeScript(dir / "bin/zolveran", waitForFileLines(dir / "release"));
  startServer();
  std::atomic<bool> done{false};
  std::vector<std::thread> pollers;
  for (int t = 0; t < kPollers; ++t) {
    pollers.emplace_back([&] {
      RawClient client(server->port());
      for (int i = 0; i < kMaxPolls && !done; ++i) {
        client.send(statusRequest(server->port()));
        if (!client.readResponse()) return;
      }
    });
  }
  std::set<pid_t> known;
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_EQ(request("GET", "/api/start").status, 200);
    pid_t started = 0;
    for (const Child& child : childrenOf(server->pid())) {
      if (known.insert(child.pid).second) started = child.pid;
    }
    ASSERT_NE(started, 0);
    std::optional<Status> seen = status();
    ASSERT_TRUE(seen);
    EXPECT_NE(seen->find(started), nullptr) << "start " << i;
  }
  done = true;
  for (std::thread& poller : pollers) poller.join();
}

// Arguments can hold secrets (a database URL with its password): a process shows its
// command line only when both its real and its effective uid are the server's. Needs
// root, to run programs as another user; the ids are set with util-linux's setpriv.
TEST_F(StatusTest, CommandLinesOnlyOfTheServersOwnUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the test runs companions as the user nobody (65534)";
  }
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  ASSERT_EQ(::access(kSetpriv, X_OK), 0) << kSetpriv << " (util-linux) is missing";
  // nobody must reach the programs in the test's directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  writeScript(dir / "bin/zolveran", waitForFileLines(dir / "release"));
  startServer();
  ASSERT_EQ(request("POST", "/api/start").status, 200);
  std::vector<Child> children = childrenOf(server->pid());
  ASSERT_EQ(children.size(), 1u);
  pid_t started = children[0].pid;

  struct Case {
    std::string name;  // the companion's name, at most 15 bytes
    std::vector<std::string> ids;
    bool shown;
  } cases[] = {
      {"zolveran-nobody", {"--reuid=65534", "--regid=65534", "--clear-groups"}, false},
      // Effective uid the server's (as a setuid program's is), started by another user:
      // /proc/PID is root's (it isn't dumpable), yet the arguments are nobody's.
      {"zolveran-ruid", {"--ruid=65534"}, false},
      {"zolveran-euid", {"--euid=65534"}, false},
      {"zolveran-root", {}, true},
  };
  std::vector<pid_t> pids;
  for (const Case& c : cases) {
    std::string link = dir / c.name;
    ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
    std::vector<std::string> argv{kSetpriv};
    argv.insert(argv.end(), c.ids.begin(), c.ids.end());
    argv.insert(argv.end(), {link, "30"});
    helpers.push_back(std::make_unique<Process>(argv, dir.path(), std::vector<std::string>{},
                                                "/dev/null", "/dev/null"));
    pids.push_back(helpers.back()->pid());
    ASSERT_TRUE(waitUntil(pids.back(), c.name, 'S')) << c.name;
  }
  std::optional<Status> seen = statusAsPgrepSees();
  ASSERT_TRUE(seen);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Entry* entry = seen->find(pids[i]);
    ASSERT_NE(entry, nullptr) << cases[i].name;
    EXPECT_FALSE(entry->ours) << cases[i].name;
    std::vector<std::string> command = commandOf(pids[i]);
    ASSERT_EQ(command, (std::vector<std::string>{dir / cases[i].name, "30"})) << cases[i].name;
    if (cases[i].shown) {
      EXPECT_EQ(entry->command, command) << cases[i].name;
    } else {
      EXPECT_FALSE(entry->command) << cases[i].name;
      // In these bytes, and the name given in the arguments nowhere in the reply.
      std::regex nullCommand("\\{\"pid\":" + std::to_string(pids[i]) +
                             ",[^}]*,\"command\":null,\"started_by_server\":false\\}");
      EXPECT_TRUE(std::regex_search(lastStatusBody, nullCommand)) << lastStatusBody;
      EXPECT_EQ(lastStatusBody.find(dir / cases[i].name), std::string::npos) << lastStatusBody;
    }
  }
  const Entry* own = seen->find(started);
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->ours);
  EXPECT_EQ(own->command, (std::vector<std::string>{"/bin/sh", dir / "bin/zolveran"}));
}

// A started program costs the server no descriptor of its own: 300 companions that keep
// running leave its descriptors near their level (a few pidfds watch some of them, the
// rest are looked at on a timer); all are listed as the server's; killed by the test,
// each is collected within the bound, none left a zombie.
TEST_F(StatusTest, ManyStartedCompanionsHoldFewDescriptors) {
  constexpr std::size_t kStarts = 300;
  // The one connection of the starts, the pidfds of the few watched, and room to spare:
  // far less than one for each start.
  constexpr std::size_t kMostMoreDescriptors = 40;
  // Replaced by a sleep whose name still holds the companion's, so that it stays listed;
  // it ends on its own should the test fail to end it.
  std::string sleeper = dir / "bin/zolveran-sleep";
  ASSERT_EQ(::symlink("/bin/sleep", sleeper.c_str()), 0);
  writeScript(dir / "bin/zolveran", "exec " + sleeper + " 120");
  startServer();
  // The listening socket takes connections before the loops and their descriptors are
  // made; a reply comes only once they all are.
  ASSERT_TRUE(status());
  std::string fds = "/proc/" + std::to_string(server->pid()) + "/fd";
  std::size_t before = filesIn(fds).size();

  RawClient client(server->port());
  for (std::size_t i = 0; i < kStarts; ++i) {
    client.send("POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                "\r\nContent-Length: 0\r\n\r\n");
    std::optional<Response> r = client.readResponse();
    ASSERT_TRUE(r) << "start " << i;
    ASSERT_EQ(r->status, 200) << "start " << i << ": " << r->body;
  }
  std::vector<Child> children = childrenOf(server->pid());
  ASSERT_EQ(children.size(), kStarts);
  for (const Child& child : children) ASSERT_TRUE(waitUntil(child.pid, "zolveran-sleep", 'S'));
  std::size_t during = filesIn(fds).size();
  EXPECT_LE(during, before + kMostMoreDescriptors)
      << before << " descriptors before the starts, " << during << " with " << kStarts
      << " companions running";

  std::optional<Status> seen = status();
  ASSERT_TRUE(seen);
  for (const Child& child : children) {
    const Entry* entry = seen->find(child.pid);
    ASSERT_NE(entry, nullptr) << child.pid;
    EXPECT_TRUE(entry->ours) << child.pid;
    EXPECT_EQ(entry->state, "sleeping") << child.pid;
  }

  for (const Child& child : children) ASSERT_EQ(::kill(child.pid, SIGKILL), 0) << child.pid;
  // Collected: no child of the server is left, zombie or not, within the bound.
  EXPECT_TRUE(waitUntilNoChildren(server->pid()));
  for (const Child& child : childrenOf(server->pid())) {
    ADD_FAILURE() << child.pid << " left in state " << child.state;
  }
  std::optional<Status> after = status();
  ASSERT_TRUE(after);
  for (const Entry& entry : after->entries) EXPECT_FALSE(entry.ours) << entry.pid;
  EXPECT_LE(filesIn(fds).size(), before + kMostMoreDescriptors);
}

TEST_F(StatusTest, OtherMethods) {
  startServer();
  for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "get", "head"}) {
    Response r = request(method, "/api/status");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "Method not allowed\n") << method;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << method;
  }
  // A reply of at most 2 KiB carries its length. Companions of other tests come and go
  // and can make the list longer: a HEAD's length is compared with the GETs around it
  // when they agree, a few tries allowed.
  constexpr std::size_t kWholeReplyLimit = 2048;
  bool agreed = false;
  int disagreements = 0;
  for (int attempt = 0; attempt < 20 && !agreed; ++attempt) {
    Response before = request("GET", "/api/status");
    Response head = request("HEAD", "/api/status");
    Response after = request("GET", "/api/status");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), "application/json");
    if (before.body != after.body) continue;
    // A longer list goes out in chunks, and a HEAD reply then carries no length.
    agreed = before.body.size() > kWholeReplyLimit ||
             head.header("content-length") == std::to_string(before.body.size());
    if (!agreed) ++disagreements;
  }
  EXPECT_TRUE(agreed || disagreements == 0)
      << disagreements << " HEAD replies without the length of the GETs around them";
  // The query plays no part.
  EXPECT_EQ(request("GET", "/api/status?x=1").status, 200);
}

// The paths shown are those a launch would execute: found on PATH as start finds
// "zolveran", the -app program as given (a relative one joined to the working
// directory), null where a launch would find nothing to run.
TEST(StatusPrograms, ShowWhatALaunchWouldRun) {
  TempDir dir;
  for (const char* sub : {"/bin", "/empty", "/plain"}) ::mkdir((dir.path() + sub).c_str(), 0755);
  writeScript(dir / "bin/zolveran", "exit 0");
  writeScript(dir / "zolveran", "exit 0");
  writeScript(dir / "plain/zolveran", "exit 0", 0644);  // not executable
  struct Case {
    std::string path, app, start, restart;
  };
  const std::string d = dir.path();
  const std::vector<Case> cases = {
      {d + "/bin", "./zolveran", d + "/bin/zolveran", d + "/zolveran"},
      {d + "/empty", "./missing", "null", "null"},
      {d + "/plain:" + d + "/bin", "zolveran", d + "/bin/zolveran", d + "/bin/zolveran"},
      {".:" + d + "/bin", d + "/plain/zolveran", "null", "null"},  // found relative first
      {d + "/empty", "bin/../zolveran", "null", d + "/zolveran"},
  };
  for (const Case& c : cases) {
    auto server = ServerProcess::onFreePort(d, {"-app", c.app}, {"PATH=" + c.path});
    RawClient client(server->port());
    client.send(statusRequest(server->port()));
    std::optional<Response> reply = client.readResponse();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(hasReplyLayout(reply->body)) << reply->body;
    EXPECT_EQ(programPaths(reply->body), std::pair(c.start, c.restart))
        << "PATH=" << c.path << " -app " << c.app;
  }
}

}  // namespace
