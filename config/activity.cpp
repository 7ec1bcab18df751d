/*
 * Keeps the newest actions in a deque and, when a directory is set, mirrors them to a file of one
 * JSON object per line. recordAction adds to the deque and to the unwritten text under one mutex,
 * and posts writeOut to the blocking pool unless one is already under way. writeOut takes the text
 * batch by batch until none is left. openActivity clears the deque before filling it from the
 * file, so it has to run before the first action is recorded; activityJson reads the deque alone.
 */
#include "config/activity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "config/times.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"

namespace config {

namespace {

// The file is cut back to the newest kActivityKept lines once it holds this many.
constexpr std::size_t kActivityFileLines = 2 * kActivityKept;

// A stored line keeps the time as the number that parseLine reads back; the reply carries it as
// text. An unknown client, error or user is written as null in both forms.
void writeAction(json::StreamWriter& out, const Action& action, bool stored) {
  out.beginObject().key("action").string(action.action).key("client");
  if (action.client.empty()) {
    out.null();
  } else {
    out.string(action.client);
  }
  out.key("error");
  if (action.error) {
    out.string(*action.error);
  } else {
    out.null();
  }
  out.key("status").integer(action.status);
  if (stored) {
    out.key("unix_ms").integer(action.unixMs);
  } else {
    out.key("time").string(rfc3339(action.unixMs));
  }
  out.key("user");
  if (action.user) {
    out.string(*action.user);
  } else {
    out.null();
  }
  out.endObject();
}

std::string storedLine(const Action& action) {
  std::string line;
  json::StreamWriter out(line);
  writeAction(out, action, true);
  line += '\n';
  return line;
}

std::optional<Action> parseLine(std::string_view line) {
  sys::Result<json::Value> read = json::read(line);
  if (!read.ok() || read.value.kind() != json::Value::Kind::Object) return std::nullopt;
  // A missing key and a value of another kind both come back as nothing, so the null written for
  // an absent error or user reads as absent again.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const json::Value* v = read.value.find(key);
    if (v == nullptr || v->kind() != json::Value::Kind::String) return std::nullopt;
    return std::string(v->asString());
  };
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    const json::Value* v = read.value.find(key);
    if (v == nullptr || v->kind() != json::Value::Kind::Number) return std::nullopt;
    return static_cast<std::int64_t>(v->asNumber());
  };
  auto action = text("action");
  auto status = number("status");
  auto time = number("unix_ms");
  if (!action || !status || !time) return std::nullopt;
  return Action{.action = *action,
                .status = static_cast<int>(*status),
                .error = text("error"),
                .user = text("user"),
                .client = text("client").value_or(""),
                .unixMs = *time};
}

struct Record {
  std::mutex mutex;         // guards what follows
  std::string path;         // "" : memory only
  std::deque<Action> kept;  // oldest first
  std::string unwritten;    // lines not yet appended to the file
  bool writing = false;     // a write to the file is under way
  // Also counts the lines still in unwritten, since recordAction raises it when it queues them.
  std::size_t fileLines = 0;
};

Record& record() {
  static Record* kept = new Record();  // pool threads may use it until the exit
  return *kept;
}

// On the blocking pool, one at a time: appends what has come, and cuts the file back
// when it has grown to twice what is kept.
void writeOut() {
  Record& r = record();
  for (;;) {
    std::string lines;
    bool rewrite = false;
    std::string whole;
    {
      std::lock_guard lock(r.mutex);
      if (r.unwritten.empty()) {
        // Cleared under the same lock that found unwritten empty: an action recorded after this
        // sees false and posts a new writeOut, so no line is left waiting.
        r.writing = false;
        return;
      }
      lines = std::exchange(r.unwritten, {});
      if (r.fileLines >= kActivityFileLines) {
        rewrite = true;
        // The lines just taken need no append of their own, because recordAction put their actions
        // into kept under the same lock.
        for (const Action& action : r.kept) whole += storedLine(action);
        r.fileLines = r.kept.size();
      }
    }
    if (rewrite) {
      std::string temp = r.path + ".tmp";
      sys::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
      // writeAll returns an error, so the negation means that all was written. Only then does the
      // rename replace the file; a write cut short leaves the old one in place.
      if (fd && !sys::writeAll(fd.get(), whole)) {
        fd.reset();
        (void)::rename(temp.c_str(), r.path.c_str());
      }
      continue;
    }
    // Opened anew for each batch, since a cut puts another file behind the path.
    sys::UniqueFd fd(::open(r.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
    if (fd) (void)sys::writeAll(fd.get(), lines);
  }
}

}  // namespace

void openActivity(const std::string& directory) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.kept.clear();
  r.path = directory.empty() ? "" : directory + "/activity";
  if (r.path.empty()) return;
  sys::UniqueFd fd(::open(r.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  sys::Result<std::string> text = sys::readWhole(fd.get());
  std::string_view rest = text.value;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a line cut short by a crash
    if (auto action = parseLine(rest.substr(0, end))) {
      r.kept.push_back(std::move(*action));
      // Of 1,500 good lines the first 500 drop out here while fileLines ends at 1,500, so the cut
      // comes 500 actions later, at 2,000.
      if (r.kept.size() > kActivityKept) r.kept.pop_front();
    }
    // Lines that didn't parse count too: this measures the file, not what is kept.
    ++r.fileLines;
    rest.remove_prefix(end + 1);
  }
}

void recordAction(Action action) {
  Record& r = record();
  bool start = false;
  {
    std::lock_guard lock(r.mutex);
    if (!r.path.empty()) {
      r.unwritten += storedLine(action);
      ++r.fileLines;
      // The exchange gives the old value, so only the call that finds no write under way posts
      // one. With a single writeOut at a time, the lines reach the file in the order recorded.
      start = !std::exchange(r.writing, true);
    }
    r.kept.push_back(std::move(action));
    if (r.kept.size() > kActivityKept) r.kept.pop_front();
  }
  if (start) boost::asio::post(http::blockingPool(), writeOut);
}

std::string activityJson() {
  Record& r = record();
  std::string out;
  json::StreamWriter body(out);
  body.beginArray();
  {
    std::lock_guard lock(r.mutex);
    for (auto action = r.kept.rbegin(); action != r.kept.rend(); ++action)
      writeAction(body, *action, false);
  }
  body.endArray();
  return out;
}

}  // namespace config
