// The Range header parser and the selection of ranges against a file's size.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/http/files.hpp"

namespace {

void ParseSingle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::parseRange("bytes=1000-1999"));
}

void ParseSuffixAndOpen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::parseRange("bytes=-500, 9500-"));
}

// The most ranges a request may name: the worst case that is still honoured.
void ParseMany(benchmark::State& state) {
  std::string value = "bytes=";
  for (std::size_t i = 0; i < http::kMaxRanges; ++i) {
    if (i) value += ", ";
    value += std::to_string(i * 100) + "-" + std::to_string(i * 100 + 49);
  }
  for (auto _ : state) benchmark::DoNotOptimize(http::parseRange(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}

void SelectSingle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::selectRanges("bytes=1000-1999", 1 << 20));
}

void SelectNone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::selectRanges("", 1 << 20));
}

BENCHMARK(ParseSingle);
BENCHMARK(ParseSuffixAndOpen);
BENCHMARK(ParseMany);
BENCHMARK(SelectSingle);
BENCHMARK(SelectNone);

}  // namespace

BENCHMARK_MAIN();
