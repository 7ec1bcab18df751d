/*
 * Keeps past versions of the configuration, each in a file named by its id: one line of JSON as
 * header, then the text byte for byte. The version files are the record; the index spares a load
 * from reading and hashing them, and load() writes it anew when it is torn or misses one. A save
 * feeds a Recording: start() takes an id, begin() and piece() copy the text, end() puts the file
 * in place on a thread, and finish() lists it or abandon() removes it. The mutex covers the list
 * and counters in memory, and file work is done outside it.
 */
#include "config/history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

#include "config/times.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace config {

namespace {

constexpr std::string_view kTempPrefix = "tmp-";

// Test aid: "STEP:MS" pauses a version's write for MS milliseconds at STEP, so that a
// test can kill the server there: "piece" after the first piece of its text, "index"
// once the version is in place but not yet in the index.
struct Pause {
  std::string step;
  int ms = 0;
};
// The environment is read once, on the first call. "index:500" gives step "index" and 500 ms;
// without a colon, or with no number after it, ms stays 0 and nothing pauses.
const Pause& pause() {
  static const Pause configured = [] {
    Pause p;
    const char* value = std::getenv("CONFIG_SERVER_HISTORY_PAUSE");
    if (value == nullptr) return p;
    std::string_view text = value;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return p;
    p.step = std::string(text.substr(0, colon));
    std::from_chars(text.data() + colon + 1, text.data() + text.size(), p.ms);
    return p;
  }();
  return configured;
}
void pauseAt(std::string_view step) {
  if (pause().ms > 0 && pause().step == step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause().ms));
  }
}

// Serves both storedJson and writeVersionJson: `stored` picks the number unix_ms, which
// parseStored reads back, over the formatted time, which it doesn't. An empty client is written as
// null and comes back empty.
void writeRequest(json::StreamWriter& out, const SaveRequest& request, bool stored) {
  out.beginObject().key("action").string(request.action).key("client");
  if (request.client.empty()) {
    out.null();
  } else {
    out.string(request.client);
  }
  out.key("restored_from");
  if (request.restoredFrom) {
    out.integer(static_cast<std::int64_t>(*request.restoredFrom));
  } else {
    out.null();
  }
  if (stored) {
    out.key("unix_ms").integer(request.unixMs);
  } else {
    out.key("time").string(rfc3339(request.unixMs));
  }
  out.key("user");
  if (request.user) {
    out.string(*request.user);
  } else {
    out.null();
  }
  out.endObject();
}

// A version as the files keep it: times in Unix milliseconds; size and digest only in
// the index (a version file's bytes give them).
std::string storedJson(const Version& version, bool withDigest) {
  std::string out;
  json::StreamWriter line(out);
  line.beginObject().key("action").string(version.action);
  if (withDigest) line.key("bytes").integer(static_cast<std::int64_t>(version.bytes));
  line.key("id").integer(static_cast<std::int64_t>(version.id)).key("requests").beginArray();
  for (const SaveRequest& request : version.requests) writeRequest(line, request, true);
  line.endArray();
  if (withDigest) line.key("sha256").string(version.sha256);
  line.key("unix_ms").integer(version.unixMs).endObject();
  return out;
}

std::optional<std::int64_t> integerIn(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->kind() != json::Value::Kind::Number) return std::nullopt;
  return static_cast<std::int64_t>(value->asNumber());
}
std::optional<std::string> stringIn(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->kind() != json::Value::Kind::String) return std::nullopt;
  return std::string(value->asString());
}

// Reads an index line or a version file's header. Without a positive id, a time, an action and an
// array of requests the entry is refused; bytes and sha256 may be missing, as they are in a
// header, and load() then works them out from the text.
std::optional<Version> parseStored(std::string_view line) {
  sys::Result<json::Value> read = json::read(line);
  if (!read.ok() || read.value.kind() != json::Value::Kind::Object) return std::nullopt;
  const json::Value& object = read.value;
  Version version;
  auto id = integerIn(object, "id");
  auto time = integerIn(object, "unix_ms");
  auto action = stringIn(object, "action");
  if (!id || *id <= 0 || !time || !action) return std::nullopt;
  version.id = static_cast<std::uint64_t>(*id);
  version.unixMs = *time;
  version.action = *action;
  if (auto bytes = integerIn(object, "bytes")) version.bytes = static_cast<std::uint64_t>(*bytes);
  if (auto sha = stringIn(object, "sha256")) version.sha256 = *sha;
  const json::Value* requests = object.find("requests");
  if (requests == nullptr || requests->kind() != json::Value::Kind::Array) return std::nullopt;
  for (const json::Value& item : requests->asArray()) {
    if (item.kind() != json::Value::Kind::Object) return std::nullopt;
    SaveRequest request;
    request.action = stringIn(item, "action").value_or("save");
    request.user = stringIn(item, "user");
    request.client = stringIn(item, "client").value_or("");
    if (auto from = integerIn(item, "restored_from"))
      request.restoredFrom = static_cast<std::uint64_t>(*from);
    request.unixMs = integerIn(item, "unix_ms").value_or(0);
    version.requests.push_back(std::move(request));
  }
  return version;
}

// Nineteen digits at most keep std::stoull from overflowing: 9999999999999999999 is still below
// 2^64, about 1.8e19. Refusing a leading zero gives each id one name, so "007" can't pass for 7,
// whose path versionPath() ends in "7".
bool isIdName(std::string_view name) {
  return !name.empty() && name.size() <= 19 && name.front() != '0' &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  return names;
}

sys::Result<std::string> readPath(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {.error = sys::fileError("open", path, errno)};
  sys::Result<std::string> read = sys::readWhole(fd.get());
  if (!read.ok()) read.error = sys::fileError("read", path, read.error);
  return read;
}

std::unique_ptr<History>& current() {
  // The holder is allocated and never deleted, so the history isn't destroyed at process exit,
  // even if threads still use it.
  static std::unique_ptr<History>* kept = new std::unique_ptr<History>();
  return *kept;
}

}  // namespace

void writeVersionJson(std::string& out, const Version& version) {
  json::StreamWriter body(out);
  // The top-level client, restored_from and user are those of the last request, so a version that
  // answered several saves shows the newest one. A version without requests, as keepExternal()
  // makes, has null for all three.
  const SaveRequest* newest = version.requests.empty() ? nullptr : &version.requests.back();
  body.beginObject().key("action").string(version.action);
  body.key("bytes").integer(static_cast<std::int64_t>(version.bytes)).key("client");
  if (newest != nullptr && !newest->client.empty()) {
    body.string(newest->client);
  } else {
    body.null();
  }
  body.key("id").integer(static_cast<std::int64_t>(version.id)).key("requests").beginArray();
  for (const SaveRequest& request : version.requests) writeRequest(body, request, false);
  body.endArray().key("restored_from");
  if (newest != nullptr && newest->restoredFrom) {
    body.integer(static_cast<std::int64_t>(*newest->restoredFrom));
  } else {
    body.null();
  }
  body.key("sha256").string(version.sha256).key("time").string(rfc3339(version.unixMs));
  body.key("user");
  if (newest != nullptr && newest->user) {
    body.string(*newest->user);
  } else {
    body.null();
  }
  body.endObject();
}

History* history() { return current().get(); }
// Destroys the history set before, so a pointer taken from history() must not be used past this
// call.
void setHistory(std::unique_ptr<History> history) { current() = std::move(history); }

History::History(std::string directory, HistoryLimits limits)
    : directory_(std::move(directory)), versions_(directory_ + "/versions"), limits_(limits) {}

History::~History() = default;

// Returns a history even when its directories can't be made: load() then stops early with an empty
// list, and error() tells why.
std::unique_ptr<History> History::open(std::string directory, HistoryLimits limits) {
  std::unique_ptr<History> history(new History(std::move(directory), limits));
  history->load();
  return history;
}

std::string History::versionPath(std::uint64_t id) const {
  return versions_ + "/" + std::to_string(id);
}

void History::load() {
  for (const std::string& path : {directory_, versions_}) {
    if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
      failedWith(sys::fileError("mkdir", path, errno));
      return;
    }
  }
  std::map<std::uint64_t, Version> found;
  bool indexWhole = true;
  if (sys::Result<std::string> index = readPath(directory_ + "/index"); index.ok()) {
    std::string_view text = index.value;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      // A line cut short by a crash is no entry: the version files tell the rest.
      std::optional<Version> version =
          end == std::string_view::npos ? std::nullopt : parseStored(text.substr(0, end));
      if (!version) {
        // Reading stops at the first bad line, so entries after it, even well-formed ones, are
        // made again from their version files.
        indexWhole = false;
        break;
      }
      found[version->id] = std::move(*version);
      ++indexLines_;
      text.remove_prefix(end + 1);
    }
  }
  // Ordered by id, so that list_ is filled oldest first: prune() takes from the front and
  // keepExternal() compares with the back. The files found decide what is kept, and an index entry
  // without a file is dropped.
  std::map<std::uint64_t, Version> kept;
  for (const std::string& name : namesIn(versions_)) {
    if (name.starts_with(kTempPrefix)) {
      (void)::unlink((versions_ + "/" + name).c_str());  // a write the process didn't finish
      continue;
    }
    if (!isIdName(name)) continue;
    std::uint64_t id = std::stoull(name);
    if (auto listed = found.find(id); listed != found.end()) {
      kept[id] = std::move(listed->second);
      continue;
    }
    // Not in the index: read from the version's own file.
    indexWhole = false;
    sys::Result<std::string> file = readPath(versionPath(id));
    std::size_t headerEnd = file.ok() ? file.value.find('\n') : std::string::npos;
    if (headerEnd == std::string::npos) continue;
    std::optional<Version> version = parseStored(std::string_view(file.value).substr(0, headerEnd));
    if (!version || version->id != id) continue;
    std::string_view bytes = std::string_view(file.value).substr(headerEnd + 1);
    // Size and digest cover the text after the header, as Recording::piece() counts them, so a
    // version read here matches one listed at save time.
    version->bytes = bytes.size();
    version->sha256 = auth::hex(auth::sha256(bytes));
    kept[id] = std::move(*version);
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, version] : kept) {
      total_ += version.bytes;
      // Files 3, 5 and 9 make the next id 10; the gaps stay.
      nextId_ = std::max(nextId_, id + 1);
      list_.push_back(std::move(version));
    }
  }
  if (!indexWhole) rewriteIndex();
  prune();
}

std::vector<Version> History::list() const {
  std::lock_guard lock(mutex_);
  return {list_.rbegin(), list_.rend()};
}

// No value means there is no such version; a value with an error means it is listed but its file
// couldn't be read. The lock is released before the file is opened, so a slow disk doesn't hold up
// others that need the mutex.
std::optional<sys::Result<std::string>> History::read(std::uint64_t id) const {
  {
    std::lock_guard lock(mutex_);
    if (std::none_of(list_.begin(), list_.end(), [id](const Version& v) { return v.id == id; }))
      return std::nullopt;
  }
  std::string path = versionPath(id);
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::nullopt;  // pruned meanwhile
  if (!fd) return sys::Result<std::string>{.error = sys::fileError("open", path, errno)};
  sys::Result<std::string> file = sys::readWhole(fd.get());
  if (!file.ok())
    return sys::Result<std::string>{.error = sys::fileError("read", path, file.error)};
  std::size_t headerEnd = file.value.find('\n');
  if (headerEnd == std::string::npos) return std::nullopt;
  file.value.erase(0, headerEnd + 1);
  return file;
}

std::optional<std::string> History::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void History::failedWith(const sys::Error& error) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Only the change from working to failing is logged, so a full disk doesn't add a line for
    // each save, while error_ takes the latest text. wrote() clears it, and the next failure is
    // logged again.
    first = !error_;
    error_ = error.text();
  }
  if (first) logging::logLine("history: " + error.text() + "; saves go on without it");
}

void History::wrote() {
  bool was = false;
  {
    std::lock_guard lock(mutex_);
    was = error_.has_value();
    error_.reset();
  }
  if (was) logging::logLine("history: " + versions_ + " written again");
}

namespace {

// Writes a version's file in full: to a temporary file, synced, renamed, the directory
// synced.
sys::Error writeVersionFile(const std::string& directory, const std::string& path,
                            std::string_view header, std::string_view bytes) {
  // Made in the target's own directory, so the rename stays within one file system and happens in
  // a single step; the prefix lets load() find and delete it after a crash.
  std::string temp = directory + "/" + std::string(kTempPrefix) + sys::randomHex(8);
  sys::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
  if (!fd) return sys::fileError("open", temp, errno);
  sys::Error error = sys::writeAll(fd.get(), header);
  if (!error) error = sys::writeAll(fd.get(), bytes);
  if (error) error = sys::fileError("write", temp, error);
  // Synced before the rename, so that after a crash the final name doesn't stand for text that
  // never reached the disk.
  if (!error && ::fsync(fd.get()) != 0) error = sys::fileError("sync", temp, errno);
  fd.reset();
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0)
    error = sys::fileError("rename", temp, errno);
  if (error) {
    (void)::unlink(temp.c_str());
    return error;
  }
  sys::syncDirectory(directory);
  return {};
}

}  // namespace

void History::keepExternal(std::string_view bytes, std::int64_t modifiedUnixMs) {
  std::string sha = auth::hex(auth::sha256(bytes));
  Version version{
      .unixMs = modifiedUnixMs, .bytes = bytes.size(), .sha256 = sha, .action = "external"};
  {
    std::lock_guard lock(mutex_);
    // Compared with the newest version only: the same text seen twice in a row adds nothing, but
    // going from A to B and back to A keeps a third version.
    if (!list_.empty() && list_.back().sha256 == sha) return;
    version.id = nextId_++;
  }
  (void)::mkdir(versions_.c_str(), 0750);
  if (sys::Error error = writeVersionFile(versions_, versionPath(version.id),
                                          storedJson(version, false) + "\n", bytes)) {
    failedWith(error);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    total_ += version.bytes;
    list_.push_back(version);
  }
  // Appended before prune() runs, because prune() may rewrite the index from list_, which already
  // holds this version; the other way round it could be listed twice.
  appendToIndex(version);
  prune();
  wrote();
}

std::unique_ptr<History::Recording> History::start(std::vector<SaveRequest> answered) {
  auto recording = std::make_unique<Recording>();
  recording->version.unixMs = unixMillisecondsNow();
  // The last request gives the whole version its action, and must be read before the vector is
  // moved away.
  if (!answered.empty()) recording->version.action = answered.back().action;
  recording->version.requests = std::move(answered);
  {
    std::lock_guard lock(mutex_);
    // Taken before anything is written, so a save that is abandoned leaves a gap: if 7 is dropped,
    // the next one started is 8.
    recording->version.id = nextId_++;
  }
  recording->header = storedJson(recording->version, false) + "\n";
  (void)::mkdir(versions_.c_str(), 0750);
  recording->temp = versions_ + "/" + std::string(kTempPrefix) + sys::randomHex(8);
  recording->path = versionPath(recording->version.id);
  recording->directory = versions_;
  return recording;
}

void History::Recording::begin() {
  // The thread from end() sets inPlace and placed, so they may be read only once it is joined.
  if (placing.joinable()) placing.join();
  // A file rewritten in place is written again: the same text, already copied.
  if (inPlace || placed) {
    again = true;
    return;
  }
  hash = auth::Sha256();
  digested.reset();
  size = 0;
  if (failed) return;
  // The first pass creates the file and a later one empties it. Truncating leaves the file offset
  // where it was, so without the seek to 0 the next write would land past the end, behind a hole
  // of zeros.
  if (!fd) {
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (!fd) {
      failed = sys::fileError("open", temp, errno);
      return;
    }
  } else if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    failed = sys::fileError("write", temp, errno);
    return;
  }
  if (sys::Error error = sys::writeAll(fd.get(), header))
    failed = sys::fileError("write", temp, error);
}

void History::Recording::piece(std::string_view piece) {
  if (again) return;
  // Hashed and counted before the check for failure, because digest() must describe the whole text
  // even when the copy can't be written.
  hash.add(piece);
  size += piece.size();
  if (failed) return;
  if (sys::Error error = sys::writeAll(fd.get(), piece)) {
    failed = sys::fileError("write", temp, error);
    return;
  }
  pauseAt("piece");
}

auth::Digest History::Recording::digest() {
  // The hash is finished once and the result kept, so later calls return the same value until
  // begin() starts over. This also fills in the version's size and digest, which is why finish()
  // calls it before listing the version.
  if (!digested) {
    digested = hash.finish();
    version.bytes = size;
    version.sha256 = auth::hex(*digested);
  }
  return *digested;
}

History::Recording::~Recording() {
  // Destroying a joinable std::thread ends the process, and the thread still uses this object's
  // members.
  if (placing.joinable()) placing.join();
}

void History::Recording::end() {
  if (again || failed || placing.joinable()) return;
  // The copy's write-out starts now, without waiting for it: its blocks are taken in the
  // journal transaction that the save's own sync commits next, so that the sync below
  // finds it committed, or waits for that same commit.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // Normally runs on its own thread: until that is joined, fd, placed and inPlace belong to it and
  // no other code may touch them.
  auto place = [this] {
    if (::fsync(fd.get()) != 0) {
      placed = sys::fileError("sync", temp, errno);
      return;
    }
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      placed = sys::fileError("rename", temp, errno);
      return;
    }
    // Set as soon as the rename is done, so that abandon() removes the final name and not the
    // temporary one.
    inPlace = true;
    // While the save syncs the configuration's directory: the two share a commit.
    sys::syncDirectory(directory);
  };
  try {
    placing = std::thread(place);
  } catch (...) {
    place();  // no thread: in turn, then
  }
}

void History::finish(Recording& recording) {
  (void)recording.digest();
  if (recording.placing.joinable()) recording.placing.join();
  // Covers a recording whose end() was never called; the thread this starts is joined just below.
  if (!recording.failed && !recording.inPlace && !recording.placed) recording.end();
  if (recording.placing.joinable()) recording.placing.join();
  sys::Error error = recording.failed ? recording.failed : recording.placed;
  recording.fd.reset();
  if (error || !recording.inPlace) {
    (void)::unlink(recording.temp.c_str());
    failedWith(error ? error : sys::Error("the version was not written"));
    return;
  }
  pauseAt("index");
  {
    std::lock_guard lock(mutex_);
    // Listed only now that the file is in place, so read() isn't offered an id before its file
    // exists.
    total_ += recording.version.bytes;
    list_.push_back(recording.version);
  }
  appendToIndex(recording.version);
  prune();
  wrote();
}

void History::abandon(Recording& recording) {
  // Joined first, as only then is it settled which of the two names the file has.
  if (recording.placing.joinable()) recording.placing.join();
  recording.fd.reset();
  (void)::unlink((recording.inPlace ? recording.path : recording.temp).c_str());
  // A version already in place stands for a save that failed: a crash must not bring it
  // back as the newest.
  if (recording.inPlace) sys::syncDirectory(recording.directory);
}

void History::appendToIndex(const Version& version) {
  std::string path = directory_ + "/index";
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  // Not synced: a lost or torn line is made again from the version files.
  if (fd) (void)sys::writeAll(fd.get(), storedJson(version, true) + "\n");
  std::lock_guard lock(mutex_);
  ++indexLines_;
}

void History::rewriteIndex() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    for (const Version& version : list_) text += storedJson(version, true) + "\n";
    indexLines_ = list_.size();
  }
  std::string path = directory_ + "/index";
  // Written beside the index and renamed over it, so a load finds the old list or the new one.
  // When the write fails the old index stays, and load() makes up what it lacks from the version
  // files.
  std::string temp = path + ".tmp";
  sys::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (!fd || sys::writeAll(fd.get(), text)) return;
  fd.reset();
  (void)::rename(temp.c_str(), path.c_str());
}

void History::prune() {
  std::vector<std::uint64_t> gone;
  {
    // Drops the oldest until both limits hold. With a limit of 100 bytes and versions of 60, 50
    // and 40, the total of 150 loses the 60 and stops at 90. Headers aren't counted in total_.
    std::lock_guard lock(mutex_);
    // The newest is the file's content: it stays whatever its size.
    while (list_.size() > 1 && (list_.size() > limits_.versions || total_ > limits_.bytes)) {
      total_ -= list_.front().bytes;
      gone.push_back(list_.front().id);
      list_.erase(list_.begin());
    }
  }
  if (gone.empty()) return;
  for (std::uint64_t id : gone) (void)::unlink(versionPath(id).c_str());
  // The index may list pruned versions, which a load leaves out as their files are
  // gone; it is written anew only once it lists twice the versions kept, so that a save
  // doesn't rewrite it each time.
  bool compact = false;
  {
    std::lock_guard lock(mutex_);
    // With 50 versions kept and each save adding a line and dropping a version, the rewrite comes
    // at 100 lines, once in 50 saves.
    compact = indexLines_ >= 2 * std::max<std::size_t>(list_.size(), 1);
  }
  if (compact) rewriteIndex();
}

}  // namespace config
