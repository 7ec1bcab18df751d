// The probe client: on each event loop, a Lane that sends the requests of probes on a
// curl multi handle of the loop's own.
//
// A loop's requests live in its Lane, found through a service of the loop's io_context
// (one Lane per client and loop), and only the loop's thread touches a Lane: curl allows
// a handle to be used by one thread at a time, and so the connection cache, DNS cache
// and TLS sessions of a loop need no locks. Its Reactor waits for curl's sockets and
// timer on the loop; what a request sends and what follows its reply is request.cpp's.
//
// Loops share the client's settings, its spare handles and the loops alive, under the
// client's mutex, the slots for probes in flight (Admission) and the index of idle
// connections (IdlePool). A request whose destination has an idle connection on another
// loop is handed to that loop, where curl finds the connection in its cache; the outcome
// goes back to the loop that started the probe, which keeps its completion meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/probe/admission.hpp"
#include "platform/probe/curl_api.hpp"
#include "platform/probe/idle_pool.hpp"
#include "platform/probe/internal.hpp"
#include "platform/probe/probe.hpp"
#include "platform/probe/reactor.hpp"
#include "platform/probe/request.hpp"

namespace probe {
namespace {

// The outcome of a probe that got no reply.
ProbeResult failure(sys::Error reason) {
  ProbeResult outcome;
  outcome.error = std::move(reason);
  return outcome;
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    // Every name but "." and ".." is a descriptor's number.
    const char* name = entry->d_name;
    int fd = -1;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), fd);
    if (ec == std::errc() && *end == '\0' && fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// curl_multi_init opens the socket pair behind curl_multi_wakeup without close-on-exec,
// and children the server starts must not inherit it. Whatever sockets appeared while
// it ran get the flag (a socket another thread opened meanwhile loses nothing by it).
std::vector<CURLM*> newMultiHandles(const detail::CurlApi& api, std::size_t count) {
  std::vector<int> before = openDescriptors();
  std::vector<CURLM*> made;
  for (std::size_t i = 0; i < count; ++i) {
    if (CURLM* multi = api.multiInit()) made.push_back(multi);
  }
  for (int fd : openDescriptors()) {
    struct stat info {};
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return made;
}

}  // namespace

struct Lane;

// A multi handle and the TLS sessions of its requests. It serves one loop at a time and
// keeps its pooled connections when it passes to another.
struct Engine {
  Engine(const detail::CurlApi* api, CURLM* multi) : api(api), multi(multi) {
    share = api->shareInit();
    // A bound above the pool's own, which decides what stays open.
    api->multiSetopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleConnections));
    // Used by one loop at a time, so no lock callbacks.
    api->shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Engine() {
    api->multiCleanup(multi);
    api->shareCleanup(share);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const detail::CurlApi* const api;
  CURLM* const multi;
  CURLSH* share = nullptr;
  Lane* lane = nullptr;  // the loop that drives it, if any
  // The connection sockets curl opened through it and has not closed yet, each with a
  // number of its own (a socket's fd may be reused once curl has closed it). They stay
  // watched between the transfers that use them.
  std::unordered_map<curl_socket_t, std::uint64_t> sockets;
  std::uint64_t lastSerial = 0;
  // Sockets the pool has shut down (past their idle time, or without a place), which curl
  // still keeps until it next checks its cache or cleans up.
  std::unordered_set<curl_socket_t> closed;
  // The idle connections it kept while no loop drove it.
  std::vector<detail::IdlePool::Connection> parked;

  bool holds(curl_socket_t fd, std::uint64_t serial) const {
    auto found = sockets.find(fd);
    return found != sockets.end() && found->second == serial && closed.count(fd) == 0;
  }
};

// A probe, and where it runs.
struct Probe : detail::Request {
  Lane* home = nullptr;              // the loop that started it, where it completes
  std::uint64_t id = 0;              // its number there while it runs elsewhere
  Lane* lane = nullptr;              // the loop its request runs on
  std::unique_ptr<Completion> done;  // held by its home loop while it runs elsewhere
  bool reserved = false;             // a place in the pool waits for this request's connection
  // The idle connection taken from the pool for this request, if any.
  std::optional<detail::IdlePool::Connection> taken;
};

// What every loop's probes of one client share.
struct Client::Impl {
  explicit Impl(Settings given)
      : settings(atLeastOneSlot(std::move(given))),
        proxies(settings.proxies),
        admission(settings.maxInFlight),
        pool(detail::IdlePool::Limits{kMaxIdleConnections, kMaxIdlePerDestination,
                                      settings.idleLimit}) {}
  static Settings atLeastOneSlot(Settings given) {
    given.maxInFlight = std::max<std::size_t>(given.maxInFlight, 1);
    given.idleLimit = std::max(given.idleLimit, std::chrono::milliseconds(1));
    return given;
  }

  // The Lane of `holder` if its loop still runs. Under `mutex`: while it is held, that
  // loop cannot end, and a handler posted to it will run or be destroyed with it.
  Lane* liveLocked(const void* holder) const;

  const Settings settings;
  const ProxySelector proxies;
  detail::Admission admission;
  detail::IdlePool pool;

  std::mutex mutex;
  std::vector<std::unique_ptr<Engine>>
      spare;                // handles no loop drives: not yet taken, or left by loops that ended
  bool primed = false;      // the first probe has made the handles
  std::vector<Lane*> live;  // the Lanes whose loops run
};

// A probe on its way to the loop that holds its connection. If that loop ends before it
// arrives, the probe fails and its slot goes on.
struct Transit {
  Transit(Lane* to, Client::Impl* client, std::unique_ptr<Probe> probe)
      : to(to), client(client), probe(std::move(probe)) {}
  Transit(Transit&&) = default;
  Transit& operator=(Transit&&) = delete;
  Transit(const Transit&) = delete;
  ~Transit();
  void operator()();

  Lane* to;
  Client::Impl* client;
  std::unique_ptr<Probe> probe;
};

// The probes of one client on one loop, and the loop's side of curl's sockets and timer.
struct Lane final : detail::Admission::Member, detail::Reactor::Owner, detail::HeadListener {
  Lane(std::shared_ptr<Client::Impl> client, asio::any_io_executor executor)
      : client(std::move(client)),
        executor(std::move(executor)),
        reactor(this->executor, *this),
        slotTimer(this->executor),
        idleTimer(this->executor) {}

  // Loads curl and sets up the multi handle: the loop's first probe.
  void open() {
    const sys::Result<detail::CurlApi>& loaded = detail::curlFrom(client->settings.curlLibrary);
    if (!loaded.ok()) {
      refusal = loaded.error;
      return;
    }
    api = &loaded.value;
    {
      std::lock_guard<std::mutex> lock(client->mutex);
      client->live.push_back(this);
    }
    (void)haveEngine();
  }

  // The loop's handle, made now if it has none: one that could not be made (no
  // descriptors for its socket pair) is tried again at the next probe. The failure's
  // text when there is still none.
  std::string haveEngine() {
    if (engine != nullptr) return "";
    errno = 0;
    std::unique_ptr<Engine> taken = takeEngine();
    if (taken == nullptr) {
      int cause = errno;
      return "cannot make a curl handle" + (cause != 0 ? ": " + sys::errnoText(cause) : "");
    }
    drive(std::move(taken));
    return "";
  }

  // A spare handle, or a new one when there is none.
  std::unique_ptr<Engine> takeEngine() {
    std::lock_guard<std::mutex> lock(client->mutex);
    if (client->spare.empty()) {
      // The first probe makes a handle for every loop; a loop that comes later than
      // expected, or whose handle was retired, makes its own.
      std::size_t count = client->primed ? 1 : client->settings.loops;
      client->primed = true;
      for (CURLM* multi : newMultiHandles(*api, std::max<std::size_t>(count, 1))) {
        client->spare.push_back(std::make_unique<Engine>(api, multi));
      }
    }
    if (client->spare.empty()) return nullptr;
    std::unique_ptr<Engine> taken = std::move(client->spare.back());
    client->spare.pop_back();
    return taken;
  }

  // Makes `taken` this loop's handle; the idle connections it brings join the pool.
  void drive(std::unique_ptr<Engine> taken) {
    engine = std::move(taken);
    engine->lane = this;
    reactor.drive(*api, engine->multi);
    std::vector<detail::IdlePool::Connection> parked = std::move(engine->parked);
    engine->parked.clear();
    auto now = std::chrono::steady_clock::now();
    for (detail::IdlePool::Connection& connection : parked) {
      curl_socket_t fd = connection.fd;
      if (!engine->holds(fd, connection.serial)) continue;
      connection.holder = this;
      bool fresh = now - connection.since < client->settings.idleLimit;
      if (!fresh || !client->pool.put(std::move(connection), false)) shutDown(fd);
    }
    armIdleTimer();
  }

  // The loop ends: its probes end unanswered (those of other loops fail), their slots go
  // to other loops, and the handle goes to the spares with its pooled connections.
  void close() {
    closing = true;
    reactor.close();
    slotTimer.cancel();
    idleTimer.cancel();
    {
      std::lock_guard<std::mutex> lock(client->mutex);
      auto& live = client->live;
      live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
    std::size_t held = 0;
    if (engine != nullptr) {
      for (auto& [raw, probe] : probes) {
        if (probe->easy != nullptr) api->multiRemoveHandle(engine->multi, probe->easy);
      }
    }
    held = probes.size();
    for (auto& [raw, probe] : probes) {
      if (probe->home != this) {
        std::string text = detail::shown(*probe) + ": event loop ended";
        deliver(std::move(probe), failure(sys::Error(std::move(text))));
      }
    }
    probes.clear();
    waiting.clear();
    parkedDone.clear();
    client->admission.leave(*this, held);
    {
      std::lock_guard<std::mutex> lock(client->mutex);
      if (engine != nullptr) {
        detail::Reactor::letGo(*api, engine->multi);
        engine->lane = nullptr;
        engine->parked = client->pool.takeAll(this);
        client->spare.push_back(std::move(engine));
      }
    }
  }

  void start(std::unique_ptr<Probe> probe) {
    probe->home = this;
    probe->id = ++lastId;
    if (api == nullptr) {
      // Without a libcurl every probe fails, with the reason it could not be loaded.
      complete(std::move(probe), failure(refusal));
      return;
    }
    probe->api = api;
    if (client->admission.acquire(*this)) {
      run(std::move(probe));
      return;
    }
    waiting.push_back(std::move(probe));
    armSlotTimer();
  }

  // ---- Slots ----

  // Starts the probes that slots were granted to, oldest first.
  void startGranted() {
    if (admitting || closing) return;  // the loop below, further up the stack, takes them
    admitting = true;
    for (;;) {
      std::size_t count = client->admission.takeGranted(*this, waiting.size());
      if (count == 0) break;
      auto now = std::chrono::steady_clock::now();
      for (; count > 0; --count) {
        std::unique_ptr<Probe> probe = std::move(waiting.front());
        waiting.pop_front();
        if (probe->deadline > now) {
          run(std::move(probe));
          continue;
        }
        // Its time ran out as the slot came: the slot goes on.
        std::string text = detail::shown(*probe) + ": too many probes in flight";
        complete(std::move(probe), failure(sys::Error(std::move(text))));
        // Given back to this loop, it is counted among its grants and taken next round.
        (void)client->admission.release(this);
      }
    }
    admitting = false;
    armSlotTimer();
  }

  void releaseSlot() {
    if (client->admission.release(this)) startGranted();
  }

  // Under the admission's lock, so this loop cannot end meanwhile.
  void wake() override {
    asio::post(executor, [this] { startGranted(); });
  }

  // The first waiting probe's time runs out at slotDue.
  void armSlotTimer() {
    if (waiting.empty() || closing) return;
    auto due = waiting.front()->deadline;
    if (slotTimerSet && slotDue == due) return;
    slotTimerSet = true;
    slotDue = due;
    slotTimer.expires_at(due);
    slotTimer.async_wait([this, due](const boost::system::error_code& ec) {
      if (ec || !slotTimerSet || slotDue != due) return;
      slotTimerSet = false;
      expireWaiting();
    });
  }

  // Waiting probes whose time ran out fail without having sent anything.
  void expireWaiting() {
    auto now = std::chrono::steady_clock::now();
    bool mine = false;
    while (!waiting.empty() && waiting.front()->deadline <= now) {
      mine = client->admission.withdraw(*this) || mine;
      std::unique_ptr<Probe> probe = std::move(waiting.front());
      waiting.pop_front();
      std::string text = detail::shown(*probe) + ": too many probes in flight";
      complete(std::move(probe), failure(sys::Error(std::move(text))));
    }
    if (mine) startGranted();
    armSlotTimer();
  }

  // ---- Idle connections ----

  // Closes a connection curl keeps idle: the remote sees it closed at once, and curl,
  // which finds it dead when it next looks at its cache, closes the socket.
  void shutDown(curl_socket_t fd) {
    ::shutdown(fd, SHUT_RDWR);
    engine->closed.insert(fd);
  }

  // The request is over: its connection, if curl kept it, goes idle in the pool or is
  // closed; a connection taken for it that curl did not use goes back.
  void settle(Probe& probe, curl_socket_t kept) {
    auto now = std::chrono::steady_clock::now();
    std::uint64_t serial = 0;
    if (kept != CURL_SOCKET_BAD) {
      auto found = engine->sockets.find(kept);
      if (found == engine->sockets.end() || engine->closed.count(kept) != 0) {
        kept = CURL_SOCKET_BAD;
      } else {
        serial = found->second;
      }
    }
    if (kept != CURL_SOCKET_BAD) {
      if (!client->pool.put({probe.destination, this, kept, serial, now}, probe.reserved)) {
        shutDown(kept);
      }
    } else if (probe.reserved) {
      client->pool.release(probe.destination);
    }
    probe.reserved = false;
    if (probe.taken && probe.taken->holder == this &&
        !(probe.taken->fd == kept && probe.taken->serial == serial) &&
        engine->holds(probe.taken->fd, probe.taken->serial)) {
      curl_socket_t fd = probe.taken->fd;
      if (!client->pool.put(std::move(*probe.taken), false)) shutDown(fd);
    }
    probe.taken.reset();
    armIdleTimer();
  }

  // The first of this loop's idle connections to reach its time is due at idleDue.
  void armIdleTimer() {
    if (closing) return;
    std::optional<std::chrono::steady_clock::time_point> next = client->pool.nextExpiry(this);
    if (!next) {
      if (idleTimerSet) idleTimer.cancel();
      idleTimerSet = false;
      return;
    }
    if (idleTimerSet && idleDue <= *next) return;  // the earlier wake-up sets it again
    idleTimerSet = true;
    idleDue = *next;
    idleTimer.expires_at(*next);
    idleTimer.async_wait([this, due = *next](const boost::system::error_code& ec) {
      if (ec || closing || !idleTimerSet || idleDue != due) return;
      idleTimerSet = false;
      for (const detail::IdlePool::Connection& connection :
           client->pool.expire(this, std::chrono::steady_clock::now())) {
        if (engine->holds(connection.fd, connection.serial)) shutDown(connection.fd);
      }
      retireIfAllClosed();
      armIdleTimer();
    });
  }

  // curl closes the sockets of shut-down connections only when it looks at its cache
  // again, which an idle loop never makes it do. When every connection the handle keeps
  // is shut down and no request runs, the handle gives way to another, and its cleanup
  // closes them.
  void retireIfAllClosed() {
    if (closing || engine == nullptr || !probes.empty() || engine->closed.empty()) return;
    for (const auto& [fd, serial] : engine->sockets) {
      if (engine->closed.count(fd) == 0) return;
    }
    std::unique_ptr<Engine> fresh = takeEngine();
    if (fresh == nullptr) return;  // it stays; curl closes them at its next request
    std::unique_ptr<Engine> old = std::move(engine);
    detail::Reactor::letGo(*api, old->multi);
    drive(std::move(fresh));
    old.reset();  // curl closes its sockets through onClose, which still finds this Lane
  }

  // ---- curl's sockets ----

  bool keepsOpen(curl_socket_t fd) const override { return engine->sockets.count(fd) != 0; }

  void transferDone(CURL* easy, CURLcode result, curl_socket_t kept) override {
    Probe* probe = nullptr;
    api->easyGetinfo(easy, CURLINFO_PRIVATE, &probe);
    settle(*probe, kept);
    requestDone(*probe, result);
  }

  // curl's sockets for connections: opened close-on-exec, and let go of before closing.
  static curl_socket_t onOpen(void* user, curlsocktype, curl_sockaddr* address) {
    curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    try {
      auto* engine = static_cast<Engine*>(user);
      engine->sockets[fd] = ++engine->lastSerial;
    } catch (const std::exception&) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int onClose(void* user, curl_socket_t fd) {
    auto* engine = static_cast<Engine*>(user);
    engine->sockets.erase(fd);
    engine->closed.erase(fd);
    if (Lane* lane = engine->lane) {
      lane->client->pool.forget(lane, fd);
      lane->reactor.closed(fd);
    }
    return ::close(fd);
  }

  // ---- Probes ----

  void run(std::unique_ptr<Probe> probe) {
    Probe* raw = probe.get();
    raw->lane = this;
    probes.emplace(raw, std::move(probe));
    if (std::string missing = haveEngine(); !missing.empty()) {
      fail(*raw, detail::shown(*raw) + ": " + missing);
      return;
    }
    if (std::string failed = detail::parseFirst(*raw); !failed.empty()) {
      fail(*raw, std::move(failed));
      return;
    }
    prepare(*raw);
  }

  // A probe handed over by another loop, to send its request here.
  void arrive(std::unique_ptr<Probe> probe) {
    Probe* raw = probe.get();
    raw->lane = this;
    probes.emplace(raw, std::move(probe));
    if (closing) {
      fail(*raw, detail::shown(*raw) + ": event loop ended");
      return;
    }
    send(*raw);
  }

  // The outcome goes to a probe's caller from a handler of its own, never from inside
  // curl or the loop that reads curl's messages. For probes started on this loop.
  void complete(std::unique_ptr<Probe> probe, ProbeResult outcome) {
    std::unique_ptr<Completion> done = std::move(probe->done);
    if (done == nullptr) done = unpark(probe->id);
    if (done == nullptr) return;
    asio::post(executor, [done = std::move(done), outcome = std::move(outcome)]() mutable {
      done->complete(std::move(outcome));
    });
  }

  std::unique_ptr<Completion> unpark(std::uint64_t id) {
    auto found = parkedDone.find(id);
    if (found == parkedDone.end()) return nullptr;
    std::unique_ptr<Completion> done = std::move(found->second);
    parkedDone.erase(found);
    return done;
  }

  // The outcome of a probe that may have started on another loop goes back there, if
  // that loop still runs.
  void deliver(std::unique_ptr<Probe> probe, ProbeResult outcome) {
    if (probe->home == this) {
      complete(std::move(probe), std::move(outcome));
      return;
    }
    deliverElsewhere(*client, *probe, std::move(outcome));
  }

  static void deliverElsewhere(Client::Impl& client, const Probe& probe, ProbeResult outcome) {
    std::lock_guard<std::mutex> lock(client.mutex);
    Lane* home = client.liveLocked(probe.home);
    if (home == nullptr) return;  // it ended, and its completion with it
    asio::post(home->executor, [home, id = probe.id, outcome = std::move(outcome)]() mutable {
      if (std::unique_ptr<Completion> done = home->unpark(id)) done->complete(std::move(outcome));
    });
  }

  // Sends the probe's request on the loop that holds `connection`, if that loop still
  // runs. False when the probe stays here.
  bool handOver(Probe& probe, const detail::IdlePool::Connection& connection) {
    std::lock_guard<std::mutex> lock(client->mutex);
    Lane* to = client->liveLocked(connection.holder);
    if (to == nullptr) return false;
    auto found = probes.find(&probe);
    std::unique_ptr<Probe> owned = std::move(found->second);
    probes.erase(found);
    if (owned->done != nullptr) parkedDone.emplace(owned->id, std::move(owned->done));
    asio::post(to->executor, Transit(to, client.get(), std::move(owned)));
    return true;
  }

  void finish(Probe& probe, ProbeResult outcome) {
    auto found = probes.find(&probe);
    std::unique_ptr<Probe> owned = std::move(found->second);
    probes.erase(found);
    deliver(std::move(owned), std::move(outcome));
    releaseSlot();
    if (probes.empty() && engine != nullptr && !engine->closed.empty()) {
      // Not from inside curl's message loop, which still uses the handle.
      asio::post(executor, [this] { retireIfAllClosed(); });
    }
  }

  void fail(Probe& probe, std::string text) { finish(probe, failure(sys::Error(std::move(text)))); }

  // Checks the request to probe.parsed, chooses its proxy, and sends it where an idle
  // connection to its destination waits, or from here.
  void prepare(Probe& probe) {
    if (std::string failed = detail::checkTarget(probe, client->proxies); !failed.empty()) {
      fail(probe, std::move(failed));
      return;
    }
    probe.taken = client->pool.take(probe.destination, this, std::chrono::steady_clock::now());
    if (probe.taken && probe.taken->holder != this) {
      if (handOver(probe, *probe.taken)) return;
      probe.taken.reset();  // its loop ended, and the connection with it
    }
    send(probe);
  }

  void send(Probe& probe) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        probe.deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      detail::FailureFacts timedOut;
      timedOut.code = CURLE_OPERATION_TIMEDOUT;
      settle(probe, CURL_SOCKET_BAD);  // the connection taken for it stays idle
      fail(probe, detail::shown(probe) + ": " + detail::describeFailure(timedOut));
      return;
    }
    probe.listener = this;
    detail::EasySettings with{&client->settings, engine->share, onOpen, onClose, engine.get()};
    detail::prepareEasy(probe, with, remaining);
    api->multiAddHandle(engine->multi, probe.easy);
  }

  // The reply's head is complete; the connection may be kept only if the reply has no
  // body (the probe never reads one) and the pool has a place for it. curl decides
  // whether to keep it when the transfer ends, so the place is taken now: loops whose
  // transfers end at the same moment never keep more than the bounds allow.
  void headDone(detail::Request& request, bool bodiless) override {
    auto& probe = static_cast<Probe&>(request);
    // Streams share a multiplexed connection: whether it stays is seen when it is idle.
    if (detail::multiplexed(probe.head)) return;
    if (bodiless && client->pool.reserve(probe.destination)) {
      probe.reserved = true;
      return;
    }
    api->easySetopt(probe.easy, CURLOPT_FORBID_REUSE, 1L);
  }

  void requestDone(Probe& probe, CURLcode result) {
    detail::AfterReply after = detail::afterTransfer(probe, result);
    switch (after.next) {
      case detail::AfterReply::Next::Final:
        finish(probe, ProbeResult{std::move(after.reply), {}});
        return;
      case detail::AfterReply::Next::Fail:
        fail(probe, std::move(after.failure));
        return;
      case detail::AfterReply::Next::Follow:
        prepare(probe);
        return;
    }
  }

  const std::shared_ptr<Client::Impl> client;
  const asio::any_io_executor executor;
  const detail::CurlApi* api = nullptr;  // null when curl could not be loaded
  sys::Error refusal;                    // why it could not
  std::unique_ptr<Engine> engine;
  bool closing = false;
  detail::Reactor reactor;

  std::unordered_map<Probe*, std::unique_ptr<Probe>> probes;  // requests that run here
  std::deque<std::unique_ptr<Probe>> waiting;                 // for a slot, oldest first
  // The completions of probes started here whose requests run on another loop.
  std::unordered_map<std::uint64_t, std::unique_ptr<Completion>> parkedDone;
  std::uint64_t lastId = 0;
  bool admitting = false;  // startGranted is running
  asio::steady_timer slotTimer;
  bool slotTimerSet = false;
  std::chrono::steady_clock::time_point slotDue;
  asio::steady_timer idleTimer;
  bool idleTimerSet = false;
  std::chrono::steady_clock::time_point idleDue;
};

void Transit::operator()() { to->arrive(std::move(probe)); }

Transit::~Transit() {
  if (probe == nullptr) return;
  // Destroyed unrun: the loop it was going to ended.
  try {
    (void)client->admission.release(nullptr);
    std::string text = detail::shown(*probe) + ": event loop ended";
    Lane::deliverElsewhere(*client, *probe, failure(sys::Error(std::move(text))));
  } catch (const std::exception&) {
    // Without memory to tell its loop, the probe ends unanswered, as if that loop ended.
  }
}

Lane* Client::Impl::liveLocked(const void* holder) const {
  for (Lane* lane : live) {
    if (lane == holder) return lane;
  }
  return nullptr;
}

namespace {

// The Lanes of one io_context, one per client; they end with the io_context.
class Lanes final : public asio::execution_context::service {
 public:
  // NOLINTNEXTLINE(readability-identifier-naming): the name asio looks for
  static inline asio::execution_context::id id;

  explicit Lanes(asio::execution_context& context) : service(context) {}

  Lane& of(const std::shared_ptr<Client::Impl>& client, const asio::any_io_executor& executor) {
    for (auto& lane : lanes_) {
      if (lane->client == client) return *lane;
    }
    lanes_.push_back(std::make_unique<Lane>(client, executor));
    lanes_.back()->open();
    return *lanes_.back();
  }

 private:
  void shutdown() override {
    for (auto& lane : lanes_) lane->close();
  }

  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace

Client::Client(Settings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}

Client::~Client() = default;

namespace {
std::atomic<std::size_t> sharedLoops{0};
}  // namespace

void Client::setSharedLoops(std::size_t loops) { sharedLoops = loops; }

Client& Client::shared() {
  // Never destroyed: probes may still be in flight while the process exits.
  static Client* client = [] {
    Settings settings = Settings::fromEnvironment();
    if (std::size_t loops = sharedLoops.load(); loops > 0) settings.loops = loops;
    return new Client(std::move(settings));
  }();
  return *client;
}

Client::Load Client::load() const {
  return {.inFlight = impl_->admission.inFlight(), .waiting = impl_->admission.queued()};
}

void Client::start(std::string url, const asio::any_io_executor& loop,
                   std::unique_ptr<Completion> done) {
  auto probe = std::make_unique<Probe>();
  probe->done = std::move(done);
  probe->deadline = std::chrono::steady_clock::now() + kOverallLimit;
  probe->url = std::move(url);
  asio::execution_context& context = asio::query(loop, asio::execution::context);
  if (!asio::has_service<Lanes>(context)) {
    // The services of the I/O objects a Lane holds come first, so that they shut down
    // after the Lanes, which let their objects go while those services still run.
    asio::steady_timer timer(loop);
    asio::posix::stream_descriptor descriptor(loop);
  }
  asio::use_service<Lanes>(context).of(impl_, loop).start(std::move(probe));
}

}  // namespace probe
