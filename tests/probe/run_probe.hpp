// Running probes to their end from a test: each on an event loop of the test's own.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/probe/probe.hpp"

namespace probe_testing {

inline boost::asio::awaitable<void> probeInto(probe::Client* client, std::string url,
                                              std::optional<probe::ProbeResult>* out) {
  *out = co_await client->asyncProbe(sys::handOver(url), boost::asio::use_awaitable);
}

// Runs every probe at once; an outcome that never came stays empty (bounded wait).
inline std::vector<std::optional<probe::ProbeResult>> runProbes(
    probe::Client& client, const std::vector<std::string>& urls) {
  boost::asio::io_context loop;
  std::vector<std::optional<probe::ProbeResult>> outcomes(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    boost::asio::co_spawn(loop, probeInto(&client, urls[i], &outcomes[i]), boost::asio::detached);
  }
  // The loop keeps a timer while the client holds idle connections: run until every
  // outcome is in, not until the loop runs out of work.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto pending = [&outcomes] {
    return std::any_of(outcomes.begin(), outcomes.end(), [](auto& o) { return !o.has_value(); });
  };
  while (pending() && std::chrono::steady_clock::now() < until && !loop.stopped()) {
    loop.run_one_until(until);
  }
  return outcomes;
}

inline probe::ProbeResult runProbe(probe::Client& client, const std::string& url) {
  std::optional<probe::ProbeResult> outcome = runProbes(client, {url})[0];
  if (!outcome) return probe::ProbeResult{{}, sys::Error("test: no outcome")};
  return std::move(*outcome);
}

// Event loops of the test's own, each run by a thread of its own, as the server runs
// them; probes are started on the loop a test names.
class Loops {
 public:
  explicit Loops(std::size_t count) : contexts_(count) {
    for (auto& context : contexts_) {
      guards_.emplace_back(boost::asio::make_work_guard(context));
      threads_.emplace_back([&context] { context.run(); });
    }
  }
  ~Loops() {
    for (auto& context : contexts_) context.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  std::size_t size() const { return contexts_.size(); }

  // Probes every URL at once, the i-th on loop first + i (modulo size()); an outcome that
  // never came (bounded wait) stays empty.
  std::vector<std::optional<probe::ProbeResult>> probeAll(probe::Client& client,
                                                          const std::vector<std::string>& urls,
                                                          std::size_t first = 0) {
    std::vector<std::promise<probe::ProbeResult>> promises(urls.size());
    std::vector<std::future<probe::ProbeResult>> futures;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      futures.push_back(promises[i].get_future());
      boost::asio::co_spawn(contexts_[(first + i) % contexts_.size()],
                            probeInto(&client, urls[i], &promises[i]), boost::asio::detached);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::optional<probe::ProbeResult>> outcomes(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      if (futures[i].wait_until(until) == std::future_status::ready) outcomes[i] = futures[i].get();
    }
    if (std::any_of(outcomes.begin(), outcomes.end(), [](auto& o) { return !o.has_value(); })) {
      // Coroutines still running refer to the promises: they must end first.
      for (auto& context : contexts_) context.stop();
      for (std::thread& thread : threads_) thread.join();
      threads_.clear();
    }
    return outcomes;
  }

  probe::ProbeResult probeOn(std::size_t loop, probe::Client& client, const std::string& url) {
    std::optional<probe::ProbeResult> outcome = probeAll(client, {url}, loop)[0];
    return outcome ? std::move(*outcome) : probe::ProbeResult{{}, sys::Error("test: no outcome")};
  }

 private:
  static boost::asio::awaitable<void> probeInto(probe::Client* client, std::string url,
                                                std::promise<probe::ProbeResult>* out) {
    out->set_value(co_await client->asyncProbe(sys::handOver(url), boost::asio::use_awaitable));
  }

  std::vector<boost::asio::io_context> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace probe_testing
