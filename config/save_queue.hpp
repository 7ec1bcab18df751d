// Saves committed in groups. While one document is being written, the documents that
// arrive wait; once that write is done, only the newest of them is written, and every
// save that waited for it is told its result. Each save is thus answered after a write
// that holds its own document or a newer one, in the one order in which the saves
// arrived: a superseded document is, in effect, saved and at once replaced. A failed
// write fails every save of its group with that write's error, and the file stays as
// it was; so does a writer that can't be started, and the next save tries again.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <utility>

#include "platform/http/coalescer.hpp"
#include "platform/json/json.hpp"
#include "platform/sys/sys.hpp"

namespace config {

class SaveQueue {
  using Groups = http::Coalescer<json::CanonicalText, sys::Error>;

 public:
  // Makes a document durable; blocking. Runs on the writer's thread, one at a time.
  using Write = std::function<sys::Error(const json::CanonicalText& document)>;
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
  // Writes on `pool`.
  SaveQueue(Write write, boost::asio::thread_pool& pool);
  SaveQueue(const SaveQueue&) = delete;
  SaveQueue& operator=(const SaveQueue&) = delete;
  // Only once every save has been answered.
  ~SaveQueue() = default;

  // Queues the document (held) behind the write in progress, or starts a write of it
  // when there is none, and completes with Saved: a coroutine resumes on its own
  // executor. A document it supersedes is dropped, and its memory given back, before
  // this returns.
  template <class Token>
  auto save(sys::HandOver<json::CanonicalText> document, Token&& token) {
    return groups_.join(document, std::forward<Token>(token));
  }
  // The same, answered through `done` (a Done).
  template <std::invocable<const sys::Error&> Callback>
  void save(json::CanonicalText document, Callback done) {
    groups_.join(sys::handOver(document),
                 [done = std::move(done)](const Saved& saved) mutable { done(*saved); });
  }

 private:
  Groups groups_;
};

}  // namespace config
