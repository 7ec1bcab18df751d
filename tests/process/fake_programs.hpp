// Fake programs for launch tests, written into temporary directories, and views of a
// process's children read from /proc. Every wait is bounded.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace fake_programs {

using testing_support::readFile;
using testing_support::writeFile;

// Generous for sanitizer builds on a busy machine; a test only waits this long when it
// is about to fail.
constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr auto kPollStep = std::chrono::milliseconds(10);

inline void writeProgram(const std::string& path, const std::string& text, mode_t mode = 0755) {
  writeFile(path, text);
  ::chmod(path.c_str(), mode);
}

// A shell script that runs `body`.
inline void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  writeProgram(path, "#!/bin/sh\n" + body + "\n", mode);
}

// Shell lines that wait for `file` to appear, about 5 s at most, and exit 9 without it:
// fake programs end on their own even when a test fails.
inline std::string waitForFileLines(const std::string& file) {
  return "i=0\n"
         "while [ ! -e " +
         file +
         " ] && [ $i -lt 500 ]; do /bin/sleep 0.01; i=$((i+1)); done\n"
         "[ -e " +
         file + " ] || exit 9\n";
}

// Waits (bounded) until `done` holds; returns whether it did.
template <class Predicate>
bool waitFor(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

inline std::vector<std::string> splitAtNul(const std::string& bytes) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\0', begin);
    if (end == std::string::npos) end = bytes.size();
    parts.push_back(bytes.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

inline std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

inline std::uint64_t signalBit(int signal) { return std::uint64_t{1} << (signal - 1); }

// What one run of the recording companion saw.
struct Record {
  int pid = 0;
  std::vector<std::string> argv;         // /proc/PID/cmdline, the argv it was given
  std::vector<std::string> environment;  // /proc/PID/environ, as it was given
  std::string cwd;
  std::map<int, std::string> descriptors;  // number -> what it refers to
  std::string firstRead;                   // "eof" or "data"
  std::uint64_t blocked = 0;               // SigBlk
  std::uint64_t ignored = 0;               // SigIgn
  std::string openFiles;                   // "SOFT HARD", from ulimit -Sn and -Hn
};

// The companion is /bin/bash under the companion's name: an ELF program, so /proc shows
// argv exactly as launched, and bash without a script reads BASH_ENV first. The
// recording script reads everything from /proc through child processes, so that the
// shell's own descriptors stay as it received them, and ends by replacing the shell with
// grep, which shows the signal dispositions and mask the launch gave.
class Recorder {
 public:
  explicit Recorder(std::string dir) : dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0755);
    writeFile(
        script(),
        "r=" + dir_ +
            "/$$\n"
            "/bin/cat /proc/$$/cmdline > $r.argv\n"
            "/bin/cat /proc/$$/environ > $r.env\n"
            "/bin/readlink /proc/$$/cwd > $r.cwd\n"
            "/bin/ls -l /proc/$$/fd > $r.fd\n"
            "echo $(ulimit -Sn) $(ulimit -Hn) > $r.nofile\n"
            "if IFS= read -r -t 5 line; then echo data > $r.stdin; else echo eof > $r.stdin; fi\n"
            "exec /bin/grep -E '^Sig(Blk|Ign)' /proc/self/status > $r.sig\n");
  }

  std::string script() const { return dir_ + ".sh"; }
  std::string environmentSetting() const { return "BASH_ENV=" + script(); }

  // Installs the companion at `path`.
  static void install(const std::string& path) {
    ::unlink(path.c_str());
    // A companion that can't be installed shows as a test that finds no records.
    if (::symlink("/bin/bash", path.c_str()) != 0) return;
  }

  // The records complete so far (grep writes its two lines last, in one write).
  std::vector<Record> records() const {
    std::vector<Record> result;
    for (const std::string& name : filesIn(dir_)) {
      if (!name.ends_with(".sig")) continue;
      std::string base = dir_ + "/" + name.substr(0, name.size() - 4);
      Record record;
      if (!parseSignals(readFile(base + ".sig"), record)) continue;
      std::from_chars(name.data(), name.data() + name.size(), record.pid);
      record.argv = splitAtNul(readFile(base + ".argv"));
      record.environment = splitAtNul(readFile(base + ".env"));
      record.cwd = readFile(base + ".cwd");
      if (!record.cwd.empty() && record.cwd.back() == '\n') record.cwd.pop_back();
      record.descriptors = parseDescriptors(readFile(base + ".fd"));
      record.openFiles = readFile(base + ".nofile");
      if (!record.openFiles.empty() && record.openFiles.back() == '\n') record.openFiles.pop_back();
      record.firstRead = readFile(base + ".stdin");
      if (!record.firstRead.empty() && record.firstRead.back() == '\n') record.firstRead.pop_back();
      result.push_back(std::move(record));
    }
    return result;
  }

  std::vector<Record> waitForRecords(std::size_t count) const {
    std::vector<Record> result;
    waitFor([&] { return (result = records()).size() >= count; });
    return result;
  }

 private:
  static bool parseSignals(const std::string& text, Record& record) {
    int found = 0;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) return false;
      std::string_view line(text.data() + at, end - at);
      at = end + 1;
      std::uint64_t* target = line.starts_with("SigBlk:")   ? &record.blocked
                              : line.starts_with("SigIgn:") ? &record.ignored
                                                            : nullptr;
      if (!target) continue;
      std::size_t hex = line.find_first_not_of(" \t", 7);
      if (hex == std::string_view::npos) return false;
      std::from_chars(line.data() + hex, line.data() + line.size(), *target, 16);
      ++found;
    }
    return found == 2;
  }

  // Lines of "ls -l": "lr-x------ 1 u g 64 Dec 21 01:38 0 -> /dev/null".
  static std::map<int, std::string> parseDescriptors(const std::string& text) {
    std::map<int, std::string> result;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      std::size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      std::size_t blank = line.rfind(' ', arrow - 1);
      int fd = -1;
      std::from_chars(line.data() + blank + 1, line.data() + arrow, fd);
      result[fd] = line.substr(arrow + 4);
    }
    return result;
  }

  std::string dir_;
};

struct Child {
  pid_t pid = 0;
  char state = '?';  // 'Z' for an ended child nobody collected
};

// The children of `parent`, from the ppid field of every /proc/PID/stat.
inline std::vector<Child> childrenOf(pid_t parent) {
  std::vector<Child> children;
  for (const std::string& name : filesIn("/proc")) {
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    std::string stat = readFile("/proc/" + name + "/stat");
    // "PID (COMM) S PPID ...", where COMM may hold blanks and parentheses.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = 0;
    std::size_t ppidAt = close + 4;
    std::from_chars(stat.data() + ppidAt, stat.data() + stat.size(), ppid);
    if (ppid == parent) children.push_back(Child{pid, state});
  }
  return children;
}

inline bool waitUntilNoChildren(pid_t parent) {
  return waitFor([&] { return childrenOf(parent).empty(); });
}

// Ends, by pid, whatever `parent` still has running: programs this test caused.
inline void killChildren(pid_t parent) {
  for (const Child& child : childrenOf(parent)) ::kill(child.pid, SIGKILL);
}

}  // namespace fake_programs
