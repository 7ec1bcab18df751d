// What the access log costs a loop per request: one combined line formatted, and that
// line appended to the loop's buffer (the writer thread writes to /dev/null meanwhile).
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "platform/log/access_log.hpp"

namespace {

logging::AccessEntry typicalEntry() {
  return {.client = "203.0.113.9",
          .user = "alice",
          .time = std::time(nullptr),
          .method = "GET",
          .target = "/api/status",
          .status = 200,
          .bytes = 231,
          .referer = "http://localhost:45524/",
          .userAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"};
}

void BM_CombinedLine(benchmark::State& state) {
  logging::AccessEntry entry = typicalEntry();
  std::string out;
  for (auto _ : state) {
    out.clear();
    logging::appendCombinedLine(out, entry);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CombinedLine);

void BM_AppendToLoopBuffer(benchmark::State& state) {
  auto log = logging::AccessLog::open("/dev/null", 1);
  if (!log.ok()) {
    state.SkipWithError(log.error.text().c_str());
    return;
  }
  logging::AccessEntry entry = typicalEntry();
  for (auto _ : state) log.value->append(0, entry);
}
BENCHMARK(BM_AppendToLoopBuffer);

}  // namespace

BENCHMARK_MAIN();
