// The JSON reader and writer beside RapidJSON, on the same configuration texts.
//
// "ReadWrite" is what a configuration save costs the server: the text read into a
// document and written out again. RapidJSON does the same with its DOM (default flags,
// its pool allocator) and its compact Writer. Bytes per second count the input text.
// "Canonical" is the save path without a tree, beside the tree path it replaces.
// simdjson (when built with it) parses only, into its DOM with a parser kept across
// iterations, as it is meant to be used: the ceiling of what reading can cost.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#if defined(BENCH_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "config_doc.hpp"
#include "platform/json/json.hpp"

namespace {

const std::string& document(std::size_t size) {
  static std::map<std::size_t, std::string> cache;
  auto it = cache.find(size);
  if (it == cache.end()) it = cache.emplace(size, bench::makeConfigDocument(size)).first;
  return it->second;
}

json::Value ours(const std::string& text) {
  sys::Result<json::Value> read = json::read(text);
  if (!read.ok()) {
    std::fprintf(stderr, "benchmark document rejected: %s\n", read.error.text().c_str());
    std::abort();
  }
  return std::move(read.value);
}

void setBytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ReadOurs(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    sys::Result<json::Value> read = json::read(text);
    benchmark::DoNotOptimize(read);
  }
  setBytes(state, text.size());
}

void WriteOurs(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  json::Value value = ours(text);
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(json::writeCompact(value, out));
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, text.size());
}

void ReadWriteOurs(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    sys::Result<json::Value> read = json::read(text);
    std::string out;
    benchmark::DoNotOptimize(json::writeCompact(read.value, out));
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, text.size());
}

// The save path through a tree: the configuration file is written indented.
void readWriteIndented(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    sys::Result<json::Value> read = json::read(text);
    std::string out;
    benchmark::DoNotOptimize(json::writeIndented(read.value, out, "", "  "));
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, text.size());
}

// The save path the server takes: the body read in 64 KiB pieces into canonical text,
// whose indented text is produced in pieces that go to the file as they come. Either
// benchmark ends where the server would write: the tree path with the whole text in a
// string, this one with each piece handed on.
void canonicalIndented(benchmark::State& state, const std::string& text) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (auto _ : state) {
    json::CanonicalReader reader;
    for (std::size_t at = 0; at < text.size() && !reader.done(); at += kPiece) {
      reader.feed(std::string_view(text).substr(at, kPiece));
    }
    sys::Result<json::CanonicalText> read = reader.take();
    std::size_t written = 0;
    benchmark::DoNotOptimize(read.value.writeIndented("", "  ", [&written](std::string_view piece) {
      benchmark::DoNotOptimize(piece.data());
      written += piece.size();
      return sys::Error();
    }));
    benchmark::DoNotOptimize(written);
  }
  setBytes(state, text.size());
}

// {"a":[0,0,...]}: the document that a tree holds at eight times its text.
const std::string& zeros(std::size_t size) {
  static std::map<std::size_t, std::string> cache;
  auto it = cache.find(size);
  if (it == cache.end()) {
    std::string text = "{\"a\":[0";
    while (text.size() + 4 <= size) text += ",0";
    it = cache.emplace(size, text + "]}").first;
  }
  return it->second;
}

void ReadWriteIndentedOurs(benchmark::State& state) {
  readWriteIndented(state, document(static_cast<std::size_t>(state.range(0))));
}
void CanonicalIndentedOurs(benchmark::State& state) {
  canonicalIndented(state, document(static_cast<std::size_t>(state.range(0))));
}
void ReadWriteIndentedZeros(benchmark::State& state) {
  readWriteIndented(state, zeros(static_cast<std::size_t>(state.range(0))));
}
void CanonicalIndentedZeros(benchmark::State& state) {
  canonicalIndented(state, zeros(static_cast<std::size_t>(state.range(0))));
}

void ReadRapid(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document dom;
    dom.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(dom.HasParseError());
  }
  setBytes(state, text.size());
}

#if defined(BENCH_HAVE_SIMDJSON)
void ReadSimdjson(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    auto error = parser.parse(padded).get(root);
    if (error) {
      state.SkipWithError(simdjson::error_message(error));
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  setBytes(state, text.size());
}
#endif

void WriteRapid(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  rapidjson::Document dom;
  dom.Parse(text.data(), text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    dom.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
  setBytes(state, text.size());
}

void ReadWriteRapid(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document dom;
    dom.Parse(text.data(), text.size());
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    dom.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
  setBytes(state, text.size());
}

void ReadWriteIndentedRapid(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document dom;
    dom.Parse(text.data(), text.size());
    rapidjson::StringBuffer out;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(out);
    writer.SetIndent(' ', 2);
    dom.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
  setBytes(state, text.size());
}

// A document that is mostly numbers, in the shapes configurations hold: counts, short
// decimals, full-precision measurements, and exponents. Conversion dominates here.
const std::string& numbersDocument() {
  static const std::string text = [] {
    std::string out = "{\"values\": [";
    std::uint64_t state = 7;
    auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state >> 33;
    };
    char digits[32];
    constexpr int kNumbers = 100000;
    for (int i = 0; i < kNumbers; ++i) {
      if (i > 0) out += ", ";
      double x = 0;
      switch (i % 4) {
        case 0:
          x = static_cast<double>(next() % 100000);
          break;
        case 1:
          x = static_cast<double>(next() % 100000) / 1000.0;
          break;
        case 2:
          x = static_cast<double>(next()) / 2147483648.0;
          break;
        default:
          x = static_cast<double>(next() % 1000) * 1e-9;
          break;
      }
      out.append(digits, std::to_chars(digits, digits + sizeof digits, x).ptr);
    }
    out += "]}";
    return out;
  }();
  return text;
}

void ReadNumbersOurs(benchmark::State& state) {
  const std::string& text = numbersDocument();
  for (auto _ : state) {
    sys::Result<json::Value> read = json::read(text);
    benchmark::DoNotOptimize(read);
  }
  setBytes(state, text.size());
}

void WriteNumbersOurs(benchmark::State& state) {
  const std::string& text = numbersDocument();
  json::Value value = ours(text);
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(json::writeCompact(value, out));
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, text.size());
}

void ReadNumbersRapid(benchmark::State& state) {
  const std::string& text = numbersDocument();
  for (auto _ : state) {
    rapidjson::Document dom;
    dom.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    benchmark::DoNotOptimize(dom.HasParseError());
  }
  setBytes(state, text.size());
}

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;

#define SIZES ->Arg(kKiB)->Arg(kMiB)->Arg(10 * kMiB)->Unit(benchmark::kMicrosecond)
BENCHMARK(ReadOurs) SIZES;
BENCHMARK(ReadRapid) SIZES;
#if defined(BENCH_HAVE_SIMDJSON)
BENCHMARK(ReadSimdjson) SIZES;
#endif
BENCHMARK(WriteOurs) SIZES;
BENCHMARK(WriteRapid) SIZES;
BENCHMARK(ReadWriteOurs) SIZES;
BENCHMARK(ReadWriteRapid) SIZES;
BENCHMARK(ReadWriteIndentedOurs) SIZES;
BENCHMARK(ReadWriteIndentedRapid) SIZES;
BENCHMARK(ReadNumbersOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadNumbersRapid)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteNumbersOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(CanonicalIndentedOurs) SIZES;
BENCHMARK(ReadWriteIndentedZeros) SIZES;
BENCHMARK(CanonicalIndentedZeros) SIZES;

}  // namespace

BENCHMARK_MAIN();
