// The transport: one TCP connection per call (etcd is on the next machine or this one,
// and a call is rare: a save, a keep-alive every few seconds), Beast's HTTP/1.1 framing,
// and the retry loop over the endpoints.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <random>
#include <set>
#include <thread>

#include "platform/etcd/etcd.hpp"

namespace etcd {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// With this token an awaited operation gives its error code as the first element of a tuple
// instead of throwing, so each step below can turn it into a text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The system's own lower-case text for an errno ("connection refused"), as every other
// error of the server reads; Asio's and Beast's own texts for the rest.
std::string describe(const boost::system::error_code& error) {
  if (error == beast::error::timeout) return "timed out";
  if (error.category() == boost::system::system_category()) return sys::errnoText(error.value());
  return error.message();
}

// State shared by a client's calls and watches, with the one thread that runs them. preferred and
// watches have no lock, so coroutines that use them, and abortWatches, must run on that thread;
// executor() is the way onto it.
struct Client::Impl {
  Impl(std::vector<Endpoint> endpoints, Limits limits)
      : endpoints(std::move(endpoints)), limits(limits) {}

  asio::io_context loop{1};
  // Keeps loop.run() from returning while no call is under way; the destructor lets go of it.
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  std::thread thread;
  std::vector<Endpoint> endpoints;
  Limits limits;
  std::size_t preferred = 0;  // the endpoint tried first
  // Streams of the watches under way. They live in watchOnce's coroutine frames, which put them in
  // and take them out; the set doesn't own them.
  std::set<beast::tcp_stream*> watches;

  // status and body mean something only while error is empty.
  struct Attempt {
    std::string error;  // set when the member was not reached or broke off
    bool sent = false;  // the whole request left: the member may have acted on it
    int status = 0;
    std::string body;
  };

  // Connects within the stream's deadline. Literal addresses need no lookup; a name is
  // looked up by the resolver's own thread.
  asio::awaitable<std::string> connect(beast::tcp_stream& stream, const Endpoint& endpoint) {
    // An empty result means connected. Here and below, the value named connected is an error code,
    // so it is true on failure.
    boost::system::error_code ec;
    asio::ip::address literal = asio::ip::make_address(endpoint.host, ec);
    if (!ec) {
      // std::stoul throws on text that isn't a number, so an endpoint with a literal address needs
      // a numeric port.
      tcp::endpoint to(literal, static_cast<std::uint16_t>(std::stoul(endpoint.port)));
      auto [connected] = co_await stream.async_connect(to, kTuple);
      co_return connected ? "connect: " + describe(connected) : "";
    }
    tcp::resolver resolver(loop);
    auto [looked, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, kTuple);
    if (looked) co_return "lookup " + endpoint.host + ": " + describe(looked);
    auto [connected, to] = co_await stream.async_connect(results, kTuple);
    co_return connected ? "connect: " + describe(connected) : "";
  }

  static bhttp::request<bhttp::string_body> request(const Endpoint& endpoint, std::string_view path,
                                                    std::string body) {
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, std::string(path), 11};
    request.set(bhttp::field::host, endpoint.host + ":" + endpoint.port);
    request.set(bhttp::field::content_type, "application/json");
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    request.prepare_payload();
    return request;
  }

  asio::awaitable<Attempt> post(const Endpoint& endpoint, std::string_view path,
                                const std::string& body) {
    Attempt attempt;
    beast::tcp_stream stream(loop);
    stream.expires_after(limits.attemptTime);  // the whole attempt, connect to last byte
    attempt.error = co_await connect(stream, endpoint);
    if (!attempt.error.empty()) co_return attempt;
    // The write refers to the message until it completes, so it must be a local that outlives the
    // co_await.
    auto message = request(endpoint, path, body);
    if (auto [sent, n] = co_await bhttp::async_write(stream, message, kTuple); sent) {
      attempt.error = "send: " + describe(sent);
      co_return attempt;
    }
    attempt.sent = true;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // A longer reply fails the read. The request has left by then, so call() counts that attempt
    // as one that may have been acted on.
    parser.body_limit(limits.replyLimit);
    if (auto [read, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple); read) {
      attempt.error = read == beast::error::timeout
                          ? "no reply within " + std::to_string(limits.attemptTime.count()) + " ms"
                          : "read: " + describe(read);
      co_return attempt;
    }
    attempt.status = static_cast<int>(parser.get().result_int());
    attempt.body = std::move(parser.get().body());
    co_return attempt;
  }

  // Waits, then doubles the caller's backoff for its next wait. With a first wait of 100 ms and a
  // maximum of 500, the waits are 100, 200, 400, 500, 500.
  asio::awaitable<void> pause(std::chrono::milliseconds& backoff) {
    asio::steady_timer timer(loop, backoff);
    co_await timer.async_wait(kTuple);
    backoff = std::min(backoff * 2, limits.maxBackoff);
  }

  // One call with its retries: the reply's body on 200.
  asio::awaitable<Reply<std::string>> call(std::string_view path, std::string body) {
    Reply<std::string> last;
    // Once true it stays true for the whole call: a later attempt that fails cleanly doesn't
    // settle what an earlier one did.
    bool mayHaveActed = false;
    std::chrono::milliseconds backoff = limits.firstBackoff;
    for (int attempt = 0; attempt < limits.attempts; ++attempt) {
      if (attempt > 0) co_await pause(backoff);
      // Other calls may move preferred while this one is suspended, so the index is kept in a
      // local and the updates below start from it. The modulo needs at least one endpoint.
      std::size_t at = preferred % endpoints.size();
      const Endpoint& endpoint = endpoints[at];
      Attempt got = co_await post(endpoint, path, body);
      // The request left whole but no full reply came back, so the member may have carried it out.
      mayHaveActed = mayHaveActed || (got.sent && !got.error.empty());
      if (got.error.empty() && got.status == 200) {
        preferred = at;
        // Drops the failure of earlier attempts, while the doubt they left is handed on in
        // afterUncertainAttempt.
        last = {};
        last.value = std::move(got.body);
        last.afterUncertainAttempt = mayHaveActed;
        co_return last;
      }
      if (!got.error.empty()) {
        last.failure = Failure::Unavailable;
        last.error = "etcd " + endpoint.url() + ": " + got.error;
      } else {
        Reply<int> failed = wire::readError(got.status, got.body);
        last.failure = failed.failure;
        last.error = failed.error;
        // Any other failure is the member's answer to the request itself, so asking another member
        // is pointless.
        if (failed.failure != Failure::Unavailable) co_return last;
        // Only "no leader" says the request was never proposed; any other failure of a
        // member that took it (timed out, leader changed, a broken forward) leaves its
        // fate open: it may still be committed.
        mayHaveActed = mayHaveActed || failed.error.find("no leader") == std::string::npos;
      }
      // May equal the number of endpoints; the modulo at the next use wraps it. With three
      // endpoints, a failure at 2 stores 3, and the next attempt goes to 0.
      preferred = at + 1;
    }
    // The attempts are used up. Unavailable would tell the caller that nothing happened, which is
    // certain only if no attempt may have been acted on. The error text remains that of the last
    // attempt.
    if (mayHaveActed) last.failure = Failure::Unknown;
    co_return last;
  }

  // Hands a failure on under another result type. afterUncertainAttempt needn't be copied, since
  // call() sets it only on success.
  template <class T>
  static Reply<T> carry(const Reply<std::string>& failed) {
    Reply<T> reply;
    reply.failure = failed.failure;
    reply.error = failed.error;
    return reply;
  }

  // Runs one watch on one endpoint until it ends. begun becomes true at the first message that can
  // be read, which tells watch() that it must not retry.
  asio::awaitable<Reply<bool>> watchOnce(const Endpoint& endpoint, const std::string& body,
                                         const OnMessage& onMessage, bool& begun);
};

Client::Client(std::vector<Endpoint> endpoints, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(endpoints), limits)) {
  // Clients begin at endpoints of their own, so that a fleet's watches and keep-alives
  // spread over the members instead of all landing on the first one listed.
  impl_->preferred = std::random_device{}() % std::max<std::size_t>(impl_->endpoints.size(), 1);
  // A thread that can't be started is reported in error instead of thrown. Nothing runs the loop
  // then, so the owner has to look at error before using the client.
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->loop.run(); });
  } catch (const std::system_error& failed) {
    error = sys::Error("etcd: cannot start the client's thread: " + std::string(failed.what()));
  }
}

// stop() makes run() return without waiting for pending operations. The join must come before
// impl_ is freed, because the thread works on its loop, and so the destructor must not run on that
// thread. The thread isn't joinable if it failed to start.
Client::~Client() {
  impl_->work.reset();
  impl_->loop.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

asio::any_io_executor Client::executor() { return impl_->loop.get_executor(); }

asio::awaitable<Reply<RangeResult>> Client::range(Range range) {
  Reply<std::string> got = co_await impl_->call("/v3/kv/range", wire::rangeBody(range));
  co_return got.ok() ? wire::readRange(got.value) : Impl::carry<RangeResult>(got);
}

asio::awaitable<Reply<std::int64_t>> Client::put(std::string key, std::string value,
                                                 std::int64_t lease) {
  // The revision returned belongs to the attempt that was answered; an earlier unanswered one may
  // have written the same value at a revision of its own.
  Reply<std::string> got = co_await impl_->call("/v3/kv/put", wire::putBody(key, value, lease));
  if (!got.ok()) co_return Impl::carry<std::int64_t>(got);
  Reply<RangeResult> read = wire::readRange(got.value);  // a header, like a range's
  Reply<std::int64_t> reply;
  reply.failure = read.failure;
  reply.error = read.error;
  reply.value = read.value.revision;
  co_return reply;
}

asio::awaitable<Reply<TxnResult>> Client::putIfModRevision(std::string key, std::string value,
                                                           std::int64_t modRevision) {
  Reply<std::string> got =
      co_await impl_->call("/v3/kv/txn", wire::putIfBody(key, value, modRevision));
  if (!got.ok()) co_return Impl::carry<TxnResult>(got);
  Reply<TxnResult> reply = wire::readTxn(got.value);
  // Lets the caller read a failed comparison correctly: if a first attempt was committed but its
  // reply got lost, the retry finds the key's revision changed by this very call.
  reply.afterUncertainAttempt = got.afterUncertainAttempt;
  co_return reply;
}

asio::awaitable<Reply<std::vector<RangeResult>>> Client::snapshot(std::vector<Range> ranges) {
  // One transaction reads the ranges at a single revision; separate calls could see writes made
  // between them.
  Reply<std::string> got = co_await impl_->call("/v3/kv/txn", wire::snapshotBody(ranges));
  co_return got.ok() ? wire::readSnapshot(got.value) : Impl::carry<std::vector<RangeResult>>(got);
}

asio::awaitable<Reply<Lease>> Client::grantLease(std::int64_t ttlSeconds) {
  // 64-bit integers travel as strings in this JSON, so a TTL of 10 is sent as {"TTL":"10"}. A
  // lease ID may exceed 2^53, beyond which many JSON readers lose digits.
  Reply<std::string> got =
      co_await impl_->call("/v3/lease/grant", "{\"TTL\":\"" + std::to_string(ttlSeconds) + "\"}");
  co_return got.ok() ? wire::readLease(got.value) : Impl::carry<Lease>(got);
}

asio::awaitable<Reply<Lease>> Client::keepAlive(std::int64_t lease) {
  // Renews the lease once; the caller has to repeat it before the TTL runs out.
  Reply<std::string> got =
      co_await impl_->call("/v3/lease/keepalive", "{\"ID\":\"" + std::to_string(lease) + "\"}");
  co_return got.ok() ? wire::readLease(got.value) : Impl::carry<Lease>(got);
}

asio::awaitable<Reply<bool>> Client::Impl::watchOnce(const Endpoint& endpoint,
                                                     const std::string& body,
                                                     const OnMessage& onMessage, bool& begun) {
  // Unavailable is the result unless an exit below sets another, so fail() only has to fill in the
  // text.
  Reply<bool> ended;
  ended.failure = Failure::Unavailable;
  beast::tcp_stream stream(loop);
  stream.expires_after(limits.attemptTime);  // until the first message
  std::string failed = co_await connect(stream, endpoint);
  auto fail = [&](std::string what) {
    ended.error = "etcd " + endpoint.url() + ": watch: " + std::move(what);
    return ended;
  };
  if (!failed.empty()) co_return fail(failed);
  auto message = request(endpoint, "/v3/watch", body);
  if (auto [sent, n] = co_await bhttp::async_write(stream, message, kTuple); sent) {
    co_return fail("send: " + describe(sent));
  }
  // From here abortWatches can reach the stream. forget is declared after stream and so destroyed
  // before it, which takes the pointer out of the set at each co_return while the stream still
  // exists.
  watches.insert(&stream);
  struct Forget {
    std::set<beast::tcp_stream*>& set;
    beast::tcp_stream* stream;
    ~Forget() { set.erase(stream); }
  } forget{watches, &stream};
  beast::flat_buffer buffer;
  // A buffer_body hands over data as it arrives; a string_body would wait for the end of a reply
  // that has none while the watch lives.
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);  // a stream: each message is bounded below instead
  if (auto [read, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple); read) {
    co_return fail("read: " + describe(read));
  }
  if (parser.get().result_int() != 200) {
    co_return fail("HTTP " + std::to_string(parser.get().result_int()));
  }
  std::string pending;
  char piece[16384];
  while (!parser.is_done()) {
    // The parser takes the buffer's size down to the room left, so both fields are set anew for
    // each read. If 16000 of the 16384 bytes are left, 384 arrived.
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    auto [read, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    // need_buffer only says that the piece is full; the next round offers it again, empty.
    if (read && read != bhttp::error::need_buffer) {
      // These are the errors a read gets when abortWatches closes its socket.
      co_return fail(read == asio::error::operation_aborted || read == asio::error::bad_descriptor
                         ? "abandoned"
                         : "read: " + describe(read));
    }
    pending.append(piece, sizeof piece - parser.get().body().size);
    if (pending.size() > limits.replyLimit) co_return fail("message too large");
    // The gateway ends each message with a line feed.
    std::size_t newline;
    // One read may bring several messages or part of one; an unfinished line stays in pending
    // until its line feed arrives.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
      Reply<WatchMessage> got = wire::readWatchMessage(line);
      if (!got.ok()) co_return fail(got.error);
      if (!begun) {
        begun = true;
        // The deadline was for the first message only. A working watch may be silent for as long
        // as the key doesn't change.
        stream.expires_never();
      }
      // Awaited before the next line is taken, so messages are handled one at a time and in order.
      // On false the caller wants no more, and the cleared reply counts as success.
      if (!co_await onMessage(got.value)) {
        ended = {};
        co_return ended;
      }
      if (got.value.canceled) {
        // The history from the start revision is gone, so the same watch would fail again
        // anywhere. A failure of its own tells the caller to read the present state and watch from
        // there.
        if (got.value.compactRevision != 0) {
          ended.failure = Failure::Compacted;
          ended.error =
              "etcd: watch: revision compacted up to " + std::to_string(got.value.compactRevision);
          co_return ended;
        }
        co_return fail("canceled");
      }
    }
  }
  // Even an orderly end is a failure: a watch is meant to last until onMessage returns false or
  // the server cancels it.
  co_return fail("the stream ended");
}

asio::awaitable<Reply<bool>> Client::watch(std::string key, std::int64_t startRevision,
                                           OnMessage onMessage) {
  // body and onMessage live in this coroutine's frame, since watchOnce takes them by reference.
  std::string body = wire::watchBody(key, startRevision);
  Reply<bool> last;
  std::chrono::milliseconds backoff = impl_->limits.firstBackoff;
  for (int attempt = 0; attempt < impl_->limits.attempts; ++attempt) {
    if (attempt > 0) co_await impl_->pause(backoff);
    std::size_t at = impl_->preferred % impl_->endpoints.size();
    bool begun = false;
    last = co_await impl_->watchOnce(impl_->endpoints[at], body, onMessage, begun);
    // Retries cover only watches that brought no message. After that, starting again at
    // startRevision would deliver the same changes twice, so the caller decides where to resume.
    if (begun || last.ok()) co_return last;
    impl_->preferred = at + 1;
  }
  co_return last;
}

void Client::abortWatches() {
  // Closing only makes the pending reads complete later, through the loop. No watchOnce resumes
  // inside this loop, so none erases from the set while it is walked.
  for (beast::tcp_stream* stream : impl_->watches) {
    boost::system::error_code ignored;
    stream->socket().close(ignored);
  }
}

}  // namespace etcd
