#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process/process.hpp"

extern char** environ;

namespace process {
namespace {

// Written by recordStartupSignalState() before any thread exists, only read afterwards.
struct StartupSignals {
  bool hangupIgnored = false;
  bool interruptIgnored = false;
  sigset_t mask{};
};
StartupSignals startupSignals;

// Written by raiseOpenFileLimit() before any thread exists, only read afterwards.
struct StartupLimits {
  bool raised = false;
  rlimit openFiles{};  // the limits as they were at start
};
StartupLimits startupLimits;

// Written by withholdVariable() before any thread exists, only read afterwards.
std::vector<std::string> withheldVariables;

bool ignored(int signal) {
  struct sigaction action {};
  return ::sigaction(signal, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
         action.sa_handler == SIG_IGN;
}

// The first descriptor a child keeps nothing at; 0, 1 and 2 are its standard streams.
constexpr int kFirstClosedDescriptor = 3;

// Opened close-on-exec, so that a launch on another thread never passes it on, and kept
// above 2, so that no dup2 onto a standard stream can overwrite another source.
sys::Result<sys::UniqueFd> openNullDevice(int flags) {
  sys::Result<sys::UniqueFd> result;
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd >= 0 && fd < kFirstClosedDescriptor) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstClosedDescriptor);
    int error = errno;
    ::close(fd);
    errno = error;
    fd = moved;
  }
  if (fd < 0) {
    result.error = sys::fileError("open", "/dev/null", errno);
  } else {
    result.value = sys::UniqueFd(fd);
  }
  return result;
}

std::string_view variableName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool withheld(std::string_view name) {
  for (const std::string& variable : withheldVariables) {
    if (variable == name) return true;
  }
  return false;
}

// This process's environment with each name once, at the place and with the value of
// its last occurrence, less the withheld names. The strings stay those of `environ`,
// which nothing here changes.
std::vector<char*> environmentCopy() {
  std::unordered_map<std::string_view, std::size_t> lastIndex;
  std::size_t count = 0;
  for (char** entry = environ; entry && *entry; ++entry) lastIndex[variableName(*entry)] = count++;
  std::vector<char*> copy;
  copy.reserve(lastIndex.size() + 1);
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view name = variableName(environ[i]);
    if (lastIndex[name] == i && !withheld(name)) copy.push_back(environ[i]);
  }
  copy.push_back(nullptr);
  return copy;
}

// Every signal number the kernel has, glibc's own two (32 and 33, which sigfillset
// leaves out) included, in glibc's layout of sigset_t.
sigset_t everySignal() {
  sigset_t set;
  sigfillset(&set);
  constexpr int kBitsPerWord = 8 * sizeof set.__val[0];
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&set, signal) == 1) continue;
    set.__val[(signal - 1) / kBitsPerWord] |= 1UL << ((signal - 1) % kBitsPerWord);
  }
  return set;
}

// The kernel's signal mask call: glibc's wrappers never block its own two signals, and
// one of them arriving in a child that shares the parent's memory would run glibc's
// handler there.
int setMask(const sigset_t* mask, sigset_t* saved) {
  return static_cast<int>(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, saved, NSIG / 8));
}

// The kernel's form of struct sigaction (x86-64, arm64). Through it the child also
// resets glibc's own two signals, which its wrapper refuses: a program started by
// glibc's posix_spawn inherits the first of them ignored, and would pass that on.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

void setDisposition(int signal, void (*handler)(int)) {
  KernelSigaction action{handler, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
}

// All that the child needs, prepared by the parent: between vfork and exec the child
// shares the parent's memory and may only make system calls (no allocation, no locks).
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int streams[3];
  bool restoreOpenFiles;
  rlimit openFiles;
};

// Runs in the child, with every signal blocked. Every signal to its default (SIGPIPE,
// which this process ignores, included) except SIGHUP and SIGINT when they were ignored
// at start; the three streams as 0, 1 and 2 and nothing above them (also not what
// another thread opened without close-on-exec meanwhile); the open-file limit of the
// start; the mask of the start. A step that fails leaves its errno in `failure`.
[[noreturn]] __attribute__((noinline)) void execChild(const ChildSetup& setup,
                                                      volatile int* failure) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    bool keepIgnored = (signal == SIGHUP && startupSignals.hangupIgnored) ||
                       (signal == SIGINT && startupSignals.interruptIgnored);
    setDisposition(signal, keepIgnored ? SIG_IGN : SIG_DFL);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(setup.streams[target], target) < 0) {
      *failure = errno;
      ::_exit(127);
    }
  }
  if (::syscall(SYS_close_range, kFirstClosedDescriptor, ~0U, 0) != 0) {
    // Kernels before 5.9: close one by one, up to the limit in force.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    for (rlim_t fd = kFirstClosedDescriptor; fd < limit.rlim_cur; ++fd) {
      ::close(static_cast<int>(fd));
    }
  }
  if (setup.restoreOpenFiles && ::setrlimit(RLIMIT_NOFILE, &setup.openFiles) != 0) {
    *failure = errno;
    ::_exit(127);
  }
  if (setMask(&startupSignals.mask, nullptr) != 0) {
    *failure = errno;
    ::_exit(127);
  }
  ::execve(setup.path, setup.argv, setup.envp);
  *failure = errno;
  ::_exit(127);
}

// Returns once the child has executed the file or failed to (vfork suspends this
// thread until then): the pid, or -1 with the errno of the failure, the failed child
// already collected.
__attribute__((noinline)) pid_t spawnChild(const ChildSetup& setup, int& error) {
  sigset_t all = everySignal(), saved;
  if (setMask(&all, &saved) != 0) {
    error = errno;
    return -1;
  }
  volatile int failure = 0;
  pid_t pid = ::vfork();
  if (pid == 0) execChild(setup, &failure);
  error = pid < 0 ? errno : failure;
  setMask(&saved, nullptr);
  if (pid > 0 && error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  return pid;
}

}  // namespace

void recordStartupSignalState() {
  startupSignals.hangupIgnored = ignored(SIGHUP);
  startupSignals.interruptIgnored = ignored(SIGINT);
  sigemptyset(&startupSignals.mask);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &startupSignals.mask);
}

void withholdVariable(std::string name) { withheldVariables.push_back(std::move(name)); }

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  startupLimits.openFiles = limit;
  startupLimits.raised = true;
}

sys::Result<pid_t> launch(const std::string& name, const std::vector<std::string>& args) {
  sys::Result<pid_t> result;
  sys::Result<std::string> path = resolve(name);
  if (!path.ok()) {
    result.error = path.error;
    return result;
  }
  // Closed when this returns, whatever the outcome; the child holds its own copies.
  sys::UniqueFd streams[3];
  const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int i = 0; i < 3; ++i) {
    sys::Result<sys::UniqueFd> opened = openNullDevice(modes[i]);
    if (!opened.ok()) {
      result.error = opened.error;
      return result;
    }
    streams[i] = std::move(opened.value);
  }

  // The child reads these in place; nothing here changes them until it has executed.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = environmentCopy();

  ChildSetup setup{path.value.c_str(),   argv.data(),
                   envp.data(),          {streams[0].get(), streams[1].get(), streams[2].get()},
                   startupLimits.raised, startupLimits.openFiles};
  int error = 0;
  pid_t pid = spawnChild(setup, error);
  if (pid < 0) {
    result.error = sys::Error("fork/exec " + path.value + ": " + sys::errnoText(error));
    return result;
  }
  result.value = pid;
  return result;
}

}  // namespace process
