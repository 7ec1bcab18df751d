// What a scrape of /metrics shows: requests by route, method and status code and their
// durations, connections, saves, the companion, probes, sign-in refusals and the
// process itself.
//
// Requests are counted by the observer of each event loop (per-loop counters, one
// writer each), and the scrape sums the loops: a request costs no shared write. Saves,
// probes and the companion's starts, stops and restarts are requests too, counted under
// their routes' status codes; the writes of saves (rare) and sign-in refusals are
// counted where they happen. Label values come from fixed sets: the route table's
// paths ("/" every path the table doesn't name, "none" a request refused or redirected
// before any route), a list of methods and of status codes, each with "other" for the
// rest, so that no client can make the set grow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/sign_in.hpp"
#include "platform/http/http.hpp"
#include "platform/metrics/metrics.hpp"

namespace config {

// The writes of saves (each writes one group's document), counted on the writer's
// thread.
void countSaveWrite(std::chrono::nanoseconds took, bool succeeded);

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // `routes`: the route table's paths (http::Router::paths()), whose texts the route
  // notes of exchanges point into; the table must outlive this. Before observerFor().
  void countRoutes(std::vector<std::string_view> routes);
  // For ServerOptions::observers; call listen() with it once.
  http::ObserverFor observerFor();
  // What the scrape also reads; each may be left unset (null).
  void watch(const http::Server* server) { server_ = server; }
  void watch(const SignIn* signIn) { signIn_ = signIn; }

  // The scrape's text. Blocking: it reads /proc and the configuration file's size.
  std::string render(metrics::Format format) const;

  struct Loop;

 private:
  std::size_t routeIndex(std::string_view route) const;

  std::vector<std::string_view> routes_;
  // Indices into routes_ of the routes counted on their own; SIZE_MAX when absent.
  std::size_t configRoute = SIZE_MAX;
  std::size_t pingRoute = SIZE_MAX;
  std::size_t startRoute = SIZE_MAX;
  std::size_t stopRoute = SIZE_MAX;
  std::size_t restartRoute = SIZE_MAX;
  std::vector<std::unique_ptr<Loop>> loops_;
  const http::Server* server_ = nullptr;
  const SignIn* signIn_ = nullptr;
};

}  // namespace config
