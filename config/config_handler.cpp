#include "config/config_handler.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/activity.hpp"
#include "config/config.hpp"
#include "config/config_tag.hpp"
#include "config/config_writer.hpp"
#include "config/document.hpp"
#include "config/fleet.hpp"
#include "config/history.hpp"
#include "config/metrics.hpp"
#include "config/requester.hpp"
#include "config/save_queue.hpp"
#include "config/settings.hpp"
#include "config/times.hpp"
#include "platform/http/entity_tags.hpp"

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

constexpr std::string_view kSavedSince =
    "someone else has saved the configuration since; load it again before saving";

// Saves of configPath, written by a ConfigWriter off the loops. Never destroyed: its
// writer may still be answering saves while the process ends.
SaveQueue& configSaves() {
  static ConfigWriter* writer = new ConfigWriter(configPath, history());
  static SaveQueue* saves = new SaveQueue(
      [](const SaveBatch& group) {
        auto began = std::chrono::steady_clock::now();
        sys::Error error = writer->write(group);
        countSaveWrite(std::chrono::steady_clock::now() - began, !error);
        return error;
      },
      http::blockingPool());
  return *saves;
}

// A file at most this large has its tag remembered by each loop with its bytes, so that
// reads of an unchanged file cost a comparison instead of a digest.
constexpr std::size_t kRememberedTagBytes = 1 << 20;
// Larger files are digested off the loop: SHA-256 takes milliseconds per MiB.
constexpr std::size_t kTagOnLoopBytes = 256 << 10;

struct RememberedTag {
  std::string bytes;
  std::string tag;
};

boost::asio::awaitable<std::string> tagOf(const std::string& bytes) {
  thread_local RememberedTag remembered;
  if (!remembered.tag.empty() && remembered.bytes == bytes) co_return remembered.tag;
  std::string tag;
  if (bytes.size() <= kTagOnLoopBytes) {
    tag = configTag(bytes);
  } else {
    auto digest = [&bytes] { return configTag(bytes); };
    tag = co_await http::runBlocking(sys::handOver(digest));
  }
  if (bytes.size() <= kRememberedTagBytes) remembered = {bytes, tag};
  co_return tag;
}

boost::asio::awaitable<void> replyWithStoredConfig(http::ResponseWriter& writer,
                                                   const http::Request& request) {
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
  std::string tag = co_await tagOf(loaded->value);
  writer.header().set("Cache-Control", "no-store");
  writer.header().set("ETag", tag);
  if (http::noneMatchFails(request.header("If-None-Match"), tag)) {
    writer.setStatus(304);
    co_return;
  }
  writer.header().set("Content-Type", "application/json");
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

// Answers with `status` and `message` (an error reply unless 200) and records the
// action.
boost::asio::awaitable<void> answer(http::ResponseWriter& writer, Action& action, int status,
                                    std::string_view message) {
  action.status = status;
  if (status != 200) {
    action.error = std::string(message);
    co_await http::writeError(writer, status, message);
  }
  recordAction(std::move(action));
}

}  // namespace

boost::asio::awaitable<void> saveDocument(
    http::ResponseWriter& writer, const http::Request& request,
    sys::HandOver<sys::Result<json::CanonicalText>> documentGiven,
    sys::HandOver<SaveRequest> askedGiven) {
  sys::Result<json::CanonicalText> document = documentGiven.take();
  SaveRequest asked = askedGiven.take();
  Requester who = requesterOf(request);
  asked.user = who.user;
  asked.client = who.client;
  asked.unixMs = unixMillisecondsNow();
  Action action{
      .action = asked.action, .user = who.user, .client = who.client, .unixMs = asked.unixMs};
  if (!document.ok()) {
    co_await answer(writer, action, 400, document.error.text());
    co_return;
  }
  if (json::Value::Kind kind = document.value.kind(); !isConfigurationKind(kind)) {
    sys::Error refused = outermostKindError(kind);
    co_await answer(writer, action, 400, refused.text());
    co_return;
  }
  if (document.value.overBudget()) {
    co_await answer(writer, action, 503, kOverBudget);
    co_return;
  }
  if (Fleet* fleet = activeFleet()) {
    // The fleet decides If-Match itself, against this node's file as its last apply left it.
    FleetSaved saved =
        co_await fleet->save(std::move(document.value), std::string(request.header("If-Match")));
    co_await answer(writer, action, saved.status, saved.message);
    co_return;
  }
  PendingSave pending{.document = std::move(document.value),
                      .ifMatch = std::string(request.header("If-Match")),
                      .request = std::move(asked)};
  std::shared_ptr<SaveVerdict> verdict = pending.verdict;
  // Resumes once a write that holds this document or a newer one is durable, or has
  // failed, or the save's If-Match has been found not to hold.
  SaveQueue::Saved saved =
      co_await configSaves().save(sys::handOver(pending), boost::asio::use_awaitable);
  switch (verdict->outcome) {
    case SaveVerdict::Outcome::Refused:
      co_await answer(writer, action, 412, kSavedSince);
      break;
    case SaveVerdict::Outcome::Failed:
      co_await answer(writer, action, 500, verdict->error.text());
      break;
    case SaveVerdict::Outcome::Saved:
      co_await answer(writer, action, *saved ? 500 : 200, saved->text());
      break;
  }
}

sys::Result<json::CanonicalText> readDocumentText(std::string_view text) {
  json::CanonicalReader reader(isConfigurationKind, &saveBudget());
  reader.feed(text);
  reader.finish();
  return reader.take();
}

boost::asio::awaitable<void> handleConfig(http::ResponseWriter& writer,
                                          const http::Request& request) {
  if (request.method == "GET") {
    co_await replyWithStoredConfig(writer, request);
  } else {  // POST: the route answers no other method
    sys::Result<json::CanonicalText> document = co_await readDocument(request);
    SaveRequest asked;
    co_await saveDocument(writer, request, sys::handOver(document), sys::handOver(asked));
  }
}

}  // namespace config
