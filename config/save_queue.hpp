// Saves committed in groups. While one document is being written, the documents that
// arrive wait; once that write is done, only the newest of them is written, and every
// save that waited for it is told its result. Each save is thus answered after a write
// that holds its own document or a newer one, in the one order in which the saves
// arrived: a superseded document is, in effect, saved and at once replaced. A failed
// write fails every save of its group with that write's error, and the file stays as
// it was; so does a writer that can't be started, and the next save tries again.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/sys/sys.hpp"

namespace config {

class SaveQueue {
 public:
  // Makes a document durable; blocking. Runs on the writer's thread, one at a time.
  using Write = std::function<sys::Error(const json::CanonicalText& document)>;
  // Runs `writer` on a thread that may block, never on the caller's. May throw when it
  // can't (no thread, no memory): the writer then never runs.
  using Start = std::function<void(std::function<void()> writer)>;
  // Called once for each save, on the writer's thread, with the result of the write
  // that holds its document or a newer one; when the writer could not be started, on
  // the thread of the save that tried, with that failure. It should only hand the
  // result on.
  using Done = std::function<void(const sys::Error& saved)>;

  SaveQueue(Write write, Start start);
  SaveQueue(const SaveQueue&) = delete;
  SaveQueue& operator=(const SaveQueue&) = delete;
  // Only once every save has been answered.
  ~SaveQueue() = default;

  // Queues `document` (held) behind the write in progress, or starts a write of it when
  // there is none. A document it supersedes is dropped, and its memory given back,
  // before this returns.
  void save(json::CanonicalText document, Done done);

 private:
  enum class State { idle, writing };
  // The saves that arrived since the write in progress began: only the newest
  // document is kept, every save's Done is.
  struct Group {
    json::CanonicalText newest;
    std::vector<Done> waiting;
  };

  // Starts the writer; when that fails, answers the group with the failure.
  void startWriter();
  // The writer: writes group after group until none is waiting.
  void writeGroups();

  const Write write_;
  const Start start_;
  std::mutex mutex_;
  State state_ = State::idle;
  Group next_;
};

}  // namespace config
