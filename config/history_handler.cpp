/*
 * Serves the kept versions of the configuration and the activity record over HTTP. The list is
 * built from memory. A single version goes through more steps: its id is parsed from the path, the
 * method is checked against what the path asks for, and its bytes are read off the loop's thread.
 * Those bytes then either go out as they are or enter saveDocument as a new save. The handlers
 * share the one history set at start-up and answer 404 when there is none.
 */
#include "config/history_handler.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "config/activity.hpp"
#include "config/config_handler.hpp"
#include "config/history.hpp"
#include "config/save_queue.hpp"

namespace config {

namespace {

constexpr std::string_view kHistoryOff =
    "404 the configuration history is off: start the server with -history DIR";
constexpr std::string_view kVersionsPrefix = "/api/config/history/";

// `body` is a reference used across a suspension, so a caller must keep the string in its own
// frame and await the reply.
boost::asio::awaitable<void> replyJson(http::ResponseWriter& writer, const std::string& body) {
  writer.header().set("Content-Type", "application/json");
  writer.header().set("Cache-Control", "no-store");
  co_await writer.writeLast(body);
}

boost::asio::awaitable<void> noVersion(http::ResponseWriter& writer, std::string_view id) {
  std::string message = "404 no version " + std::string(id) + " in the history";
  co_await http::writeError(writer, 404, message);
}

// "12" of "12" or "12/restore"; nothing for anything else.
std::optional<std::uint64_t> versionId(std::string_view text) {
  // The caller takes "/restore" off first; left on, parsing would stop at the slash and give
  // nothing. A leading zero is refused, so "12" is the one spelling of version 12 and "0" is no
  // id. A number past 64 bits comes back as an error.
  std::uint64_t id = 0;
  if (text.empty() || text.front() == '0') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

boost::asio::awaitable<void> handleHistory(http::ResponseWriter& writer, const http::Request&) {
  History* kept = history();
  if (kept == nullptr) {
    co_await http::writeError(writer, 404, kHistoryOff);
    co_return;
  }
  std::string body = "[";
  for (const Version& version : kept->list()) {
    // The bracket is the first character, so a comma goes before each version but the first; an
    // empty history gives "[]".
    if (body.size() > 1) body += ',';
    writeVersionJson(body, version);
  }
  body += ']';
  co_await replyJson(writer, body);
}

boost::asio::awaitable<void> handleHistoryVersion(http::ResponseWriter& writer,
                                                  const http::Request& request) {
  History* kept = history();
  if (kept == nullptr) {
    co_await http::writeError(writer, 404, kHistoryOff);
    co_return;
  }
  // substr throws when the path is shorter than the prefix, so this handler must stay behind the
  // route for that prefix. `rest` points into the request, which has to outlive the awaits below.
  std::string_view rest = request.decodedPath.substr(kVersionsPrefix.size());
  bool restore = rest.ends_with("/restore");
  if (restore) rest.remove_suffix(std::string_view("/restore").size());
  std::optional<std::uint64_t> id = versionId(rest);
  if (!id) {
    co_await http::writeError(writer, 404, "404 page not found");
    co_return;
  }
  // The route answers GET and POST: a version is read, a restore is made.
  if (request.method != (restore ? "POST" : "GET")) {
    co_await http::writeError(writer, 405, "Method not allowed");
    co_return;
  }
  std::uint64_t wanted = *id;
  auto read = [kept, wanted] { return kept->read(wanted); };
  std::optional<sys::Result<std::string>> bytes = co_await http::runBlocking(sys::handOver(read));
  // An empty optional means no such version, perhaps a pruned one, and is a 404; a version that is
  // there but can't be read is a 500.
  if (!bytes) {
    co_await noVersion(writer, rest);
    co_return;
  }
  if (!bytes->ok()) {
    co_await http::writeError(writer, 500, bytes->error.text());
    co_return;
  }
  if (!restore) {
    writer.header().set("Content-Type", "application/json");
    writer.header().set("Cache-Control", "no-store");
    co_await writer.writeLast(bytes->value);
    co_return;
  }
  // A failure to read the text as a document isn't handled here: it travels in the result to
  // saveDocument.
  sys::Result<json::CanonicalText> document = readDocumentText(bytes->value);
  bytes.reset();  // the document holds what it needs
  SaveRequest asked{.action = "restore", .restoredFrom = wanted};
  co_await saveDocument(writer, request, sys::handOver(document), sys::handOver(asked));
}

boost::asio::awaitable<void> handleActivity(http::ResponseWriter& writer, const http::Request&) {
  std::string body = activityJson();
  co_await replyJson(writer, body);
}

}  // namespace config
