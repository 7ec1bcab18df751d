// Saves committed in groups, with a writer that the test holds and releases, so that
// what arrives while a write is in progress is known exactly.
#include "config/save_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

json::CanonicalText document(const std::string& text, json::Budget* budget = nullptr) {
  json::CanonicalReader reader(nullptr, budget);
  reader.feed(text);
  reader.finish();
  sys::Result<json::CanonicalText> read = reader.take();
  EXPECT_TRUE(read.ok()) << read.error.text();
  return std::move(read.value);
}

std::string compact(const json::CanonicalText& document) {
  std::string text;
  document.writeCompact([&text](std::string_view piece) {
    text += piece;
    return sys::Error();
  });
  return text;
}

// Writes that wait for the test's word, and the order of everything that happened.
class HeldWriter {
 public:
  sys::Error write(const json::CanonicalText& document) {
    std::unique_lock lock(mutex_);
    events_.push_back("write " + compact(document));
    changed_.notify_all();
    changed_.wait_for(lock, kWait, [&] { return !results_.empty(); });
    if (results_.empty()) return sys::Error("the test never released the write");
    sys::Error result = results_.front();
    results_.erase(results_.begin());
    return result;
  }

  config::SaveQueue::Done done(const std::string& name) {
    return [this, name](const sys::Error& saved) {
      std::lock_guard lock(mutex_);
      events_.push_back("done " + name + ": " + (saved ? saved.text() : "saved"));
      changed_.notify_all();
    };
  }

  // Lets the write in progress (or the next one) end with `result`.
  void release(sys::Error result = {}) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
    changed_.notify_all();
  }

  // The events once there are `count` of them (or after the bounded wait).
  std::vector<std::string> eventsWhen(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<sys::Error> results_;
};

// Each writer on a thread of its own, all joined before the queue goes.
class Threads {
 public:
  ~Threads() { joinAll(); }
  config::SaveQueue::Start start() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(work));
    };
  }
  void joinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

class SaveQueueTest : public ::testing::Test {
 protected:
  json::Budget budget{1 << 20};
  HeldWriter writer;
  Threads threads;
  config::SaveQueue queue{[this](const json::CanonicalText& d) { return writer.write(d); },
                          threads.start()};

  // The writers end before the queue goes.
  void TearDown() override { threads.joinAll(); }
};

// While A is written, B, C and D arrive: only D is written next, and B, C and D are
// all answered with that write's result once it is done, A with its own before.
TEST_F(SaveQueueTest, SavesThatArriveDuringAWriteAreAnsweredByOneWriteOfTheNewest) {
  const sys::Error full("write config.json: no space left on device");
  struct Case {
    const char* name;
    sys::Error first, second;
  } cases[] = {
      {"both writes succeed", {}, {}},
      {"the group's write fails", {}, full},
      {"the first write fails", full, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = [](const std::string& name, const sys::Error& e) {
      return "done " + name + ": " + (e ? e.text() : "saved");
    };
    HeldWriter held;
    Threads writers;
    {
      config::SaveQueue saves([&](const json::CanonicalText& d) { return held.write(d); },
                              writers.start());
      saves.save(document("{\"n\":1}", &budget), held.done("A"));
      ASSERT_EQ(held.eventsWhen(1), std::vector<std::string>{"write {\"n\":1}"});
      std::size_t heldByA = budget.held();
      json::CanonicalText last =
          document("{\"n\":4,\"pad\":\"" + std::string(100, 'x') + "\"}", &budget);
      std::size_t heldByD = last.heldBytes();
      saves.save(document("{\"n\":2}", &budget), held.done("B"));
      saves.save(document("{\"n\":3}", &budget), held.done("C"));
      saves.save(std::move(last), held.done("D"));
      // B and C are superseded, and no longer held.
      EXPECT_EQ(budget.held(), heldByA + heldByD);

      held.release(c.first);
      std::vector<std::string> expected = {
          "write {\"n\":1}", outcome("A", c.first),
          "write {\"n\":4,\"pad\":\"" + std::string(100, 'x') + "\"}"};
      EXPECT_EQ(held.eventsWhen(3), expected);
      EXPECT_EQ(budget.held(), heldByD);
      held.release(c.second);
      for (const char* name : {"B", "C", "D"}) expected.push_back(outcome(name, c.second));
      EXPECT_EQ(held.eventsWhen(6), expected);
      writers.joinAll();
    }
    EXPECT_EQ(budget.held(), 0u);
  }
}

// A save that arrives while the group it would join is already being written waits
// for the next write: that write does not hold its document.
TEST_F(SaveQueueTest, ASaveDuringTheGroupsWriteWaitsForTheNextOne) {
  queue.save(document("{\"n\":1}"), writer.done("A"));
  writer.eventsWhen(1);
  queue.save(document("{\"n\":2}"), writer.done("B"));
  writer.release();
  writer.eventsWhen(3);  // B's write has begun
  queue.save(document("{\"n\":3}"), writer.done("C"));
  writer.release();
  writer.eventsWhen(5);
  writer.release();
  EXPECT_EQ(writer.eventsWhen(6),
            (std::vector<std::string>{"write {\"n\":1}", "done A: saved", "write {\"n\":2}",
                                      "done B: saved", "write {\"n\":3}", "done C: saved"}));
  // Idle again: the next save is written at once, as a group of one.
  queue.save(document("{\"n\":5}"), writer.done("E"));
  writer.release();
  EXPECT_EQ(writer.eventsWhen(8).back(), "done E: saved");
}

// A writer that can't be started answers its group, the saves that joined it while the
// start was tried among them, as a failed write would; the next save starts one again.
TEST(SaveQueueStart, AFailedStartAnswersItsGroupAndTheNextSaveIsWritten) {
  HeldWriter held;
  Threads writers;
  config::SaveQueue* queue = nullptr;
  int starts = 0;
  config::SaveQueue saves([&](const json::CanonicalText& d) { return held.write(d); },
                          [&](std::function<void()> work) {
                            if (++starts == 1) {
                              queue->save(document("{\"n\":2}"), held.done("B"));
                              throw std::runtime_error("no thread for the writer");
                            }
                            writers.start()(std::move(work));
                          });
  queue = &saves;
  saves.save(document("{\"n\":1}"), held.done("A"));
  const std::string failed = "could not start the write: no thread for the writer";
  ASSERT_EQ(held.eventsWhen(2),
            (std::vector<std::string>{"done A: " + failed, "done B: " + failed}));
  saves.save(document("{\"n\":3}"), held.done("C"));
  held.release();
  EXPECT_EQ(held.eventsWhen(4), (std::vector<std::string>{"done A: " + failed, "done B: " + failed,
                                                          "write {\"n\":3}", "done C: saved"}));
  EXPECT_EQ(starts, 2);
  writers.joinAll();
}

// Many threads, each saving its next document once the last is answered: every answer
// comes after a write of its own document or a later one, writes never overlap and go
// forward only, and fewer writes than saves are made.
TEST(SaveQueueStress, EveryAnswerFollowsAWriteOfItsDocumentOrANewerOne) {
  constexpr int kThreads = 8;
  constexpr int kSavesEach = 25;
  std::atomic<int> writing{0}, overlaps{0}, writes{0}, backwards{0}, early{0}, answers{0};
  std::atomic<long> durable{-1};
  Threads writers;
  auto write = [&](const json::CanonicalText& d) {
    if (writing.fetch_add(1) != 0) ++overlaps;
    long written = std::stol(compact(d).substr(5));  // {"n":N}
    if (written <= durable.load()) ++backwards;
    // A write takes a while, as a real one does, so that saves pile up behind it.
    std::this_thread::sleep_for(500us);
    durable = written;
    ++writes;
    writing.fetch_sub(1);
    return sys::Error();
  };
  {
    config::SaveQueue saves(write, writers.start());
    // Numbers are handed out in the order in which the queue receives the saves.
    std::mutex order;
    long next = 0;
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&] {
        for (int i = 0; i < kSavesEach; ++i) {
          struct Answer {
            std::mutex mutex;
            std::condition_variable given;
            bool done = false;
          };
          auto answer = std::make_shared<Answer>();
          {
            std::lock_guard lock(order);
            long n = next++;
            saves.save(document("{\"n\":" + std::to_string(n) + "}"),
                       [&, n, answer](const sys::Error& e) {
                         if (e || durable.load() < n) ++early;
                         ++answers;
                         std::lock_guard lock(answer->mutex);
                         answer->done = true;
                         answer->given.notify_one();
                       });
          }
          std::unique_lock lock(answer->mutex);
          if (!answer->given.wait_for(lock, kWait, [&] { return answer->done; })) return;
        }
      });
    }
    for (std::thread& client : clients) client.join();
    writers.joinAll();
  }
  EXPECT_EQ(answers.load(), kThreads * kSavesEach);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(durable.load(), kThreads * kSavesEach - 1);
  EXPECT_LT(writes.load(), kThreads * kSavesEach);
}

}  // namespace
