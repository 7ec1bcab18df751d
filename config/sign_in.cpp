#include "config/sign_in.hpp"

#include <string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/auth/auth.hpp"
#include "platform/flags/flags.hpp"
#include "platform/log/log.hpp"

namespace config {
namespace {

using Clock = std::chrono::steady_clock;

// How often a request may look at the file again; an edit shows within this.
constexpr auto kLookInterval = std::chrono::seconds(1);
// Password checks get threads of their own, so that a flood of wrong passwords can't
// take the blocking pool from saves and file reads. Two keep a two-core machine able to
// serve while they run.
constexpr std::size_t kCheckThreads = 2;
// Checks running or waiting for a thread. Past this a request gets 503 at once rather
// than waiting: what waits holds memory, and a flood would grow it without end.
constexpr int kMaxPendingChecks = 32;
// Credentials that passed lately. A browser sends the same ones with every request; a
// few users with a few browsers each fit.
constexpr std::size_t kRememberedCredentials = 64;
// Refused attempts logged per window; the rest are counted, and the count is logged
// with the next line after the window.
constexpr int kRefusalLinesPerWindow = 20;
constexpr auto kRefusalWindow = std::chrono::seconds(10);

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

}  // namespace

struct SignIn::State {
  std::string path;
  RunOff runOff;
  // The key of the remembered digests, new for each process, so that they are of no use
  // to anyone who reads the process's memory later.
  std::string key = sys::randomHex(32);
  boost::asio::thread_pool checkPool{kCheckThreads};
  std::atomic<int> pendingChecks{0};
  std::atomic<Clock::rep> nextLook{0};
  std::atomic<bool> looking{false};

  std::mutex mutex;  // guards everything below
  std::shared_ptr<const auth::UserList> users = std::make_shared<const auth::UserList>();
  std::optional<std::string> content;  // the file's text as last taken; none while refused
  std::string refusal;                 // why the file was last refused
  std::uint64_t generation = 0;        // moves whenever the users change
  std::array<auth::Digest, kRememberedCredentials> remembered{};
  std::size_t rememberedCount = 0;
  std::size_t nextSlot = 0;
  Clock::time_point windowStart{};
  int linesInWindow = 0;
  int unlogged = 0;

  void replaceUsersLocked(std::shared_ptr<const auth::UserList> next) {
    users = std::move(next);
    ++generation;
    remembered.fill({});
    rememberedCount = nextSlot = 0;
  }

  // Whether `digest` is among those remembered; every slot is compared, in constant time.
  bool rememberedLocked(const auth::Digest& digest) const {
    std::string_view wanted(reinterpret_cast<const char*>(digest.data()), digest.size());
    bool found = false;
    for (std::size_t i = 0; i < rememberedCount; ++i) {
      std::string_view slot(reinterpret_cast<const char*>(remembered[i].data()), digest.size());
      found = auth::equalInConstantTime(slot, wanted) || found;
    }
    return found;
  }

  // Remembers credentials that passed against `hash` while the users were `seen`;
  // false when the file changed meanwhile and no longer gives that user that hash.
  bool remember(const auth::Digest& digest, std::uint64_t seen, const std::string& name,
                const std::string& hash) {
    std::lock_guard<std::mutex> lock(mutex);
    if (generation != seen) {
      const auth::UserEntry* now = findUser(*users, name);
      if (now == nullptr || now->hash != hash) return false;
    }
    if (!rememberedLocked(digest)) {
      remembered[nextSlot] = digest;
      nextSlot = (nextSlot + 1) % remembered.size();
      rememberedCount = std::min(rememberedCount + 1, remembered.size());
    }
    return true;
  }

  void logRefusal(const std::string& peer, const std::string* user, std::string_view reason) {
    std::string line = "sign-in refused for " + (peer.empty() ? std::string("a client") : peer);
    if (user != nullptr) line += ", user " + flags::quote(*user);
    line += ": ";
    line += reason;
    int notLogged = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      Clock::time_point now = Clock::now();
      if (now - windowStart >= kRefusalWindow) {
        notLogged = std::exchange(unlogged, 0);
        windowStart = now;
        linesInWindow = 0;
      }
      if (linesInWindow >= kRefusalLinesPerWindow) {
        ++unlogged;
        return;
      }
      ++linesInWindow;
    }
    if (notLogged > 0) {
      logging::logLine("sign-in: " + std::to_string(notLogged) +
                       " more refused attempts were not logged");
    }
    logging::logLine(line);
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
        replaceUsersLocked(std::make_shared<const auth::UserList>());
      }
      if (!atStartup) {
        logging::logLine("sign-in: " + read.error.text() +
                         "; nobody can sign in until it is fixed");
      }
      return read.error;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (content && *content == read.value) return {};
    }
    auto list = std::make_shared<auth::UserList>(auth::parseUserFile(read.value));
    for (const auth::LineProblem& problem : list->problems) {
      logging::logLine("sign-in: " + path + " line " + std::to_string(problem.line) + ": " +
                       problem.reason + "; the line is ignored");
    }
    if (atStartup && list->users.empty()) return sys::Error(path + ": no user in it");
    std::size_t count = list->users.size();
    {
      std::lock_guard<std::mutex> lock(mutex);
      content = std::move(read.value);
      refusal.clear();
      replaceUsersLocked(std::move(list));
    }
    std::string users = std::to_string(count) + (count == 1 ? " user" : " users");
    logging::logLine(atStartup ? "Sign-in required: " + users + " in " + path
                               : "sign-in: " + path + " read again: " + users);
    return {};
  }
};

SignIn::SignIn(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignIn::~SignIn() = default;

sys::Result<std::unique_ptr<SignIn>> SignIn::open(const std::string& path) {
  return open(path, runOffTheLoop);
}

sys::Result<std::unique_ptr<SignIn>> SignIn::open(const std::string& path, RunOff runOff) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->runOff = std::move(runOff);
  sys::Result<std::unique_ptr<SignIn>> result;
  if (sys::Error error = state->load(true)) {
    result.error = sys::Error("sign-in: " + error.text());
    return result;
  }
  state->nextLook = (Clock::now() + kLookInterval).time_since_epoch().count();
  result.value.reset(new SignIn(std::move(state)));
  return result;
}

boost::asio::awaitable<void> SignIn::refresh() {
  // One look at a time; requests meanwhile go on with the users as they are.
  if (state_->looking.exchange(true)) co_return;
  State* state = state_.get();
  // However the look ends, a later request may look again.
  OnScopeEnd lookEnded([state] { state->looking = false; });
  state->nextLook = (Clock::now() + kLookInterval).time_since_epoch().count();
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

}  // namespace

boost::asio::awaitable<bool> SignIn::admit(http::ResponseWriter& writer,
                                           const http::Request& request) {
  // Checked here first, so that most requests don't pay for a coroutine frame.
  if (Clock::now().time_since_epoch().count() >= state_->nextLook.load()) co_await refresh();
  State& state = *state_;
  std::string_view header = request.header("Authorization");
  std::optional<auth::Credentials> credentials = auth::parseBasic(header);
  if (!credentials) {
    // A browser's first request carries none; only a malformed header is worth a line.
    if (!header.empty())
      state.logRefusal(request.peer(), nullptr, "malformed Authorization header");
    co_await challenge(writer);
    co_return false;
  }

  std::string joined = credentials->user + ":" + credentials->password;
  auth::Digest digest = auth::hmacSha256(state.key, joined);
  wipe(joined);
  std::shared_ptr<const auth::UserList> users;
  std::uint64_t generation = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    known = state.rememberedLocked(digest);
    users = state.users;
    generation = state.generation;
  }
  if (known) {
    wipe(credentials->password);
    co_return true;
  }
  if (users->users.empty()) {
    wipe(credentials->password);
    state.logRefusal(request.peer(), &credentials->user, "no user can sign in now");
    co_await challenge(writer);
    co_return false;
  }

  const auth::UserEntry* entry = findUser(*users, credentials->user);
  // An unknown user costs a check as long as a known one's, so that the time taken
  // doesn't tell which names exist.
  std::string hash = entry != nullptr ? entry->hash : users->users.front().hash;
  if (state.pendingChecks.fetch_add(1) >= kMaxPendingChecks) {
    state.pendingChecks.fetch_sub(1);
    wipe(credentials->password);
    writer.header().set("Retry-After", "1");
    co_await http::writeError(writer, 503,
                              "503 Service Unavailable: too many sign-in checks at once");
    co_return false;
  }
  bool matches = false;
  {
    // The check's place is given back however the check ends.
    OnScopeEnd checkEnded([&state] { state.pendingChecks.fetch_sub(1); });
    std::function<bool()> check = [password = credentials->password, hash]() mutable {
      bool same = auth::passwordMatches(password, hash);
      wipe(password);
      return same;
    };
    wipe(credentials->password);
    boost::asio::awaitable<bool> checking =
        state.runOff(Work::check, state.checkPool, std::move(check));
    matches = co_await std::move(checking);
  }
  if (entry != nullptr && matches && state.remember(digest, generation, entry->name, hash)) {
    co_return true;
  }
  state.logRefusal(request.peer(), &credentials->user,
                   entry != nullptr ? "wrong password" : "unknown user");
  co_await challenge(writer);
  co_return false;
}

}  // namespace config
