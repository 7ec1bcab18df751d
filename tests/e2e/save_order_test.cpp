// The system calls of a save, watched with strace around the real binary: an
// acknowledged save must survive a power cut, which can't be staged, but the order of
// the calls that make it durable can be checked.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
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

// A system call as strace -f shows it, put back together when another thread's line
// came between its start and its end: `start` and `end` are the positions of the two
// lines in the trace (equal when the call is on one line).
struct Call {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string text;  // "fsync(8</d/f>) = 0", without the thread id
};

std::vector<Call> callsOf(const std::vector<std::string>& lines) {
  std::vector<Call> calls;
  std::map<std::string, Call> unfinished;  // by thread id
  constexpr std::string_view kUnfinished = " <unfinished ...>";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string tid(line.substr(0, line.find(' ')));
    std::string_view call = callOf(line);
    if (call.ends_with(kUnfinished)) {
      call.remove_suffix(kUnfinished.size());
      unfinished[tid] = Call{i, i, std::string(call)};
    } else if (call.starts_with("<... ")) {
      auto begun = unfinished.find(tid);
      std::size_t rest = call.find("resumed>");
      if (begun == unfinished.end() || rest == std::string_view::npos) continue;
      Call whole = begun->second;
      whole.end = i;
      whole.text += call.substr(rest + 8);
      calls.push_back(whole);
      unfinished.erase(begun);
    } else {
      calls.push_back(Call{i, i, std::string(call)});
    }
  }
  return calls;
}

// The number after `key` in `text` (such as the save number after "\"seq\": "), or -1.
long numberAfter(std::string_view text, std::string_view key) {
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  long value = -1;
  std::from_chars(text.data() + at + key.size(), text.data() + text.size(), value);
  return value;
}

// The descriptor's name as strace -y shows it, "<socket:[123]>" or "</d/f>".
std::string descriptorOf(std::string_view call) {
  std::size_t open = call.find('<');
  std::size_t close = call.find('>', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "";
  return std::string(call.substr(open, close - open + 1));
}

class SaveOrder : public ::testing::Test {
 protected:
  // The server under strace, tracing `calls`; false (and a skip) where strace may not
  // trace.
  bool startTraced(const std::string& calls) {
    // -y names each descriptor's file; with seccomp-bpf only the traced calls stop the
    // server, so its loops keep their pace.
    server = ServerProcess::onFreePort(dir.path(), {}, {},
                                       {kStrace, "-f", "-qq", "-y", "--seccomp-bpf", "-s", "128",
                                        "-o", traceFile, "-e", "trace=" + calls});
    return canConnect(server->port());
  }
  // strace writes out its trace and ends when the server it started has ended.
  std::vector<std::string> stopTracing() {
    std::vector<fake_programs::Child> children = fake_programs::childrenOf(server->pid());
    EXPECT_EQ(children.size(), 1u);
    for (const fake_programs::Child& child : children) ::kill(child.pid, SIGKILL);
    EXPECT_TRUE(server->wait());
    return linesOf(readFile(traceFile));
  }

  TempDir dir;
  TempDir traceDir;
  std::string traceFile = traceDir / "trace";
  std::unique_ptr<ServerProcess> server;
};

// Many clients save at once: fewer flushes than saves are made, and each save is
// answered only after a temporary file opened after its request was read has been
// flushed, renamed over the file and its directory flushed, holding its own document
// or one whose save was not yet answered when its request was read.
TEST_F(SaveOrder, SavesAtOnceShareFlushesAndEachReplyFollowsADurableWriteOfItOrANewerOne) {
  constexpr int kClients = 32;
  constexpr int kSavesEach = 3;
  constexpr int kSaves = kClients * kSavesEach;
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is not installed";
  if (!startTraced("openat,write,recvfrom,recvmsg,read,sendmsg,sendto,fsync,fdatasync,rename")) {
    std::string log = server->log();
    if (log.find("ptrace") != std::string::npos || log.find("not permitted") != std::string::npos) {
      GTEST_SKIP() << "strace may not trace here: " << log;
    }
    FAIL() << log;
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient client(server->port());
      for (int round = 0; round < kSavesEach; ++round) {
        // The number first, so that strace's cut of a read shows it.
        std::string body = "{\"seq\":" + std::to_string(c * kSavesEach + round) + ",\"x\":[1]}";
        client.send(post("/api/config", body));
        std::optional<Response> reply = client.readResponse();
        if (!reply || reply->status != 200) return;
        ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(answered.load(), kSaves);
  std::vector<Call> calls = callsOf(stopTracing());

  // The durable writes, in order.
  struct Commit {
    long seq = -1;
    std::size_t opened = 0, flushed = 0, renamedStart = 0, renamedEnd = 0;
    std::size_t dirFlushedStart = 0, dirFlushedEnd = 0;
    bool complete = false;
  };
  const std::string directory = "<" + realPath(dir.path()) + ">";
  std::vector<Commit> commits;
  std::map<std::string, std::size_t> byTemp;  // open temporary file -> its commit
  std::size_t renamedLast = std::string::npos;
  struct Request {
    std::string socket;
    std::size_t readStart = 0, readEnd = 0, replied = 0;
    bool answered = false;
  };
  std::vector<Request> requests(kSaves);
  std::map<std::string, long> lastRead;  // socket -> the save last read on it
  for (const Call& call : calls) {
    const std::string& t = call.text;
    std::string fd = descriptorOf(t);
    if (t.starts_with("openat(") && t.find(".config.json.tmp-") != std::string::npos &&
        t.find("O_EXCL") != std::string::npos) {
      std::size_t result = t.rfind("= ");
      byTemp[descriptorOf(std::string_view(t).substr(result))] = commits.size();
      commits.push_back(Commit{.opened = call.start});
    } else if (t.starts_with("write(") && byTemp.count(fd)) {
      Commit& commit = commits[byTemp[fd]];
      if (commit.seq < 0) commit.seq = numberAfter(t, "\\\"seq\\\": ");
    } else if ((t.starts_with("fsync(") || t.starts_with("fdatasync(")) && byTemp.count(fd)) {
      commits[byTemp[fd]].flushed = call.end;
    } else if (t.starts_with("rename(") && t.find(".config.json.tmp-") != std::string::npos) {
      for (auto& [temp, index] : byTemp) {
        std::string name = temp.substr(temp.rfind('/') + 1);
        name.pop_back();  // '>'
        if (t.find(name) != std::string::npos) {
          commits[index].renamedStart = call.start;
          commits[index].renamedEnd = call.end;
          renamedLast = index;
        }
      }
    } else if ((t.starts_with("fsync(") || t.starts_with("fdatasync(")) && fd == directory &&
               renamedLast != std::string::npos) {
      Commit& commit = commits[renamedLast];
      commit.dirFlushedStart = call.start;
      commit.dirFlushedEnd = call.end;
      commit.complete = commit.flushed != 0 && commit.flushed < commit.renamedStart &&
                        commit.renamedEnd < commit.dirFlushedStart;
      renamedLast = std::string::npos;
    } else if ((t.starts_with("recvfrom(") || t.starts_with("recvmsg(") ||
                t.starts_with("read(")) &&
               fd.starts_with("<socket:")) {
      long seq = numberAfter(t, "{\\\"seq\\\":");
      if (seq >= 0 && seq < kSaves) {
        requests[seq].socket = fd;
        requests[seq].readStart = call.start;
        requests[seq].readEnd = call.end;
        lastRead[fd] = seq;
      }
    } else if ((t.starts_with("sendmsg(") || t.starts_with("sendto(") || t.starts_with("write(")) &&
               fd.starts_with("<socket:") && t.find("HTTP/1.1 200 OK") != std::string::npos &&
               lastRead.count(fd)) {
      Request& request = requests[lastRead[fd]];
      request.replied = call.start;
      request.answered = true;
      lastRead.erase(fd);
    }
  }

  std::string trace = readFile(traceFile);
  ASSERT_FALSE(commits.empty()) << trace.substr(0, 20000);
  EXPECT_LT(commits.size(), static_cast<std::size_t>(kSaves)) << "no save shared a flush";
  for (int seq = 0; seq < kSaves; ++seq) {
    const Request& request = requests[seq];
    ASSERT_TRUE(request.answered) << "save " << seq << ": no read and reply found";
    bool durable = false;
    for (const Commit& commit : commits) {
      if (!commit.complete || commit.opened <= request.readEnd ||
          commit.dirFlushedEnd >= request.replied || commit.seq < 0 || commit.seq >= kSaves) {
        continue;
      }
      const Request& written = requests[commit.seq];
      if (commit.seq == seq || written.replied > request.readStart) durable = true;
    }
    EXPECT_TRUE(durable) << "save " << seq << " was answered at line " << request.replied
                         << " without a durable write of it or a newer save before";
  }
}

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
