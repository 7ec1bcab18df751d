// The sign-in in process, with its work off the loop, its clock, its log and its
// password checks in the test's hands: work that fails (the look at the user file, a
// password check) gives back what it held; the places of checks waiting at once, and how
// clients share them; credentials remembered across edits of the file, and not past an
// edit that lands during their check; the refusal lines per window; which hash a name
// that is not in the file is checked against, and how long each refusal of a name is
// held back, on a timer that holds no place for checks.
#include "config/sign_in.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/test_server.hpp"
#include "platform/auth/auth.hpp"
#include "platform/probe/probe.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

namespace asio = boost::asio;
using config::SignIn;
using testing_support::InProcessServer;
using testing_support::RawClient;
using testing_support::TempDir;

// openssl passwd -6: "secret" for admin, "other" for second.
const std::string kAdmin =
    "admin:$6$saltsaltsalt$PMWE8DTlam1JU37Piyk43bHcMxTJq6sgu5DKB0/"
    "tGPjanN35jcY68QkpDfPFUGPWX5uCxIQkSPzMmqEiVNgts.";
const std::string kSecond =
    "second:$6$othersalt$eMcU/"
    "nJ8pRnR7JyhmYydf4xIZpFEZN9gbUjJ67B9PG9TZgoBq5B5mUj.2afJl1okAmT9zZv82ieToiVvvaEr50";
const std::string kAdminCredentials = "YWRtaW46c2VjcmV0";   // admin:secret
const std::string kSecondCredentials = "c2Vjb25kOm90aGVy";  // second:other

// Twice the bound on checks waiting at once: places that were not given back would
// make the later ones 503.
constexpr int kFailingChecks = 64;

void writePrivate(const std::string& path, const std::string& content) {
  std::string temporary = path + ".new";
  testing_support::writeFile(temporary, content);
  ::chmod(temporary.c_str(), 0600);
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
}

asio::awaitable<bool> runAsUsual(asio::thread_pool& pool, std::function<bool()> work) {
  co_return co_await http::runOn(pool, sys::handOver(work));
}

// Fails once it has waited, as an operation that goes wrong on the way does.
asio::awaitable<bool> failAfterWaiting() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("the work could not be run");
}

// Runs the sign-in's work as usual, except the first of each kind that the test asks
// to fail, and checks that it holds until it lets them go; counts what it was given.
struct FailingWork {
  std::atomic<int> lookUpsToFail{0};
  std::atomic<int> checksToFail{0};
  std::atomic<int> lookUps{0};
  std::atomic<int> checks{0};

  SignIn::RunOff runOff() {
    return [this](SignIn::Work kind, asio::thread_pool& pool, std::function<bool()> work) {
      bool lookUp = kind == SignIn::Work::lookUp;
      ++(lookUp ? lookUps : checks);
      std::atomic<int>& toFail = lookUp ? lookUpsToFail : checksToFail;
      if (toFail.fetch_sub(1) > 0) return failAfterWaiting();
      if (lookUp) return runAsUsual(pool, std::move(work));
      // Held on the check's own thread, so that the sign-in's places stay as taken.
      return runAsUsual(pool, [this, work = std::move(work)]() mutable {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateOpened.wait(lock, [this] { return !holding; });
        lock.unlock();
        return work();
      });
    };
  }

  void holdChecks() {
    std::lock_guard<std::mutex> lock(gateMutex);
    holding = true;
  }
  void letChecksGo() {
    {
      std::lock_guard<std::mutex> lock(gateMutex);
      holding = false;
    }
    gateOpened.notify_all();
  }

  std::mutex gateMutex;
  std::condition_variable gateOpened;
  bool holding = false;
};

// Whether `condition` holds within 10 s.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

class SignInFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writePrivate(users(), kAdmin + "\n");
    SignIn::Options options;
    options.runOff = work.runOff();
    auto opened = SignIn::open(users(), std::move(options));
    ASSERT_TRUE(opened.ok()) << opened.error.text();
    signIn = std::move(opened.value);
    server = std::make_unique<InProcessServer>(
        [this](http::ResponseWriter& w, const http::Request& r) -> asio::awaitable<void> {
          if (co_await signIn->admit(w, r)) co_await w.write("signed in");
        });
  }
  void TearDown() override { server.reset(); }

  std::string users() const { return dir / "users"; }

  int statusWith(const std::string& credentials) {
    RawClient client(server->port());
    if (!client.send("GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " + credentials +
                     "\r\nConnection: close\r\n\r\n")) {
      return 0;
    }
    auto reply = client.readResponse();
    return reply ? reply->status : 0;
  }

  TempDir dir;
  FailingWork work;
  std::unique_ptr<SignIn> signIn;
  std::unique_ptr<InProcessServer> server;
};

TEST_F(SignInFailureTest, ChecksThatFailGiveTheirPlacesBack) {
  work.checksToFail = kFailingChecks;
  for (int i = 0; i < kFailingChecks; ++i) ASSERT_EQ(statusWith(kAdminCredentials), 500) << i;
  EXPECT_EQ(statusWith(kAdminCredentials), 200);
  EXPECT_EQ(work.checks.load(), kFailingChecks + 1);
}

// The file is looked at again at most once a second, so this takes two seconds or so.
TEST_F(SignInFailureTest, ALookAtTheFileThatFailsIsTriedAgain) {
  work.lookUpsToFail = 1;
  writePrivate(users(), kAdmin + "\n" + kSecond + "\n");
  int failed = 0;
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = statusWith(kSecondCredentials);
    if (status == 500) ++failed;
    if (status != 500 && status != 200) {
      ASSERT_EQ(status, 401);
    }
  }
  EXPECT_EQ(status, 200) << "the new user was never let in";
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(work.lookUps.load(), 2);
}

// The sign-in with every seam in the test's hands: its clock stands still unless moved,
// its lines are kept, the hashes it checks are recorded, and 127.0.0.1 is a trusted
// proxy, so that X-Forwarded-For names the client.
class SignInSeamsTest : public ::testing::Test {
 protected:
  // yescrypt (mkpasswd) of "secret": dearer than the SHA-512 hashes above.
  const std::string kYescrypt =
      "$y$j9T$cmn51JgJSW28R.GrXNbVA/$VDXfAW8NMMpMsGpBp04CwOqNe6fa8245VhnIwTxE/m2";

  // `adjust` may put further seams in the options.
  void open(const std::string& file, const std::function<void(SignIn::Options&)>& adjust = {}) {
    writePrivate(users(), file);
    SignIn::Options options;
    options.trustedProxies = {*text::parseIpRange("127.0.0.1")};
    options.runOff = work.runOff();
    options.now = [this] { return SignIn::Clock::time_point(SignIn::Clock::duration(now.load())); };
    options.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(line);
    };
    options.checkPassword = [this](std::string_view password, const std::string& hash) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        checked.push_back(hash);
      }
      return auth::passwordMatches(password, hash);
    };
    if (adjust) adjust(options);
    auto opened = SignIn::open(users(), std::move(options));
    ASSERT_TRUE(opened.ok()) << opened.error.text();
    signIn = std::move(opened.value);
    server = std::make_unique<InProcessServer>(
        [this](http::ResponseWriter& w, const http::Request& r) -> asio::awaitable<void> {
          InFlight counted(inFlight);
          if (co_await signIn->admit(w, r)) co_await w.write("signed in");
        });
  }
  // Checks held by a test that failed half-way are let go and answered before the server
  // goes: a check that ended later would resume its request on a loop that is gone.
  void TearDown() override {
    work.letChecksGo();
    EXPECT_TRUE(eventually([this] { return inFlight.load() == 0; }));
    server.reset();
    signIn.reset();
  }

  struct InFlight {
    explicit InFlight(std::atomic<int>& count) : count(count) { ++count; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { --count; }
    std::atomic<int>& count;
  };

  std::string users() const { return dir / "users"; }
  void advance(std::chrono::milliseconds by) {
    now += std::chrono::duration_cast<SignIn::Clock::duration>(by).count();
  }

  // A request from `client` (X-Forwarded-For; none when empty) as `user`.
  static std::string request(const std::string& user, const std::string& password,
                             const std::string& client = "") {
    std::string forwarded = client.empty() ? "" : "X-Forwarded-For: " + client + "\r\n";
    return "GET / HTTP/1.1\r\nHost: t\r\nAuthorization: " +
           probe::basicAuthorization(user, password) + "\r\n" + forwarded + "\r\n";
  }
  int status(const std::string& user, const std::string& password, const std::string& client = "") {
    RawClient connection(server->port());
    if (!connection.send(request(user, password, client))) return 0;
    auto reply = connection.readResponse();
    return reply ? reply->status : 0;
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::vector<std::string> hashesChecked() {
    std::lock_guard<std::mutex> lock(mutex);
    return checked;
  }
  static std::string hashOf(const std::string& line) { return line.substr(line.find(':') + 1); }

  TempDir dir;
  FailingWork work;
  std::atomic<int> inFlight{0};
  std::atomic<SignIn::Clock::rep> now{SignIn::Clock::now().time_since_epoch().count()};
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> checked;
  std::unique_ptr<SignIn> signIn;
  std::unique_ptr<InProcessServer> server;
};

// 32 checks may run or wait at once, all of them for one client; the next gets 503
// straight away.
TEST_F(SignInSeamsTest, ThirtyTwoChecksWaitAndTheNextIsBusy) {
  open(kAdmin + "\n");
  work.holdChecks();
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 32; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(waiting.back()->send(request("admin", "wrong")));
  }
  ASSERT_TRUE(eventually([&] { return work.checks.load() == 32; })) << work.checks.load();
  RawClient next(server->port());
  ASSERT_TRUE(next.send(request("admin", "wrong")));
  auto busy = next.readResponse();
  ASSERT_TRUE(busy) << "the 33rd check was let wait";
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("retry-after"), "1");
  EXPECT_EQ(busy->body, "503 Service Unavailable: too many sign-in checks at once\n");
  EXPECT_EQ(work.checks.load(), 32);
  for (auto& client : waiting) EXPECT_TRUE(client->quietFor(0));

  work.letChecksGo();
  for (auto& client : waiting) {
    auto reply = client->readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
  }
  EXPECT_EQ(status("admin", "secret"), 200);
}

// A flood from one client holds every place; another client's check still gets one,
// pushing out the flood's latest, which is answered 503 without being run.
TEST_F(SignInSeamsTest, AFloodFromOneClientLeavesRoomForAnother) {
  open(kAdmin + "\n");
  work.holdChecks();
  constexpr int kFlood = 100;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(flood.back()->send(request("admin", "wrong", "192.0.2.1")));
  }
  ASSERT_TRUE(eventually([&] { return work.checks.load() == 32; })) << work.checks.load();
  // The rest of the flood is answered 503 before the other client comes.
  auto answered = [&] {
    int count = 0;
    for (auto& client : flood) count += client->quietFor(0) ? 0 : 1;
    return count;
  };
  ASSERT_TRUE(eventually([&] { return answered() == kFlood - 32; })) << answered();
  RawClient other(server->port());
  ASSERT_TRUE(other.send(request("admin", "secret", "198.51.100.2")));
  ASSERT_TRUE(eventually([&] { return work.checks.load() == 33; })) << "no place for another";
  EXPECT_TRUE(other.quietFor(0));

  work.letChecksGo();
  auto reply = other.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  int refused = 0;
  int busy = 0;
  for (auto& client : flood) {
    auto r = client->readResponse();
    ASSERT_TRUE(r);
    refused += r->status == 401 ? 1 : 0;
    busy += r->status == 503 ? 1 : 0;
  }
  EXPECT_EQ(refused, 31);
  EXPECT_EQ(busy, kFlood - 31);
  // One check per place: the one pushed out never ran.
  EXPECT_EQ(hashesChecked().size(), 32u);
  // The log names the client behind the proxy, with the connection it came through.
  std::vector<std::string> refusals = logged();
  ASSERT_FALSE(refusals.empty());
  EXPECT_TRUE(refusals.back().starts_with("sign-in refused for 192.0.2.1 via 127.0.0.1:"))
      << refusals.back();
  EXPECT_TRUE(refusals.back().ends_with(", user \"admin\": wrong password")) << refusals.back();
}

// An edit of the file forgets only the credentials of users whose line it changed.
TEST_F(SignInSeamsTest, RememberedCredentialsOutliveAnEditOfOtherLines) {
  open(kAdmin + "\n");
  EXPECT_EQ(status("admin", "secret"), 200);
  EXPECT_EQ(status("admin", "secret"), 200);
  EXPECT_EQ(work.checks.load(), 1);

  writePrivate(users(), "# a comment\n" + kSecond + "\n" + kAdmin + "\n");
  advance(std::chrono::seconds(1));
  EXPECT_EQ(status("admin", "secret"), 200);
  EXPECT_EQ(work.lookUps.load(), 1);
  EXPECT_EQ(logged().back(), "sign-in: " + users() + " read again: 2 users");
  EXPECT_EQ(work.checks.load(), 1) << "admin's line didn't change, yet the check was made again";
  EXPECT_EQ(status("second", "other"), 200);
  EXPECT_EQ(work.checks.load(), 2);

  // Admin's hash changes (to second's, of the password "other"): admin's "secret" is
  // forgotten, second's credentials stay.
  writePrivate(users(), kSecond + "\nadmin:" + hashOf(kSecond) + "\n");
  advance(std::chrono::seconds(1));
  EXPECT_EQ(status("second", "other"), 200);
  EXPECT_EQ(work.checks.load(), 2);
  EXPECT_EQ(status("admin", "secret"), 401);
  EXPECT_EQ(status("admin", "other"), 200);
  EXPECT_EQ(work.checks.load(), 4);

  // A file that can't be used forgets everyone, for good.
  ASSERT_EQ(::chmod(users().c_str(), 0660), 0);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(status("second", "other"), 401);
  ASSERT_EQ(::chmod(users().c_str(), 0600), 0);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(status("second", "other"), 200);
  EXPECT_EQ(work.checks.load(), 5);
}

// A password that passed its check while the file changed under it is not remembered,
// and the request it came with is refused.
TEST_F(SignInSeamsTest, AnEditDuringACheckIsNotRememberedAfterwards) {
  open(kAdmin + "\n");
  work.holdChecks();
  RawClient checking(server->port());
  ASSERT_TRUE(checking.send(request("admin", "secret")));
  ASSERT_TRUE(eventually([&] { return work.checks.load() == 1; }));

  // Admin's password becomes "other"; a request without credentials makes the look.
  writePrivate(users(), "admin:" + hashOf(kSecond) + "\n");
  advance(std::chrono::seconds(1));
  {
    RawClient looking(server->port());
    ASSERT_TRUE(looking.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto reply = looking.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
  }
  ASSERT_EQ(work.lookUps.load(), 1);
  ASSERT_EQ(logged().back(), "sign-in: " + users() + " read again: 1 user");

  work.letChecksGo();
  auto reply = checking.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401) << "let in by a password the file no longer gives";
  EXPECT_EQ(status("admin", "secret"), 401);
  EXPECT_EQ(work.checks.load(), 2) << "the old password was remembered";
  EXPECT_EQ(status("admin", "other"), 200);
}

// 20 refusals are logged per 10 s; the count of the others comes with the first line of
// a later window.
TEST_F(SignInSeamsTest, TwentyRefusalLinesPerWindowThenTheCountOfTheRest) {
  open(kAdmin + "\n");
  RawClient client(server->port());
  auto refuse = [&](int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Basic !!!\r\n\r\n"));
      auto reply = client.readResponse();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 401);
    }
  };
  auto linesSince = [&](std::size_t from) {
    std::vector<std::string> all = logged();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };
  const std::size_t start = logged().size();  // the start-up line
  const std::string refusal = "malformed Authorization header";

  refuse(25);
  std::vector<std::string> first = linesSince(start);
  ASSERT_EQ(first.size(), 20u);
  for (const std::string& line : first) {
    EXPECT_TRUE(line.starts_with("sign-in refused for 127.0.0.1:") && line.ends_with(refusal))
        << line;
  }
  // Still the same window a moment before its end.
  advance(std::chrono::milliseconds(9999));
  refuse(1);
  EXPECT_EQ(linesSince(start).size(), 20u);

  advance(std::chrono::milliseconds(1));
  refuse(1);
  std::vector<std::string> second = linesSince(start + 20);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], "sign-in: 6 more refused attempts were not logged");
  EXPECT_TRUE(second[1].ends_with(refusal)) << second[1];

  // A full window and one more; then a window with none over says no count.
  refuse(20);
  EXPECT_EQ(linesSince(start).size(), 41u);
  advance(std::chrono::seconds(10));
  refuse(1);
  advance(std::chrono::seconds(10));
  refuse(1);
  std::vector<std::string> later = linesSince(start + 41);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0], "sign-in: 1 more refused attempts were not logged");
  EXPECT_TRUE(later[1].ends_with(refusal)) << later[1];
  EXPECT_TRUE(later[2].ends_with(refusal)) << later[2];
}

// A name that is not in the file costs a check against the file's dearest hash,
// wherever that stands, and a known name one against its own.
TEST_F(SignInSeamsTest, AnUnknownNameIsCheckedAgainstTheDearestHash) {
  for (bool dearestFirst : {false, true}) {
    std::string dear = "dear:" + kYescrypt;
    open(dearestFirst ? dear + "\n" + kAdmin + "\n" : kAdmin + "\n" + dear + "\n");
    checked.clear();
    EXPECT_EQ(status("nobody", "secret"), 401);
    EXPECT_EQ(status("admin", "wrong"), 401);
    EXPECT_EQ(status("dear", "wrong"), 401);
    EXPECT_EQ(hashesChecked(), (std::vector<std::string>{kYescrypt, hashOf(kAdmin), kYescrypt}))
        << dearestFirst;
    std::vector<std::string> refusals = logged();
    EXPECT_TRUE(refusals.end()[-3].ends_with(", user \"nobody\": unknown user"));
    TearDown();
  }
}

// The sign-in's clock and timer in the test's hands, and its timing of hashes: a check of
// yescrypt is timed at 40 ms (the faster of its runs), so every refusal of a name waits
// until 60 ms after its check began, whatever the hash it was checked against; a check
// moves the clock on by what that kind costs, and so does its wait for a thread, which
// is not counted. Successes and refusals that name no user don't wait.
class RefusalFloorTest : public SignInSeamsTest {
 protected:
  using ms = std::chrono::milliseconds;
  // The times the file's hashes are timed at, run after run, and what a check costs.
  std::map<std::string, std::vector<ms>> timings;
  std::map<std::string, ms> checkCosts;

  void openTimed(const std::string& file) {
    timings = {{kYescrypt, {ms(44), ms(40)}}, {hashOf(kAdmin), {ms(5), ms(4)}}};
    checkCosts = {{kYescrypt, ms(30)}, {hashOf(kAdmin), ms(3)}, {hashOf(kSecond), ms(3)}};
    open(file, [this](SignIn::Options& options) {
      // Each check waits 20 ms for a thread, which the floor doesn't count: it is the
      // same whatever the hash.
      options.runOff = [this, usual = std::move(options.runOff)](
                           SignIn::Work kind, asio::thread_pool& pool, std::function<bool()> work) {
        if (kind == SignIn::Work::check) advance(ms(20));
        return usual(kind, pool, std::move(work));
      };
      options.timeCheck = [this](const std::string& hash) -> SignIn::Clock::duration {
        std::lock_guard<std::mutex> lock(mutex);
        timed.push_back(hash);
        std::vector<ms>& runs = timings.at(hash);
        ms taken = runs.front();
        if (runs.size() > 1) runs.erase(runs.begin());
        return taken;
      };
      options.checkPassword = [this](std::string_view password, const std::string& hash) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          advance(checkCosts.at(hash));
        }
        return auth::passwordMatches(password, hash);
      };
      options.wait = [this](SignIn::Clock::duration time) -> asio::awaitable<void> {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          std::chrono::seconds(10));
        {
          std::lock_guard<std::mutex> lock(mutex);
          waits.push_back(std::chrono::duration_cast<ms>(time));
          if (!holdingWaits) co_return;
          held.push_back(timer);
        }
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      };
    });
  }
  void TearDown() override {
    releaseWaits();
    SignInSeamsTest::TearDown();
  }

  std::vector<ms> waitsSince(std::size_t from) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<ms>(waits.begin() + static_cast<std::ptrdiff_t>(from), waits.end());
  }
  std::size_t waitCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return waits.size();
  }
  void holdWaits() {
    std::lock_guard<std::mutex> lock(mutex);
    holdingWaits = true;
  }
  // Each held timer is cancelled on its own loop, which ends its wait.
  void releaseWaits() {
    std::lock_guard<std::mutex> lock(mutex);
    holdingWaits = false;
    for (auto& timer : held) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    held.clear();
  }

  std::vector<std::string> timed;
  std::vector<ms> waits;
  bool holdingWaits = false;
  std::vector<std::shared_ptr<asio::steady_timer>> held;
};

TEST_F(RefusalFloorTest, EveryRefusalOfANameWaitsForTheCostliestCheck) {
  // The SHA-512 users first, so that the dearest hash is neither first nor alone.
  openTimed(kAdmin + "\n" + kSecond + "\ndear:" + kYescrypt + "\n");
  // Each setting timed twice when the file was read: SHA-512's and yescrypt's.
  EXPECT_EQ(timed,
            (std::vector<std::string>{hashOf(kAdmin), hashOf(kAdmin), kYescrypt, kYescrypt}));
  struct Case {
    std::string what;
    std::string user;
    std::string password;
    int status;
    std::vector<ms> waits;  // what the sign-in waited for
  } cases[] = {
      {"an unknown name, checked against yescrypt", "nobody", "secret", 401, {ms(30)}},
      {"a wrong password of a SHA-512 user", "admin", "wrong", 401, {ms(57)}},
      {"another SHA-512 user's", "second", "secret", 401, {ms(57)}},
      {"a wrong password of the yescrypt user", "dear", "wrong", 401, {ms(30)}},
      {"an empty password", "admin", "", 401, {ms(57)}},
      {"the SHA-512 user signing in", "admin", "secret", 200, {}},
      {"the yescrypt user signing in", "dear", "secret", 200, {}},
      {"remembered", "dear", "secret", 200, {}},
  };
  for (const Case& c : cases) {
    std::size_t before = waitCount();
    EXPECT_EQ(status(c.user, c.password), c.status) << c.what;
    EXPECT_EQ(waitsSince(before), c.waits) << c.what;
  }
  // Refusals that name no user tell nothing, and don't wait.
  std::size_t before = waitCount();
  for (std::string authorization : {"", "Authorization: Basic !!!\r\n"}) {
    RawClient client(server->port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: t\r\n" + authorization + "\r\n"));
    auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->header("www-authenticate"),
              "Basic realm=\"config-server\", charset=\"UTF-8\"");
  }
  EXPECT_EQ(waitsSince(before), std::vector<ms>{});
  std::vector<std::string> refusals = logged();
  EXPECT_TRUE(refusals.end()[-1].ends_with(": malformed Authorization header"));
  EXPECT_TRUE(refusals.end()[-2].ends_with(", user \"admin\": wrong password"));

  // A check that takes longer than the floor isn't made to wait.
  {
    std::lock_guard<std::mutex> lock(mutex);
    checkCosts[hashOf(kAdmin)] = ms(75);
  }
  before = waitCount();
  EXPECT_EQ(status("admin", "wrong"), 401);
  EXPECT_EQ(waitsSince(before), std::vector<ms>{});
}

// The floor is timed again with each reading of the file that changes it: with the
// yescrypt user gone it is SHA-512's.
TEST_F(RefusalFloorTest, AnEditOfTheFileTimesItAgain) {
  openTimed(kAdmin + "\ndear:" + kYescrypt + "\n");
  EXPECT_EQ(status("nobody", "secret"), 401);
  EXPECT_EQ(waitsSince(0), std::vector<ms>{ms(30)});

  writePrivate(users(), kAdmin + "\n" + kSecond + "\n");
  advance(std::chrono::seconds(1));
  timed.clear();
  EXPECT_EQ(status("nobody", "secret"), 401);  // checked against SHA-512: 6 - 3 ms
  EXPECT_EQ(status("second", "wrong"), 401);
  EXPECT_EQ(waitsSince(1), (std::vector<ms>{ms(3), ms(3)}));
  EXPECT_EQ(timed, (std::vector<std::string>{hashOf(kAdmin), hashOf(kAdmin)}));

  // The same text read again is not timed again.
  writePrivate(users(), kAdmin + "\n" + kSecond + "\n");
  advance(std::chrono::seconds(1));
  EXPECT_EQ(status("admin", "wrong"), 401);
  EXPECT_EQ(timed.size(), 2u);
}

// Refusals waiting out their floor hold no place for checks: more of them than there are
// places wait at once, and another client's check still runs and lets it in at once.
TEST_F(RefusalFloorTest, WaitingRefusalsHoldNoPlaceForChecks) {
  openTimed(kAdmin + "\ndear:" + kYescrypt + "\n");
  holdWaits();
  constexpr std::size_t kWaiting = 40;  // more than the 32 places
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(waiting.back()->send(request(i % 2 == 0 ? "admin" : "nobody", "wrong")));
    ASSERT_TRUE(eventually([&] { return waitCount() == i + 1; })) << i;
  }
  EXPECT_EQ(status("dear", "secret"), 200);
  for (auto& client : waiting) EXPECT_TRUE(client->quietFor(0));

  releaseWaits();
  for (auto& client : waiting) {
    auto reply = client->readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
  }
}

}  // namespace
