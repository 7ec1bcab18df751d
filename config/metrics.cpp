/*
 * Counts what the server does and renders it as one metrics page. Each event loop gets an observer
 * with counters that it alone writes, so counting a request needs no sharing between loops;
 * render() adds them up. Writes of the configuration file are counted apart, in process-wide
 * shared counters, and connections, companion processes, probes and sign-in refusals are asked for
 * at render time. countRoutes() must come before the loops get their observers, as their arrays
 * are sized by the route table.
 */
#include "config/metrics.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <span>

#include "config/settings.hpp"
#include "config/status_handler.hpp"
#include "platform/probe/probe.hpp"
#include "platform/procfs/procfs.hpp"

namespace config {
namespace {

using metrics::Exposition;
using metrics::OwnedCounter;
using Type = Exposition::Type;

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT", "TRACE"};
// A method outside the list shares one slot, so clients that invent method names can't make the
// arrays or the page grow.
constexpr std::size_t kMethodSlots = kMethods.size() + 1;  // the last: "other"

// The codes this server answers with; any other is counted as "other".
constexpr std::array<int, 27> kCodes = {200, 204, 206, 301, 304, 400, 401, 403, 404,
                                        405, 408, 409, 411, 412, 413, 414, 415, 416,
                                        421, 428, 431, 500, 501, 502, 503, 504, 505};
constexpr std::size_t kCodeSlots = kCodes.size() + 1;

// Seconds, as Prometheus's own client libraries choose them, with finer steps below
// 5 ms, where this server's requests mostly fall.
constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// The extra bucket takes what is longer than the last bound, 10 s.
constexpr std::size_t kBucketSlots = kBounds.size() + 1;

// The bounds as whole nanoseconds, worked out once, so that observing a duration compares
// integers. Rounding matters: a product such as 0.0025 * 1e9 may land just under 2500000, and a
// plain cast would then drop a nanosecond.
const std::array<std::uint64_t, kBounds.size()>& boundNanos() {
  static const auto nanos = [] {
    std::array<std::uint64_t, kBounds.size()> out{};
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
      out[i] = static_cast<std::uint64_t>(std::llround(kBounds[i] * 1e9));
    }
    return out;
  }();
  return nanos;
}

std::size_t methodSlot(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size();
}

std::size_t codeSlot(int code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == code) return i;
  }
  return kCodes.size();
}

// The reverse of codeSlot: slot 8 gives "404", and slot 27, past the list, "other".
std::string codeText(std::size_t slot) {
  return slot < kCodes.size() ? std::to_string(kCodes[slot]) : "other";
}

// Durations with one writer.
struct OwnedHistogram {
  std::array<OwnedCounter, kBucketSlots> buckets;
  OwnedCounter nanos;

  void observe(std::chrono::nanoseconds took) {
    // A negative duration counts as zero; cast to unsigned as it is, it would become a huge
    // number, land in the last bucket and ruin the sum.
    auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0));
    // One bucket goes up for each duration, not every bucket above it: 3 ms is 3000000 ns, between
    // the bounds 2.5 ms and 5 ms, and raises bucket 3 alone.
    buckets[metrics::bucketOf(boundNanos(), ns)].add();
    nanos.add(ns);
  }
};

// Durations with writers on any thread.
struct SharedHistogram {
  std::array<metrics::SharedCounter, kBucketSlots> buckets;
  metrics::SharedCounter nanos;

  // The bucket and the sum are two separate additions, so a page rendered between them can show
  // one without the other.
  void observe(std::chrono::nanoseconds took) {
    auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0));
    buckets[metrics::bucketOf(boundNanos(), ns)].add();
    nanos.add(ns);
  }
};

metrics::HistogramValues emptyHistogram() {
  return {.bounds = kBounds, .counts = std::vector<std::uint64_t>(kBucketSlots, 0), .sum = 0};
}

// Adds to what `values` already holds, so calling it for each loop in turn gives the total.
// `values` must come from emptyHistogram(), which sizes its counts. The sum turns from nanoseconds
// to seconds here: 2500000000 becomes 2.5.
template <class Histogram>
void addTo(metrics::HistogramValues& values, const Histogram& histogram) {
  for (std::size_t i = 0; i < kBucketSlots; ++i) values.counts[i] += histogram.buckets[i].value();
  values.sum += static_cast<double>(histogram.nanos.value()) / 1e9;
}

struct SaveWrites {
  metrics::SharedCounter written;
  metrics::SharedCounter failed;
  SharedHistogram durations;
  // Zero until the first write succeeds.
  std::atomic<std::int64_t> lastSuccessNs{0};
};

SaveWrites& saveWrites() {
  static SaveWrites* writes = new SaveWrites();  // the writer's thread may use it until the exit
  return *writes;
}

// The largest size_t: it equals no index that routeIndex() returns and fails every `< routeSlots`
// check.
constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

// The outcomes each family lists, printed even at zero. The save and probe histograms take these
// codes only, so a POST answered 403 counts as a request but not as a save.
constexpr std::array<int, 5> kSaveOutcomes = {200, 400, 412, 500, 503};
constexpr std::array<int, 3> kProbeOutcomes = {200, 502, 503};
constexpr std::array<int, 2> kControlOutcomes = {200, 500};

bool isOneOf(int code, std::span<const int> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// A failed write raises its own counter and nothing else: its duration stays out of the histogram
// and the time of the last success stands.
void countSaveWrite(std::chrono::nanoseconds took, bool succeeded) {
  SaveWrites& writes = saveWrites();
  if (!succeeded) {
    writes.failed.add();
    return;
  }
  writes.written.add();
  writes.durations.observe(took);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Relaxed order is enough, since no other data is read on the strength of this value.
  writes.lastSuccessNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                             std::memory_order_relaxed);
}

// One loop's counts; only that loop writes them.
struct Metrics::Loop final : http::ExchangeObserver {
  // The request counts are one flat array of routes by methods by codes: with 12 routes and the
  // slot for none, 13 * 10 * 28 = 3640 counters. `routeSlots` must include that extra slot, which
  // routeIndex() can return.
  Loop(const Metrics& owner, std::size_t routeSlots)
      : owner(owner),
        routeSlots(routeSlots),
        requests(new OwnedCounter[routeSlots * kMethodSlots * kCodeSlots]),
        durations(new OwnedHistogram[routeSlots]) {}

  void exchanged(const http::Exchange& exchange) override {
    std::size_t route = owner.routeIndex(exchange.notes->route);
    std::size_t method = methodSlot(exchange.method);
    // Code varies fastest, then method, then route: route 2, POST (slot 2) and 404 (slot 8) give
    // (2 * 10 + 2) * 28 + 8 = 624. requestCount() and render() use the same formula, so all three
    // must change together.
    requests[(route * kMethodSlots + method) * kCodeSlots + codeSlot(exchange.status)].add();
    durations[route].observe(exchange.duration);
    // Reading the configuration shares the save's path, hence the test for POST. When a path isn't
    // in the table its index is kNoRoute, and the branch is never taken.
    if (route == owner.configRoute && exchange.method == "POST" &&
        isOneOf(exchange.status, kSaveOutcomes)) {
      saves.observe(exchange.duration);
    } else if (route == owner.pingRoute && isOneOf(exchange.status, kProbeOutcomes)) {
      probes.observe(exchange.duration);
    }
  }

  std::uint64_t requestCount(std::size_t route, std::size_t method, std::size_t code) const {
    return requests[(route * kMethodSlots + method) * kCodeSlots + code].value();
  }

  const Metrics& owner;
  std::size_t routeSlots;
  std::unique_ptr<OwnedCounter[]> requests;
  std::unique_ptr<OwnedHistogram[]> durations;
  OwnedHistogram saves;
  OwnedHistogram probes;
};

// A route's place in this list is its index in every loop's arrays, so the list must not change
// once a loop has its observer. The views aren't copied: the text they point to has to outlive
// this object.
void Metrics::countRoutes(std::vector<std::string_view> routes) {
  routes_ = std::move(routes);
  auto find = [this](std::string_view path) {
    auto at = std::find(routes_.begin(), routes_.end(), path);
    return at == routes_.end() ? kNoRoute : static_cast<std::size_t>(at - routes_.begin());
  };
  configRoute = find("/api/config");
  pingRoute = find("/_ping");
  startRoute = find("/api/start");
  stopRoute = find("/api/stop");
  restartRoute = find("/api/restart");
}

// Both are defined here because the loops are held by unique_ptr and Loop is a complete type only
// in this file.
Metrics::Metrics() = default;
Metrics::~Metrics() = default;

// The notes point into the route table itself: compared by address first.
std::size_t Metrics::routeIndex(std::string_view route) const {
  // Comparing pointer and length settles the usual case without reading any characters.
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].data() == route.data() && routes_[i].size() == route.size()) return i;
  }
  // A request that matched no route goes to the extra slot, without the comparisons by text below.
  if (route.empty()) return routes_.size();
  // The same text held at another address still finds its route.
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i] == route) return i;
  }
  return routes_.size();
}

http::ObserverFor Metrics::observerFor() {
  return [this](std::size_t, std::size_t) -> http::ExchangeObserver* {
    // This adds to loops_ without a lock, so observers must be made one at a time and before
    // anything renders. The pointer handed out stays good when the vector grows, as each Loop has
    // its own allocation. The lambda keeps `this`, so the Metrics object must stay where it is.
    loops_.push_back(std::make_unique<Loop>(*this, routes_.size() + 1));
    return loops_.back().get();
  };
}

// The loops go on counting meanwhile, so the page isn't a snapshot of one instant.
std::string Metrics::render(metrics::Format format) const {
  Exposition out(format);
  std::size_t routeSlots = routes_.size() + 1;
  auto routeName = [this](std::size_t route) {
    return route < routes_.size() ? routes_[route] : std::string_view("none");
  };
  // Summed over the loops once.
  std::vector<std::uint64_t> requests(routeSlots * kMethodSlots * kCodeSlots, 0);
  std::vector<metrics::HistogramValues> durations(routeSlots, emptyHistogram());
  metrics::HistogramValues saves = emptyHistogram();
  metrics::HistogramValues probes = emptyHistogram();
  for (const auto& loop : loops_) {
    for (std::size_t i = 0; i < requests.size(); ++i) requests[i] += loop->requests[i].value();
    for (std::size_t r = 0; r < routeSlots; ++r) addTo(durations[r], loop->durations[r]);
    addTo(saves, loop->saves);
    addTo(probes, loop->probes);
  }
  // The figures by code for saves, controls and pings come from these same sums, so they agree
  // with the request counts on the page.
  auto count = [&](std::size_t route, std::size_t method, std::size_t code) {
    return requests[(route * kMethodSlots + method) * kCodeSlots + code];
  };
  // Over every method.
  auto routeCount = [&](std::size_t route, int code) {
    std::uint64_t total = 0;
    // A path missing from the table has the index kNoRoute, which would read far outside the
    // vector; it counts as zero instead.
    if (route >= routeSlots) return total;
    for (std::size_t m = 0; m < kMethodSlots; ++m) total += count(route, m, codeSlot(code));
    return total;
  };

  out.family("config_server_requests", Type::Counter,
             "Requests answered, by route, method and status code.");
  for (std::size_t r = 0; r < routeSlots; ++r) {
    for (std::size_t m = 0; m < kMethodSlots; ++m) {
      for (std::size_t c = 0; c < kCodeSlots; ++c) {
        std::uint64_t n = count(r, m, c);
        // Most combinations of route, method and code never happen, and printing each as zero
        // would add thousands of lines.
        if (n == 0) continue;
        std::string code = codeText(c);
        out.sample({{"route", routeName(r)},
                    {"method", m < kMethods.size() ? kMethods[m] : "other"},
                    {"code", code}},
                   n);
      }
    }
  }
  out.family("config_server_request_duration_seconds", Type::Histogram,
             "Time from a request's first bytes to its reply's last, by route.");
  for (std::size_t r = 0; r < routeSlots; ++r)
    out.histogram({{"route", routeName(r)}}, durations[r]);

  http::Server::ConnectionCounts connections;
  // Until watch() has given a server, the counts keep their initial values.
  if (server_ != nullptr) connections = server_->connectionCounts();
  out.family("config_server_connections_open", Type::Gauge, "Client connections open now.");
  out.sample(connections.open);
  out.family("config_server_connections_accepted", Type::Counter, "Client connections accepted.");
  out.sample(connections.accepted);

  out.family("config_server_saves", Type::Counter,
             "Saves of the configuration (POST /api/config), by status code.");
  for (int code : kSaveOutcomes) {
    std::string text = std::to_string(code);
    // count() doesn't check its indexes, so a missing configuration route has to be caught here.
    std::uint64_t n =
        configRoute < routeSlots ? count(configRoute, methodSlot("POST"), codeSlot(code)) : 0;
    out.sample({{"code", text}}, n);
  }
  out.family("config_server_save_duration_seconds", Type::Histogram,
             "Time from a save's first bytes to its reply's last.");
  out.histogram({}, saves);
  const SaveWrites& writes = saveWrites();
  out.family("config_server_save_groups_written", Type::Counter,
             "Documents written durably, one for each group of saves that waited together.");
  out.sample(writes.written.value());
  out.family("config_server_save_groups_failed", Type::Counter,
             "Writes of a group of saves that failed.");
  out.sample(writes.failed.value());
  metrics::HistogramValues fsync = emptyHistogram();
  addTo(fsync, writes.durations);
  out.family("config_server_save_fsync_seconds", Type::Histogram,
             "Time to make a group's document durable: write, fsync, rename and the "
             "directory's fsync.");
  out.histogram({}, fsync);
  struct stat info {};
  // When the file can't be looked up the family is left out, so a missing file can't be taken for
  // an empty one.
  if (::stat(configPath.c_str(), &info) == 0) {
    out.family("config_server_config_size_bytes", Type::Gauge,
               "Size of the configuration file in bytes.");
    out.sample(static_cast<std::uint64_t>(info.st_size));
  }
  // Left out before the first successful write of this process: a zero would read as a save in
  // 1970.
  if (std::int64_t last = writes.lastSuccessNs.load(std::memory_order_relaxed); last > 0) {
    out.family("config_server_last_save_timestamp_seconds", Type::Gauge,
               "When the last successful save was written, in seconds since the epoch.");
    out.sample(static_cast<double>(last) / 1e9);
  }

  // The processes that a stop would signal, as /api/status lists them.
  sys::Result<std::vector<procfs::Process>> found =
      procfs::findProcesses(procfs::kRoot, companionName);
  // When the processes can't be listed both families are left out, so that "unknown" doesn't look
  // like "not running".
  if (found.ok()) {
    static constexpr std::array<char, 10> kStates = {'R', 'S', 'D', 'T', 't',
                                                     'Z', 'X', 'P', 'I', '?'};
    std::array<std::uint64_t, kStates.size()> byState{};
    bool running = false;
    for (const procfs::Process& p : found.value) {
      // A zombie has already exited and only waits to be reaped. With zombies alone the gauge
      // below is 0, though they still show in the counts by state.
      running = running || p.state != 'Z';
      std::string_view name = procfs::stateName(p.state);
      for (std::size_t i = 0; i < kStates.size(); ++i) {
        // Compared by name, not by letter, so a letter outside the table still counts if its name
        // is listed. The break keeps a process from being counted twice.
        if (procfs::stateName(kStates[i]) == name) {
          ++byState[i];
          break;
        }
      }
    }
    out.family("config_server_companion_processes", Type::Gauge,
               "Processes that a stop would signal, by state.");
    for (std::size_t i = 0; i < kStates.size(); ++i) {
      out.sample({{"state", procfs::stateName(kStates[i])}}, byState[i]);
    }
    out.family("config_server_companion_running", Type::Gauge,
               "1 when a companion process runs (one that is not a zombie), else 0.");
    out.sample(std::uint64_t{running ? 1u : 0u});
  }
  // Sums over every method, since the start and stop routes don't restrict theirs. Both outcomes
  // are printed even when the route is missing, as zeros.
  auto controls = [&](std::string_view name, std::string_view help, std::size_t route) {
    out.family(name, Type::Counter, help);
    for (int code : kControlOutcomes) {
      std::string text = std::to_string(code);
      out.sample({{"code", text}}, routeCount(route, code));
    }
  };
  controls("config_server_companion_starts", "Starts asked for (/api/start), by status code.",
           startRoute);
  controls("config_server_companion_stops", "Stops asked for (/api/stop), by status code.",
           stopRoute);
  controls("config_server_companion_restarts", "Restarts asked for (/api/restart), by status code.",
           restartRoute);

  out.family("config_server_probes", Type::Counter, "Pings relayed (/_ping), by status code.");
  for (int code : kProbeOutcomes) {
    std::string text = std::to_string(code);
    out.sample({{"code", text}}, routeCount(pingRoute, code));
  }
  out.family("config_server_probe_duration_seconds", Type::Histogram,
             "Time from a ping's first bytes to its reply's last.");
  out.histogram({}, probes);
  // Read once, so that running and waiting probes come from the same reading.
  probe::Client::Load load = probe::Client::shared().load();
  out.family("config_server_probes_in_flight", Type::Gauge, "Probes running now.");
  out.sample(static_cast<std::uint64_t>(load.inFlight));
  out.family("config_server_probes_waiting", Type::Gauge, "Probes waiting for a slot now.");
  out.sample(static_cast<std::uint64_t>(load.waiting));

  out.family("config_server_sign_in_refusals", Type::Counter,
             "Requests refused by sign-in, by reason.");
  for (std::size_t i = 0; i < SignIn::kRefusalKinds; ++i) {
    // Relies on the refusal kinds being numbered from 0 without gaps. With sign-in off each reason
    // is still listed, at zero.
    auto reason = static_cast<SignIn::Refusal>(i);
    out.sample({{"reason", SignIn::refusalName(reason)}},
               signIn_ != nullptr ? signIn_->refusals(reason) : std::uint64_t{0});
  }

  metrics::writeProcessMetrics(out);
  return out.finish();
}

}  // namespace config
