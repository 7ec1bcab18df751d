// A client of etcd 3.4's JSON gateway: HTTP/1.1 POSTs of JSON to the client URL
// (/v3/kv/range, /v3/kv/put, /v3/kv/txn, /v3/lease/grant, /v3/lease/keepalive) and the
// streamed reply of /v3/watch. Keys and values travel in base64; 64-bit numbers arrive
// as decimal strings.
//
// Threads: a Client runs one thread of its own with its own Asio loop, and every call is
// a coroutine on it (Beast over TCP), so no caller's thread ever waits on etcd, and
// calls, keep-alives and watches go on at the same pace whatever the callers' loops do.
// A coroutine elsewhere runs a call with
//   auto reply = co_await client.run([&] { return client.range(key); });
// which starts it on the client's loop and resumes the caller on its own executor.
// The calls themselves must run on the client's loop; its state is that loop's alone.
//
// Limits: each attempt has a time limit for connecting, sending and the whole reply
// (Limits::attemptTime); a call makes at most Limits::attempts attempts, waiting with a
// doubling backoff between them, and moves to the next endpoint after each failure to
// reach one or each reply that says the member can't serve it (no leader, no quorum,
// timed out). The endpoint that answered last is tried first next time; the first call
// begins at one picked at random. Errors are
// values (Reply::failure), never exceptions. Retried writes are safe only when they are
// idempotent or compared (putIfModRevision): an attempt without a reply may have been
// committed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/sys.hpp"

namespace etcd {

namespace asio = boost::asio;

// One client URL, "http://HOST:PORT"; HOST may be a bracketed IPv6 literal.
struct Endpoint {
  std::string host;
  std::string port;
  std::string url() const;
};

// A comma-separated list of client URLs; the error names the entry that isn't one
// ("\"https://x:1\" is not an etcd client URL of the form http://host:port").
sys::Result<std::vector<Endpoint>> parseEndpoints(std::string_view list);

struct Limits {
  // Connecting, sending the request and reading the whole reply of one attempt; for a
  // watch, up to its first message.
  std::chrono::milliseconds attemptTime{2000};
  int attempts = 3;
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds maxBackoff{1000};
  // The largest reply read, so that a wrong endpoint can't fill memory.
  std::size_t replyLimit = std::size_t{64} << 20;
};

enum class Failure {
  None,
  Unavailable,  // no endpoint answered in time, or none could serve it: no leader, no quorum
  // The same, but a request reached a member that may have acted on it (no reply came,
  // or etcd said it timed out): a write may yet be committed.
  Unknown,
  Compacted,  // the revision asked for has been compacted away
  Refused,    // etcd refused the request itself (too large, malformed): retrying won't help
};

template <class T>
struct Reply {
  T value{};
  Failure failure = Failure::None;
  std::string error;  // what went wrong, for logs and replies
  // A reply that came after an earlier attempt reached a member without an answer: that
  // attempt may have acted too (for a compared put, a lost comparison may be its own).
  bool afterUncertainAttempt = false;
  bool ok() const { return failure == Failure::None; }
};

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t createRevision = 0;
  std::int64_t modRevision = 0;
  std::int64_t version = 0;
  std::int64_t lease = 0;
};

struct Range {
  std::string key;
  bool prefix = false;        // every key that begins with `key`
  bool keysOnly = false;      // values left out
  std::int64_t revision = 0;  // 0: the latest
};

struct RangeResult {
  std::int64_t revision = 0;  // the store's revision when it was read
  std::vector<KeyValue> kvs;
};

struct TxnResult {
  std::int64_t revision = 0;
  bool succeeded = false;
  // On a lost comparison, the key as it stands (none when absent).
  std::vector<KeyValue> current;
};

struct Lease {
  std::int64_t id = 0;
  std::int64_t ttl = 0;  // 0 from a keep-alive: the lease has expired
};

struct WatchEvent {
  bool deleted = false;
  KeyValue kv;
};

// One message of a watch stream.
struct WatchMessage {
  std::int64_t revision = 0;
  bool created = false;
  bool canceled = false;
  std::int64_t compactRevision = 0;  // set when canceled because the start was compacted
  std::vector<WatchEvent> events;
};

// The first key past every key that begins with `prefix` (etcd's range_end).
std::string prefixEnd(std::string_view prefix);

// Request bodies and reply readers, exposed for tests; they know nothing of sockets.
namespace wire {
std::string rangeBody(const Range& range);
std::string putBody(std::string_view key, std::string_view value, std::int64_t lease);
std::string putIfBody(std::string_view key, std::string_view value, std::int64_t modRevision);
std::string snapshotBody(const std::vector<Range>& ranges);
std::string watchBody(std::string_view key, std::int64_t startRevision);
Reply<RangeResult> readRange(std::string_view body);
Reply<TxnResult> readTxn(std::string_view body);
Reply<std::vector<RangeResult>> readSnapshot(std::string_view body);
Reply<Lease> readLease(std::string_view body);
Reply<WatchMessage> readWatchMessage(std::string_view line);
// A non-200 reply's failure: by its gRPC code, else by the HTTP status.
Reply<int> readError(int status, std::string_view body);
}  // namespace wire

class Client {
 public:
  // Starts the client's thread; `error` is set when it can't be made.
  Client(std::vector<Endpoint> endpoints, Limits limits = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Ends every call and watch in progress (their callers are not resumed) and joins.
  ~Client();

  sys::Error error;
  asio::any_io_executor executor();

  // Runs `call()` (a function returning an awaitable of the client) on the client's
  // loop and completes on the caller's executor.
  template <class Call>
  auto run(Call call) {
    return asio::co_spawn(executor(), std::move(call), asio::use_awaitable);
  }

  // The calls; on the client's loop only.
  asio::awaitable<Reply<RangeResult>> range(Range range);
  // The revision the put made.
  asio::awaitable<Reply<std::int64_t>> put(std::string key, std::string value,
                                           std::int64_t lease = 0);
  // Puts `value` at `key` when the key's mod revision is `modRevision` (0: the key does
  // not exist); otherwise reads the key as it stands.
  asio::awaitable<Reply<TxnResult>> putIfModRevision(std::string key, std::string value,
                                                     std::int64_t modRevision);
  // Several ranges read at one revision, in one transaction.
  asio::awaitable<Reply<std::vector<RangeResult>>> snapshot(std::vector<Range> ranges);
  asio::awaitable<Reply<Lease>> grantLease(std::int64_t ttlSeconds);
  asio::awaitable<Reply<Lease>> keepAlive(std::int64_t lease);

  // Watches `key` from `startRevision`, passing each message to `onMessage` until the
  // stream ends, fails, abortWatches() is called, or `onMessage` returns false. Only
  // reaching a member is retried; a stream once begun is not resumed here, since only
  // the caller knows the revision to resume from. A start that was compacted ends with
  // Failure::Compacted once its message has been passed on.
  using OnMessage = std::function<asio::awaitable<bool>(const WatchMessage& message)>;
  asio::awaitable<Reply<bool>> watch(std::string key, std::int64_t startRevision,
                                     OnMessage onMessage);
  // Ends the watches in progress, as when a member stops answering: each returns
  // Unavailable, and its caller may watch again (reaching another member, if one
  // answers).
  void abortWatches();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace etcd
