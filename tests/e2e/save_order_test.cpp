// The system calls of a save, watched with strace around the real binary: an
// acknowledged save must survive a power cut, which can't be staged, but the order of
// the calls that make it durable can be checked.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "process/fake_programs.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace testing_support;

constexpr const char* kStrace = "/usr/bin/strace";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The first line at or after `from` that holds every one of `parts`; npos if none.
std::size_t findLine(const std::vector<std::string>& lines, std::size_t from,
                     const std::vector<std::string>& parts) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const std::string& part : parts) all = all && lines[i].find(part) != std::string::npos;
    if (all) return i;
  }
  return std::string::npos;
}

// A line's call, after the thread id that starts it with -f: "fsync(8</d/f>) = 0".
std::string_view callOf(std::string_view line) {
  std::size_t start = line.find_first_not_of("0123456789 ");
  return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

// The first line from `from` on that calls one of `calls` (such as "fsync(" and
// "fdatasync(") and holds `part`; npos if none.
std::size_t findCall(const std::vector<std::string>& lines, std::size_t from,
                     const std::vector<std::string>& calls, const std::string& part) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string_view call = callOf(lines[i]);
    for (const std::string& name : calls) {
      if (call.starts_with(name) && call.find(part) != std::string_view::npos) return i;
    }
  }
  return std::string::npos;
}

class SaveOrder : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir traceDir;
  std::string traceFile = traceDir / "trace";
};

// Temporary file written, then flushed to disk, then renamed over the file, then the
// directory flushed (which makes the rename durable), and only then the reply.
TEST_F(SaveOrder, TheReplyFollowsTheFlushOfTheFileAndOfTheDirectory) {
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is not installed";
  writeFile(dir / "config.json", "{\"old\": true}");
  // -y names each descriptor's file; with seccomp-bpf only the traced calls stop the
  // server, so its loops keep their pace.
  auto server = ServerProcess::onFreePort(
      dir.path(), {}, {},
      {kStrace, "-f", "-qq", "-y", "--seccomp-bpf", "-s", "32", "-o", traceFile, "-e",
       "trace=openat,write,writev,pwrite64,fsync,fdatasync,rename,renameat,renameat2,sendmsg,"
       "sendto"});
  if (!canConnect(server->port())) {
    std::string log = server->log();
    if (log.find("ptrace") != std::string::npos || log.find("not permitted") != std::string::npos) {
      GTEST_SKIP() << "strace may not trace here: " << log;
    }
    FAIL() << log;
  }
  std::string document = "{\"saved\":" + std::string(100000, ' ') + "[1,2,3]}";
  {
    RawClient client(server->port());
    client.send(post("/api/config", document));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"saved\": [\n    1,\n    2,\n    3\n  ]\n}");

  // strace writes out its trace and ends when the server it started has ended.
  std::vector<fake_programs::Child> children = fake_programs::childrenOf(server->pid());
  ASSERT_EQ(children.size(), 1u);
  ::kill(children[0].pid, SIGKILL);
  ASSERT_TRUE(server->wait());
  std::vector<std::string> lines = linesOf(readFile(traceFile));

  const std::string directory = realPath(dir.path());
  std::size_t created = findLine(lines, 0, {"openat(", ".config.json.tmp-", "O_EXCL"});
  ASSERT_NE(created, std::string::npos) << readFile(traceFile);
  std::size_t nameAt = lines[created].find(".config.json.tmp-");
  std::string temp = lines[created].substr(nameAt, lines[created].find('"', nameAt) - nameAt);
  std::string tempOpen = "<" + directory + "/" + temp + ">";

  std::size_t lastWrite = std::string::npos;
  for (std::size_t at = created; at != std::string::npos;) {
    at = findCall(lines, at, {"write(", "writev(", "pwrite64("}, tempOpen);
    if (at != std::string::npos) lastWrite = at++;
  }
  std::size_t fileFlushed = findCall(lines, created, {"fsync(", "fdatasync("}, tempOpen);
  std::size_t renamed = findCall(lines, created, {"rename(", "renameat(", "renameat2("}, temp);
  std::size_t directoryFlushed =
      findCall(lines, created, {"fsync(", "fdatasync("}, "<" + directory + ">");
  std::size_t replied = findLine(lines, created, {"<socket:", "HTTP/1.1 200 OK"});

  std::string trace = readFile(traceFile);
  ASSERT_NE(lastWrite, std::string::npos) << trace;
  ASSERT_NE(fileFlushed, std::string::npos) << "the temporary file was never flushed\n" << trace;
  ASSERT_NE(renamed, std::string::npos) << trace;
  ASSERT_NE(directoryFlushed, std::string::npos) << "the directory was never flushed\n" << trace;
  ASSERT_NE(replied, std::string::npos) << trace;
  EXPECT_LT(lastWrite, fileFlushed) << trace;
  EXPECT_LT(fileFlushed, renamed) << trace;
  EXPECT_LT(renamed, directoryFlushed) << trace;
  EXPECT_LT(directoryFlushed, replied) << trace;
}

}  // namespace
