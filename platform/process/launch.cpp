#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <unordered_map>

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

// This process's environment with each name once, at the place and with the value of
// its last occurrence. The strings stay those of `environ`, which nothing here changes.
std::vector<char*> environmentCopy() {
  std::unordered_map<std::string_view, std::size_t> lastIndex;
  std::size_t count = 0;
  for (char** entry = environ; entry && *entry; ++entry) lastIndex[variableName(*entry)] = count++;
  std::vector<char*> copy;
  copy.reserve(lastIndex.size() + 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (lastIndex[variableName(environ[i])] == i) copy.push_back(environ[i]);
  }
  copy.push_back(nullptr);
  return copy;
}

class FileActions {
 public:
  FileActions() { initError_ = ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() {
    if (initError_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // The three descriptors become 0, 1 and 2; everything above is closed in the child,
  // also what another thread opened without close-on-exec meanwhile.
  int setUp(const sys::UniqueFd (&streams)[3]) {
    if (initError_ != 0) return initError_;
    for (int target = 0; target < 3; ++target) {
      int error = ::posix_spawn_file_actions_adddup2(&actions_, streams[target].get(), target);
      if (error != 0) return error;
    }
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstClosedDescriptor);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int initError_ = 0;
};

// Every signal number the kernel has. glibc's sigfillset leaves out the two it keeps for
// itself (32 and 33), and its spawn child would then set those to SIG_IGN for the program
// to inherit; they go into the set by hand, in glibc's layout of sigset_t.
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

class Attributes {
 public:
  Attributes() { initError_ = ::posix_spawnattr_init(&attributes_); }
  ~Attributes() {
    if (initError_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  // Every signal to its default (SIGPIPE, which this process ignores, included), except
  // SIGHUP and SIGINT when they were ignored at start; the mask of the start.
  int setUp() {
    if (initError_ != 0) return initError_;
    sigset_t defaults = everySignal();
    if (startupSignals.hangupIgnored) sigdelset(&defaults, SIGHUP);
    if (startupSignals.interruptIgnored) sigdelset(&defaults, SIGINT);
    int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes_, &startupSignals.mask);
    if (error == 0) {
      error =
          ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    return error;
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int initError_ = 0;
};

}  // namespace

void recordStartupSignalState() {
  startupSignals.hangupIgnored = ignored(SIGHUP);
  startupSignals.interruptIgnored = ignored(SIGINT);
  sigemptyset(&startupSignals.mask);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &startupSignals.mask);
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

  // posix_spawn copies nothing it is given and changes none of it.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = environmentCopy();

  FileActions actions;
  Attributes attributes;
  int error = actions.setUp(streams);
  if (error == 0) error = attributes.setUp();
  // glibc's posix_spawn waits until the child has executed the file or failed to, reports
  // the exec error itself and collects that child.
  pid_t pid = 0;
  if (error == 0) {
    error = ::posix_spawn(&pid, path.value.c_str(), actions.get(), attributes.get(), argv.data(),
                          envp.data());
  }
  if (error != 0) {
    result.error = sys::Error("fork/exec " + path.value + ": " + sys::errnoText(error));
    return result;
  }
  result.value = pid;
  return result;
}

}  // namespace process
