#include "config/config_handler.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/document.hpp"
#include "config/save_queue.hpp"
#include "config/settings.hpp"

namespace config {

namespace {

// Body pieces are read this large; the JSON reader takes them as they come.
constexpr std::size_t kBodyPieceSize = 64 * 1024;

// What the documents of all saves in progress may hold at once. A save holds its
// canonical text (compact, so blanks in the body go), the member offsets of the objects
// open while it is read and the sorted member ranges of large reordered objects (12
// bytes a member at most), and up to 16 KiB of a string being read. The text can be
// six times the body: "<" and a byte of invalid UTF-8 each become six bytes, and
// nothing grows more ("1e20," becomes 22 bytes for 5). A member takes at least 5 bytes
// of body ("":0,) and gives at most 5 bytes of text plus its 12, so members add less
// than escapes do: a body at the 64 MiB limit holds at most about 6 times its size, 384
// MiB, and a typical one about its own size. 768 MiB lets two of the worst kind, or
// about ten typical ones at the body limit, be saved at once; beyond it a save is
// refused rather than left waiting, since saves waiting for each other's memory while
// holding part of theirs could wait forever. Saves that overlap are written in groups
// (SaveQueue), and a queued document counts until a newer one supersedes it or it has
// been written, so a burst of saves holds the documents still being read, the one
// being written and the newest queued one.
constexpr std::size_t kSaveBudget = std::size_t{768} << 20;

constexpr std::string_view kOverBudget =
    "too many large configuration documents are being saved at once; try again later";

// Test aid: a smaller budget, in bytes, so that tests can exceed it cheaply.
std::size_t saveBudgetLimit() {
  const char* value = std::getenv("CONFIG_SERVER_SAVE_BUDGET_BYTES");
  std::size_t limit = kSaveBudget;
  if (value != nullptr)
    std::from_chars(value, value + std::char_traits<char>::length(value), limit);
  return limit;
}

json::Budget& saveBudget() {
  static json::Budget budget(saveBudgetLimit());
  return budget;
}

// Saves of configPath, written by SaveConfig off the loops. Never destroyed: its writer
// may still be answering saves while the process ends.
SaveQueue& configSaves() {
  static SaveQueue* saves = new SaveQueue(
      [](const json::CanonicalText& document) { return SaveConfig(configPath, document); },
      http::blockingPool());
  return *saves;
}

boost::asio::awaitable<void> replyWithStoredConfig(http::ResponseWriter& writer) {
  // Reading a file takes no lock unless an in-place save holds it; only then does the
  // load move off the loop and wait.
  std::optional<sys::Result<std::string>> loaded = tryLoadConfigWithoutWaiting(configPath);
  if (!loaded) {
    auto load = [path = configPath] { return LoadConfig(path); };
    loaded = co_await http::runBlocking(sys::handOver(load));
  }
  if (!loaded->ok()) {
    co_await http::writeError(writer, 500, loaded->error.text());
    co_return;
  }
  writer.header().set("Content-Type", "application/json");
  writer.header().set("Cache-Control", "no-store");
  co_await writer.writeLast(loaded->value);
}

// Feeds the body to the reader until its first value is complete or the body ends. A
// value that can't be a configuration is read for its errors but not held.
boost::asio::awaitable<sys::Result<json::CanonicalText>> readDocument(
    const http::Request& request) {
  json::CanonicalReader reader(isConfigurationKind, &saveBudget());
  std::string piece(kBodyPieceSize, '\0');
  std::size_t total = 0;
  while (!reader.done()) {
    http::BodyPiece got = co_await request.readBody(piece.data(), piece.size());
    if (got.error) co_return sys::Result<json::CanonicalText>{json::CanonicalText(), got.error};
    if (got.size == 0) break;
    std::size_t allowed = std::min(got.size, kConfigBodyLimit - total);
    reader.feed(std::string_view(piece.data(), allowed));
    total += allowed;
    if (!reader.done() && allowed < got.size) {
      co_return sys::Result<json::CanonicalText>{json::CanonicalText(),
                                                 sys::Error("request body too large")};
    }
  }
  reader.finish();
  co_return reader.take();
}

boost::asio::awaitable<void> replaceConfig(http::ResponseWriter& writer,
                                           const http::Request& request) {
  sys::Result<json::CanonicalText> document = co_await readDocument(request);
  if (!document.ok()) {
    co_await http::writeError(writer, 400, document.error.text());
    co_return;
  }
  if (json::Value::Kind kind = document.value.kind(); !isConfigurationKind(kind)) {
    sys::Error refused = outermostKindError(kind);
    co_await http::writeError(writer, 400, refused.text());
    co_return;
  }
  if (document.value.overBudget()) {
    co_await http::writeError(writer, 503, kOverBudget);
    co_return;
  }
  // Resumes once a write that holds this document or a newer one is durable, or has
  // failed.
  SaveQueue::Saved saved =
      co_await configSaves().save(sys::handOver(document.value), boost::asio::use_awaitable);
  if (*saved) co_await http::writeError(writer, 500, saved->text());
}

}  // namespace

boost::asio::awaitable<void> handleConfig(http::ResponseWriter& writer,
                                          const http::Request& request) {
  if (request.method == "GET") {
    co_await replyWithStoredConfig(writer);
  } else {  // POST: the route answers no other method
    co_await replaceConfig(writer, request);
  }
}

}  // namespace config
