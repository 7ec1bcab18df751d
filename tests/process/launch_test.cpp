// Launching programs, running them to their end and collecting them, on a small loop of
// the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include "platform/process/process.hpp"
#include "process/fake_programs.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace fake_programs;
using testing_support::TempDir;

const std::map<int, std::string> kOnlyNullStreams = {
    {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};

// Runs `operation` on a loop of its own until the loop has nothing left to do (for
// start(), that includes collecting the child), bounded.
sys::Error runOnLoop(asio::awaitable<sys::Error> operation) {
  asio::io_context loop(1);
  std::optional<sys::Error> outcome;
  asio::co_spawn(loop, std::move(operation),
                 [&](std::exception_ptr, sys::Error error) { outcome = std::move(error); });
  loop.run_for(kWaitLimit);
  EXPECT_TRUE(loop.stopped()) << "the loop still had work after the time limit";
  EXPECT_TRUE(outcome.has_value());
  return outcome.value_or(sys::Error("no outcome"));
}

sys::Error runToEnd(std::string name, std::vector<std::string> args = {}) {
  return runOnLoop(process::run(sys::handOver(name), sys::handOver(args)));
}

sys::Error startAndCollect(std::string name, std::vector<std::string> args = {}) {
  return runOnLoop(process::start(sys::handOver(name), sys::handOver(args)));
}

// A temporary directory with bin/ on PATH; PATH, the working directory and any children
// left over are dealt with afterwards.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    ::mkdir((dir / "bin").c_str(), 0755);
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
  }
  void TearDown() override {
    for (const Child& child : childrenOf(::getpid())) {
      ADD_FAILURE() << "child " << child.pid << " left in state " << child.state;
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, nullptr, 0);
    }
    if (savedPath_) {
      ::setenv("PATH", savedPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    EXPECT_EQ(::chdir(savedCwd_.c_str()), 0);
  }

  TempDir dir;

 private:
  std::optional<std::string> savedPath_;
  std::string savedCwd_;
};

using ProcessRun = ProcessTest;
using ProcessStart = ProcessTest;

TEST_F(ProcessRun, HowTheProgramEndedIsTheOutcome) {
  struct Case {
    std::string script;
    std::string failure;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    writeScript(dir / "bin/pkill", c.script);
    sys::Error outcome = runToEnd("pkill", {"zolveran"});
    EXPECT_EQ(static_cast<bool>(outcome), !c.failure.empty()) << c.script;
    EXPECT_EQ(outcome.text(), c.failure) << c.script;
    EXPECT_TRUE(childrenOf(::getpid()).empty()) << c.script;
  }
}

TEST_F(ProcessRun, ArgumentsFollowTheName) {
  writeScript(dir / "bin/pkill", "printf '%s|' \"$#\" \"$@\" > " + dir / "args");
  EXPECT_FALSE(runToEnd("pkill", {"zolveran", "a b", ""}));
  EXPECT_EQ(readFile(dir / "args"), "3|zolveran|a b||");
}

TEST_F(ProcessRun, LaunchFailuresLeaveNothingBehind) {
  writeScript(dir / "plain", "exit 0", 0644);
  writeProgram(dir / "text", "no interpreter line, not a program\n");
  writeProgram(dir / "bin/text", "no interpreter line, not a program\n");
  writeProgram(dir / "interpreter", "#!/no/such/interpreter\n");
  struct Case {
    std::string name;
    std::string failure;
  } cases[] = {
      {dir / "plain", "fork/exec " + dir / "plain" + ": permission denied"},
      {dir / "missing", "fork/exec " + dir / "missing" + ": no such file or directory"},
      {dir / "text", "fork/exec " + dir / "text" + ": exec format error"},
      {dir / "interpreter", "fork/exec " + dir / "interpreter" + ": no such file or directory"},
      {dir.path(), "fork/exec " + dir.path() + ": permission denied"},
      // A looked-up name reports the path the search found.
      {"text", "fork/exec " + dir / "bin/text" + ": exec format error"},
      {"absent", "exec: \"absent\": executable file not found in $PATH"},
      {"", "exec: no command"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runToEnd(c.name).text(), c.failure);
    EXPECT_EQ(startAndCollect(c.name).text(), c.failure);
    EXPECT_TRUE(childrenOf(::getpid()).empty()) << c.name;
  }
}

TEST_F(ProcessRun, NoDescriptorForTheNullDevice) {
  writeScript(dir / "bin/zolveran", "exit 0");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Few enough that filling them is quick, more than the test process already holds.
  constexpr rlim_t kLowLimit = 256;
  rlimit low{kLowLimit, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (rlim_t i = 0; i < kLowLimit; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  sys::Result<pid_t> launched = process::launch("zolveran", {});
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  if (launched.ok()) ::waitpid(launched.value, nullptr, 0);
  EXPECT_EQ(launched.error.text(), "open /dev/null: too many open files");
}

// Ten programs wait for a file that only another coroutine on the same one-thread loop
// creates: if a wait held the thread, that coroutine could never run, and the programs
// would give up (exit 9).
TEST_F(ProcessRun, WaitingHoldsNoThread) {
  constexpr int kPrograms = 10;
  ::mkdir((dir / "started").c_str(), 0755);
  writeScript(dir / "bin/pkill", ": > " + dir / "started/$$\n" + waitForFileLines(dir / "release"));
  asio::io_context loop(1);
  std::vector<std::optional<sys::Error>> outcomes(kPrograms);
  std::vector<std::string> names(kPrograms, "pkill");
  std::vector<std::vector<std::string>> argLists(kPrograms);
  for (int i = 0; i < kPrograms; ++i) {
    std::optional<sys::Error>& outcome = outcomes[i];
    asio::co_spawn(
        loop, process::run(sys::handOver(names[i]), sys::handOver(argLists[i])),
        [&outcome](std::exception_ptr, sys::Error error) { outcome = std::move(error); });
  }
  bool released = false;
  auto release = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(loop);
    for (int i = 0; i < 2000 && filesIn(dir / "started").size() < kPrograms; ++i) {
      timer.expires_after(kPollStep);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    writeFile(dir / "release", "");
    released = true;
  };
  asio::co_spawn(loop, release(), [](std::exception_ptr) {});
  loop.run_for(kWaitLimit);
  EXPECT_TRUE(released);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome) << outcome->text();
  }
}

TEST(ProcessExitText, Forms) {
  struct Case {
    int code;
    int status;
    std::string text;
  } cases[] = {
      {CLD_EXITED, 0, ""},
      {CLD_EXITED, 1, "exit status 1"},
      {CLD_EXITED, 255, "exit status 255"},
      {CLD_KILLED, SIGKILL, "signal: killed"},
      {CLD_KILLED, SIGTERM, "signal: terminated"},
      {CLD_KILLED, SIGINT, "signal: interrupt"},
      {CLD_DUMPED, SIGSEGV, "signal: segmentation fault (core dumped)"},
      {CLD_DUMPED, SIGABRT, "signal: aborted (core dumped)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process::exitText(c.code, c.status), c.text) << c.code << " " << c.status;
  }
}

TEST_F(ProcessStart, TheProgramGetsItsLaunchAndNothingElse) {
  Recorder recorder(dir / "records");
  Recorder::install(dir / "bin/zolveran");
  ::mkdir((dir / "work").c_str(), 0755);
  ASSERT_EQ(::chdir((dir / "work").c_str()), 0);

  // An environment of the test's making, names repeated.
  std::string path = "PATH=" + dir / "bin";
  std::string bashEnv = recorder.environmentSetting();
  std::vector<std::string> entries = {"A=1",   "DUP=first", path,       "B=", "DUP=second",
                                      bashEnv, "C=x=y",     "DUP=last", "D=4"};
  std::vector<char*> environment = testing_support::cStrings(entries);
  // Descriptors of this process that a careless launch would pass on.
  int file = ::open("/dev/zero", O_RDONLY);
  int pipeEnds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipeEnds), 0);

  char** savedEnvironment = environ;
  environ = environment.data();
  sys::Error outcome = startAndCollect("zolveran", {"a b", ""});
  environ = savedEnvironment;
  ::close(file);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  ASSERT_FALSE(outcome) << outcome.text();

  std::vector<Record> records = recorder.records();
  ASSERT_EQ(records.size(), 1u);
  const Record& record = records[0];
  EXPECT_EQ(record.argv, (std::vector<std::string>{"zolveran", "a b", ""}));
  EXPECT_EQ(record.environment,
            (std::vector<std::string>{"A=1", path, "B=", bashEnv, "C=x=y", "DUP=last", "D=4"}));
  EXPECT_EQ(record.cwd, dir / "work");
  EXPECT_EQ(record.descriptors, kOnlyNullStreams);
  EXPECT_EQ(record.firstRead, "eof");
}

// Signal dispositions and the mask come from the state recorded at start, not from the
// state at the launch: SIGHUP and SIGINT stay ignored only when they were ignored then.
TEST_F(ProcessStart, SignalsAreThoseOfTheStart) {
  Recorder recorder(dir / "records");
  Recorder::install(dir / "bin/zolveran");
  ::setenv("BASH_ENV", recorder.script().c_str(), 1);
  const int handled[] = {SIGHUP, SIGINT, SIGUSR1, SIGPIPE};
  struct sigaction savedActions[4];
  for (int i = 0; i < 4; ++i) ::sigaction(handled[i], nullptr, &savedActions[i]);
  sigset_t savedMask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &savedMask);
  auto blockOnly = [](int signal) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, signal);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  };

  for (int ignoredAtStart : {SIGHUP, SIGINT}) {
    for (int i = 0; i < 4; ++i) ::signal(handled[i], SIG_DFL);
    ::signal(ignoredAtStart, SIG_IGN);
    ::signal(SIGUSR1, SIG_IGN);
    blockOnly(SIGUSR2);
    process::recordStartupSignalState();
    // Later on everything of interest is ignored, and the mask has changed.
    for (int signal : handled) ::signal(signal, SIG_IGN);
    blockOnly(SIGTERM);
    sys::Error outcome = startAndCollect("zolveran");
    ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    EXPECT_FALSE(outcome) << outcome.text();
  }
  for (int i = 0; i < 4; ++i) ::sigaction(handled[i], &savedActions[i], nullptr);
  process::recordStartupSignalState();
  ::unsetenv("BASH_ENV");

  std::vector<Record> records = recorder.records();
  ASSERT_EQ(records.size(), 2u);
  std::set<std::uint64_t> ignored;
  for (const Record& record : records) {
    ignored.insert(record.ignored);
    EXPECT_EQ(record.blocked, signalBit(SIGUSR2));
  }
  EXPECT_EQ(ignored, (std::set<std::uint64_t>{signalBit(SIGHUP), signalBit(SIGINT)}));
}

// The soft open-file limit goes up to the hard one; programs started afterwards get the
// soft limit this process had before.
TEST_F(ProcessStart, TheOpenFileLimitOfTheStart) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr rlim_t kSoftLimit = 512;
  if (saved.rlim_max <= kSoftLimit) GTEST_SKIP() << "hard descriptor limit " << saved.rlim_max;
  const std::string hard =
      saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max);
  Recorder recorder(dir / "records");
  Recorder::install(dir / "bin/zolveran");
  ::setenv("BASH_ENV", recorder.script().c_str(), 1);

  rlimit low{kSoftLimit, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  process::raiseOpenFileLimit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  EXPECT_EQ(raised.rlim_max, saved.rlim_max);
  EXPECT_FALSE(startAndCollect("zolveran"));
  EXPECT_FALSE(runToEnd("zolveran"));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::unsetenv("BASH_ENV");

  std::vector<Record> records = recorder.records();
  ASSERT_EQ(records.size(), 2u);
  for (const Record& record : records) {
    EXPECT_EQ(record.openFiles, std::to_string(kSoftLimit) + " " + hard);
    EXPECT_EQ(record.descriptors, kOnlyNullStreams);
  }
}

TEST_F(ProcessStart, ReturnsAtOnceAndCollectsTheChildLater) {
  writeScript(dir / "bin/zolveran", waitForFileLines(dir / "release"));
  asio::io_context loop(1);
  std::optional<sys::Error> outcome;
  std::string name = "zolveran";
  std::vector<std::string> args;
  asio::co_spawn(loop, process::start(sys::handOver(name), sys::handOver(args)),
                 [&](std::exception_ptr, sys::Error error) { outcome = std::move(error); });
  // The start completes while the program still runs.
  for (int i = 0; i < 1000 && !outcome; ++i) loop.run_one_for(kPollStep);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome) << outcome->text();
  std::vector<Child> running = childrenOf(::getpid());
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0].state, 'Z');

  writeFile(dir / "release", "");
  loop.run_for(kWaitLimit);
  EXPECT_TRUE(loop.stopped());
  EXPECT_TRUE(childrenOf(::getpid()).empty());
}

// start()'s child is listed from its launch until it is collected, also while it has
// ended and waits for that; run()'s child never is.
TEST_F(ProcessStart, ListedUntilCollected) {
  writeScript(dir / "bin/zolveran", waitForFileLines(dir / "release"));
  writeScript(dir / "bin/waiter", waitForFileLines(dir / "release"));
  asio::io_context loop(1);
  std::optional<sys::Error> started, ran;
  std::string name = "zolveran", other = "waiter";
  std::vector<std::string> args, otherArgs;
  asio::co_spawn(loop, process::start(sys::handOver(name), sys::handOver(args)),
                 [&](std::exception_ptr, sys::Error error) { started = std::move(error); });
  for (int i = 0; i < 1000 && !started; ++i) loop.run_one_for(kPollStep);
  ASSERT_TRUE(started.has_value());
  std::vector<Child> children = childrenOf(::getpid());
  ASSERT_EQ(children.size(), 1u);
  pid_t pid = children[0].pid;
  EXPECT_EQ(process::uncollectedStarts(), std::vector<pid_t>{pid});

  asio::co_spawn(loop, process::run(sys::handOver(other), sys::handOver(otherArgs)),
                 [&](std::exception_ptr, sys::Error error) { ran = std::move(error); });
  for (int i = 0; i < 1000 && childrenOf(::getpid()).size() < 2; ++i) loop.run_one_for(kPollStep);
  ASSERT_EQ(childrenOf(::getpid()).size(), 2u);
  EXPECT_EQ(process::uncollectedStarts(), std::vector<pid_t>{pid});

  // Ended, and not yet collected while the loop doesn't run.
  writeFile(dir / "release", "");
  ASSERT_TRUE(waitFor([&] {
    std::vector<Child> now = childrenOf(::getpid());
    return std::all_of(now.begin(), now.end(), [](const Child& c) { return c.state == 'Z'; });
  }));
  EXPECT_EQ(process::uncollectedStarts(), std::vector<pid_t>{pid});
  loop.run_for(kWaitLimit);
  EXPECT_TRUE(loop.stopped());
  ASSERT_TRUE(ran.has_value());
  EXPECT_FALSE(*ran) << ran->text();
  EXPECT_TRUE(process::uncollectedStarts().empty());
  EXPECT_TRUE(childrenOf(::getpid()).empty());
}

// Programs of start() that keep running cost no descriptor each: a few are watched
// through pidfds, the rest looked at on a timer. All stay listed until collected; once
// killed, every one is collected and the loop has nothing left to do.
TEST_F(ProcessStart, ManyRunningHoldFewDescriptors) {
  constexpr std::size_t kStarts = 300;
  constexpr std::size_t kMostMoreDescriptors = 32;
  writeScript(dir / "bin/zolveran", "exec /bin/sleep 120");
  auto openDescriptors = [] { return filesIn("/proc/self/fd").size(); };
  asio::io_context loop(1);
  // The loop's reactor (its epoll, eventfd and timerfd) is made with its first timer.
  asio::steady_timer first(loop);
  std::size_t before = openDescriptors();
  std::size_t started = 0;
  std::optional<sys::Error> failed;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        for (; started < kStarts; ++started) {
          std::string name = "zolveran";
          std::vector<std::string> args;
          sys::Error error = co_await process::start(sys::handOver(name), sys::handOver(args));
          if (error) {
            failed = error;
            co_return;
          }
        }
      },
      asio::detached);
  for (int i = 0; i < 10'000 && started < kStarts && !failed; ++i) loop.run_one_for(kPollStep);
  ASSERT_FALSE(failed) << failed->text();
  ASSERT_EQ(started, kStarts);
  // Every collector has begun to watch or to look.
  loop.run_for(std::chrono::milliseconds(200));
  std::size_t during = openDescriptors();
  EXPECT_LE(during, before + kMostMoreDescriptors)
      << before << " descriptors before, " << during << " with " << kStarts << " running";

  std::vector<pid_t> listed = process::uncollectedStarts();
  std::vector<Child> children = childrenOf(::getpid());
  ASSERT_EQ(listed.size(), kStarts);
  ASSERT_EQ(children.size(), kStarts);
  for (const Child& child : children) {
    EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), child.pid)) << child.pid;
    ::kill(child.pid, SIGKILL);
  }
  loop.run_for(kWaitLimit);
  EXPECT_TRUE(loop.stopped()) << "collectors still waiting";
  EXPECT_TRUE(process::uncollectedStarts().empty());
  EXPECT_TRUE(childrenOf(::getpid()).empty());
  EXPECT_EQ(openDescriptors(), before);
}

// Launches from several threads, each with its own loop, while another thread keeps
// opening descriptors without close-on-exec: each program gets only its three streams.
TEST_F(ProcessStart, ManyThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kStartsPerThread = 8;
  // Bounds the churning thread should the launches never end.
  constexpr int kMaxChurn = 10'000'000;
  Recorder recorder(dir / "records");
  Recorder::install(dir / "bin/zolveran");
  ::setenv("BASH_ENV", recorder.script().c_str(), 1);

  std::atomic<bool> launching{true};
  std::thread churn([&] {
    for (int i = 0; i < kMaxChurn && launching; ++i) {
      int ends[2];
      if (::pipe(ends) == 0) {
        ::close(ends[0]);
        ::close(ends[1]);
      }
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      asio::io_context loop(1);
      std::vector<std::string> names(kStartsPerThread, "zolveran");
      std::vector<std::vector<std::string>> argLists(kStartsPerThread);
      for (int i = 0; i < kStartsPerThread; ++i) {
        auto started = process::start(sys::handOver(names[i]), sys::handOver(argLists[i]));
        asio::co_spawn(loop, std::move(started), [&](std::exception_ptr, sys::Error e) {
          if (e) ++failures;
        });
      }
      loop.run_for(kWaitLimit);
    });
  }
  for (auto& thread : threads) thread.join();
  launching = false;
  churn.join();
  ::unsetenv("BASH_ENV");

  EXPECT_EQ(failures, 0);
  std::vector<Record> records = recorder.records();
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kThreads * kStartsPerThread));
  std::set<int> pids;
  for (const Record& record : records) {
    pids.insert(record.pid);
    EXPECT_EQ(record.descriptors, kOnlyNullStreams) << record.pid;
  }
  EXPECT_EQ(pids.size(), records.size());
  EXPECT_TRUE(childrenOf(::getpid()).empty());
}

}  // namespace

// The operations refuse owning temporaries (see sys::HandOver).
static_assert(!std::is_invocable_v<decltype(process::run), std::string, std::vector<std::string>>);
static_assert(
    !std::is_invocable_v<decltype(process::start), const char*, std::vector<std::string>>);
static_assert(std::is_invocable_v<decltype(process::start), sys::HandOver<std::string>,
                                  sys::HandOver<std::vector<std::string>>>);
