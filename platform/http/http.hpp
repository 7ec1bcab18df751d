// The HTTP/1.x server the handlers stand on.
//
// Model: one event loop per CPU, each run by one thread; every connection is a coroutine
// on one loop that reads a request, runs the handler and writes the reply, one request
// after another (pipelined requests are answered in order). Handlers are coroutines:
// a handler that waits (for the request body, a child, a probe, a file save) suspends
// without holding its loop. Loop threads never block; blocking work goes to
// runBlocking(), which resumes the coroutine on its own loop afterwards.
//
// Versions: a request of a later HTTP/1 minor version (HTTP/1.2) is served as HTTP/1.1,
// one of another major version (HTTP/2.0, HTTP/0.9) gets 505, and a version that isn't
// "HTTP/" DIGIT "." DIGIT is malformed: 400. Replies are always HTTP/1.1.
//
// Reply framing: the handler may set headers and the status before its first body
// write, which commits them. Output is buffered up to kReplyBufferSize bytes: a reply
// whose whole body fits gets "Content-Length", a longer one goes out chunked to HTTP/1.1
// clients and close-delimited to HTTP/1.0 ones (a chunked reply's first piece, when
// short, waits for the next write or the end, so that a body written at once leaves in
// one write with its ending). Without a "Content-Type" set by the
// handler, a non-empty body's type is sniffed from its first 512 bytes. "Date" is always
// set. HEAD replies carry the headers GET would and no body; 1xx, 204 and 304 replies
// carry no body.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/sniff.hpp"
#include "platform/reason/reason.hpp"
#include "platform/sys/sys.hpp"

namespace http {

namespace asio = boost::asio;

// Replies whose whole body fits in this many bytes get a Content-Length; it is also the
// size of the pieces a longer body is sent in.
inline constexpr std::size_t kReplyBufferSize = 2048;

// Header fields in the order they were set; names compare case-insensitively.
class Headers {
 public:
  void set(std::string_view name, std::string_view value);  // replaces every field of that name
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::string* get(std::string_view name) const;  // the first field's value

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One piece of a request body: `size` bytes, or the end of the body (size 0, no error),
// or a failure to read it (the connection broke off, a malformed chunk).
struct BodyPiece {
  std::size_t size = 0;
  sys::Error error;
};

// What the connection provides to a request: its header fields and its body.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  virtual std::string_view header(std::string_view name) const = 0;  // "" when absent
  // How many fields of that name the request has; tells an empty field from none, and
  // a repeated field from a single one.
  virtual std::size_t fieldCount(std::string_view name) const {
    return header(name).empty() ? 0 : 1;
  }
  // Reads the next piece of the body into [data, data + capacity). Sends "100 Continue"
  // first when the client asked for it.
  virtual asio::awaitable<BodyPiece> readBody(char* data, std::size_t capacity) = 0;
  // The client's address as "192.0.2.1:5000" or "[2001:db8::1]:5000", for log lines;
  // "" when unknown.
  virtual std::string peer() const { return ""; }
};

struct Request {
  std::string_view method;
  std::string_view target;  // as received
  std::string_view path;    // still percent-encoded; "/" for an empty path
  // `path` percent-decoded, once, by the connection where it splits the target (which
  // refuses a malformed escape): what the router matches and the file server maps.
  std::string_view decodedPath;
  std::string_view rawQuery;  // after the first "?", undecoded
  unsigned version = 11;      // 10 or 11
  RequestSource* source = nullptr;

  std::string_view header(std::string_view name) const { return source->header(name); }
  std::size_t fieldCount(std::string_view name) const { return source->fieldCount(name); }
  asio::awaitable<BodyPiece> readBody(char* data, std::size_t capacity) const {
    return source->readBody(data, capacity);
  }
  std::string peer() const { return source->peer(); }
};

// The first value of `key` in a raw query (split at "&"; pieces holding ";" skipped; "+"
// and %XX decoded in key and value; a piece with a malformed escape skipped; keys
// compared exactly). "" when absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);
// The same, telling a key given without a value ("?check", "?check=") from one absent
// (nullopt).
std::optional<std::string> findQueryValue(std::string_view rawQuery, std::string_view key);

// The parts of one gathered write, in order; empty parts are skipped. Its capacity is
// part of the type and checked where it is built, so a sink always has room for every
// part it is given.
class ReplyParts {
 public:
  static constexpr std::size_t kCapacity = 5;

  template <class... Parts>
  requires(sizeof...(Parts) <= kCapacity && (std::convertible_to<Parts, std::string_view> && ...))
      ReplyParts(const Parts&... parts)
      : parts_{std::string_view(parts)...}, count_(sizeof...(Parts)) {}
  template <std::size_t N>
  requires(N <= kCapacity) ReplyParts(const std::array<std::string_view, N>& parts) : count_(N) {
    std::copy(parts.begin(), parts.end(), parts_.begin());
  }

  bool empty() const {
    return std::all_of(begin(), end(), [](std::string_view part) { return part.empty(); });
  }
  const std::string_view* begin() const { return parts_.data(); }
  const std::string_view* end() const { return parts_.data() + count_; }

 private:
  std::array<std::string_view, kCapacity> parts_{};
  std::size_t count_ = 0;
};

// Where a reply's bytes go; implemented by the connection.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Writes every part, in order, as one gathered write.
  virtual asio::awaitable<sys::Error> send(ReplyParts parts) = 0;
  // Sends `head` and then `length` bytes of the file `fd` from `offset`, straight from
  // the file to the socket.
  virtual asio::awaitable<sys::Error> sendFile(std::string_view head, int fd, std::uint64_t offset,
                                               std::uint64_t length) = 0;
  // Asked once when the headers are committed: must the connection close after this
  // reply (the client asked for it, or an unread body can't be skipped cheaply)?
  virtual bool closeAfterReply() = 0;
  // Told at the commit when the connection ends after this reply and the reply's length
  // is fixed: its last bytes may wait to leave together with the end of the connection,
  // which follows them at once.
  virtual void replyEndsConnection() {}
};

// What the handlers note about an exchange, for the server's exchange observers.
struct ExchangeNotes {
  // The route table entry that served it; "" when none did (refused in front of the
  // router, redirected, the router's 404). Points into the route table, which outlives
  // the server.
  std::string_view route;
  std::string user;    // the signed-in user; "" when none
  std::string client;  // the client's address found behind a proxy; "" for the peer
};

class ResponseWriter {
 public:
  ResponseWriter(ReplySink& sink, const Request& request);

  ExchangeNotes& notes() { return notes_; }
  const ExchangeNotes& notes() const { return notes_; }
  // The body bytes handed to the connection so far; 0 for a reply that carries none
  // (HEAD, 204, 304), whatever the handler wrote.
  std::uint64_t bodyBytes() const { return framing_ == Framing::None ? 0 : bodySent_; }

  Headers& header() { return headers_; }
  // Sets the status of the reply; only the first call before the commit counts.
  void setStatus(int code);
  int status() const { return status_; }

  // Appends body bytes; the first write that overflows the buffer commits the headers.
  // A failure to send is returned and the connection is closed after the handler.
  asio::awaitable<sys::Error> write(std::string_view data);

  // Sends `length` bytes of the open file `fd` from `offset` as body bytes, from the file
  // to the socket without passing through memory when the handler has set
  // "Content-Length"; the file is read anew each time, never cached. A file that turns
  // out shorter than `length` is an error and the connection is closed.
  asio::awaitable<sys::Error> sendFile(int fd, std::uint64_t offset, std::uint64_t length);

  // The last body bytes: the same bytes on the wire as write() and then finish(), with
  // a body that overflows the buffer sent in one gathered write without being copied.
  // Nothing may be written after it.
  asio::awaitable<sys::Error> writeLast(std::string_view data);

  // The connection's reply to a request it could not take (malformed, too large, too
  // slow, of another version), in place of any handler's: `message` as plain text, and
  // the connection ends after it. Nothing of the request shapes it, and its head is the
  // least a client needs: the type, "Connection: close" and the length, no "Date".
  asio::awaitable<sys::Error> refuse(int status, std::string_view message);

  // Called by the connection after the handler returns: sends what is still buffered
  // and ends the body (nothing, after writeLast). Afterwards, closeConnection() says whether the
  // connection must end.
  asio::awaitable<sys::Error> finish();
  bool closeConnection() const { return close_; }
  bool committed() const { return state_ != State::Open; }

 private:
  // Where the reply stands; every call asks it what comes next.
  //   Open:      nothing committed; the body so far waits in the buffer.
  //   Held:      the head is committed (framing fixed) but not yet sent; a short chunked
  //              first piece waits with it for the next write or the end.
  //   Streaming: the head has left; body pieces follow.
  //   Done:      the ending has left; later writes are dropped.
  //   Broken:    a write failed; nothing more is sent.
  enum class State { Open, Held, Streaming, Done, Broken };
  // How the body's bytes are delimited, fixed when the head is committed. None: no body
  // bytes go out at all (HEAD, 1xx, 204, 304), even when the head announces a length.
  enum class Framing { None, Length, Chunked, UntilClose };
  enum class End { More, Last };

  void commit(std::string_view more, bool final);
  void completeHeaders(Framing announced, std::size_t length, std::string_view more);
  std::string headerBlock() const;
  ReplyParts next(std::string_view more, End end);
  sys::Error sent(sys::Error error);
  asio::awaitable<sys::Error> copyFile(int fd, std::uint64_t offset, std::uint64_t length);

  ReplySink& sink_;
  const Request& request_;
  ExchangeNotes notes_;
  Headers headers_;
  std::string buffer_;              // body bytes not yet sent
  std::string head_;                // the committed head, until it leaves
  std::array<char, 20> chunkSize_;  // the chunk size line of the write in flight
  int status_ = 0;
  bool refusal_ = false;  // framed by refuse(): no Date
  State state_ = State::Open;
  Framing framing_ = Framing::None;
  bool close_ = false;
  std::uint64_t bodySent_ = 0;        // body bytes handed to the sink or buffered for it
  std::uint64_t declaredLength_ = 0;  // the Content-Length sent, when framed by length
};

// The one error reply of every handler: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, and the message plus a line feed.
asio::awaitable<void> writeError(ResponseWriter& writer, int status, std::string_view message);

// Sets status 301 and a "Location" of `target` followed by the request's query, if it has
// one, so that the query survives the redirect; returns that location. Writes no body.
std::string setMovedPermanently(ResponseWriter& writer, const Request& request,
                                std::string_view target);

// The standard reason phrase of a status code ("" when unknown).
inline std::string_view statusText(int code) { return reason::phrase(code); }

// An RFC 7231 IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t unixSeconds);

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, const Request&)>;

// Which requests to a route the cross-origin check in front of the router looks at. The
// router only keeps it in the route's entry, for that check to read.
enum class Guard {
  UnsafeMethods,     // every method but GET, HEAD and OPTIONS: the default
  ExceptGetAndHead,  // every method but GET and HEAD
  EveryMethod,       // reads too: for a route that acts whatever the method
  Off,               // none: for what any page may load
};

// Whether `guard` covers a request of `method`; methods compare exactly, case included.
bool guards(Guard guard, std::string_view method);

// One entry of the route table: the route's whole policy, beside its handler.
struct Route {
  // Exact, without escapes; one ending in "/" also takes every path below it that no
  // exact entry has; "/": every path no entry has.
  std::string path;
  std::vector<std::string> methods{};  // the methods it answers, exactly; empty: every one
  Guard guard = Guard::UnsafeMethods;
};

// The path router: exact paths, plus "/" for everything else.
//
// A non-canonical path (runs of slashes, "." or ".." segments) is redirected with 301
// to its cleaned form, query kept. Otherwise the request's decoded path is compared
// exactly, case included, with the exact paths; an escaped "/" (%2F) is part of a
// segment, not a separator, so a path that holds one is none of theirs. A method the
// matched route does not answer gets the error reply 405 "Method not allowed".
class Router {
 private:
  struct Entry {
    Route route;
    Handler handler;
  };

 public:
  // Where one request goes, found once: redirected, to a route, to the catch-all, or to
  // the router's own 404. Checks in front of the router decide by its guard and then
  // serve the same match, so that no spelling of a path reaches a handler unchecked.
  class Match {
   public:
    // The path of the entry whose handler serve() runs: an exact path, or "/" for the
    // catch-all; "" when it redirects or answers 404 itself.
    std::string_view pattern() const;
    // That entry's guard; Off when the router answers itself, since then no handler runs.
    Guard guard() const;

   private:
    friend class Router;
    enum class Kind { Redirect, Routed, NotFound };
    Kind kind_ = Kind::NotFound;
    const Entry* entry_ = nullptr;
    std::string cleaned_;  // where a redirect goes
  };

  // {.path = "/api/restart", .methods = {"POST"}, .guard = Guard::EveryMethod}
  void handle(Route route, Handler handler);
  // Every method, the default guard.
  void handle(std::string_view path, Handler handler);
  Match match(const Request& request) const;
  // The paths of the entries, in the order given ("/" last, when given).
  std::vector<std::string_view> paths() const;
  // Runs what `found`, this router's match() for `request`, says.
  asio::awaitable<void> serve(ResponseWriter& writer, const Request& request,
                              const Match& found) const;
  asio::awaitable<void> serve(ResponseWriter& writer, const Request& request) const;

 private:
  std::vector<Entry> entries_;
  Entry fallback_;  // its handler empty until "/" is given
};

// Path helpers of the connection, the router and the file server, exposed for tests.
//
// cleanPath: a leading "/" added, runs of "/" merged, "." dropped, ".." dropped with the
// segment before it (at the root simply dropped); a trailing slash stays.
std::string cleanPath(std::string_view path);
// Splits at "/" and percent-decodes each segment; false when an escape is malformed.
// The router's matching, segment by segment, at its plainest: a reference for tests.
bool decodeSegments(std::string_view path, std::vector<std::string>& segments);
// Percent-decodes a whole path; false when an escape is malformed.
bool unescapePath(std::string_view path, std::string& out);

struct ConnectionLimits {
  // From the first byte of a request to the end of its header block. Real clients send
  // a header block of a few KiB at once; a client dribbling bytes is cut off with 408.
  // Idle keep-alive connections that have sent nothing are not limited.
  std::chrono::milliseconds headerTime{30000};
  // Once a request body has begun, the longest wait for its next bytes (nginx's
  // client_body_timeout is the same 60 s). A client that stops sending mid-body would
  // otherwise keep what the handler holds of its body for ever; when the limit passes,
  // the handler's read fails and the connection ends.
  std::chrono::milliseconds bodyTime{60000};
  // A body still arriving after `bodyRateAfter` must bring at least `bodyRateBytes` in
  // every `bodyRateWindow` that follows (512 KiB in 30 s, a quarter of what a body at
  // 64 KiB/s brings), else its read fails: a byte now and then can't hold a connection
  // and what its handler holds for ever; such a body ends 90 s after it began.
  std::chrono::milliseconds bodyRateAfter{60000};
  std::chrono::milliseconds bodyRateWindow{30000};
  std::uint64_t bodyRateBytes = 512 * 1024;
  // The most that the heads being read may hold at once in all, counted for a head once a
  // read has to wait for more of it (a head is at most 1 MiB). A head that would pass it
  // is refused with 431, unless its loop reads a larger one: that one is refused instead.
  std::size_t headBudget = 64 << 20;
};

// One request and its reply, as the connection tells its observers once the reply has
// gone (or failed to). The views are valid during the call only.
struct Exchange {
  // Empty (and `refused` true) for a request the connection refused unread: 400, 408,
  // 431, 505.
  std::string_view method;
  std::string_view target;  // as received
  unsigned version = 11;    // 10 or 11
  bool refused = false;
  int status = 0;
  std::uint64_t bodyBytes = 0;  // as ResponseWriter::bodyBytes()
  bool sent = true;             // false: the reply could not be sent whole
  // When the request's first bytes were read, and from then until its reply's last
  // bytes were handed to the kernel.
  std::chrono::system_clock::time_point received;
  std::chrono::nanoseconds duration{0};
  const ExchangeNotes* notes = nullptr;   // never null
  const RequestSource* source = nullptr;  // never null

  // A field of the request ("" when absent, and for a refused request).
  std::string_view header(std::string_view name) const {
    return refused ? std::string_view() : source->header(name);
  }
  // The connection's peer, "192.0.2.1:5000" (a system call: ask only when needed).
  std::string peer() const { return source->peer(); }
};

// Told of every exchange of one event loop, on that loop's thread, in the order the
// replies end, without any lock: state kept per loop needs none. It must not block or
// suspend; it may keep nothing of the exchange's views.
class ExchangeObserver {
 public:
  virtual void exchanged(const Exchange& exchange) = 0;

 protected:
  ~ExchangeObserver() = default;
};

// Called by Server::listen() once for each loop, index `loop` of `loopCount`, before any
// connection: the observer of that loop, or null. What it returns must outlive the server.
using ObserverFor = std::function<ExchangeObserver*(std::size_t loop, std::size_t loopCount)>;

// The CPUs this process may run on (taskset narrows them); at least 1.
std::size_t usableCpus();

struct ServerOptions {
  std::size_t loops = 0;  // 0: one per CPU
  ConnectionLimits limits;
  // Test aid: when > 0, each loop reports (as a log line beginning "stall:") whenever
  // it ran this many milliseconds late, which shows a blocking call on a loop thread.
  int stallReportMs = 0;
  // Descriptors below the soft open-file limit that accepting leaves to the files,
  // programs and probes of requests. When the next connection would take one of them,
  // connections idle between requests are closed first, the longest idle first; with
  // none idle, accepting waits and retries as when no descriptor is left. 0: none kept.
  std::size_t descriptorReserve = 0;
  // Each loop's observers, told of its exchanges in this order. None: the connections
  // neither read the clock nor build a record.
  std::vector<ObserverFor> observers{};
};

class Server {
 public:
  // Creates the listening socket for `address` ("host:port"; empty host: every IPv4 and
  // IPv6 address; the port a number or a service name; "" is ":http"). The error reads
  // like "listen tcp :80: bind: permission denied". Every event loop gets its reactor
  // (three descriptors) here, before anything is accepted, so that no loop can later
  // fail for want of a descriptor; without room for them all, the error reads
  // "http: cannot start event loop 5 of 8: too many open files".
  static sys::Result<std::unique_ptr<Server>> listen(const std::string& address, Handler handler,
                                                     ServerOptions options = {});
  ~Server();

  std::uint16_t port() const;
  // The number of event loops it runs.
  std::size_t loopCount() const;
  // The addresses the listening socket is bound to, as text without the port
  // ("127.0.0.1", "::1", "::" for every address).
  std::vector<std::string> boundAddresses() const;
  // The connections open now and those accepted since the server was made, over every
  // loop; read from any thread.
  struct ConnectionCounts {
    std::uint64_t open = 0;
    std::uint64_t accepted = 0;
  };
  ConnectionCounts connectionCounts() const;

  // Serves until accepting fails for a reason that isn't temporary, or stop() is
  // called, or a drain() has ended; returns that error (none after stop() or drain()),
  // or "http: cannot start event loop 3 of 8: ..." when a loop's thread can't be made.
  sys::Error serve();
  void stop();
  // A graceful stop, callable from any thread: the listener closes, so that connecting
  // is refused; connections waiting for a request end at once, the others after the
  // reply in flight, which says "Connection: close". serve() returns when the last one
  // has ended, or when `bound` has passed with some still open (their handlers may
  // still be running then, on the loops or in the blocking pool).
  void drain(std::chrono::milliseconds bound);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The small thread pool, shared by the process, that runBlocking() runs work on.
asio::thread_pool& blockingPool();

// Runs work on `pool` and resumes the calling coroutine on its own executor; see
// runBlocking(). For work that must not take the shared pool's threads.
//
// Not a coroutine itself: the function object moves straight into the operation.
template <class Function>
auto runOn(asio::thread_pool& pool, sys::HandOver<Function> handedOver) {
  Function function = handedOver.take();
  using Result = decltype(function());
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&pool](auto handler, Function work) {
        auto executor = asio::get_associated_executor(handler);
        asio::post(
            pool, [work = std::move(work), executor, handler = std::move(handler)]() mutable {
              Result result = work();
              asio::post(executor,
                         [handler = std::move(handler), result = std::move(result)]() mutable {
                           std::move(handler)(std::move(result));
                         });
            });
      },
      asio::use_awaitable, std::move(function));
}

// Runs blocking work (file I/O under a lock, fsync, waiting) on blockingPool() and
// resumes the calling coroutine on its own executor:
//   auto load = [path] { return read(path); };
//   auto result = co_await http::runBlocking(sys::handOver(load));
template <class Function>
auto runBlocking(sys::HandOver<Function> handedOver) {
  return runOn(blockingPool(), handedOver);
}

}  // namespace http
