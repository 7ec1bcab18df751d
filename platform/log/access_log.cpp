/*
 * Event loops log requests here without waiting for the disk. Each loop adds formatted lines to
 * its own locked buffer, and one detached thread swaps the buffers out and writes them to the
 * file. Reopening, flushing and ending are requests left in the shared state under one mutex.
 * Flushes are numbered: a caller takes the next number and waits until the writer has finished a
 * round that saw it.
 */
#include "platform/log/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"

namespace logging {
namespace {

// The longest a line waits in its loop's buffer.
constexpr auto kFlushInterval = std::chrono::seconds(1);

sys::Result<sys::UniqueFd> openForAppending(const std::string& path) {
  sys::Result<sys::UniqueFd> result;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd < 0) {
    result.error = sys::fileError("open", path, errno);
  } else {
    result.value = sys::UniqueFd(fd);
  }
  return result;
}

// One loop's lines; its own cache line, so that loops appending at once don't share one.
struct alignas(64) LoopBuffer {
  std::mutex mutex;
  std::string lines;
  std::uint64_t dropped = 0;
};

}  // namespace

// Owned jointly by the AccessLog and the detached writer, so the writer can still touch it after
// the destructor has returned.
struct AccessLog::State {
  std::string path;
  std::vector<std::unique_ptr<LoopBuffer>> loops;
  sys::UniqueFd file;  // the writer's only

  std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  std::condition_variable flushed;
  bool reopenAsked = false;
  bool ending = false;
  std::uint64_t flushAsked = 0;
  std::uint64_t flushDone = 0;
  std::atomic<bool> urgent{false};  // a buffer passed kHandOverAt

  // The writer's own: whether the last write failed, so that a failing disk is
  // reported once, not for every second.
  bool failing = false;

  void writeOut(std::string& pending, std::uint64_t dropped) {
    if (!pending.empty()) {
      sys::Error error = sys::writeAll(file.get(), pending);
      if (error && !failing) logLine("access log: " + sys::fileError("write", path, error).text());
      failing = static_cast<bool>(error);
      // Cleared after a failed write too: those lines are lost, not retried, so a full disk can't
      // make this string grow.
      pending.clear();
    }
    if (dropped > 0) {
      logLine("access log: " + std::to_string(dropped) + " lines dropped: " + path +
              " is not keeping up");
    }
  }

  void run() {
    std::string pending;
    std::string spare;
    for (;;) {
      std::unique_lock lock(mutex);
      // append() sets urgent without this mutex, so its notify can come just before the wait
      // begins; the timeout bounds that delay.
      wake.wait_for(lock, kFlushInterval, [this] {
        return ending || reopenAsked || flushAsked > flushDone || urgent.load();
      });
      bool reopening = std::exchange(reopenAsked, false);
      bool end = ending;
      // Read before the buffers are swapped, so lines appended before a numbered flush are in this
      // round. If flushAsked goes from 3 to 4 during the write, flushDone becomes 3 and the next
      // round starts at once.
      std::uint64_t flushing = flushAsked;
      urgent = false;
      lock.unlock();

      std::uint64_t dropped = 0;
      for (auto& loop : loops) {
        {
          std::lock_guard held(loop->mutex);
          // spare is empty here, so the loop gets an empty buffer back and the copy into pending
          // happens outside its lock.
          std::swap(loop->lines, spare);
          dropped += std::exchange(loop->dropped, 0);
        }
        pending += spare;
        spare.clear();
      }
      writeOut(pending, dropped);
      if (reopening) {
        sys::Result<sys::UniqueFd> opened = openForAppending(path);
        if (opened.ok()) {
          file = std::move(opened.value);
          failing = false;
        } else {
          logLine("access log: " + opened.error.text() + "; lines go on to the file as it was");
        }
      }

      lock.lock();
      flushDone = flushing;
      lock.unlock();
      flushed.notify_all();
      if (end) return;
    }
  }
};

sys::Result<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& path,
                                                        std::size_t loops) {
  sys::Result<std::unique_ptr<AccessLog>> result;
  sys::Result<sys::UniqueFd> opened = openForAppending(path);
  if (!opened.ok()) {
    result.error = opened.error;
    return result;
  }
  auto state = std::make_shared<State>();
  state->path = path;
  state->file = std::move(opened.value);
  // At least one buffer, since append() takes the loop number modulo their count.
  for (std::size_t i = 0; i < std::max<std::size_t>(loops, 1); ++i) {
    state->loops.push_back(std::make_unique<LoopBuffer>());
  }
  try {
    std::thread([state] { state->run(); }).detach();
  } catch (const std::system_error& e) {
    result.error =
        sys::Error("access log: cannot start its thread: " + sys::errnoText(e.code().value()));
    return result;
  }
  result.value.reset(new AccessLog(std::move(state)));
  return result;
}

AccessLog::AccessLog(std::shared_ptr<State> state) : state_(std::move(state)) {}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
    // Set under the same lock as ending, so the round that reaches this number is also the
    // writer's last.
    ++state_->flushAsked;
  }
  state_->wake.notify_one();
  // The thread holds the state and ends once it has written what was buffered.
  std::unique_lock lock(state_->mutex);
  state_->flushed.wait(lock, [this] { return state_->flushDone >= state_->flushAsked; });
}

void AccessLog::append(std::size_t loop, const AccessEntry& entry) {
  // Formatted outside the lock, into room this thread keeps.
  thread_local std::string line;
  line.clear();
  appendCombinedLine(line, entry);
  LoopBuffer& buffer = *state_->loops[loop % state_->loops.size()];
  bool handOver = false;
  {
    std::lock_guard held(buffer.mutex);
    // A line goes in whole or not at all: with 16777000 bytes held, one of 216 just fits and one
    // of 217 is dropped.
    if (buffer.lines.size() + line.size() > kMostBuffered) {
      ++buffer.dropped;
      return;
    }
    buffer.lines += line;
    handOver = buffer.lines.size() >= kHandOverAt;
  }
  // Only the call that turns urgent true notifies; later ones rely on that wake-up until the
  // writer clears it.
  if (handOver && !state_->urgent.exchange(true)) state_->wake.notify_one();
}

void AccessLog::reopen() {
  {
    std::lock_guard lock(state_->mutex);
    state_->reopenAsked = true;
  }
  state_->wake.notify_one();
}

bool AccessLog::flush(std::chrono::milliseconds most) {
  std::unique_lock lock(state_->mutex);
  std::uint64_t target = ++state_->flushAsked;
  state_->wake.notify_one();
  auto done = [this, target] { return state_->flushDone >= target; };
  // Waited for without a deadline, because adding this maximum to the clock's present time would
  // overflow.
  if (most == std::chrono::milliseconds::max()) {
    state_->flushed.wait(lock, done);
    return true;
  }
  // After a timeout the request still stands, and the writer serves it when it can.
  return state_->flushed.wait_for(lock, most, done);
}

}  // namespace logging
