#include "config/fleet.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>

#include "config/config.hpp"
#include "config/config_tag.hpp"
#include "config/document.hpp"
#include "config/settings.hpp"
#include "config/status_handler.hpp"
#include "platform/http/entity_tags.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/procfs/procfs.hpp"

namespace config {

namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a save waits, once etcd has committed it, for this node's file to hold it:
// the write is this node's own, so only a stalled disk takes this long.
constexpr std::chrono::seconds kApplyWait{15};
// Between two attempts to reach etcd after all of a call's attempts failed.
constexpr std::chrono::milliseconds kFirstRetry{200};
constexpr std::chrono::milliseconds kLastRetry{2000};

constexpr std::string_view kUnavailable =
    "the fleet's etcd can't be reached or has no quorum; nothing was saved";
// A save that reached etcd without an answer may still be committed (a proposal made
// before the quorum was lost): saying "nothing was saved" would be a guess.
constexpr std::string_view kUndecided =
    "the fleet's etcd has no quorum or did not answer in time; the save may still be "
    "committed, so load the configuration again before saving anew";

Fleet* active = nullptr;

// As a save without the fleet words it, so that clients see one text for one condition.
constexpr std::string_view kSavedSince =
    "someone else has saved the configuration since; load it again before saving";

// A test aid from the environment: a whole number, or 0 when unset or unreadable.
long testSetting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return 0;
  std::string_view text(value);
  long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size() ? number : 0;
}

// What one write of a fleet revision did, on the blocking pool.
struct Written {
  sys::Error error;
  std::size_t digest = 0;  // of the file's bytes as they now are
};

// The fleet's compact text, laid out as a save lays it out.
sys::Result<json::CanonicalText> readFleetText(std::string_view compact) {
  json::CanonicalReader reader(isConfigurationKind);
  std::size_t used = reader.feed(compact);
  reader.finish();
  sys::Result<json::CanonicalText> document = reader.take();
  if (document.ok() && !isConfigurationKind(document.value.kind())) {
    document.error = outermostKindError(document.value.kind());
  } else if (document.ok() &&
             compact.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    document.error = sys::Error("text after the document");
  }
  return document;
}

std::string indentedText(const json::CanonicalText& document) {
  std::string text;
  (void)document.writeIndented("", "  ", [&text](std::string_view piece) {
    text.append(piece);
    return sys::Error();
  });
  return text;
}

// Writes the fleet's document to the file through the crash-safe save, unless the file
// holds exactly its bytes already (a node restarted on the revision it had), so that the
// companion sees no change that isn't one.
Written writeRevision(const std::string& path, const std::string& compact) {
  Written written;
  sys::Result<json::CanonicalText> document = readFleetText(compact);
  if (!document.ok()) {
    written.error =
        sys::Error("the fleet's document is not a configuration: " + document.error.text());
    return written;
  }
  std::string text = indentedText(document.value);
  written.digest = std::hash<std::string>{}(text);
  sys::Result<std::string> current = LoadConfig(path);
  if (current.ok() && current.value == text) return written;
  written.error = SaveConfig(path, document.value);
  return written;
}

// What the registrar reads of this machine at each tick.
struct LocalState {
  bool running = false;
  std::vector<std::int64_t> pids;
  std::optional<std::size_t> fileDigest;  // none when the file can't be read
};

LocalState readLocalState(const std::string& path) {
  LocalState local;
  auto found = procfs::findProcesses(procfs::kRoot, companionName);
  if (found.ok()) {
    local.running = companionRunning(found.value);
    for (const procfs::Process& p : found.value) local.pids.push_back(p.pid);
  }
  sys::Result<std::string> file = LoadConfig(path);
  if (file.ok()) local.fileDigest = std::hash<std::string>{}(file.value);
  return local;
}

json::Value optionalText(const std::optional<std::string>& text) {
  return text ? json::Value(std::string_view(*text)) : json::Value();
}

}  // namespace

std::string nodeRecord(const NodeState& state) {
  json::Array pids;
  for (std::int64_t pid : state.pids) pids.emplace_back(pid);
  std::optional<std::string> appliedAt;
  if (state.appliedAt) appliedAt = procfs::utcText(*state.appliedAt);
  // In byte order of the keys, as every object is kept.
  json::Object members;
  members.push_back({"address", json::Value(std::string_view(state.address))});
  members.push_back({"applied_at", optionalText(appliedAt)});
  members.push_back({"applied_revision", json::Value(state.appliedRevision)});
  members.push_back({"apply_error", optionalText(state.applyError)});
  members.push_back({"file_differs", json::Value(state.fileDiffers)});
  members.push_back({"pids", json::Value(std::move(pids))});
  members.push_back({"running", json::Value(state.running)});
  members.push_back({"version", json::Value(std::string_view(state.version))});
  std::string out;
  (void)json::writeCompact(json::Value(std::move(members)), out);
  return out;
}

struct Fleet::Agent {
  explicit Agent(FleetOptions given)
      : options(std::move(given)),
        client(std::make_unique<etcd::Client>(options.endpoints, options.limits)),
        configKey(options.prefix + "config"),
        nodesPrefix(options.prefix + "nodes/"),
        nodeKey(nodesPrefix + options.name),
        poke(client->executor()) {
    state.address = options.address;
    state.version = options.version;
  }

  FleetOptions options;
  std::unique_ptr<etcd::Client> client;
  std::string configKey;
  std::string nodesPrefix;
  std::string nodeKey;
  NodeState state;

  // The newest revision of the key this node has taken in (applied, or failed to apply:
  // either way it has seen it), 0 once it has seen the key deleted: what a save without
  // a revision of its own is compared against.
  std::int64_t baseRevision = 0;
  std::optional<std::size_t> appliedDigest;  // of the file as the last apply left it

  // Revisions wait here for the one writer: only the newest, so none is written after
  // a newer one.
  struct Pending {
    std::int64_t revision;
    std::string text;
  };
  std::optional<Pending> pending;
  bool applying = false;
  std::int64_t failedRevision = 0;  // the newest revision whose apply failed
  std::set<asio::steady_timer*> waiters;

  std::int64_t lease = 0;  // 0: not registered
  std::string lastRecord;
  asio::steady_timer poke;  // the registrar's wait between ticks; cancelled to wake it

  void offer(std::int64_t revision, std::string text) {
    baseRevision = std::max(baseRevision, revision);
    if (revision <= state.appliedRevision || (pending && revision <= pending->revision)) return;
    pending = Pending{revision, std::move(text)};
    if (!applying) {
      applying = true;
      asio::co_spawn(client->executor(), drain(), asio::detached);
    }
  }

  asio::awaitable<void> drain() {
    while (pending && pending->revision > state.appliedRevision) {
      Pending next = std::move(*pending);
      pending.reset();
      auto write = [path = options.configPath, text = std::move(next.text)] {
        return writeRevision(path, text);
      };
      Written written = co_await http::runBlocking(sys::handOver(write));
      state.appliedAt = static_cast<std::int64_t>(std::time(nullptr));
      if (written.error) {
        failedRevision = std::max(failedRevision, next.revision);
        state.applyError =
            "revision " + std::to_string(next.revision) + ": " + written.error.text();
        logging::logLine("fleet: cannot apply " + *state.applyError);
      } else {
        state.appliedRevision = next.revision;
        state.applyError.reset();
        state.fileDiffers = false;
        appliedDigest = written.digest;
      }
      for (asio::steady_timer* waiter : waiters) waiter->cancel();
      poke.cancel();
    }
    applying = false;
  }

  // Until the file holds `revision` or a newer one, an apply of it failed, or the wait
  // is over; true in the first case.
  asio::awaitable<bool> applied(std::int64_t revision) {
    auto deadline = std::chrono::steady_clock::now() + kApplyWait;
    asio::steady_timer timer(client->executor(), deadline);
    while (state.appliedRevision < revision && failedRevision < revision &&
           std::chrono::steady_clock::now() < deadline) {
      waiters.insert(&timer);
      co_await timer.async_wait(kTuple);
      waiters.erase(&timer);
      timer.expires_at(deadline);
    }
    co_return state.appliedRevision >= revision;
  }

  asio::awaitable<void> pause(std::chrono::milliseconds& backoff) {
    asio::steady_timer timer(client->executor(), backoff);
    co_await timer.async_wait(kTuple);
    backoff = std::min(backoff * 2, kLastRetry);
  }

  // Reads the key, applies what is newer, and follows it from there; after any break
  // (a member gone, a compacted start) it reads the current value again, so that a
  // revision missed meanwhile is never waited for.
  asio::awaitable<void> watcher() {
    std::chrono::milliseconds backoff = kFirstRetry;
    for (;;) {
      etcd::Range whole;
      whole.key = configKey;
      etcd::Reply<etcd::RangeResult> current = co_await client->range(std::move(whole));
      if (!current.ok()) {
        co_await pause(backoff);
        continue;
      }
      if (current.value.kvs.empty()) {
        baseRevision = 0;
      } else {
        etcd::KeyValue& kv = current.value.kvs.front();
        offer(kv.modRevision, std::move(kv.value));
      }
      etcd::Client::OnMessage follow =
          [this](const etcd::WatchMessage& message) -> asio::awaitable<bool> {
        for (const etcd::WatchEvent& event : message.events) {
          if (event.deleted) {
            baseRevision = 0;  // the document stays in the file
          } else {
            offer(event.kv.modRevision, event.kv.value);
          }
        }
        co_return true;
      };
      etcd::Reply<bool> watched =
          co_await client->watch(configKey, current.value.revision + 1, std::move(follow));
      if (watched.failure == etcd::Failure::Compacted) {
        backoff = kFirstRetry;
        continue;
      }
      co_await pause(backoff);
    }
  }

  asio::awaitable<void> refreshLocal() {
    auto read = [path = options.configPath] { return readLocalState(path); };
    LocalState local = co_await http::runBlocking(sys::handOver(read));
    state.running = local.running;
    state.pids = std::move(local.pids);
    // Only a file that an apply wrote can differ from the fleet's document; one that
    // was never applied is this node's own until the first revision arrives.
    if (appliedDigest && !applying) state.fileDiffers = local.fileDigest != appliedDigest;
  }

  // Keeps the node's key under its lease, and the record current.
  asio::awaitable<void> registrar() {
    for (;;) {
      co_await refreshLocal();
      std::string record = nodeRecord(state);
      if (lease == 0) {
        etcd::Reply<etcd::Lease> granted = co_await client->grantLease(options.leaseTime.count());
        if (granted.ok()) {
          etcd::Reply<std::int64_t> put = co_await client->put(nodeKey, record, granted.value.id);
          if (put.ok()) {
            lease = granted.value.id;
            lastRecord = record;
            logging::logLine("fleet: registered as " + nodeKey);
          }
        }
      } else {
        etcd::Reply<etcd::Lease> kept = co_await client->keepAlive(lease);
        if (kept.ok() && kept.value.ttl == 0) {
          logging::logLine("fleet: the registration lapsed; registering again");
          lease = 0;
          continue;
        }
        if (!kept.ok()) {
          // The member may be gone while its watch stream looks open: watch elsewhere.
          client->abortWatches();
        } else if (record != lastRecord) {
          etcd::Reply<std::int64_t> put = co_await client->put(nodeKey, record, lease);
          if (put.ok()) lastRecord = record;
        }
      }
      poke.expires_after(options.tick);
      co_await poke.async_wait(kTuple);
    }
  }

  // The revision a save with an If-Match compares against, or nullopt when the If-Match
  // doesn't hold on the file. The file is compared as it stands and the revision is the
  // one applied before it was read: a file that holds a newer one by then gets a tag the
  // request can't name unless it saw that file, and an older one loses at etcd.
  asio::awaitable<std::optional<std::int64_t>> ifMatchBase(const std::string& ifMatch) {
    std::int64_t applied = state.appliedRevision;
    auto read = [path = options.configPath] { return LoadConfig(path); };
    sys::Result<std::string> file = co_await http::runBlocking(sys::handOver(read));
    if (!http::ifMatchHolds(ifMatch, file.ok() ? configTag(file.value) : ""))
      co_return std::nullopt;
    // A newer revision seen but not applied (not a configuration, or the key deleted)
    // stays what the save must replace.
    if (baseRevision == 0 || failedRevision >= baseRevision) co_return baseRevision;
    co_return applied;
  }

  asio::awaitable<FleetSaved> save(json::CanonicalText document, std::string ifMatch) {
    std::string text;
    (void)document.writeCompact([&text](std::string_view piece) {
      text.append(piece);
      return sys::Error();
    });
    document = json::CanonicalText();  // its memory back before the wait
    FleetSaved saved;
    std::int64_t base = baseRevision;
    if (!ifMatch.empty()) {
      std::optional<std::int64_t> named = co_await ifMatchBase(ifMatch);
      if (!named) {
        saved.status = 412;
        saved.message = kSavedSince;
        co_return saved;
      }
      base = *named;
    }
    etcd::Reply<etcd::TxnResult> txn = co_await client->putIfModRevision(configKey, text, base);
    if (!txn.ok()) {
      if (txn.failure == etcd::Failure::Refused &&
          txn.error.find("too large") != std::string::npos) {
        saved.status = 413;
        saved.message = "the configuration is too large for the fleet's etcd: " + txn.error;
      } else if (txn.failure == etcd::Failure::Refused) {
        saved.status = 500;
        saved.message = "the fleet's etcd refused the save: " + txn.error;
      } else if (txn.failure == etcd::Failure::Unknown) {
        saved.status = 503;
        saved.message = std::string(kUndecided) + " (" + txn.error + ")";
      } else {
        saved.status = 503;
        saved.message = std::string(kUnavailable) + " (" + txn.error + ")";
      }
      co_return saved;
    }
    std::int64_t revision = txn.value.revision;
    if (!txn.value.succeeded) {
      // A retried attempt finds its own earlier one committed: the key holds this very
      // text, put after the revision compared against.
      const std::vector<etcd::KeyValue>& now = txn.value.current;
      bool ours = !now.empty() && now.front().value == text && now.front().modRevision > base;
      if (!ours && txn.afterUncertainAttempt) {
        // An earlier attempt may have been committed and then overwritten by another
        // save: neither 412 nor 200 would be sure.
        saved.status = 503;
        saved.message = std::string(kUndecided) +
                        " (an attempt got no answer, and the fleet has moved past revision " +
                        std::to_string(base) + " since)";
        co_return saved;
      }
      if (!ours) {
        saved.status = 412;
        std::int64_t current = now.empty() ? 0 : now.front().modRevision;
        saved.message = std::string(kSavedSince) + " (the fleet is at revision " +
                        std::to_string(current) + ", this save was made on revision " +
                        std::to_string(base) + ")";
        co_return saved;
      }
      revision = now.front().modRevision;
    }
    saved.revision = revision;
    offer(revision, std::move(text));
    if (!co_await applied(revision)) {
      saved.status = 500;
      saved.message = "saved to the fleet at revision " + std::to_string(revision) +
                      ", but this node's file does not hold it: " +
                      state.applyError.value_or("the write did not finish in time");
    }
    co_return saved;
  }

  asio::awaitable<Listing> list() {
    std::vector<etcd::Range> ranges(2);
    ranges[0].key = configKey;
    ranges[0].keysOnly = true;
    ranges[1].key = nodesPrefix;
    ranges[1].prefix = true;
    etcd::Reply<std::vector<etcd::RangeResult>> read = co_await client->snapshot(std::move(ranges));
    Listing listing;
    if (!read.ok() || read.value.size() != 2) {
      listing.status = 503;
      listing.body = "the fleet's etcd can't be reached or has no quorum (" + read.error + ")";
      co_return listing;
    }
    std::int64_t revision = read.value[0].kvs.empty() ? 0 : read.value[0].kvs.front().modRevision;
    json::Array nodes;
    for (const etcd::KeyValue& kv : read.value[1].kvs) {
      std::string_view name = std::string_view(kv.key).substr(nodesPrefix.size());
      sys::Result<json::Value> record = json::read(kv.value);
      json::Object members;
      bool upToDate = false;
      if (record.ok() && record.value.kind() == json::Value::Kind::Object) {
        const json::Value* applied = record.value.find("applied_revision");
        const json::Value* differs = record.value.find("file_differs");
        upToDate = applied != nullptr && applied->kind() == json::Value::Kind::Number &&
                   static_cast<std::int64_t>(applied->asNumber()) == revision &&
                   !(differs != nullptr && differs->kind() == json::Value::Kind::Boolean &&
                     differs->asBoolean());
        for (const json::Member& member : record.value.asObject()) {
          std::string key(member.key.view());
          if (key == "name" || key == "up_to_date") continue;
          members.push_back({key, std::move(*record.value.find(key))});
        }
      }
      members.push_back({"name", json::Value(name)});
      members.push_back({"up_to_date", json::Value(upToDate)});
      std::sort(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) {
        return a.key.view() < b.key.view();
      });
      nodes.emplace_back(std::move(members));
    }
    json::Object top;
    top.push_back({"nodes", json::Value(std::move(nodes))});
    top.push_back({"revision", json::Value(revision)});
    (void)json::writeCompact(json::Value(std::move(top)), listing.body);
    co_return listing;
  }
};

sys::Result<std::unique_ptr<Fleet>> Fleet::start(FleetOptions options) {
  sys::Result<std::unique_ptr<Fleet>> started;
  auto agent = std::make_unique<Agent>(std::move(options));
  if (agent->client->error) {
    started.error = agent->client->error;
    return started;
  }
  Agent* running = agent.get();
  asio::co_spawn(running->client->executor(), running->watcher(), asio::detached);
  asio::co_spawn(running->client->executor(), running->registrar(), asio::detached);
  started.value.reset(new Fleet(std::move(agent)));
  return started;
}

Fleet::Fleet(std::unique_ptr<Agent> agent) : agent_(std::move(agent)) {}

Fleet::~Fleet() = default;

asio::awaitable<FleetSaved> Fleet::save(json::CanonicalText document, std::string ifMatch) {
  Agent* agent = agent_.get();
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary's captures
  // twice.
  auto call = [agent, document = std::move(document), ifMatch = std::move(ifMatch)]() mutable {
    return agent->save(std::move(document), std::move(ifMatch));
  };
  co_return co_await agent->client->run(std::move(call));
}

asio::awaitable<Fleet::Listing> Fleet::list() {
  Agent* agent = agent_.get();
  co_return co_await agent->client->run([agent] { return agent->list(); });
}

std::string fleetAddress(std::string_view listenAddress, std::uint16_t port,
                         std::string_view hostName) {
  std::string_view host = listenAddress.substr(0, listenAddress.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string name(host.empty() || host == "0.0.0.0" || host == "::" ? hostName : host);
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return "http://" + name + ":" + std::to_string(port) + "/";
}

sys::Error startFleet(const CommandLine& line, std::uint16_t port, std::string version) {
  FleetOptions options;
  options.endpoints = line.fleetEndpoints;
  options.name = line.fleetName;
  options.prefix = line.fleetPrefix;
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  options.address = fleetAddress(serverAddr, port, host);
  while (!version.empty() && version.back() == '\n') version.pop_back();
  options.version = std::move(version);
  options.configPath = configPath;
  // Test aids: a shorter lease and tick, so that a lapse is seen within seconds, and a
  // shorter attempt, so that a cluster without quorum is told sooner.
  if (long seconds = testSetting("CONFIG_SERVER_FLEET_LEASE_SECONDS"); seconds > 0) {
    options.leaseTime = std::chrono::seconds(seconds);
  }
  if (long ms = testSetting("CONFIG_SERVER_FLEET_TICK_MS"); ms > 0) {
    options.tick = std::chrono::milliseconds(ms);
  }
  if (long ms = testSetting("CONFIG_SERVER_FLEET_ATTEMPT_MS"); ms > 0) {
    options.limits.attemptTime = std::chrono::milliseconds(ms);
  }
  auto started = Fleet::start(std::move(options));
  if (!started.ok()) return started.error;
  setActiveFleet(started.value.release());  // never destroyed: its thread runs to the exit
  return sys::Error();
}

Fleet* activeFleet() { return active; }
void setActiveFleet(Fleet* fleet) { active = fleet; }

}  // namespace config
