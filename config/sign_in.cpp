#include "config/sign_in.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "config/client_address.hpp"
#include "platform/auth/auth.hpp"
#include "platform/flags/flags.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"

namespace config {
namespace {

using Clock = SignIn::Clock;

// How often a request may look at the file again; an edit shows within this.
constexpr auto kLookInterval = std::chrono::seconds(1);
// Password checks get threads of their own, so that a flood of wrong passwords can't
// take the blocking pool from saves and file reads. Two keep a two-core machine able to
// serve while they run.
constexpr std::size_t kCheckThreads = 2;
// Checks running or waiting for a thread. Past this a request gets 503 at once rather
// than waiting: what waits holds memory, and a flood would grow it without end.
constexpr std::size_t kMaxPendingChecks = 32;
// Credentials that passed lately. A browser sends the same ones with every request; a
// few users with a few browsers each fit.
constexpr std::size_t kRememberedCredentials = 64;
// Refused attempts logged per window; the rest are counted, and the count is logged
// with the next line after the window.
constexpr int kRefusalLinesPerWindow = 20;
constexpr auto kRefusalWindow = std::chrono::seconds(10);
// The bits of an IPv6 address that share out the check places: a host is commonly
// given a whole /64 and may use any address in it.
constexpr int kIpv6ClientPrefix = 64;
// A refusal that names a user (unknown, or a wrong password) is answered no sooner than
// this share of the time the file's costliest hash took to check when the file was
// read. Half again as long as the timed check: a check of that hash that runs slower
// than the timed one (34-49 ms against 35 for yescrypt on an idle machine) still ends
// before it, so every such refusal is answered at about the same time, whatever the
// user's hash kind and whether the name is in the file at all.
constexpr int kRefusalFloorPercent = 150;

constexpr std::string_view kChallenge = "Basic realm=\"config-server\", charset=\"UTF-8\"";

const auth::UserEntry* findUser(const auth::UserList& users, std::string_view name) {
  for (const auth::UserEntry& user : users.users) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

void wipe(std::string& secret) { explicit_bzero(secret.data(), secret.size()); }

// Runs `undo` when the scope ends, however it ends: a throw, or a coroutine's frame
// destroyed while it waits.
template <class Undo>
class OnScopeEnd {
 public:
  explicit OnScopeEnd(Undo undo) : undo_(std::move(undo)) {}
  OnScopeEnd(const OnScopeEnd&) = delete;
  OnScopeEnd& operator=(const OnScopeEnd&) = delete;
  ~OnScopeEnd() { undo_(); }

 private:
  Undo undo_;
};

boost::asio::awaitable<bool> runOffTheLoop(SignIn::Work, boost::asio::thread_pool& pool,
                                           std::function<bool()> work) {
  co_return co_await http::runOn(pool, sys::handOver(work));
}

// The users of the file as last taken, the hash that a name not among them is checked
// against, and how long after its check began a refusal of a name is answered.
struct Users {
  auth::UserList list;
  std::string decoy;
  SignIn::Clock::duration refusalFloor{0};
};

boost::asio::awaitable<void> waitOnTheLoop(SignIn::Clock::duration time) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, time);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Test aid: CONFIG_SERVER_SIGN_IN_CHECK_MS counts every users file's costliest check as
// taking that many milliseconds, whatever it was timed at, so that a test can see a
// refusal wait without timing one.
std::optional<SignIn::Clock::duration> checkTimeGivenForTests() {
  const char* value = std::getenv("CONFIG_SERVER_SIGN_IN_CHECK_MS");
  if (value == nullptr) return std::nullopt;
  int ms = 0;
  auto [end, ec] = std::from_chars(value, value + std::char_traits<char>::length(value), ms);
  if (ec != std::errc() || *end != '\0' || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Credentials that passed, as their keyed digest, with the user and hash they passed
// against: they stay while the file gives that user that hash.
struct Remembered {
  auth::Digest digest{};
  std::string name;
  std::string hash;
};

// Who sent a request: how log lines name it, and the key its checks are counted under.
struct Client {
  std::string shown;
  std::string key;
};

std::string_view asText(const auth::Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

sys::Result<std::vector<text::IpRange>> parseTrustedProxies(std::string_view list) {
  sys::Result<std::vector<text::IpRange>> result;
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  if (trim(list).empty()) return result;
  for (std::size_t start = 0;;) {
    std::size_t comma = list.find(',', start);
    std::string_view entry = trim(list.substr(start, comma - start));
    if (entry.empty()) {
      result.error = sys::Error("empty entry in the list");
      return result;
    }
    std::optional<text::IpRange> range = text::parseIpRange(entry);
    if (!range) {
      result.error = sys::Error("\"" + std::string(entry) +
                                "\" is not an IP address or a CIDR range (address/bits)");
      return result;
    }
    result.value.push_back(*range);
    if (comma == std::string_view::npos) return result;
    start = comma + 1;
  }
}

struct SignIn::State {
  std::string path;
  std::vector<text::IpRange> trustedProxies;
  RunOff runOff;
  std::function<Clock::time_point()> now;
  std::function<void(std::string_view)> log;
  std::function<bool(std::string_view, const std::string&)> checkPassword;
  std::function<Clock::duration(const std::string&)> timeCheck;
  std::function<boost::asio::awaitable<void>(Clock::duration)> wait;
  std::optional<Clock::duration> givenCheckTime;  // the test aid's
  // The key of the remembered digests, new for each process, so that they are of no use
  // to anyone who reads the process's memory later.
  std::string key = sys::randomHex(32);
  // Before the pool, whose queued checks use it: the pool is stopped first.
  auth::CheckPlaces places{kMaxPendingChecks};
  boost::asio::thread_pool checkPool{kCheckThreads};
  std::atomic<Clock::rep> nextLook{0};
  std::atomic<bool> looking{false};
  std::array<metrics::SharedCounter, kRefusalKinds> refused;

  void countRefusal(Refusal reason) { refused[static_cast<std::size_t>(reason)].add(); }

  std::mutex mutex;  // guards everything below
  std::shared_ptr<const Users> users = std::make_shared<const Users>();
  std::optional<std::string> content;  // the file's text as last taken; none while refused
  std::string refusal;                 // why the file was last refused
  std::vector<Remembered> remembered;  // oldest first
  Clock::time_point windowStart{};
  int linesInWindow = 0;
  int unlogged = 0;

  // Takes the users of the file as it now reads; what was remembered stays for the users
  // whose name and hash are unchanged.
  void replaceUsersLocked(std::shared_ptr<const Users> next) {
    users = std::move(next);
    std::erase_if(remembered, [this](const Remembered& entry) {
      const auth::UserEntry* now = findUser(users->list, entry.name);
      return now == nullptr || now->hash != entry.hash;
    });
  }

  // Whether `digest` is among those remembered; every slot is compared, in constant time.
  bool rememberedLocked(const auth::Digest& digest) const {
    bool found = false;
    for (const Remembered& entry : remembered) {
      found = auth::equalInConstantTime(asText(entry.digest), asText(digest)) || found;
    }
    return found;
  }

  // Remembers credentials that passed against `hash`; false when the file has changed
  // meanwhile and no longer gives that user that hash.
  bool remember(const auth::Digest& digest, const std::string& name, const std::string& hash) {
    std::lock_guard<std::mutex> lock(mutex);
    const auth::UserEntry* now = findUser(users->list, name);
    if (now == nullptr || now->hash != hash) return false;
    if (!rememberedLocked(digest)) {
      if (remembered.size() == kRememberedCredentials) remembered.erase(remembered.begin());
      remembered.push_back({digest, name, hash});
    }
    return true;
  }

  Client identify(const http::Request& request) const {
    std::string peer = request.peer();
    std::optional<ClientAddress> found =
        findClient(peer, request.header("X-Forwarded-For"), request.fieldCount("X-Forwarded-For"),
                   trustedProxies);
    if (!found) return {peer.empty() ? "a client" : peer, peer};
    Client client{peer, ""};
    if (found->client != found->peer) {
      client.shown = text::formatIpAddress(found->client) + " via " + peer;
    }
    text::IpAddress counted = found->client;
    if (!counted.v4) {
      std::fill(counted.bytes.begin() + kIpv6ClientPrefix / 8, counted.bytes.end(), 0);
      client.key = text::formatIpAddress(counted) + "/" + std::to_string(kIpv6ClientPrefix);
    } else {
      client.key = text::formatIpAddress(counted);
    }
    return client;
  }

  void logRefusal(const Client& client, const std::string* user, std::string_view reason) {
    std::string line = "sign-in refused for " + client.shown;
    if (user != nullptr) line += ", user " + flags::quote(*user);
    line += ": ";
    line += reason;
    int notLogged = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      Clock::time_point at = now();
      if (at - windowStart >= kRefusalWindow) {
        notLogged = std::exchange(unlogged, 0);
        windowStart = at;
        linesInWindow = 0;
      }
      if (linesInWindow >= kRefusalLinesPerWindow) {
        ++unlogged;
        return;
      }
      ++linesInWindow;
    }
    if (notLogged > 0) {
      log("sign-in: " + std::to_string(notLogged) + " more refused attempts were not logged");
    }
    log(line);
  }

  // Reads the file and takes its users when its text or state has changed, logging
  // what it finds. Blocks: runs at start-up and on the blocking pool.
  sys::Error load(bool atStartup) {
    sys::Result<std::string> read = auth::readUserFile(path);
    if (!read.ok()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!content && refusal == read.error.text()) return read.error;  // already said
        content.reset();
        refusal = read.error.text();
        replaceUsersLocked(std::make_shared<const Users>());
      }
      if (!atStartup) {
        log("sign-in: " + read.error.text() + "; nobody can sign in until it is fixed");
      }
      return read.error;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (content && *content == read.value) return {};
    }
    auto next = std::make_shared<Users>();
    next->list = auth::parseUserFile(read.value);
    for (const auth::LineProblem& problem : next->list.problems) {
      log("sign-in: " + path + " line " + std::to_string(problem.line) + ": " + problem.reason +
          "; the line is ignored");
    }
    if (atStartup && next->list.users.empty()) return sys::Error(path + ": no user in it");
    // Timed here, off the loops: on the blocking pool, or at start-up before they run.
    auth::HashCost costliest = auth::costliestHash(next->list.users, timeCheck);
    next->decoy = std::move(costliest.hash);
    next->refusalFloor = givenCheckTime.value_or(costliest.cost) * kRefusalFloorPercent / 100;
    std::size_t count = next->list.users.size();
    {
      std::lock_guard<std::mutex> lock(mutex);
      content = std::move(read.value);
      refusal.clear();
      replaceUsersLocked(std::move(next));
    }
    std::string users = std::to_string(count) + (count == 1 ? " user" : " users");
    log(atStartup ? "Sign-in required: " + users + " in " + path
                  : "sign-in: " + path + " read again: " + users);
    return {};
  }
};

SignIn::SignIn(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignIn::~SignIn() = default;

sys::Result<std::unique_ptr<SignIn>> SignIn::open(const std::string& path) {
  return open(path, Options{});
}

sys::Result<std::unique_ptr<SignIn>> SignIn::open(const std::string& path, Options options) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->trustedProxies = std::move(options.trustedProxies);
  state->runOff = options.runOff ? std::move(options.runOff) : RunOff(runOffTheLoop);
  state->now = options.now ? std::move(options.now) : [] { return Clock::now(); };
  state->log =
      options.log ? std::move(options.log) : [](std::string_view line) { logging::logLine(line); };
  state->checkPassword = options.checkPassword
                             ? std::move(options.checkPassword)
                             : [](std::string_view password, const std::string& hash) {
                                 return auth::passwordMatches(password, hash);
                               };
  state->timeCheck = options.timeCheck ? std::move(options.timeCheck)
                                       : [](const std::string& hash) -> Clock::duration {
    return auth::timeOfCheck(hash);
  };
  state->wait = options.wait ? std::move(options.wait) : waitOnTheLoop;
  if (!options.timeCheck) state->givenCheckTime = checkTimeGivenForTests();
  sys::Result<std::unique_ptr<SignIn>> result;
  if (sys::Error error = state->load(true)) {
    result.error = sys::Error("sign-in: " + error.text());
    return result;
  }
  state->nextLook = (state->now() + kLookInterval).time_since_epoch().count();
  result.value.reset(new SignIn(std::move(state)));
  return result;
}

boost::asio::awaitable<void> SignIn::refresh() {
  // One look at a time; requests meanwhile go on with the users as they are.
  if (state_->looking.exchange(true)) co_return;
  State* state = state_.get();
  // However the look ends, a later request may look again.
  OnScopeEnd lookEnded([state] { state->looking = false; });
  state->nextLook = (state->now() + kLookInterval).time_since_epoch().count();
  std::function<bool()> look = [state] { return !state->load(false); };
  boost::asio::awaitable<bool> looking =
      state->runOff(Work::lookUp, http::blockingPool(), std::move(look));
  (void)co_await std::move(looking);
}

namespace {

boost::asio::awaitable<void> challenge(http::ResponseWriter& writer) {
  writer.header().set("WWW-Authenticate", kChallenge);
  co_await http::writeError(writer, 401, "401 Unauthorized: sign-in required");
}

boost::asio::awaitable<void> tooBusy(http::ResponseWriter& writer) {
  writer.header().set("Retry-After", "1");
  co_await http::writeError(writer, 503,
                            "503 Service Unavailable: too many sign-in checks at once");
}

}  // namespace

std::string_view SignIn::refusalName(Refusal reason) {
  switch (reason) {
    case Refusal::noCredentials:
      return "no_credentials";
    case Refusal::malformed:
      return "malformed";
    case Refusal::noUsers:
      return "no_users";
    case Refusal::unknownUser:
      return "unknown_user";
    case Refusal::wrongPassword:
      return "wrong_password";
    case Refusal::tooBusy:
      return "too_busy";
  }
  return "unknown";
}

std::uint64_t SignIn::refusals(Refusal reason) const {
  return state_->refused[static_cast<std::size_t>(reason)].value();
}

boost::asio::awaitable<bool> SignIn::admit(http::ResponseWriter& writer,
                                           const http::Request& request) {
  State& state = *state_;
  // Checked here first, so that most requests don't pay for a coroutine frame.
  if (state.now().time_since_epoch().count() >= state.nextLook.load()) co_await refresh();
  std::string_view header = request.header("Authorization");
  std::optional<auth::Credentials> credentials = auth::parseBasic(header);
  if (!credentials) {
    // A browser's first request carries none; only a malformed header is worth a line.
    if (!header.empty())
      state.logRefusal(state.identify(request), nullptr, "malformed Authorization header");
    state.countRefusal(header.empty() ? Refusal::noCredentials : Refusal::malformed);
    co_await challenge(writer);
    co_return false;
  }

  std::string joined = credentials->user + ":" + credentials->password;
  auth::Digest digest = auth::hmacSha256(state.key, joined);
  wipe(joined);
  std::shared_ptr<const Users> users;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    known = state.rememberedLocked(digest);
    users = state.users;
  }
  if (known) {
    wipe(credentials->password);
    writer.notes().user = credentials->user;
    co_return true;
  }
  Client client = state.identify(request);
  if (users->list.users.empty()) {
    wipe(credentials->password);
    state.logRefusal(client, &credentials->user, "no user can sign in now");
    state.countRefusal(Refusal::noUsers);
    co_await challenge(writer);
    co_return false;
  }

  const auth::UserEntry* entry = findUser(users->list, credentials->user);
  // An unknown user costs a check as long as the dearest known one's, so that the time
  // taken doesn't tell which names exist.
  std::string hash = entry != nullptr ? entry->hash : users->decoy;
  std::shared_ptr<auth::CheckPlace> place = state.places.take(client.key);
  if (place == nullptr) {
    wipe(credentials->password);
    state.countRefusal(Refusal::tooBusy);
    co_await tooBusy(writer);
    co_return false;
  }
  bool matches = false;
  bool pushedOut = false;
  // When the check began on its thread: the time spent waiting for one is not counted
  // towards a refusal's floor, so that it is the same for every hash kind.
  auto began = std::make_shared<Clock::time_point>(state.now());
  {
    // The check's place is given back however the check ends.
    OnScopeEnd checkEnded([&state, place] { state.places.giveBack(*place); });
    std::function<bool()> check = [&state, place, began, password = credentials->password,
                                   hash]() mutable {
      bool same = false;
      // A check pushed out by another client's, or abandoned, doesn't run.
      if (state.places.start(*place)) {
        *began = state.now();
        same = state.checkPassword(password, hash);
      }
      wipe(password);
      return same;
    };
    wipe(credentials->password);
    boost::asio::awaitable<bool> checking =
        state.runOff(Work::check, state.checkPool, std::move(check));
    matches = co_await std::move(checking);
    pushedOut = state.places.pushedOut(*place);
  }
  if (pushedOut) {
    state.countRefusal(Refusal::tooBusy);
    co_await tooBusy(writer);
    co_return false;
  }
  if (entry != nullptr && matches && state.remember(digest, entry->name, hash)) {
    writer.notes().user = credentials->user;
    co_return true;
  }
  state.logRefusal(client, &credentials->user,
                   entry != nullptr ? "wrong password" : "unknown user");
  state.countRefusal(entry != nullptr ? Refusal::wrongPassword : Refusal::unknownUser);
  // Answered no sooner than a check of the costliest hash would have ended, so that a
  // user of a cheaper kind is refused no sooner than a name not in the file. The wait
  // holds no place for checks: that would let a flood's refusals, which can't be pushed
  // out, keep every other client's check from starting. What it holds instead is the
  // connection, which it had anyway, and a timer; and since the checks that end within
  // one floor are few (two threads, each check taking a millisecond or more), so are the
  // refusals waiting at once.
  Clock::duration rest = users->refusalFloor - (state.now() - *began);
  if (rest > Clock::duration::zero()) co_await state.wait(rest);
  co_await challenge(writer);
  co_return false;
}

}  // namespace config
