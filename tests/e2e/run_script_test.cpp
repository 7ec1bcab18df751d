// scripts/run.sh, run from a copy of it whose set-up, build tools and server are fakes:
// the arguments the server is started with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process/fake_programs.hpp"
#include "support/process.hpp"

namespace {

using namespace testing_support;

std::string sourceDir() {
  const char* dir = std::getenv("TEST_SOURCE_DIR");
  return dir ? dir : ".";
}

// The arguments the "server" was given, one a line.
std::string serverArguments(const std::vector<std::string>& args) {
  TempDir root;
  for (const char* sub : {"/scripts", "/bin", "/build", "/build/release"}) {
    ::mkdir((root.path() + sub).c_str(), 0755);
  }
  fake_programs::writeProgram(root / "scripts/run.sh", readFile(sourceDir() + "/scripts/run.sh"));
  fake_programs::writeScript(root / "scripts/setup.sh", "exit 0");
  fake_programs::writeScript(root / "bin/cmake", "exit 0");
  fake_programs::writeScript(root / "bin/ninja", "exit 0");
  fake_programs::writeScript(root / "build/release/config-server",
                             "for a in \"$@\"; do echo \"$a\"; done");
  std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + root / "bin" + ":/usr/bin:/bin",
                                   "/bin/bash", root / "scripts/run.sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult result = runCommand(argv, root.path(), 20000);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// Without -addr it listens on loopback only; without -history it keeps the history
// beside the configuration file.
TEST(RunScript, ListensOnLoopbackAndKeepsAHistoryUnlessTold) {
  const std::string loopback = "-addr\n127.0.0.1:45524\n";
  const std::string history = "-history\nconfig.json.history\n";
  struct Case {
    std::vector<std::string> args;
    std::string passed;
  } cases[] = {
      {{}, loopback + history},
      {{"-config", "a.json"}, loopback + "-history\na.json.history\n-config\na.json\n"},
      {{"-config", "a.json", "extra"},
       loopback + "-history\na.json.history\n-config\na.json\nextra\n"},
      {{"--config=/etc/z.json"},
       loopback + "-history\n/etc/z.json.history\n--config=/etc/z.json\n"},
      {{"-addr", ":8080"}, history + "-addr\n:8080\n"},
      {{"--addr", ":8080"}, history + "--addr\n:8080\n"},
      {{"-addr=:8080"}, history + "-addr=:8080\n"},
      {{"--addr=0.0.0.0:1", "-config", "b.json"},
       "-history\nb.json.history\n--addr=0.0.0.0:1\n-config\nb.json\n"},
      {{"-addr="}, history + "-addr=\n"},
      {{"-address", "x"}, loopback + history + "-address\nx\n"},
      {{"-history", "h"}, loopback + "-history\nh\n"},
      {{"--history="}, loopback + "--history=\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverArguments(c.args), c.passed) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
