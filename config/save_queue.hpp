// Saves committed in groups. While one group is being written, the saves that arrive
// wait; once that write is done, they are written as one group, and every save that
// waited for it is told its result. Each save is thus answered after a write that holds
// its own document or a newer one, in the one order in which the saves arrived: a
// superseded document is, in effect, saved and at once replaced. A failed write fails
// every save of its group with that write's error, and the file stays as it was; so
// does a writer that can't be started, and the next save tries again.
//
// A save may be conditional (If-Match): the writer decides, in the order of arrival,
// whether each condition holds on the file as the saves before it leave it, and tells
// each save its verdict. A group of unconditional saves keeps only the newest document;
// one that holds a conditional save keeps them all until its write, since the document
// to write is then known only once the conditions have been checked.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/coalescer.hpp"
#include "platform/json/json.hpp"
#include "platform/sys/sys.hpp"

namespace config {

// Who asked for a save and what it was: kept with the version it becomes.
struct SaveRequest {
  std::string action = "save";  // "save" or "restore"
  std::optional<std::uint64_t> restoredFrom{};
  std::optional<std::string> user{};  // the signed-in user
  std::string client{};               // the client's address; "" when unknown
  std::int64_t unixMs = 0;            // when it arrived
};

// How one save fared in its group's write, beyond the write's own result.
struct SaveVerdict {
  enum class Outcome { Saved, Refused, Failed };
  Outcome outcome = Outcome::Saved;  // Refused: its If-Match did not hold
  sys::Error error;                  // Failed: why its condition could not be checked
};

struct PendingSave {
  // Dropped once a later save makes it needless.
  std::optional<json::CanonicalText> document{};
  std::string ifMatch{};  // the If-Match field; "" for an unconditional save
  SaveRequest request{};
  std::shared_ptr<SaveVerdict> verdict = std::make_shared<SaveVerdict>();

  bool conditional() const { return !ifMatch.empty(); }
};

// The saves of one group, in the order they arrived.
class SaveBatch {
 public:
  // Takes the saves of `later` after its own; returns the documents no longer needed.
  SaveBatch gather(SaveBatch later);

  std::vector<PendingSave> saves;
};

class SaveQueue {
  using Groups = http::Coalescer<SaveBatch, sys::Error>;

 public:
  // Makes the group's outcome durable and sets each save's verdict; blocking. Runs on
  // the writer's thread, one at a time.
  using Write = std::function<sys::Error(const SaveBatch& group)>;
  // Makes a document durable: for groups of unconditional saves only, the newest.
  using WriteDocument = std::function<sys::Error(const json::CanonicalText& document)>;
  // Runs the writer on a thread that may block, never on the caller's. May throw when
  // it can't (no thread, no memory): the writer then never runs.
  using Start = Groups::Start;
  // The result of the write that holds a save's document or a newer one, shared by
  // every save of its group.
  using Saved = Groups::Answer;
  // Called once for each save, on the writer's thread, with that result; when the
  // writer could not be started, on the thread of the save that tried, with that
  // failure. It should only hand the result on.
  using Done = std::function<void(const sys::Error& saved)>;

  SaveQueue(Write write, Start start);
  SaveQueue(WriteDocument write, Start start);
  // Writes on `pool`.
  SaveQueue(Write write, boost::asio::thread_pool& pool);
  SaveQueue(const SaveQueue&) = delete;
  SaveQueue& operator=(const SaveQueue&) = delete;
  // Only once every save has been answered.
  ~SaveQueue() = default;

  // Queues the save (held) behind the write in progress, or starts a write of it when
  // there is none, and completes with Saved: a coroutine resumes on its own executor.
  // A document it supersedes is dropped, and its memory given back, before this
  // returns. The save's verdict is set before it completes.
  template <class Token>
  auto save(sys::HandOver<PendingSave> pending, Token&& token) {
    SaveBatch batch;
    batch.saves.push_back(pending.take());
    return groups_.join(sys::handOver(batch), std::forward<Token>(token));
  }
  // An unconditional save of `document`, answered through `done` (a Done).
  template <std::invocable<const sys::Error&> Callback>
  void save(json::CanonicalText document, Callback done) {
    SaveBatch batch;
    batch.saves.push_back(PendingSave{.document = std::move(document)});
    groups_.join(sys::handOver(batch),
                 [done = std::move(done)](const Saved& saved) mutable { done(*saved); });
  }

 private:
  Groups groups_;
};

}  // namespace config
