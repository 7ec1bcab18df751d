// One status scan: the /proc reader over a tree of N processes laid out like /proc (two
// of them companions), over the kernel's own /proc, and the reply's body.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/procfs/procfs.hpp"

namespace {

bool holdsZolveran(std::string_view name) {
  return name.find("zolveran") != std::string_view::npos;
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary tree of `count` processes, of which the first two are companions.
class Tree {
 public:
  explicit Tree(int count) {
    char pattern[] = "/tmp/procfs-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (int pid = 1; pid <= count; ++pid) {
      std::string dir = root_ + "/" + std::to_string(pid);
      ::mkdir(dir.c_str(), 0755);
      std::string name = pid <= 2 ? "zolveran" : "worker";
      write(dir + "/comm", name + "\n");
      std::string stat = std::to_string(pid) + " (" + name + ") S";
      for (int field = 4; field <= 52; ++field)
        stat.append(" ").append(std::to_string(field * 1000));
      write(dir + "/stat", stat + "\n");
      write(dir + "/statm", "730 423 396 5 0 89 0\n");
      write(dir + "/cmdline", std::string("zolveran\0--config\0/etc/zolveran.json\0", 37));
    }
  }
  ~Tree() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void BM_ScanTree(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto found = procfs::findProcesses(tree.root(), holdsZolveran);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanTree)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The machine's processes as they are (the count is reported).
void BM_ScanRealProc(benchmark::State& state) {
  std::size_t processes = 0;
  for (auto _ : state) {
    processes = 0;
    auto found = procfs::findProcesses(procfs::kRoot, [&](std::string_view name) {
      ++processes;
      return holdsZolveran(name);
    });
    benchmark::DoNotOptimize(found);
  }
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_ScanRealProc)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
