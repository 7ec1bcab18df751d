// Running probes to their end from a test: each on an event loop of the test's own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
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
  loop.run_for(std::chrono::seconds(30));
  return outcomes;
}

inline probe::ProbeResult runProbe(probe::Client& client, const std::string& url) {
  std::optional<probe::ProbeResult> outcome = runProbes(client, {url})[0];
  if (!outcome) return probe::ProbeResult{{}, sys::Error("test: no outcome")};
  return std::move(*outcome);
}

}  // namespace probe_testing
