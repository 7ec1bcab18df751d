// Work done once for the callers that wait together: runs that the test holds and
// releases, callers that are coroutines on event loops the test runs a step at a time,
// so that what arrives while a run is in progress is known exactly.
#include "platform/http/coalescer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

using Input = std::shared_ptr<const std::string>;
using Outcome = sys::Result<std::string>;
using Groups = http::Coalescer<Input, Outcome>;

Input input(const std::string& name) { return std::make_shared<const std::string>(name); }

std::string describe(const Outcome& outcome) {
  return outcome.ok() ? outcome.value : "failed: " + outcome.error.text();
}

// How a held run ends.
struct Ending {
  enum Kind { succeeds, fails, throwsError, throwsOther } kind = succeeds;
  std::string text;
};

// Waits, bounded, until `done` holds.
bool eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs that wait for the test's word, and what every caller was answered.
class HeldRuns {
 public:
  struct Answered {
    Groups::Answer answer;
    bool onItsLoop;
  };

  Outcome run(const Input& newest) {
    std::unique_lock lock(mutex_);
    runs_.push_back(*newest);
    changed_.notify_all();
    changed_.wait_for(lock, kWait, [&] { return !endings_.empty(); });
    if (endings_.empty()) return Outcome{"", sys::Error("the test never released the run")};
    Ending ending = endings_.front();
    endings_.erase(endings_.begin());
    switch (ending.kind) {
      case Ending::succeeds:
        return Outcome{"run of " + *newest, {}};
      case Ending::fails:
        return Outcome{"", sys::Error(ending.text)};
      case Ending::throwsError:
        throw std::runtime_error(ending.text);
      case Ending::throwsOther:
        throw 42;
    }
    return {};
  }

  void release(Ending ending = {}) {
    std::lock_guard lock(mutex_);
    endings_.push_back(std::move(ending));
    changed_.notify_all();
  }

  // The inputs of the runs begun so far, once there are `count` (or after the wait).
  std::vector<std::string> runsWhen(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return runs_.size() >= count; });
    return runs_;
  }

  void answered(const std::string& name, Groups::Answer answer, bool onItsLoop) {
    std::lock_guard lock(mutex_);
    answers_[name] = Answered{std::move(answer), onItsLoop};
  }
  std::map<std::string, Answered> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  void forgetAnswers() {
    std::lock_guard lock(mutex_);
    answers_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> runs_;
  std::vector<Ending> endings_;
  std::map<std::string, Answered> answers_;
};

// Marks its own end, so that a test sees a coroutine's frame go.
struct Guard {
  std::shared_ptr<std::atomic<bool>> ended;
  ~Guard() {
    if (ended) *ended = true;
  }
};

// A caller: joins with `brought` and notes its answer, and whether it came on `loop`.
asio::awaitable<void> caller(Groups& groups, HeldRuns& runs, asio::io_context& loop,
                             std::string name, Input brought,
                             std::shared_ptr<std::atomic<bool>> ended = nullptr) {
  Guard guard{std::move(ended)};
  Groups::Answer answer = co_await groups.join(sys::handOver(brought), asio::use_awaitable);
  runs.answered(name, answer, loop.get_executor().running_in_this_thread());
}

// The coalescer under test, with its held runs, on a runner thread of its own unless
// `start` says otherwise.
struct Bench {
  explicit Bench(Groups::Start start = nullptr)
      : groups(
            "check", [this](const Input& newest) { return runs.run(newest); },
            start ? std::move(start)
                  : [this](std::function<void()> work) { asio::post(runner, std::move(work)); }) {}
  ~Bench() { runner.join(); }

  HeldRuns runs;
  asio::thread_pool runner{1};
  Groups groups;
};

class CoalescerTest : public ::testing::Test {
 protected:
  // Spawns a caller on `loop` and runs it until it has joined.
  static void join(Bench& bench, asio::io_context& loop, const std::string& name, Input brought,
                   std::shared_ptr<std::atomic<bool>> ended = nullptr) {
    asio::co_spawn(loop, caller(bench.groups, bench.runs, loop, name, std::move(brought), ended),
                   asio::detached);
    step(loop);
  }

  // Runs what is ready on `loop`; a loop that ran out of work is started again.
  static void step(asio::io_context& loop) {
    if (loop.stopped()) loop.restart();
    loop.poll();
  }

  // Runs both loops until `count` callers have been answered (or after the wait).
  std::map<std::string, HeldRuns::Answered> answersWhen(Bench& bench, std::size_t count) {
    eventually([&] {
      step(one);
      step(two);
      return bench.runs.answers().size() >= count;
    });
    return bench.runs.answers();
  }

  asio::io_context one;
  asio::io_context two;
};

// While A's run is in progress, B, C and D arrive from two loops: only D's input is run
// next, and B, C and D all get that one run's outcome, each on its own loop; A gets its
// own run's. An input replaced by a newer one is freed at once, and a run's input before
// its group is answered.
TEST_F(CoalescerTest, CallersThatArriveDuringARunShareOneRunOfTheNewestInput) {
  struct Case {
    const char* name;
    Ending first, second;
    std::string firstAnswer, secondAnswer;
  } cases[] = {
      {"both runs succeed", {}, {}, "run of A", "run of D"},
      {"the first run fails", {Ending::fails, "disk full"}, {}, "failed: disk full", "run of D"},
      {"the group's run throws",
       {},
       {Ending::throwsError, "out of memory"},
       "run of A",
       "failed: could not finish the check: out of memory"},
      {"the first run throws something else",
       {Ending::throwsOther, ""},
       {},
       "failed: could not finish the check",
       "run of D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    Input a = input("A"), b = input("B"), cc = input("C"), d = input("D");
    std::weak_ptr<const std::string> aHeld = a, bHeld = b, cHeld = cc, dHeld = d;
    join(bench, one, "A", std::move(a));
    ASSERT_EQ(bench.runs.runsWhen(1), std::vector<std::string>{"A"});
    join(bench, two, "B", std::move(b));
    join(bench, one, "C", std::move(cc));
    join(bench, two, "D", std::move(d));
    EXPECT_TRUE(bHeld.expired() && cHeld.expired());
    EXPECT_FALSE(aHeld.expired() || dHeld.expired());

    bench.runs.release(c.first);
    std::map<std::string, HeldRuns::Answered> got = answersWhen(bench, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(describe(*got["A"].answer), c.firstAnswer);
    EXPECT_TRUE(got["A"].onItsLoop);
    EXPECT_EQ(bench.runs.runsWhen(2), (std::vector<std::string>{"A", "D"}));
    EXPECT_TRUE(aHeld.expired());

    bench.runs.release(c.second);
    got = answersWhen(bench, 4);
    ASSERT_EQ(got.size(), 4u);
    for (const char* name : {"B", "C", "D"}) {
      EXPECT_EQ(describe(*got[name].answer), c.secondAnswer) << name;
      EXPECT_TRUE(got[name].onItsLoop) << name;
      EXPECT_EQ(got[name].answer, got["B"].answer) << name << " has an outcome of its own";
    }
    EXPECT_TRUE(dHeld.expired());
  }
}

// A caller that arrives while its group's run is already under way waits for the next
// run; once idle again, the next caller is run at once, as a group of one.
TEST_F(CoalescerTest, ACallerDuringItsGroupsRunWaitsForTheNextOne) {
  Bench bench;
  join(bench, one, "A", input("A"));
  ASSERT_EQ(bench.runs.runsWhen(1), std::vector<std::string>{"A"});
  join(bench, two, "B", input("B"));
  bench.runs.release();
  ASSERT_EQ(bench.runs.runsWhen(2), (std::vector<std::string>{"A", "B"}));  // B's run began
  join(bench, one, "C", input("C"));
  bench.runs.release();
  bench.runs.release();
  std::map<std::string, HeldRuns::Answered> got = answersWhen(bench, 3);
  EXPECT_EQ(bench.runs.runsWhen(3), (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(describe(*got["B"].answer), "run of B");
  EXPECT_EQ(describe(*got["C"].answer), "run of C");
  join(bench, two, "E", input("E"));
  bench.runs.release();
  EXPECT_EQ(describe(*answersWhen(bench, 4)["E"].answer), "run of E");
}

// A runner that can't be started answers its group, a caller that joined while the
// start was tried among them, with the failure; the next caller starts one again.
TEST_F(CoalescerTest, AFailedStartAnswersItsGroupAndTheNextCallerStartsARun) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string answer;
  } cases[] = {
      {"a standard exception", [] { throw std::runtime_error("no thread for the runner"); },
       "failed: could not start the check: no thread for the runner"},
      {"something else", [] { throw 42; }, "failed: could not start the check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench* self = nullptr;
    int starts = 0;
    std::weak_ptr<const std::string> bHeld;
    bool freedWhenAnswered = false;
    Bench bench([&](std::function<void()> runner) {
      if (++starts == 1) {
        Input b = input("B");
        bHeld = b;
        self->groups.join(sys::handOver(b), [&](const Groups::Answer& answer) {
          self->runs.answered("B", answer, true);
          freedWhenAnswered = bHeld.expired();
        });
        c.fail();
      }
      asio::post(self->runner, std::move(runner));
    });
    self = &bench;
    join(bench, one, "A", input("A"));
    std::map<std::string, HeldRuns::Answered> got = bench.runs.answers();
    ASSERT_EQ(got.size(), 2u) << "answered at once";
    EXPECT_EQ(describe(*got["A"].answer), c.answer);
    EXPECT_TRUE(got["A"].onItsLoop);
    EXPECT_EQ(got["B"].answer, got["A"].answer);
    EXPECT_TRUE(freedWhenAnswered) << "the group's input outlived its answer";

    join(bench, two, "C", input("C"));
    bench.runs.release();
    EXPECT_EQ(describe(*answersWhen(bench, 3)["C"].answer), "run of C");
    EXPECT_EQ(bench.runs.runsWhen(1), std::vector<std::string>{"C"});
    EXPECT_EQ(starts, 2);
  }
}

// A caller whose loop stops and goes while its answer is on the way: its coroutine is
// destroyed unresumed, the others of its group are answered all the same, the shared
// outcome goes with the last holder, and the next caller is run.
TEST_F(CoalescerTest, ACallerDestroyedUnansweredLeavesItsGroupAndTheNextOneAlone) {
  Bench bench;
  auto gone = std::make_unique<asio::io_context>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  join(bench, one, "X", input("X"));
  ASSERT_EQ(bench.runs.runsWhen(1), std::vector<std::string>{"X"});
  join(bench, *gone, "A", input("A"), ended);
  join(bench, one, "B", input("B"));
  bench.runs.release();
  bench.runs.release();
  std::map<std::string, HeldRuns::Answered> got = answersWhen(bench, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.count("A"), 0u);
  EXPECT_EQ(describe(*got["B"].answer), "run of B");
  std::weak_ptr<const Outcome> shared = got["B"].answer;
  got.clear();
  bench.runs.forgetAnswers();
  EXPECT_FALSE(*ended);
  EXPECT_FALSE(shared.expired()) << "the unresumed caller holds it";

  gone.reset();
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(shared.expired());

  join(bench, two, "C", input("C"));
  bench.runs.release();
  EXPECT_EQ(describe(*answersWhen(bench, 1)["C"].answer), "run of C");
  EXPECT_EQ(bench.runs.runsWhen(3), (std::vector<std::string>{"X", "B", "C"}));
}

// A loop whose only work is a caller waiting, here a callback bound to it, keeps
// running until the answer comes, as it would for a timer or a socket.
TEST(CoalescerLoop, AWaitingCallerKeepsItsLoopRunning) {
  Bench bench;
  asio::io_context alone;
  Input brought = input("A");
  bench.groups.join(
      sys::handOver(brought), asio::bind_executor(alone, [&](const Groups::Answer& answer) {
        bench.runs.answered("A", answer, alone.get_executor().running_in_this_thread());
      }));
  std::thread loop([&] { alone.run(); });
  ASSERT_EQ(bench.runs.runsWhen(1), std::vector<std::string>{"A"});
  bench.runs.release();
  loop.join();
  std::map<std::string, HeldRuns::Answered> got = bench.runs.answers();
  ASSERT_EQ(got.count("A"), 1u) << "the loop ended before its caller was answered";
  EXPECT_TRUE(got["A"].onItsLoop);
}

// Callers on several loops, each joining again once answered: runs never overlap, each
// answer comes from a run that began after its caller arrived, and fewer runs are made
// than callers joined.
TEST(CoalescerStress, OneRunAtATimeEachBegunAfterItsCallersArrived) {
  constexpr int kLoops = 4;
  constexpr int kCallersEach = 2;
  constexpr int kJoinsEach = 25;
  std::atomic<int> running{0}, overlaps{0}, runs{0}, stale{0}, answers{0};
  std::atomic<long> arrivals{0};
  asio::thread_pool pool{2};
  using Arrivals = http::Coalescer<http::NoInput, sys::Result<long>>;
  Arrivals groups(
      "count",
      [&](const http::NoInput&) {
        if (running.fetch_add(1) != 0) ++overlaps;
        long seen = arrivals.load();
        // A run takes a while, as a real one does, so that callers pile up behind it.
        std::this_thread::sleep_for(200us);
        ++runs;
        running.fetch_sub(1);
        return sys::Result<long>{seen, {}};
      },
      pool);
  auto callerLoop = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kJoinsEach; ++i) {
      long arrived = arrivals.fetch_add(1);
      Arrivals::Answer answer = co_await groups.join(asio::use_awaitable);
      if (answer->value <= arrived) ++stale;
      ++answers;
    }
  };
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  for (int l = 0; l < kLoops; ++l) {
    loops.push_back(std::make_unique<asio::io_context>());
    for (int c = 0; c < kCallersEach; ++c)
      asio::co_spawn(*loops.back(), callerLoop, asio::detached);
    threads.emplace_back([&loop = *loops.back()] { loop.run(); });
  }
  EXPECT_TRUE(eventually([&] { return answers == kLoops * kCallersEach * kJoinsEach; }));
  for (auto& loop : loops) loop->stop();
  for (std::thread& thread : threads) thread.join();
  pool.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_LT(runs.load(), kLoops * kCallersEach * kJoinsEach);
}

}  // namespace
