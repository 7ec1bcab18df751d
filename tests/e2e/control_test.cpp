// "/api/start", "/api/stop" and "/api/restart" against the real binary, with fake
// programs of the tests' own on a PATH set for the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "process/fake_programs.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace fake_programs;
using testing_support::RawClient;
using testing_support::Response;
using testing_support::ServerProcess;
using testing_support::TempDir;

// Compared for equality with a program's whole descriptor table, so one extra open descriptor
// fails a test just as a missing stream does.
const std::map<int, std::string> kOnlyNullStreams = {
    {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
const std::string kNotFound = "executable file not found in $PATH";
const std::string kRelative = "cannot run executable found relative to current directory";

// The explicit zero length completes a POST or PUT at the blank line, so the server has no body to
// wait for.
std::string requestText(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
}

// A server in a temporary directory, with <dir>/bin as PATH and the recording companion's
// script in BASH_ENV. Whatever the server started is released, or killed by pid, at the end.
class ControlTest : public ::testing::Test {
 protected:
  // Runs before each test body, so programs can be written into bin before the server starts.
  void SetUp() override { ::mkdir((dir / "bin").c_str(), 0755); }

  // Runs while the server is still alive, which its pid needs for finding its children. A test
  // that was skipped or failed before starting a server has nothing to release.
  void TearDown() override {
    if (!server) return;
    writeFile(dir / "release", "");
    // The release file lets waiting programs end by themselves; killing is the fallback for those
    // that don't, and then the test is marked as failed.
    if (!waitFor([&] { return childrenOf(server->pid()).empty(); })) {
      ADD_FAILURE() << "the server still has children";
      killChildren(server->pid());
      waitUntilNoChildren(server->pid());
    }
  }

  // `path`: PATH's value for the server; nullopt leaves it unset.
  // `prefix`: a command that starts the server, such as prlimit.
  void startServer(std::vector<std::string> args = {},
                   std::optional<std::string> path = std::string(),
                   std::vector<std::string> env = {}, std::vector<std::string> prefix = {}) {
    // An empty `path` stands for <dir>/bin, so this function cannot give the server an empty PATH;
    // SearchPathTable starts its own servers for that. A bare "PATH" without '=' asks for the
    // variable to be unset.
    env.push_back(path ? "PATH=" + (path->empty() ? dir / "bin" : *path) : "PATH");
    env.push_back(recorder.environmentSetting());
    server =
        ServerProcess::onFreePort(dir.path(), std::move(args), std::move(env), std::move(prefix));
  }

  // Each call opens a connection of its own. HEAD is passed on to the reader because its reply may
  // announce a length with no body following. Without a reply the test fails but goes on with a
  // default Response, so callers need no null check.
  Response request(const std::string& method, const std::string& path) {
    RawClient client(server->port());
    client.send(requestText(method, path));
    auto r = client.readResponse(method == "HEAD");
    EXPECT_TRUE(r) << method << " " << path;
    return r ? *r : Response{};
  }

  std::vector<Child> children() const { return childrenOf(server->pid()); }

  // A program that records that it started, then waits for the test to release it.
  void writeWaitingProgram(const std::string& path) {
    ::mkdir((dir / "started").c_str(), 0755);
    // $$ is the shell's pid, so programs running at once each create a file of their own and
    // startedCount() can count them. The directory has to exist before the first one runs.
    writeScript(path, ": > " + dir / "started/$$\n" + waitForFileLines(dir / "release"));
  }
  std::size_t startedCount() const { return filesIn(dir / "started").size(); }

  // Members are destroyed in reverse order: the server goes first, then the recorder, and last the
  // directory both of them use. The recorder's path is also built from `dir`, so `dir` must stay
  // first.
  TempDir dir;
  Recorder recorder{dir / "records"};
  std::unique_ptr<ServerProcess> server;
};

using ControlStart = ControlTest;
using ControlStop = ControlTest;
using ControlRestart = ControlTest;
using ControlZombies = ControlTest;

// Each name once, at the place and with the value of its last occurrence.
std::vector<std::string> withoutRepeatedNames(const std::vector<std::string>& entries) {
  // {"A=1", "B=2", "A=3"} becomes {"B=2", "A=3"}: the first A is dropped because a later entry has
  // its name. The order of what is kept matters, since callers compare whole vectors.
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string name = entries[i].substr(0, entries[i].find('='));
    bool later = false;
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      later = later || entries[j].substr(0, entries[j].find('=')) == name;
    }
    if (!later) kept.push_back(entries[i]);
  }
  return kept;
}

// Reads the mask of ignored signals that Linux shows as 16 hex digits after "SigIgn:" and a tab, 8
// characters in all. A process that is gone, or a status without that line, gives 0, which looks
// the same as ignoring nothing.
std::uint64_t ignoredSignals(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("SigIgn:\t");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 8, 16), nullptr, 16);
}

// The server starts with SIGHUP and SIGUSR1 ignored and SIGUSR2 blocked, and ignores
// SIGPIPE itself; its environment names DUP twice.
TEST_F(ControlStart, EveryMethodStartsTheCompanionWithTheServersLaunchState) {
  Recorder::install(dir / "bin/zolveran");
  struct sigaction savedHangup {
  }, savedUser1{};
  ::sigaction(SIGHUP, nullptr, &savedHangup);
  ::sigaction(SIGUSR1, nullptr, &savedUser1);
  // Ignored signals and the blocked mask are inherited across fork and exec, so this process takes
  // on the state it wants the server to start with, then puts its own back.
  sigset_t savedMask, mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR2);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGUSR1, SIG_IGN);
  ::pthread_sigmask(SIG_SETMASK, &mask, &savedMask);
  // Has to stay between setting and restoring the signal state; started later, the server would
  // inherit the test runner's own state.
  startServer({}, std::string(), {"DUP=first", "DUP=last"});
  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGHUP, &savedHangup, nullptr);
  ::sigaction(SIGUSR1, &savedUser1, nullptr);
  // Without this the later check that the companion does not ignore SIGPIPE would prove nothing,
  // as there would be nothing to reset.
  ASSERT_NE(ignoredSignals(server->pid()) & signalBit(SIGPIPE), 0u);

  const std::vector<std::string> methods = {"GET", "HEAD", "POST", "DELETE"};
  for (const std::string& method : methods) {
    Response r = request(method, "/api/start");
    EXPECT_EQ(r.status, 200) << method << " " << r.body;
    EXPECT_EQ(r.body, "");
    if (method != "HEAD") {
      EXPECT_EQ(r.header("content-length"), "0");
    }
  }
  // A program writes its record in its own time, so the records are waited for rather than read as
  // soon as the replies are in.
  std::vector<Record> records = recorder.waitForRecords(methods.size());
  ASSERT_EQ(records.size(), methods.size());

  // /proc/<pid>/environ shows the environment as it was at the server's exec, with both DUP
  // entries still in it, so it serves as the source for the expected value.
  std::vector<std::string> serverEnvironment =
      splitAtNul(readFile("/proc/" + std::to_string(server->pid()) + "/environ"));
  for (const Record& record : records) {
    EXPECT_EQ(record.argv, std::vector<std::string>{"zolveran"});
    EXPECT_EQ(record.cwd, dir.path());
    EXPECT_EQ(record.environment, withoutRepeatedNames(serverEnvironment));
    EXPECT_EQ(std::count(record.environment.begin(), record.environment.end(), "DUP=last"), 1);
    EXPECT_EQ(std::count(record.environment.begin(), record.environment.end(), "DUP=first"), 0);
    // The listening socket, connections, loops and the server's log file stay behind.
    EXPECT_EQ(record.descriptors, kOnlyNullStreams);
    // Reading /dev/null ends at once; an inherited terminal or pipe could block or deliver data
    // instead.
    EXPECT_EQ(record.firstRead, "eof");
    EXPECT_EQ(record.ignored & signalBit(SIGPIPE), 0u) << "SIGPIPE is ignored";
    // An exact match, so SIGHUP is the one ignored signal passed on: SIGUSR1, also ignored when
    // the server started, must not appear here.
    EXPECT_EQ(record.ignored, signalBit(SIGHUP));
    EXPECT_EQ(record.blocked, signalBit(SIGUSR2));
  }
}

// The service manager's socket is the server's alone: the companion doesn't get it, so
// it can't report readiness or a stop in the server's name.
TEST_F(ControlStart, TheCompanionDoesNotGetTheNotificationSocket) {
  Recorder::install(dir / "bin/zolveran");
  startServer({}, std::string(), {"NOTIFY_SOCKET=" + dir / "notify", "KEPT=1"});
  EXPECT_EQ(request("POST", "/api/start").status, 200);
  std::vector<Record> records = recorder.waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> serverEnvironment =
      splitAtNul(readFile("/proc/" + std::to_string(server->pid()) + "/environ"));
  // Shows that the server itself did get the socket's name; otherwise its absence from the
  // companion's environment would mean nothing.
  EXPECT_EQ(std::count(serverEnvironment.begin(), serverEnvironment.end(),
                       "NOTIFY_SOCKET=" + dir / "notify"),
            1);
  std::vector<std::string> expected;
  for (const std::string& entry : withoutRepeatedNames(serverEnvironment)) {
    if (!entry.starts_with("NOTIFY_SOCKET=")) expected.push_back(entry);
  }
  // Equality of the whole list shows that this one entry is removed and the rest, KEPT among them,
  // arrive unchanged and in order.
  EXPECT_EQ(records[0].environment, expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), "KEPT=1"), 1);
}

// A server started with the usual soft limit on open files runs with its hard limit, and
// the programs it starts get the soft limit it was started with.
TEST_F(ControlStart, TheCompanionGetsTheOpenFileLimitOfTheServersStart) {
  constexpr rlim_t kSoftLimit = 1024;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // With a hard limit of 1024 or less, the soft limit could not be told apart from the raised one,
  // or could not be set at all.
  if (own.rlim_max <= kSoftLimit) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max;
  const std::string hard =
      own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  Recorder::install(dir / "bin/zolveran");
  // The last "sh" becomes $0, and the server's command line follows as "$@". Because of exec the
  // server takes over the shell's pid, so /proc/<pid>/limits below describes the server and not a
  // wrapper.
  startServer(
      {}, std::string(), {},
      {"/bin/sh", "-c", "ulimit -Sn " + std::to_string(kSoftLimit) + " && exec \"$@\"", "sh"});
  // The line lists the soft limit, then the hard one; finding the hard value in both columns shows
  // that the server raised its soft limit.
  std::string limits = readFile("/proc/" + std::to_string(server->pid()) + "/limits");
  EXPECT_TRUE(std::regex_search(limits, std::regex("Max open files +" + hard + " +" + hard + " ")))
      << limits;

  EXPECT_EQ(request("POST", "/api/start").status, 200);
  std::vector<Record> records = recorder.waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].openFiles, std::to_string(kSoftLimit) + " " + hard);
}

TEST_F(ControlStart, NotFoundBodyByteForByte) {
  // This directory is never created, so the search finds nothing and no process is started.
  startServer({}, dir / "empty");
  Response r = request("GET", "/api/start");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "Failed to start zolveran: exec: \"zolveran\": executable file not found in $PATH\n");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_TRUE(children().empty());
}

// Each case gets a fresh directory and server, because PATH is fixed when the server starts and
// because a run is recognised by the one file it leaves.
TEST(ControlLookup, SearchPathTable) {
  struct Case {
    std::optional<std::string> path;  // "{R}" is the server's directory; nullopt: unset
    std::string started;              // the path the program ran as, or...
    std::string cause;                // ...the failure's cause
  } cases[] = {
      // A directory and a file nobody may execute are passed over.
      {"{R}/d:{R}/n:{R}/b", "{R}/b/zolveran", ""},
      {"{R}/b:.", "{R}/b/zolveran", ""},
      {"{R}/b/../b/./", "{R}/b/zolveran", ""},
      // ./zolveran exists; a relative first match fails though {R}/b would match.
      {".:{R}/b", "", kRelative},
      {":{R}/b", "", kRelative},
      {"{R}/empty::{R}/b", "", kRelative},
      {"{R}/empty:", "", kRelative},
      {"", "", kNotFound},
      {std::nullopt, "", kNotFound},
      {"{R}/empty:{R}/d:{R}/n", "", kNotFound},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const char* sub : {"b", "d", "d/zolveran", "n", "empty", "ran"}) {
      ::mkdir((dir / sub).c_str(), 0755);
    }
    // For a script, $0 is the path it was executed by, so the file's content tells which PATH
    // entry won and in what form: "{R}/b/../b/./" must have been tidied to "{R}/b/zolveran".
    std::string recordRun = "echo \"$0\" > " + dir / "ran/$$";
    writeScript(dir / "b/zolveran", recordRun);
    writeScript(dir / "zolveran", recordRun);
    writeScript(dir / "n/zolveran", recordRun, 0644);
    // For an unset PATH this stays empty and is used just in failure messages; the setting passed
    // to the server is then the bare name.
    std::string path = c.path ? replaceAll(*c.path, "{R}", dir.path()) : "";
    auto server = ServerProcess::onFreePort(dir.path(), {}, {c.path ? "PATH=" + path : "PATH"});
    RawClient client(server->port());
    client.send(requestText("GET", "/api/start"));
    std::optional<Response> r = client.readResponse();
    ASSERT_TRUE(r) << path;
    if (c.cause.empty()) {
      EXPECT_EQ(r->status, 200) << path << ": " << r->body;
      EXPECT_TRUE(waitFor([&] { return filesIn(dir / "ran").size() == 1; })) << path;
      std::vector<std::string> runs = filesIn(dir / "ran");
      if (runs.size() == 1) {
        EXPECT_EQ(readFile(dir / "ran/" + runs[0]),
                  replaceAll(c.started, "{R}", dir.path()) + "\n");
      }
    } else {
      EXPECT_EQ(r->status, 500) << path;
      EXPECT_EQ(r->body, "Failed to start zolveran: exec: \"zolveran\": " + c.cause + "\n") << path;
      EXPECT_TRUE(filesIn(dir / "ran").empty()) << path;
    }
    // The server and its directory go at the end of each round, so its programs must have ended
    // and been collected by then.
    EXPECT_TRUE(waitUntilNoChildren(server->pid())) << path;
  }
}

TEST_F(ControlStop, OutcomesOfPkill) {
  // The fake writes its argument count and then each argument, every one followed by '|', so
  // "1|zolveran|" means exactly one argument. It then sources the behaviour file in the same
  // shell, so "exit 3" or "kill -KILL $$" ends pkill itself.
  writeScript(dir / "bin/pkill",
              "printf '%s|' \"$#\" \"$@\" > " + dir / "args\n. " + dir / "behaviour");
  startServer();
  struct Case {
    std::string method;
    std::string behaviour;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "exit 0", 200, ""},
      {"POST", "exit 0", 200, ""},
      {"HEAD", "exit 0", 200, ""},
      {"GET", "exit 3", 500, "Failed to stop zolveran: exit status 3\n"},
      {"PUT", "kill -KILL $$", 500, "Failed to stop zolveran: signal: killed\n"},
      {"GET", "kill -TERM $$", 500, "Failed to stop zolveran: signal: terminated\n"},
  };
  for (const Case& c : cases) {
    // One server serves all cases and the behaviour changes under it. The old args file is removed
    // so that a case whose pkill never ran can't pass on the previous one's record.
    writeFile(dir / "behaviour", c.behaviour + "\n");
    ::unlink((dir / "args").c_str());
    Response r = request(c.method, "/api/stop");
    EXPECT_EQ(r.status, c.status) << c.behaviour;
    EXPECT_EQ(r.body, c.body) << c.behaviour;
    EXPECT_EQ(readFile(dir / "args"), "1|zolveran|") << c.behaviour;
    // pkill is collected before the reply.
    EXPECT_TRUE(children().empty()) << c.behaviour;
  }

  ::unlink((dir / "bin/pkill").c_str());
  // bin is the one directory on PATH, so with the fake gone the lookup itself fails and no exit
  // status is involved.
  Response r = request("GET", "/api/stop");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to stop zolveran: exec: \"pkill\": " + kNotFound + "\n");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
}

// Stops wait for their pkill on every loop of the server at once; other requests are
// answered meanwhile.
TEST_F(ControlStop, ManyStopsWaitAtOnce) {
  constexpr std::size_t kStops = 20;
  writeWaitingProgram(dir / "bin/pkill");
  startServer();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kStops; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    clients.back()->send(requestText("GET", "/api/stop"));
  }
  // None of the programs can end before the release file exists, so 20 started ones are 20 stops
  // waiting at the same time. Were stops handled one after another, the count would stay below 20
  // and this would time out.
  ASSERT_TRUE(waitFor([&] { return startedCount() == kStops; })) << startedCount();

  // No companion is installed in bin, so an immediate 500 is the expected answer, and the failed
  // lookup leaves the number of children at the 20 pkills.
  Response meanwhile = request("GET", "/api/start");
  EXPECT_EQ(meanwhile.status, 500);
  EXPECT_EQ(children().size(), kStops);

  writeFile(dir / "release", "");
  for (auto& client : clients) {
    std::optional<Response> r = client->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  EXPECT_TRUE(children().empty());
}

TEST_F(ControlRestart, OnlyPostStartsTheProgram) {
  // Written to the server's own directory, not to bin: without an -app argument a restart runs
  // ./zolveran from there.
  writeWaitingProgram(dir / "zolveran");
  startServer();
  // HTTP methods are case-sensitive, so "post" is refused like any other method that is not POST.
  for (const std::string method : {"GET", "post", "PUT", "HEAD"}) {
    Response r = request(method, "/api/restart");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, method == "HEAD" ? "" : "Method not allowed\n") << method;
    // A started program would still be waiting.
    EXPECT_TRUE(children().empty()) << method;
  }
  EXPECT_EQ(request("POST", "/api/restart").status, 200);
  // The program waits for its release, so it can't have ended between the reply and this count.
  EXPECT_EQ(children().size(), 1u);
}

TEST_F(ControlRestart, MissingProgram) {
  startServer();
  Response r = request("POST", "/api/restart");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to restart the application\n");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(children().empty());
}

TEST_F(ControlRestart, StartsTheProgramAsNamed) {
  Recorder::install(dir / "zolveran");
  startServer();
  Response r = request("POST", "/api/restart");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Application restarted");
  // "Application restarted" is 11 + 1 + 9 = 21 characters, with no newline at the end, unlike the
  // failure replies.
  EXPECT_EQ(r.header("content-length"), "21");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  std::vector<Record> records = recorder.waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // The program sees the name as it was configured, not an absolute path made from it.
  EXPECT_EQ(records[0].argv, std::vector<std::string>{"./zolveran"});
  EXPECT_EQ(records[0].cwd, dir.path());
  EXPECT_EQ(records[0].descriptors, kOnlyNullStreams);
  EXPECT_EQ(records[0].firstRead, "eof");
}

TEST_F(ControlRestart, EachRequestStartsAnotherBesideTheFirst) {
  writeWaitingProgram(dir / "zolveran");
  startServer();
  EXPECT_EQ(request("POST", "/api/restart").status, 200);
  EXPECT_EQ(request("POST", "/api/restart").status, 200);
  EXPECT_TRUE(waitFor([&] { return startedCount() == 2; }));
  std::vector<Child> running = children();
  ASSERT_EQ(running.size(), 2u);
  // An ended but uncollected child would also count as a child, so the state is checked to show
  // that both are really running.
  for (const Child& child : running) EXPECT_NE(child.state, 'Z');
}

TEST_F(ControlRestart, NameWithoutSlashIsLookedUp) {
  Recorder::install(dir / "bin/zolveran");
  startServer({"-app", "zolveran"});
  EXPECT_EQ(request("POST", "/api/restart").status, 200);
  std::vector<Record> records = recorder.waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // The name was found through PATH, yet argv[0] stays the bare name and not the path that was
  // found.
  EXPECT_EQ(records[0].argv, std::vector<std::string>{"zolveran"});
}

// Whatever failed, the reply does not say, and nothing is left behind.
TEST(ControlRestartFailures, TheReplyKeepsTheCause) {
  // In turn: an empty name, a file without execute permission, an executable file the kernel can't
  // run, a missing file, and a bare name that exists in the server's directory but not on PATH.
  const std::string apps[] = {"", "./plain", "./text", "./missing", "zolveran"};
  for (const std::string& app : apps) {
    TempDir dir;
    writeScript(dir / "plain", "exit 0", 0644);
    writeProgram(dir / "text", "no interpreter line, not a program\n");
    writeScript(dir / "zolveran", "exit 0");  // not on PATH
    auto server = ServerProcess::onFreePort(dir.path(), {"-app", app}, {"PATH=" + dir / "bin"});
    RawClient client(server->port());
    client.send(requestText("POST", "/api/restart"));
    std::optional<Response> r = client.readResponse();
    ASSERT_TRUE(r) << app;
    EXPECT_EQ(r->status, 500) << app;
    EXPECT_EQ(r->body, "Failed to restart the application\n") << app;
    EXPECT_TRUE(childrenOf(server->pid()).empty()) << app;
  }
}

TEST_F(ControlZombies, NoneAfterAFailedLaunch) {
  // The file is executable, so the lookup accepts it and the failure comes from exec in the child.
  // That is why the message begins with "fork/exec" and the full path, unlike that of a failed
  // lookup.
  writeProgram(dir / "bin/zolveran", "no interpreter line, not a program\n");
  startServer();
  Response r = request("GET", "/api/start");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to start zolveran: fork/exec " + dir / "bin/zolveran" +
                        ": exec format error\n");
  // The child of the failed exec is collected before the reply.
  EXPECT_TRUE(children().empty());
}

TEST_F(ControlZombies, NoneAfterTheCompanionEnds) {
  Recorder::install(dir / "bin/zolveran");
  startServer();
  EXPECT_EQ(request("GET", "/api/start").status, 200);
  EXPECT_EQ(recorder.waitForRecords(1).size(), 1u);
  // No further request is sent, so the server has to collect the ended companion without being
  // prompted by one.
  EXPECT_TRUE(waitUntilNoChildren(server->pid()));
}

TEST_F(ControlZombies, NoneAfterManyConcurrentStarts) {
  constexpr std::size_t kStarts = 50;
  Recorder::install(dir / "bin/zolveran");
  startServer();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kStarts; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    // All requests are sent before any reply is read, so the starts can overlap; each client stays
    // in the vector to keep its connection open.
    clients.back()->send(requestText("GET", "/api/start"));
  }
  for (auto& client : clients) {
    std::optional<Response> r = client->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  std::vector<Record> records = recorder.waitForRecords(kStarts);
  EXPECT_EQ(records.size(), kStarts);
  // Distinct pids show that the 50 records come from 50 processes, not from one that was recorded
  // more than once.
  std::set<int> pids;
  for (const Record& record : records) pids.insert(record.pid);
  EXPECT_EQ(pids.size(), kStarts);
  EXPECT_TRUE(waitUntilNoChildren(server->pid()));
  // Prints nothing when the wait above succeeded; otherwise it names each child left over, where
  // state Z means ended but not collected.
  for (const Child& child : children()) ADD_FAILURE() << child.pid << " in state " << child.state;
}

}  // namespace
