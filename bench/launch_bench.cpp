// Starting a program and collecting it: the launcher against glibc's posix_spawn of the
// same program with the same three streams, the way programs were started before.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process/process.hpp"

extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";

// Each pass includes waitpid, so the time covers the child's whole life and no zombies pile up.
void LaunchOurs(benchmark::State& state) {
  for (auto _ : state) {
    sys::Result<pid_t> launched = process::launch(kProgram, {});
    if (!launched.ok()) {
      // SkipWithError does not leave the loop by itself, so break must follow.
      state.SkipWithError(launched.error.text().c_str());
      break;
    }
    ::waitpid(launched.value, nullptr, 0);
  }
}

void LaunchPosixSpawn(benchmark::State& state) {
  for (auto _ : state) {
    // Close-on-exec applies to these originals; the copies that dup2 makes on 0 to 2 lose the flag
    // and survive exec.
    int streams[3] = {::open("/dev/null", O_RDONLY | O_CLOEXEC),
                      ::open("/dev/null", O_WRONLY | O_CLOEXEC),
                      ::open("/dev/null", O_WRONLY | O_CLOEXEC)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target) {
      posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    }
    // File actions run in the child in the order added, so this must follow the dup2 calls, whose
    // sources it closes.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {const_cast<char*>(kProgram), nullptr};
    pid_t pid = 0;
    int error = ::posix_spawn(&pid, kProgram, &actions, nullptr, argv, environ);
    // Cleanup precedes the error check, so the failure path releases the descriptors too.
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : streams) ::close(fd);
    if (error != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    ::waitpid(pid, nullptr, 0);
  }
}

BENCHMARK(LaunchOurs);
BENCHMARK(LaunchPosixSpawn);

}  // namespace

BENCHMARK_MAIN();
