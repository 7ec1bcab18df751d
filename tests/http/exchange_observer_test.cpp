// The per-loop exchange observers: each loop's observer is told of every exchange of its
// loop, on its thread, with the request, the reply's status and body bytes, the time and
// the handlers' notes; requests the connection refuses unread are told too.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "support/raw_client.hpp"

namespace {

using testing_support::RawClient;
using namespace std::chrono_literals;

// What one exchange told, copied out of the record.
struct Seen {
  // Strings are owned copies, since a record is read on the test's thread after the observer call
  // has returned. Fields left out of a designated initializer keep these defaults, so an expected
  // record names only what differs from them.
  std::string method{}, target{}, route{}, user{}, referer{}, agent{}, peer{};
  unsigned version = 0;
  bool refused = false;
  int status = 0;
  std::uint64_t bodyBytes = 0;
  std::chrono::system_clock::time_point received{};
  std::chrono::nanoseconds duration{0};
  std::thread::id thread{};
  std::size_t loop = 0;
};

// Collects the records of several loops behind one mutex. The observers it hands out refer back to
// it and are owned by it, so it has to outlive the server: the test declares it first and it is
// therefore destroyed last.
class Recorder {
 public:
  class Loop final : public http::ExchangeObserver {
   public:
    Loop(Recorder& recorder, std::size_t index) : recorder_(recorder), index_(index) {}
    void exchanged(const http::Exchange& e) override {
      // The initializers must follow the declaration order of Seen's fields. Everything is copied
      // before the lock is taken, so loops contend only for the append.
      Seen seen{.method = std::string(e.method),
                .target = std::string(e.target),
                .route = std::string(e.notes->route),
                .user = e.notes->user,
                .referer = std::string(e.header("Referer")),
                .agent = std::string(e.header("User-Agent")),
                .peer = e.peer(),
                .version = e.version,
                .refused = e.refused,
                .status = e.status,
                .bodyBytes = e.bodyBytes,
                .received = e.received,
                .duration = e.duration,
                .thread = std::this_thread::get_id(),
                .loop = index_};
      recorder_.add(std::move(seen));
    }

   private:
    Recorder& recorder_;
    std::size_t index_;
  };

  // The returned function changes loopCount and loops_ without the mutex, so its calls must not
  // overlap each other or a read of loopCount.
  http::ObserverFor observerFor() {
    return [this](std::size_t loop, std::size_t count) -> http::ExchangeObserver* {
      loopCount = count;
      // Each observer has its own allocation, so the raw pointer returned for one loop stays valid
      // when the vector grows for the next.
      loops_.push_back(std::make_unique<Loop>(*this, loop));
      return loops_.back().get();
    };
  }
  void add(Seen seen) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
    changed_.notify_all();
  }
  // The records once there are `count` of them (bounded wait).
  std::vector<Seen> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so records already present are returned at once.
    // After a timeout the copy is simply shorter, which is why callers check its size.
    changed_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::size_t loopCount = 0;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

boost::asio::awaitable<void> handle(http::ResponseWriter& w, const http::Request& r) {
  // Set before any branch, so each request that reaches the handler carries the route, whatever
  // its status.
  w.notes().route = "/r";
  if (!r.header("X-User").empty()) w.notes().user = std::string(r.header("X-User"));
  if (r.path == "/304") {
    w.setStatus(304);
    co_return;
  }
  // The text is 18 characters and the table expects 19 body bytes: writeError's body is one byte
  // longer than its text.
  if (r.path == "/404") co_return co_await http::writeError(w, 404, "404 page not found");
  // The same write answers GET and HEAD; the table expects 5000 body bytes for the first and 0 for
  // the second, and chunk framing is not counted.
  co_await w.write(std::string(5000, 'x'));  // chunked
}

TEST(ExchangeObserver, EachExchangeIsToldOnceWithItsRequestReplyAndNotes) {
  Recorder recorder;
  constexpr std::size_t kLoops = 2;
  auto listening =
      http::Server::listen("127.0.0.1:0", handle,
                           {.loops = kLoops, .limits = {}, .observers = {recorder.observerFor()}});
  ASSERT_TRUE(listening.ok()) << listening.error.text();
  std::unique_ptr<http::Server> server = std::move(listening.value);
  // serve() occupies its thread until stop(), leaving the test's thread to act as the client.
  std::thread serving([&] { server->serve(); });
  EXPECT_EQ(recorder.loopCount, kLoops);

  auto before = std::chrono::system_clock::now();
  struct Case {
    std::string request;
    bool head;
    // Peer, times, thread and loop can't be known beforehand; they are left unset here and checked
    // by range or relation below.
    Seen expected;
  };
  const std::vector<Case> cases = {
      {"GET /a?q=1 HTTP/1.1\r\nHost: t\r\nReferer: http://r/\r\nUser-Agent: ua/1\r\n\r\n",
       false,
       {.method = "GET",
        .target = "/a?q=1",
        .route = "/r",
        .referer = "http://r/",
        .agent = "ua/1",
        .version = 11,
        .status = 200,
        .bodyBytes = 5000}},
      {"HEAD /a HTTP/1.0\r\nX-User: alice\r\n\r\n",
       true,
       {.method = "HEAD",
        .target = "/a",
        .route = "/r",
        .user = "alice",
        .version = 10,
        .status = 200,
        .bodyBytes = 0}},
      {"GET /304 HTTP/1.1\r\nHost: t\r\n\r\n",
       false,
       {.method = "GET", .target = "/304", .route = "/r", .version = 11, .status = 304}},
      {"DELETE /404 HTTP/1.1\r\nHost: t\r\n\r\n",
       false,
       {.method = "DELETE",
        .target = "/404",
        .route = "/r",
        .version = 11,
        .status = 404,
        .bodyBytes = 19}},
      {"GET /a HTTP/1.1\r\n\r\n",  // no Host: refused unread
       false,
       {.refused = true, .status = 400, .bodyBytes = 45}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new connection for each case is what spreads the cases over the loops: five connections
    // over two loops fall three and two.
    RawClient client(server->port());
    ASSERT_TRUE(client.send(cases[i].request));
    ASSERT_TRUE(client.readResponse(cases[i].head)) << i;
    // Told in order: the next request waits for this one's record.
    ASSERT_EQ(recorder.await(i + 1).size(), i + 1);
  }
  auto after = std::chrono::system_clock::now();
  std::vector<Seen> seen = recorder.await(cases.size());
  ASSERT_EQ(seen.size(), cases.size());
  std::set<std::size_t> loops;
  std::vector<std::set<std::thread::id>> threads(kLoops);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Seen& got = seen[i];
    const Seen& want = cases[i].expected;
    SCOPED_TRACE(cases[i].request);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, want.target);
    // The handler sets "/r" on every request it gets, so an empty route shows that a refused one
    // never reached it.
    EXPECT_EQ(got.route, want.refused ? "" : want.route);
    EXPECT_EQ(got.user, want.user);
    EXPECT_EQ(got.referer, want.referer);
    EXPECT_EQ(got.agent, want.agent);
    if (!want.refused) {
      EXPECT_EQ(got.version, want.version);
    }
    EXPECT_EQ(got.refused, want.refused);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.bodyBytes, want.bodyBytes);
    EXPECT_TRUE(got.peer.starts_with("127.0.0.1:")) << got.peer;
    EXPECT_GE(got.received, before - 1s);  // the system clock may step; loosely bounded
    EXPECT_LE(got.received, after + 1s);
    EXPECT_GT(got.duration.count(), 0);
    EXPECT_NE(got.thread, std::this_thread::get_id());
    loops.insert(got.loop);
    threads[got.loop].insert(got.thread);
  }
  // Connections are dealt to the loops in turn: both loops told, each on one thread.
  EXPECT_EQ(loops.size(), kLoops);
  // Exactly one id also rules out a loop that told nothing, whose set would be empty.
  for (const auto& ids : threads) EXPECT_EQ(ids.size(), 1u);
  EXPECT_NE(*threads[0].begin(), *threads[1].begin());
  server->stop();
  serving.join();
}

TEST(ExchangeObserver, ConnectionCountsSumEveryLoop) {
  // Four connections over three loops put two on one of them, so no single loop's count could pass
  // for the sum.
  auto listening = http::Server::listen("127.0.0.1:0", handle, {.loops = 3, .limits = {}});
  ASSERT_TRUE(listening.ok());
  std::unique_ptr<http::Server> server = std::move(listening.value);
  std::thread serving([&] { server->serve(); });
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<RawClient>(server->port()));
      ASSERT_TRUE(clients.back()->send("GET /404 HTTP/1.1\r\nHost: t\r\n\r\n"));
      // A reply read proves the connection was accepted, so the counts below don't race with
      // connecting. The client stays in the vector, which keeps its connection open.
      ASSERT_TRUE(clients.back()->readResponse());
    }
    auto counts = server->connectionCounts();
    EXPECT_EQ(counts.open, 4u);
    EXPECT_EQ(counts.accepted, 4u);
  }
  // Closed by the clients: open falls to 0 once the loops see it (bounded wait).
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server->connectionCounts().open != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server->connectionCounts().open, 0u);
  // The accepted count is a running total: closing connections lowers only the open one.
  EXPECT_EQ(server->connectionCounts().accepted, 4u);
  // stop() has to come before the join, which waits for serve() to return.
  server->stop();
  serving.join();
}

}  // namespace
