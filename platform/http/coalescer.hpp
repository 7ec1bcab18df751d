// Work done once for many callers. While a run is in progress, the callers that arrive
// wait together; when it ends, one run serves all of them. So callers cost one run at a
// time however many there are, and each caller's answer comes from a run that began
// after it arrived.
//
// Each caller brings an input (NoInput for work that takes none). A group keeps only
// the newest: an input that a later caller replaces is freed before that caller's
// join() returns, and the run's input is freed before its group is answered. An input
// that gathers (Gathering: `Input dropped = group.gather(std::move(later))`) keeps what
// it needs of those before it instead; what it gives back is freed the same way.
//
// A run that fails, throws, or can't be started answers its whole group with that
// failure; the next caller starts a run again.
#pragma once

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys/sys.hpp"

namespace http {

// The input of work that takes none.
struct NoInput {};

// What a run gives: an Error, or a Result whose error tells a failed run.
template <class T>
concept RunOutcome = std::same_as<T, sys::Error> || requires(T outcome) {
  { outcome.error } -> std::same_as<sys::Error&>;
};

// An input that a later one joins rather than replaces; gather() returns what it no
// longer needs.
template <class T>
concept Gathering = requires(T group, T later) {
  { group.gather(std::move(later)) } -> std::same_as<T>;
};

template <std::movable Input, RunOutcome Outcome>
requires std::default_initializable<Input>
class Coalescer {
 public:
  // The outcome of one run, shared by every caller of its group.
  using Answer = std::shared_ptr<const Outcome>;
  // The work, given the newest input of its group; may block. One run at a time.
  using Run = std::function<Outcome(const Input& newest)>;
  // Runs `runner` on a thread that may block, never on the caller's. May throw when it
  // can't (no thread, no memory): the runner then never runs.
  using Start = std::function<void(std::function<void()> runner)>;

  // `work` names the work in failure texts ("could not start the scan: ...").
  Coalescer(std::string work, Run run, Start start)
      : work_(std::move(work)), run_(std::move(run)), start_(std::move(start)) {}
  // Runs on `pool`.
  Coalescer(std::string work, Run run, boost::asio::thread_pool& pool)
      : Coalescer(std::move(work), std::move(run), [&pool](std::function<void()> runner) {
          boost::asio::post(pool, std::move(runner));
        }) {}
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;
  // Only once every caller has been answered.
  ~Coalescer() = default;

  // Joins the group that the next run serves, and completes with that run's Answer
  // through the executor associated with the completion handler: a coroutine resumes on
  // its own executor (at once when the answer comes on its thread), a plain callback is
  // called on the thread that answers. The executor counts as having work while its
  // caller waits, and must outlive the wait.
  template <class Token>
  auto join(sys::HandOver<Input> input, Token&& token) {
    return boost::asio::async_initiate<Token, void(Answer)>(
        [this](auto handler, Input brought) {
          enter(std::move(brought), Waiter(std::move(handler)));
        },
        token, input.take());
  }
  template <class Token>
  requires std::same_as<Input, NoInput>
  auto join(Token&& token) {
    NoInput none;
    return join(sys::handOver(none), std::forward<Token>(token));
  }

 private:
  struct Waiter {
    template <class Handler>
    explicit Waiter(Handler handler)
        : work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)),
          resume(std::move(handler)) {}

    // Keeps the caller's loop from running out of work while it waits.
    boost::asio::any_completion_executor work;
    boost::asio::any_completion_handler<void(Answer)> resume;
  };
  // The callers that arrived since the run in progress began, and the newest input.
  struct Group {
    Input newest{};
    std::vector<Waiter> waiting;
  };

  void enter(Input input, Waiter waiter) {
    bool mustStart = false;
    {
      // Declared before the lock, so that a replaced input is freed after it is let go.
      Input replaced;
      std::lock_guard lock(mutex_);
      if constexpr (Gathering<Input>) {
        replaced = next_.newest.gather(std::move(input));
      } else {
        replaced = std::exchange(next_.newest, std::move(input));
      }
      next_.waiting.push_back(std::move(waiter));
      mustStart = !running_;
      running_ = true;
    }
    if (mustStart) start();
  }

  void start() {
    sys::Error failed;
    try {
      start_([this] { runGroups(); });
      return;
    } catch (const std::exception& e) {
      failed = sys::Error("could not start the " + work_ + ": " + e.what());
    } catch (...) {
      failed = sys::Error("could not start the " + work_);
    }
    // No run is under way: the group, with whoever joined it meanwhile, fails as it
    // would after a failed run, and the next caller starts a run again.
    Group group;
    {
      std::lock_guard lock(mutex_);
      group = std::exchange(next_, Group{});
      running_ = false;
    }
    group.newest = Input();
    answer(group.waiting, failure(std::move(failed)));
  }

  // The runner: runs group after group until none is waiting.
  void runGroups() {
    Group group;
    {
      std::lock_guard lock(mutex_);
      group = std::exchange(next_, Group{});
    }
    for (;;) {
      Answer outcome = runOnce(group.newest);
      // Freed before the callers are answered, since one told that its work is done may
      // come again at once with an input that takes the same memory; and outside the
      // lock, which callers take to join.
      group.newest = Input();
      std::vector<Waiter> answered = std::move(group.waiting);
      bool more = false;
      {
        std::lock_guard lock(mutex_);
        group = std::exchange(next_, Group{});
        more = !group.waiting.empty();
        if (!more) running_ = false;
      }
      // Nothing of this object is touched after the last caller is answered, so that
      // its owner may destroy it then.
      answer(answered, outcome);
      if (!more) return;
    }
  }

  Answer runOnce(const Input& newest) const {
    try {
      return std::make_shared<const Outcome>(run_(newest));
    } catch (const std::exception& e) {
      return failure(sys::Error("could not finish the " + work_ + ": " + e.what()));
    } catch (...) {
      return failure(sys::Error("could not finish the " + work_));
    }
  }

  static Answer failure(sys::Error error) {
    if constexpr (std::same_as<Outcome, sys::Error>) {
      return std::make_shared<const Outcome>(std::move(error));
    } else {
      Outcome outcome{};
      outcome.error = std::move(error);
      return std::make_shared<const Outcome>(std::move(outcome));
    }
  }

  // Each waiter's work is given back as `waiters` goes, after its answer is on its way.
  static void answer(std::vector<Waiter>& waiters, const Answer& outcome) {
    for (Waiter& waiter : waiters) {
      boost::asio::dispatch(boost::asio::append(std::move(waiter.resume), outcome));
    }
  }

  const std::string work_;
  const Run run_;
  const Start start_;
  std::mutex mutex_;
  bool running_ = false;  // a runner has been started and has not yet seen an empty group
  Group next_;
};

}  // namespace http
