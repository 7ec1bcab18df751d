// The etcd client against a real etcd on loopback, with etcdctl as the reference for
// what the store holds: binary keys and values both ways, the compared put, leases,
// the watch stream and its compaction, failover past a dead endpoint, and the bound on
// a call when nothing answers.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>

#include "platform/etcd/etcd.hpp"
#include "platform/text/base64.hpp"
#include "support/etcd_cluster.hpp"

namespace {

using testing_support::EtcdCluster;
using testing_support::runCommand;

// Runs a call on the client's loop and waits (bounded) for its reply.
template <class Call>
auto await(etcd::Client& client, Call call) {
  // co_spawn keeps the callable itself alive until its coroutine ends, so a temporary lambda that
  // is a coroutine can be passed. The calling thread blocks below, so the client's loop has to run
  // on another thread.
  auto future = boost::asio::co_spawn(client.executor(), std::move(call), boost::asio::use_future);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // An exception that escapes the coroutine is rethrown here, inside the calling test.
  return future.get();
}

// EXPECT rather than ASSERT, which needs a void function: a bad list records a failure and the
// value is still returned.
std::vector<etcd::Endpoint> endpointsOf(const std::string& list) {
  auto parsed = etcd::parseEndpoints(list);
  EXPECT_TRUE(parsed.ok()) << parsed.error.text();
  return parsed.value;
}

// Each argument stays one argv entry, so a key with a blank needs no quoting. The two timeouts
// bound etcdctl's own dial and command.
testing_support::CommandResult etcdctl(const EtcdCluster& cluster, std::vector<std::string> args) {
  std::vector<std::string> argv = {"etcdctl", "--endpoints=" + cluster.endpoints(),
                                   "--dial-timeout=2s", "--command-timeout=3s"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, "/tmp", 10000);
}

// gtest builds a new fixture for each test, so each starts on a store of its own and can reason
// about its revisions.
class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can use
    // client_ without a null check.
    if (!testing_support::etcdInstalled()) GTEST_SKIP() << "etcd is not installed";
    cluster_ = std::make_unique<EtcdCluster>(1);
    ASSERT_TRUE(cluster_->ready());
    client_ = std::make_unique<etcd::Client>(endpointsOf(cluster_->endpoints()));
    ASSERT_FALSE(client_->error);
  }
  // Declared before client_, so it is destroyed after it: the client goes while the cluster still
  // exists.
  std::unique_ptr<EtcdCluster> cluster_;
  std::unique_ptr<etcd::Client> client_;
};

TEST_F(EtcdClientTest, BinaryKeysAndValuesAgreeWithEtcdctl) {
  // Every byte value in the value, and a key with a blank and a byte above 0x7F.
  std::string value;
  // Starts at 0, so the value opens with a NUL and would be cut short wherever it was handled as a
  // C string.
  for (int c = 0; c < 256; ++c) value += static_cast<char>(c);
  std::string key = "/fleet/k \xC3\xA9";
  auto put = await(*client_, [&] { return client_->put(key, value); });
  ASSERT_TRUE(put.ok()) << put.error;
  // An empty etcd store is at revision 1, so the first write gives 2.
  EXPECT_GT(put.value, 1);
  auto got = etcdctl(*cluster_, {"get", key, "-w", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  // etcdctl's JSON carries keys and values in base64, which lets all 256 bytes be compared as
  // text.
  EXPECT_NE(got.out.find("\"value\":\"" + text::base64(value) + "\""), std::string::npos)
      << got.out;
  // And the other way: what etcdctl puts, the client reads, with its revisions.
  ASSERT_EQ(etcdctl(*cluster_, {"put", "/fleet/other", "plain text"}).status, 0);
  auto range = await(*client_, [&] { return client_->range({.key = "/fleet/", .prefix = true}); });
  ASSERT_TRUE(range.ok()) << range.error;
  ASSERT_EQ(range.value.kvs.size(), 2u);
  // Results come in byte order of the keys: "/fleet/k" sorts before "/fleet/other" because 'k' is
  // below 'o'.
  EXPECT_EQ(range.value.kvs[0].key, key);
  EXPECT_EQ(range.value.kvs[0].value, value);
  EXPECT_EQ(range.value.kvs[0].modRevision, put.value);
  EXPECT_EQ(range.value.kvs[1].value, "plain text");
  // The reply's revision is that of the whole store. The etcdctl put was the last write, so the
  // two agree, while kvs[0] keeps the older revision of its own put.
  EXPECT_EQ(range.value.revision, range.value.kvs[1].modRevision);
}

TEST_F(EtcdClientTest, ComparedPutWinsOnlyAgainstTheRevisionItNames) {
  // 0 stands for a key that doesn't exist yet.
  auto first = await(*client_, [&] { return client_->putIfModRevision("/c", "one", 0); });
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_TRUE(first.value.succeeded);
  auto again = await(*client_, [&] { return client_->putIfModRevision("/c", "two", 0); });
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value.succeeded);
  // The losing reply brings the key as it stands, so a caller can compare again with its
  // modRevision without a separate read.
  ASSERT_EQ(again.value.current.size(), 1u);
  EXPECT_EQ(again.value.current[0].value, "one");
  EXPECT_EQ(again.value.current[0].modRevision, first.value.revision);
  auto next =
      await(*client_, [&] { return client_->putIfModRevision("/c", "two", first.value.revision); });
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next.value.succeeded);
  EXPECT_EQ(etcdctl(*cluster_, {"get", "/c", "--print-value-only"}).out, "two\n");
}

TEST_F(EtcdClientTest, KeyUnderALeaseGoesWhenTheLeaseEnds) {
  auto lease = await(*client_, [&] { return client_->grantLease(2); });
  ASSERT_TRUE(lease.ok()) << lease.error;
  EXPECT_EQ(lease.value.ttl, 2);
  ASSERT_TRUE(await(*client_, [&] { return client_->put("/n", "x", lease.value.id); }).ok());
  // A keep-alive starts the lease's time afresh, so the reply shows the full 2 seconds again.
  auto kept = await(*client_, [&] { return client_->keepAlive(lease.value.id); });
  ASSERT_TRUE(kept.ok()) << kept.error;
  EXPECT_EQ(kept.value.ttl, 2);
  auto listed = etcdctl(*cluster_, {"lease", "list"});
  // etcdctl prints lease ids in hexadecimal. A 64-bit id takes at most 16 digits plus the NUL,
  // which fits in 32.
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(lease.value.id));
  EXPECT_NE(listed.out.find(hex), std::string::npos) << listed.out;
  // Left alone, it lapses within its TTL (etcd checks expiry every 500 ms).
  bool gone = false;
  // Up to 50 pauses of 100 ms give the key at least 5 seconds to go, against a TTL of 2; the loop
  // ends early once it has.
  for (int i = 0; i < 50 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = await(*client_, [&] { return client_->range({.key = "/n"}); }).value.kvs.empty();
  }
  EXPECT_TRUE(gone);
  // An expired lease is not a failed call: the reply is ok with a TTL of 0, so callers must look
  // at ttl to learn that the lease is gone.
  auto late = await(*client_, [&] { return client_->keepAlive(lease.value.id); });
  ASSERT_TRUE(late.ok()) << late.error;
  EXPECT_EQ(late.value.ttl, 0);
}

TEST_F(EtcdClientTest, WatchStreamsEachRevisionThenReportsACompactedStart) {
  std::int64_t firstRevision = 0;
  for (const char* value : {"a", "b", "c"}) {
    auto put = await(*client_, [&] { return client_->put("/w", value); });
    ASSERT_TRUE(put.ok());
    // Only the revision of "a" is kept. Nothing else writes to this store, so "b" and "c" get the
    // next two.
    if (firstRevision == 0) firstRevision = put.value;
  }
  // Filled by the handler on the client's loop and read here only after await has returned, so it
  // needs no lock.
  std::vector<std::pair<std::int64_t, std::string>> seen;
  // The watch starts at a revision already past, so etcd replays the three puts from its history
  // and the test doesn't race with them.
  auto watched = await(*client_, [&]() -> boost::asio::awaitable<etcd::Reply<bool>> {
    co_return co_await client_->watch(
        "/w", firstRevision,
        [&](const etcd::WatchMessage& message) -> boost::asio::awaitable<bool> {
          // One message may carry several events, so events are counted, not messages.
          for (const etcd::WatchEvent& event : message.events) {
            seen.emplace_back(event.kv.modRevision, event.kv.value);
          }
          // Returning false ends the watch from this side, which counts as success: the third
          // event makes the size 3 and stops it.
          co_return seen.size() < 3;
        });
  });
  ASSERT_TRUE(watched.ok()) << watched.error;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::pair(firstRevision, std::string("a")));
  EXPECT_EQ(seen[2], std::pair(firstRevision + 2, std::string("c")));
  // Compacting at a revision drops the history before it, so firstRevision, two behind, can no
  // longer be watched or read.
  ASSERT_EQ(etcdctl(*cluster_, {"compaction", std::to_string(firstRevision + 2)}).status, 0);
  // This handler never asks to stop, so the end has to come from etcd's refusal of the start
  // revision.
  auto compacted = await(*client_, [&]() -> boost::asio::awaitable<etcd::Reply<bool>> {
    co_return co_await client_->watch(
        "/w", firstRevision,
        [](const etcd::WatchMessage&) -> boost::asio::awaitable<bool> { co_return true; });
  });
  EXPECT_EQ(compacted.failure, etcd::Failure::Compacted) << compacted.error;
  auto old =
      await(*client_, [&] { return client_->range({.key = "/w", .revision = firstRevision}); });
  EXPECT_EQ(old.failure, etcd::Failure::Compacted) << old.error;
}

TEST_F(EtcdClientTest, AbortedWatchEndsUnavailable) {
  // Tells the test thread that etcd has confirmed the watch, so the abort meets an open stream and
  // not a call still connecting. A promise can be set once; a second created message would throw.
  std::promise<void> created;
  // Spawned directly, since await would block until the watch ended and the test has to act while
  // it runs.
  auto future = boost::asio::co_spawn(
      client_->executor(),
      [&]() -> boost::asio::awaitable<etcd::Reply<bool>> {
        // Start revision 0 means from now on, and nothing writes "/x", so no event ends the watch.
        co_return co_await client_->watch(
            "/x", 0, [&](const etcd::WatchMessage& m) -> boost::asio::awaitable<bool> {
              if (m.created) created.set_value();
              co_return true;
            });
      },
      boost::asio::use_future);
  ASSERT_EQ(created.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Posted so that the abort runs on the client's loop, like the watch, and not on the test
  // thread.
  boost::asio::post(client_->executor(), [this] { client_->abortWatches(); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get().failure, etcd::Failure::Unavailable);
}

TEST_F(EtcdClientTest, DeadEndpointFirstFailsOverToTheLiveOne) {
  std::string dead = "http://127.0.0.1:" + std::to_string(testing_support::freePort());
  etcd::Client client(endpointsOf(dead + "," + cluster_->endpoints()));
  auto put = await(client, [&] { return client.put("/f", "v"); });
  ASSERT_TRUE(put.ok()) << put.error;
  // The live endpoint is tried first from now on: one attempt is enough.
  etcd::Client once(endpointsOf(dead + "," + cluster_->endpoints()), {.attempts = 2});
  // Two attempts allow for one lost on the dead endpoint before the live one answers.
  ASSERT_TRUE(await(once, [&] { return once.range({.key = "/f"}); }).ok());
  auto range = await(once, [&] { return once.range({.key = "/f"}); });
  EXPECT_TRUE(range.ok()) << range.error;
}

TEST(EtcdClient, NothingAnsweringFailsWithinTheCallsBound) {
  // A listener that never replies, and a port with none: each attempt ends at its time
  // limit or at once.
  testing_support::TempDir dir;
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one; getsockname reads it back for the URL.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever calls accept, but the kernel completes connections into the backlog: the client
  // connects and sends, then waits for a reply that never comes.
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  std::string list = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                     ",http://127.0.0.1:" + std::to_string(testing_support::freePort());
  etcd::Client client(endpointsOf(list), {.attemptTime = std::chrono::milliseconds(300),
                                          .attempts = 3,
                                          .firstBackoff = std::chrono::milliseconds(50)});
  auto began = std::chrono::steady_clock::now();
  auto put = await(client, [&] { return client.put("/k", "v"); });
  auto took = std::chrono::steady_clock::now() - began;
  ::close(silent);
  // The silent one took the request: it may have acted on it.
  EXPECT_EQ(put.failure, etcd::Failure::Unknown);
  EXPECT_NE(put.error.find("etcd http://127.0.0.1:"), std::string::npos) << put.error;
  // Three attempts alternate between the two, from either: one or two at the silent one
  // (300 ms each) and the rest refused at once, plus 150 ms of backoff.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  // The shortest run meets the silent endpoint once: 300 + 150 = 450 ms. Meeting it twice gives
  // 750 ms, far below the ceiling.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  // Refused everywhere: nothing was sent, nothing can have been written.
  etcd::Client refused(
      endpointsOf("http://127.0.0.1:" + std::to_string(testing_support::freePort())));
  auto none = await(refused, [&] { return refused.put("/k", "v"); });
  // Unavailable tells the caller the put didn't happen, where Unknown above leaves it open.
  EXPECT_EQ(none.failure, etcd::Failure::Unavailable);
  EXPECT_NE(none.error.find(": connect: connection refused"), std::string::npos) << none.error;
}

TEST(EtcdEndpoints, ParsesListsAndNamesTheEntryInError) {
  auto parsed = etcd::parseEndpoints("http://127.0.0.1:2379,http://[::1]:22379,http://etcd-a:1");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed.value.size(), 3u);
  // The brackets only set an IPv6 address apart from its port in the URL; the host is kept without
  // them.
  EXPECT_EQ(parsed.value[1].host, "::1");
  EXPECT_EQ(parsed.value[1].port, "22379");
  EXPECT_EQ(parsed.value[2].url(), "http://etcd-a:1");
  // Each entry breaks one rule, among them: a scheme, and only http; a port from 1 to 65535; no
  // path, not even "/"; a host; a closed bracket; no empty entry between commas.
  for (const char* bad : {"", "127.0.0.1:2379", "https://127.0.0.1:2379", "http://127.0.0.1",
                          "http://127.0.0.1:2379/", "http://127.0.0.1:0", "http://127.0.0.1:65536",
                          "http://:2379", "http://[::1:2379", "http://a:1,,http://b:2"}) {
    auto refused = etcd::parseEndpoints(bad);
    EXPECT_FALSE(refused.ok()) << bad;
  }
  EXPECT_EQ(etcd::parseEndpoints("http://a:1,ftp://b:2").error.text(),
            "\"ftp://b:2\" is not an etcd client URL of the form http://host:port");
}

TEST(EtcdWire, PrefixEndAndErrorKinds) {
  // The end of a prefix range is exclusive, so the last byte goes up by one: '/' is 0x2F and
  // becomes 0x30, '0'.
  EXPECT_EQ(etcd::prefixEnd("/a/"), "/a0");
  // 0xFF can't go up, so it is dropped and the byte before it is raised instead.
  EXPECT_EQ(etcd::prefixEnd("a\xFF"), "b");
  // With no byte left to raise, a single NUL stands for the end, which etcd reads as no upper
  // limit.
  EXPECT_EQ(etcd::prefixEnd("\xFF"), std::string(1, '\0'));
  // The two 400s differ in kind, so the status alone doesn't decide. Bodies that aren't JSON still
  // get a kind: 502 is Unavailable, 404 is Refused.
  struct Case {
    int status;
    std::string body;
    etcd::Failure failure;
  } cases[] = {
      {400, R"({"error":"etcdserver: mvcc: required revision has been compacted","code":11})",
       etcd::Failure::Compacted},
      {400, R"({"message":"etcdserver: request is too large","code":3})", etcd::Failure::Refused},
      {503, R"({"message":"etcdserver: no leader","code":14})", etcd::Failure::Unavailable},
      {503, R"({"message":"etcdserver: request timed out","code":14})", etcd::Failure::Unavailable},
      {502, "<html>", etcd::Failure::Unavailable},
      {404, "404 page not found", etcd::Failure::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(etcd::wire::readError(c.status, c.body).failure, c.failure) << c.body;
  }
  EXPECT_EQ(etcd::wire::readError(503, R"({"message":"etcdserver: no leader","code":14})").error,
            "etcd: etcdserver: no leader");
}

}  // namespace
