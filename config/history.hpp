// The configuration's history (-history DIR): every write that replaces the file is kept
// as a version, with who asked for it, from where and why; a file changed by hand is
// kept as a version of its own before the next save replaces it.
//
// On disk, in DIR/versions, each version is a file of its own: one line of JSON (its id,
// time, action, who, from where, the requests it answered) and then the exact bytes
// written. It is written to a temporary file, synced, renamed into place and the
// directory synced before its save is answered, so an answered save's version survives
// a crash. DIR/index holds a line per version with its size and digest too; it is
// written without syncs and made again from the version files when it is torn or
// stale, so it can lose nothing. It may still list pruned versions, which a load leaves
// out. The history holds the newest `versions` versions and
// `bytes` bytes of them at most; the oldest go first, and the newest, the file's
// current content, never.
//
// A history that can't be written (a full disk, a directory that can't be made) never
// fails a save: the failure is logged once and shown by error() until a write works
// again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/save_queue.hpp"
#include "platform/auth/auth.hpp"
#include "platform/sys/sys.hpp"

namespace config {

struct HistoryLimits {
  std::size_t versions = 100;
  std::uint64_t bytes = std::uint64_t{64} << 20;
};

struct Version {
  std::uint64_t id = 0;
  std::int64_t unixMs = 0;
  std::uint64_t bytes = 0;
  std::string sha256;                   // lower-case hex
  std::string action = "save";          // "save", "restore" or "external"
  std::vector<SaveRequest> requests{};  // those the write answered, oldest first
};

// The JSON of a version as GET /api/config/history lists it.
void writeVersionJson(std::string& out, const Version& version);

class History {
 public:
  // Takes the history in `directory` (made when missing), rebuilding its index where
  // needed and removing what a killed write left. Blocking; at start-up.
  static std::unique_ptr<History> open(std::string directory, HistoryLimits limits);
  ~History();

  // The newest first.
  std::vector<Version> list() const;
  // The bytes of version `id`; nullopt when there is none. Blocking.
  std::optional<sys::Result<std::string>> read(std::uint64_t id) const;
  // The last failure to write, until a write works again.
  std::optional<std::string> error() const;
  const std::string& directory() const { return directory_; }

  // ---- on the save writer's thread

  // Keeps `bytes`, found in the file and changed since, as an external version unless
  // the newest version holds them already.
  void keepExternal(std::string_view bytes, std::int64_t modifiedUnixMs);

  // A version being written beside the save that writes the file: a copy of its text.
  class Recording : public TextCopy {
   public:
    void begin() override;
    void piece(std::string_view piece) override;
    // Syncs the copy, renames it into place and syncs its directory on a thread of its
    // own, while the save syncs the configuration's file and directory: the syncs tend
    // to share journal commits.
    void end() override;
    // Of the text copied: the file's new content.
    auth::Digest digest();

   private:
    friend class History;
    std::string temp;
    sys::UniqueFd fd;
    sys::Error failed;
    auth::Sha256 hash;
    std::optional<auth::Digest> digested;
    std::uint64_t size = 0;
    std::string header;
    std::string path;       // where the version goes
    std::string directory;  // that of path
    std::thread placing;    // end()'s sync and rename
    sys::Error placed;      // its failure
    bool inPlace = false;
    bool again = false;  // a second pass of the same text
    Version version;

   public:
    ~Recording();
  };
  // For the write of `group`, which answers `answered` (oldest first). Call finish()
  // once the file is durable, or abandon() when its write failed.
  std::unique_ptr<Recording> start(std::vector<SaveRequest> answered);
  void finish(Recording& recording);
  void abandon(Recording& recording);

 private:
  History(std::string directory, HistoryLimits limits);
  void load();
  void failedWith(const sys::Error& error);
  void wrote();
  void appendToIndex(const Version& version);
  void rewriteIndex();
  void prune();
  std::string versionPath(std::uint64_t id) const;

  const std::string directory_;
  const std::string versions_;
  const HistoryLimits limits_;
  mutable std::mutex mutex_;   // guards what follows; file I/O runs outside it
  std::vector<Version> list_;  // oldest first
  std::uint64_t total_ = 0;
  std::uint64_t nextId_ = 1;
  std::size_t indexLines_ = 0;  // lines in the index, pruned versions' too
  std::optional<std::string> error_;
};

// The history of this process, or null when -history is not given. Set once at
// start-up, before serving.
History* history();
void setHistory(std::unique_ptr<History> history);

}  // namespace config
