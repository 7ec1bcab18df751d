// The reply writer's own cost per reply, against a sink that takes every write at once:
// the head, the framing and the gathered write, without a socket.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "platform/http/http.hpp"

namespace {

namespace asio = boost::asio;

class NullSink final : public http::ReplySink {
 public:
  asio::awaitable<sys::Error> send(http::ReplyParts parts) override {
    for (std::string_view part : parts) bytes += part.size();
    co_return sys::Error();
  }
  asio::awaitable<sys::Error> sendFile(std::string_view head, int, std::uint64_t,
                                       std::uint64_t length) override {
    bytes += head.size() + length;
    co_return sys::Error();
  }
  bool closeAfterReply() override { return false; }
  std::size_t bytes = 0;
};

class NoSource final : public http::RequestSource {
 public:
  std::string_view header(std::string_view) const override { return {}; }
  asio::awaitable<http::BodyPiece> readBody(char*, std::size_t) override {
    co_return http::BodyPiece{};
  }
};

enum class Shape { Small, Last, File, Streamed };

// Runs one reply of `shape` per iteration, inside one coroutine: the sink never waits,
// so every write completes at once.
void runReplies(benchmark::State& state, Shape shape) {
  const std::string small(200, 's'), config(10 * 1024, 'c'), piece(4096, 'p');
  NullSink sink;
  NoSource source;
  http::Request request;
  request.method = "GET";
  request.target = request.path = "/";
  request.source = &source;
  asio::io_context context;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          http::ResponseWriter writer(sink, request);
          writer.header().set("Content-Type", "application/json");
          switch (shape) {
            case Shape::Small:
              co_await writer.write(small);
              break;
            case Shape::Last:
              co_await writer.writeLast(config);
              break;
            case Shape::File:
              writer.header().set("Content-Length", "1024");
              co_await writer.sendFile(-1, 0, 1024);
              break;
            case Shape::Streamed:
              for (int i = 0; i < 16; ++i) co_await writer.write(piece);
              break;
          }
          co_await writer.finish();
        }
      },
      asio::detached);
  context.run();
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
}

// A short body with its length, as most API replies.
void ReplySmall(benchmark::State& state) { runReplies(state, Shape::Small); }
// GET /api/config: a whole document at once, chunked, in one write.
void ReplyWholeBody(benchmark::State& state) { runReplies(state, Shape::Last); }
// A static file with a declared length: the head, then the file from the kernel.
void ReplyFile(benchmark::State& state) { runReplies(state, Shape::File); }
// A body written in 4 KiB pieces, chunked.
void ReplyStreamed(benchmark::State& state) { runReplies(state, Shape::Streamed); }

BENCHMARK(ReplySmall);
BENCHMARK(ReplyWholeBody);
BENCHMARK(ReplyFile);
BENCHMARK(ReplyStreamed);

}  // namespace

BENCHMARK_MAIN();
