#include "config/config_handler.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "config/settings.hpp"

namespace {

// Body pieces are read this large; the JSON reader takes them as they come.
constexpr std::size_t kBodyPieceSize = 64 * 1024;

boost::asio::awaitable<void> readConfig(http::ResponseWriter& writer) {
  // Reading a file takes no lock unless an in-place save holds it; only then does the
  // load move off the loop and wait.
  std::optional<sys::Result<std::string>> loaded = tryLoadConfigWithoutWaiting(configPath);
  if (!loaded) {
    auto load = [path = configPath] { return LoadConfig(path); };
    loaded = co_await http::runBlocking(std::move(load));
  }
  if (!loaded->ok()) {
    co_await http::writeError(writer, 500, loaded->error.text());
    co_return;
  }
  writer.header().set("Content-Type", "application/json");
  co_await writer.writeLast(loaded->value);
}

// Feeds the body to the reader until its first value is complete or the body ends.
boost::asio::awaitable<sys::Result<json::Value>> readDocument(const http::Request& request) {
  json::Reader reader;
  std::string piece(kBodyPieceSize, '\0');
  std::size_t total = 0;
  while (!reader.done()) {
    http::BodyPiece got = co_await request.readBody(piece.data(), piece.size());
    if (got.error) co_return sys::Result<json::Value>{json::Value(), got.error};
    if (got.size == 0) break;
    std::size_t allowed = std::min(got.size, kConfigBodyLimit - total);
    reader.feed(std::string_view(piece.data(), allowed));
    total += allowed;
    if (!reader.done() && allowed < got.size) {
      co_return sys::Result<json::Value>{json::Value(), sys::Error("request body too large")};
    }
  }
  reader.finish();
  co_return reader.take();
}

boost::asio::awaitable<void> replaceConfig(http::ResponseWriter& writer,
                                           const http::Request& request) {
  sys::Result<json::Value> document = co_await readDocument(request);
  if (!document.ok()) {
    co_await http::writeError(writer, 400, document.error.text());
    co_return;
  }
  auto save = [path = configPath, value = std::move(document.value)] {
    return SaveConfig(path, value);
  };
  sys::Error saved = co_await http::runBlocking(std::move(save));
  if (saved) co_await http::writeError(writer, 500, saved.text());
}

}  // namespace

boost::asio::awaitable<void> handleConfig(http::ResponseWriter& writer,
                                          const http::Request& request) {
  if (request.method == "GET") {
    co_await readConfig(writer);
  } else if (request.method == "POST") {
    co_await replaceConfig(writer, request);
  } else {
    co_await http::writeError(writer, 405, "Method not allowed");
  }
}
