// Content sniffing of reply bodies without a type: the first 512 bytes of typical ones.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/http/sniff.hpp"

namespace {

std::string repeatTo(std::string_view unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

// The common case: plain text and JSON run through every signature before the
// text/binary check.
void SniffText(benchmark::State& state) {
  std::string body = repeatTo("{\"key\": \"value\", \"n\": [1, 2, 3]}\n", 512);
  for (auto _ : state) benchmark::DoNotOptimize(http::sniffContentType(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void SniffHtml(benchmark::State& state) {
  std::string body =
      "  \n<!DOCTYPE html><html><head><title>x</title></head>" + repeatTo("<p>text</p>", 400);
  for (auto _ : state) benchmark::DoNotOptimize(http::sniffContentType(body));
}

void SniffPng(benchmark::State& state) {
  std::string body("\x89PNG\r\n\x1a\n", 8);
  body += repeatTo(std::string("\0\x01\x02\x03", 4), 504);
  for (auto _ : state) benchmark::DoNotOptimize(http::sniffContentType(body));
}

void SniffBinary(benchmark::State& state) {
  std::string body = repeatTo(std::string("\x7f\x00\x13\xfe", 4), 512);
  for (auto _ : state) benchmark::DoNotOptimize(http::sniffContentType(body));
}

BENCHMARK(SniffText);
BENCHMARK(SniffHtml);
BENCHMARK(SniffPng);
BENCHMARK(SniffBinary);

}  // namespace

BENCHMARK_MAIN();
