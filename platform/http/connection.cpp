#include "platform/http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>
#include <memory>
#include <span>

#include "platform/text/text.hpp"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Large enough for any real client's cookies and headers, small enough that a hostile
// one can't make a connection hold much memory.
constexpr std::size_t kHeaderLimit = 1 << 20;
// The most read at once for the first bytes of a request; as much as the header parser
// itself reads at a time.
constexpr std::size_t kFirstRead = 64 * 1024;
// Room for the head of a browser's request (its agent, accepted types, cookies).
constexpr std::size_t kTypicalHead = 4 * 1024;
// An unread request body up to this size is skipped to keep the connection; a longer
// one closes it instead, since reading it would only waste time.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// After closing our side, how long to keep reading what the client still sends, so
// that the kernel doesn't answer it with a reset that destroys our reply in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerLimit = 256 * 1024;
// A loop that holds up to this many connections keeps each one's coroutine while it waits
// for its next request; one that holds more lets the coroutines go meanwhile. A parked
// connection costs about 2.8 KiB less memory, but the new coroutine that serves its next
// request costs CPU on every request.
constexpr std::size_t kCoroutinesKeptUpTo = 64;

// Beast's parser takes only HTTP/1.0 and HTTP/1.1 and refuses every other version as
// malformed. Its refusals are sorted again here. RFC 9112 2.3: HTTP-version = HTTP-name
// "/" DIGIT "." DIGIT, and a recipient of a later minor version of a major version it
// implements "SHOULD process the message as if it were in the highest minor version
// within that major version to which the recipient is conformant"; RFC 9110 15.6.6: 505
// is for a major version the server refuses. Anything else is malformed: 400.
enum class RefusedVersion { LaterMinor, OtherMajor, Malformed };

// `requestLine` is method SP request-target SP HTTP-version, without its CRLF; the
// parser has checked the method and the target before it came to the version.
RefusedVersion classifyRefusedVersion(std::string_view requestLine) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t methodEnd = requestLine.find(' ');
  std::size_t targetEnd =
      methodEnd == std::string_view::npos ? methodEnd : requestLine.find(' ', methodEnd + 1);
  if (targetEnd == std::string_view::npos) return RefusedVersion::Malformed;
  std::string_view version = requestLine.substr(targetEnd + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return RefusedVersion::Malformed;
  }
  if (version[5] != '1') return RefusedVersion::OtherMajor;
  return version[7] >= '2' ? RefusedVersion::LaterMinor : RefusedVersion::Malformed;
}

// The error readHeader() gives for a major version other than HTTP/1.
const boost::system::error_code kVersionNotSupported =
    make_error_code(boost::system::errc::protocol_not_supported);

// Where bytes read only to be thrown away go: a body left unread, what a client still
// sends after the close. Nothing ever looks at what it holds, so one buffer serves every
// connection of a loop, however many of them wait in such reads at once, instead of
// 16 KiB in each closing connection's frame. One per thread, so that two loops never
// write to it at the same time.
std::span<char> discardBuffer() {
  static thread_local std::array<char, 16384> buffer;
  return buffer;
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = text::lowerAscii(text[0]);
  return text;
}

// The request line's target as path and query, and the path decoded: the path itself
// when it holds no escape, else `decoded`, the connection's room for it. Origin form
// "/p?q", absolute form "http://host/p?q"; "*" and authority forms keep their text as
// the path. False when an escape is malformed.
bool splitTarget(Request& request, std::string& decoded) {
  std::string_view target = request.target;
  std::size_t schemeEnd = target.find("://");
  if (!target.empty() && target[0] != '/' && schemeEnd != std::string_view::npos &&
      schemeEnd < target.find_first_of("/?")) {
    std::size_t pathStart = target.find_first_of("/?", schemeEnd + 3);
    target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  }
  std::size_t mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  request.rawQuery = mark != std::string_view::npos ? target.substr(mark + 1) : std::string_view();
  if (path.empty()) path = "/";
  request.path = path;
  if (path.find('%') == std::string_view::npos) {
    request.decodedPath = path;
    return true;
  }
  if (!unescapePath(path, decoded)) return false;
  request.decodedPath = decoded;
  return true;
}

// Beast keeps a field's name and value in 16-bit lengths and throws std::length_error
// from inside the read for a longer one, past the connection to the event loop. Such a
// field is refused like a header block over the limit instead; trailers come here too.
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
  static constexpr std::size_t kLongestFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (nameText.size() > kLongestFieldPart || value.size() > kLongestFieldPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }
};

class Connection final : public RequestSource, public ReplySink, public StoppableConnection {
 public:
  Connection(tcp::socket socket, const Handler& handler, const ConnectionLimits& limits,
             ConnectionSet& set)
      : socket_(std::move(socket)),
        deadlineTimer_(socket_.get_executor()),
        handler_(handler),
        limits_(limits),
        set_(set) {
    set_.add(*this);
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    set_.chargeHead(*this, 0);
    set_.leaveIdle(*this);
    set_.remove(*this);
  }

  // Serves requests until the connection waits for its next one, when it parks (owned
  // by its read), or ends.
  static asio::awaitable<void> serve(std::unique_ptr<Connection> self);

  std::string_view header(std::string_view name) const override {
    const auto& fields = parser_->get();
    auto it = fields.find(name);
    return it == fields.end() ? std::string_view() : std::string_view(it->value());
  }
  std::size_t fieldCount(std::string_view name) const override {
    return parser_->get().count(name);
  }

  std::string peer() const override {
    boost::system::error_code ec;
    tcp::endpoint endpoint = socket_.remote_endpoint(ec);
    if (ec) return "";
    asio::ip::address address = endpoint.address();
    // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    std::string text = address.to_string();
    if (address.is_v6()) text = "[" + text + "]";
    return text + ":" + std::to_string(endpoint.port());
  }

  asio::awaitable<BodyPiece> readBody(char* data, std::size_t capacity) override;
  asio::awaitable<sys::Error> send(ReplyParts parts) override;
  asio::awaitable<sys::Error> sendFile(std::string_view head, int fd, std::uint64_t offset,
                                       std::uint64_t length) override;
  bool closeAfterReply() override;
  void replyEndsConnection() override;
  void stopSoon() override;
  void closeIdle() override;
  void refuseHead() override;

 private:
  enum class Next { KeepGoing, Close, Abandon };

  void resetParser();
  asio::awaitable<Next> serveOne();
  asio::mutable_buffer beginWait();
  bool endWait(boost::system::error_code ec, std::size_t n);
  asio::awaitable<bool> awaitRequest();
  static void park(std::unique_ptr<Connection> self);
  asio::awaitable<boost::system::error_code> readHeader();
  asio::awaitable<boost::system::error_code> readHeaderOfRefusedVersion();
  asio::awaitable<boost::system::error_code> readHeaderWithinBudget();
  struct Deadline {
    bool finished = false;  // the wait it guards is over
    bool expired = false;
  };
  std::shared_ptr<Deadline> armDeadline(asio::steady_timer& timer, std::chrono::milliseconds after);
  std::shared_ptr<Deadline> armDeadlineAt(asio::steady_timer& timer,
                                          std::chrono::steady_clock::time_point at);
  void armHeadDeadline();
  asio::awaitable<Next> refuse(int status, std::string_view message);
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> closeGracefully();
  void tellObservers(const Request& request, const ResponseWriter& writer, bool refused,
                     bool sent) const;

  tcp::socket socket_;
  asio::steady_timer deadlineTimer_;
  const Handler& handler_;
  const ConnectionLimits& limits_;
  ConnectionSet& set_;
  beast::flat_buffer buffer_;
  // On the heap, so that a connection waiting for its next request holds none of it.
  std::unique_ptr<RequestParser> parser_;
  std::string decodedPath_;  // the request's decoded path, when it has escapes
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool bodyFailed_ = false;
  // The body's rate: the window it is measured in begins `bodyRateAfter` after the first
  // read of the body, and a new one each time one has brought enough.
  bool bodyBegun_ = false;
  std::chrono::steady_clock::time_point windowBegan_;
  std::uint64_t windowBytes_ = 0;
  bool waitingForRequest_ = false;  // nothing of the next request has arrived
  bool closedIdle_ = false;
  bool headRefused_ = false;  // for the head budget, by another connection's growth
  // When the request's first bytes were read; taken only for observers.
  std::chrono::system_clock::time_point received_;
  std::chrono::steady_clock::time_point began_;
  // When the head being read began, and its deadline once a read had to wait for more.
  std::chrono::steady_clock::time_point headBegan_;
  std::shared_ptr<Deadline> headDeadline_;
};

asio::awaitable<void> Connection::serve(std::unique_ptr<Connection> self) {
  Connection& connection = *self;
  for (;;) {
    if (connection.buffer_.size() == 0 && !connection.set_.stopping()) {
      if (connection.set_.size() > kCoroutinesKeptUpTo) {
        park(std::move(self));
        co_return;
      }
      if (!co_await connection.awaitRequest()) break;  // the client went away, or closed idle
    }
    Next next = co_await connection.serveOne();
    if (next == Next::KeepGoing) continue;
    if (next == Next::Close) co_await connection.closeGracefully();
    break;
  }
  boost::system::error_code ignored;
  connection.socket_.close(ignored);
}

// Before each request the connection keeps neither the last request's parser (its
// fields) nor the frames of its exchange, nor its buffer's room beyond what the wait
// reads into; it is idle until the request's first bytes come. The wait is a read of
// them: a read is tried at once and leaves the socket's registration alone, where a
// readiness wait always goes through epoll and re-registers the socket. Gives the room
// to read into.
asio::mutable_buffer Connection::beginWait() {
  parser_.reset();
  buffer_.shrink_to_fit();
  waitingForRequest_ = true;
  set_.becomeIdle(*this);
  return buffer_.prepare(beast::read_size(buffer_, kFirstRead));
}

// What the wait's read brought; false when the connection ends with it: closed for want
// of descriptors (bytes already read with it are lost with it), or the client went away.
bool Connection::endWait(boost::system::error_code ec, std::size_t n) {
  waitingForRequest_ = false;
  set_.leaveIdle(*this);
  if (closedIdle_) return false;
  if (ec && !(ec == asio::error::operation_aborted && set_.stopping())) return false;
  buffer_.commit(n);
  return true;
}

asio::awaitable<bool> Connection::awaitRequest() {
  auto [ec, n] = co_await socket_.async_read_some(beginWait(), kNoThrow);
  co_return endWait(ec, n);
}

// On a loop that holds many connections, one that waits for its next request is no
// coroutine: only itself and the read remain, whose handler owns it until the bytes
// come; then a new coroutine serves it.
void Connection::park(std::unique_ptr<Connection> self) {
  Connection& connection = *self;
  connection.socket_.async_read_some(
      connection.beginWait(),
      [self = std::move(self)](boost::system::error_code ec, std::size_t n) mutable {
        if (!self->endWait(ec, n)) return;
        auto executor = self->socket_.get_executor();
        try {
          asio::co_spawn(executor, serve(std::move(self)), asio::detached);
        } catch (const std::exception&) {
          // No memory to serve it: the connection ends.
        }
      });
}

void Connection::resetParser() {
  parser_.reset();  // the old one goes before the new one takes its room
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);  // bodies are streamed to the handler, never held
}

asio::awaitable<Connection::Next> Connection::serveOne() {
  resetParser();
  keepAlive_ = true;
  expectContinue_ = sentContinue_ = bodyFailed_ = bodyBegun_ = false;

  boost::system::error_code ec = co_await readHeader();
  if (ec == asio::error::timed_out) co_return co_await refuse(408, "408 Request Timeout");
  if (ec == bhttp::error::header_limit)
    co_return co_await refuse(431, "431 Request Header Fields Too Large");
  if (ec == kVersionNotSupported) co_return co_await refuse(505, "505 HTTP Version Not Supported");
  if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    co_return co_await refuse(400, "400 Bad Request");
  }
  if (ec) co_return Next::Abandon;  // the client went away

  const auto& message = parser_->get();
  Request request;
  request.version = message.version() == 10 ? 10 : 11;
  // RFC 7230 5.4: "A server MUST respond with a 400 (Bad Request) status code to any
  // HTTP/1.1 request message that lacks a Host header field".
  if (request.version == 11 && message.find(bhttp::field::host) == message.end()) {
    co_return co_await refuse(400, "400 Bad Request: missing required Host header");
  }
  // RFC 7230 3.3.3: with a Transfer-Encoding that doesn't end in chunked, the body's
  // length "cannot be determined reliably; the server MUST respond with the 400". The
  // parser would take it as empty, and the body's bytes for the next request.
  bool transferCoded = message.find(bhttp::field::transfer_encoding) != message.end();
  if (transferCoded && !parser_->chunked()) {
    co_return co_await refuse(400, "400 Bad Request: unsupported transfer encoding");
  }
  request.method = message.method_string();
  request.target = message.target();
  if (!splitTarget(request, decodedPath_)) {
    co_return co_await refuse(400, "400 Bad Request: malformed escape in path");
  }
  request.source = this;
  // RFC 9112 6.1: an HTTP/1.0 peer may not know Transfer-Encoding and so frame the
  // message differently; the connection ends after it. So does every connection once the
  // server is stopping.
  keepAlive_ =
      message.keep_alive() && !(transferCoded && request.version == 10) && !set_.stopping();
  expectContinue_ =
      request.version == 11 && beast::iequals(header("Expect"), std::string_view("100-continue"));

  ResponseWriter writer(*this, request);
  bool handlerFailed = false;
  try {
    co_await handler_(writer, request);
  } catch (const std::exception&) {
    handlerFailed = true;
  }
  if (handlerFailed) {
    // A handler that fails unexpectedly (out of memory) still owes the client a reply.
    keepAlive_ = false;
    if (!writer.committed()) co_await writeError(writer, 500, "500 Internal Server Error");
  }
  sys::Error sent = co_await writer.finish();
  if (!set_.observers().empty()) tellObservers(request, writer, false, !sent);
  if (sent) co_return Next::Abandon;
  if (writer.closeConnection() || !keepAlive_) co_return Next::Close;
  if (!parser_->is_done() && !co_await drainBody()) co_return Next::Close;
  co_return Next::KeepGoing;
}

// The head of a request whose first bytes may already be in the buffer. A connection
// may wait idle for a request as long as it likes (but when descriptors run short, the
// longest idle are closed, whether they have had a request or not, as nginx closes its
// reusable connections); once a request has begun, its header block must arrive whole
// within the limit, so that a client sending a byte now and then can't hold a connection
// for ever.
asio::awaitable<boost::system::error_code> Connection::readHeader() {
  if (buffer_.size() == 0) {
    // A stopping server waits for no new request, but answers one that has already
    // arrived (sent just before the stop began).
    auto space = buffer_.prepare(kFirstRead);
    ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n <= 0) co_return asio::error::operation_aborted;
    buffer_.commit(static_cast<std::size_t>(n));
  }
  headBegan_ = std::chrono::steady_clock::now();
  if (!set_.observers().empty()) {
    received_ = std::chrono::system_clock::now();
    began_ = headBegan_;
  }
  boost::system::error_code ec = co_await readHeaderWithinBudget();
  if (ec == bhttp::error::bad_version && !headRefused_) ec = co_await readHeaderOfRefusedVersion();
  if (headRefused_) ec = bhttp::error::header_limit;
  bool expired = false;
  if (headDeadline_) {
    headDeadline_->finished = true;
    expired = headDeadline_->expired;
    headDeadline_.reset();
    deadlineTimer_.cancel();
  }
  // The head is parsed (or refused): its buffer gives back what a large one took. A
  // refused head's bytes are never looked at again.
  if (ec == bhttp::error::header_limit) buffer_.clear();
  if (buffer_.capacity() > kFirstRead) buffer_.shrink_to_fit();
  set_.chargeHead(*this, 0);
  co_return expired ? asio::error::timed_out : ec;
}

// The head's time runs from its first bytes, but its timer is set only once a read has
// to wait for more of it: a head that came whole in one read, as nearly all do, sets no
// timer (each setting of the earliest timer is a system call).
void Connection::armHeadDeadline() {
  if (!headDeadline_) {
    headDeadline_ = armDeadlineAt(deadlineTimer_, headBegan_ + limits_.headerTime);
  }
}

// As async_read_header, one read at a time. Before a read waits for more of the head,
// the buffer that holds it is charged to the head budget, every byte of it; a head the
// budget has no room for, even once this loop's larger heads are refused, is refused as
// too large. Reads that find their bytes already there set no timer, and charge nothing
// while the buffer is no larger than one read: a head that comes whole at once, as
// nearly all do, costs nothing shared.
asio::awaitable<boost::system::error_code> Connection::readHeaderWithinBudget() {
  for (;;) {
    if (buffer_.size() > 0) {
      // The parser takes nothing until the header block is whole, then all of it.
      boost::system::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != bhttp::error::need_more) co_return ec;
    }
    // A head that outgrew the small room of the wait for it grows to room for a browser's
    // head at once, not by doubling from there: one more read for it, not three. (Past
    // that it doubles, so that what the budget charges stays near what the head holds.)
    auto room =
        buffer_.prepare(buffer_.capacity() < kTypicalHead ? kTypicalHead - buffer_.size()
                                                          : beast::read_size(buffer_, kFirstRead));
    // A head past what one read takes is charged at every growth, waiting or not, so
    // that a flood of them is refused before each grows to the largest a head may be.
    bool large = buffer_.capacity() > kFirstRead;
    if (large && !set_.chargeHead(*this, buffer_.capacity())) co_return bhttp::error::header_limit;
    ssize_t got = ::recv(socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (got > 0) {
      buffer_.commit(static_cast<std::size_t>(got));
      continue;
    }
    // Nothing there yet (or an error, which the read below reports as usual).
    if (got < 0) {
      if (!large && !set_.chargeHead(*this, buffer_.capacity())) {
        co_return bhttp::error::header_limit;
      }
      armHeadDeadline();
    }
    auto [ec, n] = co_await socket_.async_read_some(room, kNoThrow);
    if (headRefused_) co_return bhttp::error::header_limit;
    // The deadline may have expired in the turn that the read completed, when its cancel
    // found nothing to cancel: the head's time is up all the same.
    if (headDeadline_ && headDeadline_->expired) co_return asio::error::operation_aborted;
    if (ec == asio::error::eof) {
      co_return parser_->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (ec) co_return ec;
    buffer_.commit(n);
  }
}

// After the parser refused the version: reads the rest of the request line (the parser
// may have refused it from its first digits), then either reparses the header as
// HTTP/1.1 for a later HTTP/1 minor version, or says why it is refused. The parser
// consumed nothing of a request line it refused, so the line is at the buffer's start.
asio::awaitable<boost::system::error_code> Connection::readHeaderOfRefusedVersion() {
  armHeadDeadline();
  std::size_t lineEnd = std::string_view::npos;
  for (;;) {
    std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    lineEnd = bytes.find('\n');
    if (lineEnd != std::string_view::npos) break;
    if (bytes.size() >= kHeaderLimit) co_return bhttp::error::header_limit;
    auto [ec, n] = co_await socket_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, kFirstRead)), kNoThrow);
    if (ec) co_return ec;
    if (headDeadline_->expired) co_return asio::error::operation_aborted;  // as above
    buffer_.commit(n);
  }
  char* bytes = static_cast<char*>(buffer_.data().data());
  if (lineEnd == 0 || bytes[lineEnd - 1] != '\r') co_return bhttp::error::bad_version;
  switch (classifyRefusedVersion(std::string_view(bytes, lineEnd - 1))) {
    case RefusedVersion::Malformed:
      co_return bhttp::error::bad_version;
    case RefusedVersion::OtherMajor:
      co_return kVersionNotSupported;
    case RefusedVersion::LaterMinor:
      break;
  }
  bytes[lineEnd - 2] = '1';
  resetParser();
  auto [ec, ignoredSize] = co_await bhttp::async_read_header(socket_, buffer_, *parser_, kNoThrow);
  co_return ec;
}

// Cancels what the socket is waiting for when the timer expires. The expiry may already
// be queued when the wait ends, and the connection gone by the time it runs: the socket
// is touched only while `finished` is still false, that is while the connection waits.
std::shared_ptr<Connection::Deadline> Connection::armDeadline(asio::steady_timer& timer,
                                                              std::chrono::milliseconds after) {
  return armDeadlineAt(timer, std::chrono::steady_clock::now() + after);
}

std::shared_ptr<Connection::Deadline> Connection::armDeadlineAt(
    asio::steady_timer& timer, std::chrono::steady_clock::time_point at) {
  auto deadline = std::make_shared<Deadline>();
  timer.expires_at(at);
  timer.async_wait([deadline, socket = &socket_](boost::system::error_code ec) {
    if (ec || deadline->finished) return;
    deadline->expired = true;
    boost::system::error_code ignored;
    socket->cancel(ignored);
  });
  return deadline;
}

asio::awaitable<Connection::Next> Connection::refuse(int status, std::string_view message) {
  // The connection ends after it; the parser, which may have stopped anywhere in the
  // header, is asked nothing more.
  keepAlive_ = false;
  // What was read of the request may be anything: the refusal answers none of it.
  Request unread;
  ResponseWriter writer(*this, unread);
  sys::Error error = co_await writer.refuse(status, message);
  if (!set_.observers().empty()) tellObservers(unread, writer, true, !error);
  if (error) co_return Next::Abandon;
  co_return Next::Close;
}

void Connection::tellObservers(const Request& request, const ResponseWriter& writer, bool refused,
                               bool sent) const {
  Exchange exchange;
  exchange.method = request.method;
  exchange.target = request.target;
  exchange.version = request.version;
  exchange.refused = refused;
  exchange.status = writer.status();
  exchange.bodyBytes = writer.bodyBytes();
  exchange.sent = sent;
  exchange.received = received_;
  exchange.duration = std::chrono::steady_clock::now() - began_;
  exchange.notes = &writer.notes();
  exchange.source = this;
  for (ExchangeObserver* observer : set_.observers()) observer->exchanged(exchange);
}

asio::awaitable<BodyPiece> Connection::readBody(char* data, std::size_t capacity) {
  if (bodyFailed_) co_return BodyPiece{0, sys::Error("request body could not be read")};
  if (parser_->is_done()) co_return BodyPiece{};
  // An empty piece would read as the end of a body that has not ended. The body stays
  // as it was, so a read with room still gets it.
  if (capacity == 0) co_return BodyPiece{0, sys::Error("no room to read the request body into")};
  if (expectContinue_ && !sentContinue_) {
    sentContinue_ = true;
    std::array<std::string_view, 1> parts{"HTTP/1.1 100 Continue\r\n\r\n"};
    if (sys::Error e = co_await send(parts)) {
      bodyFailed_ = true;
      co_return BodyPiece{0, e};
    }
  }
  // The wait for body bytes is limited from here until some arrive; bytes of the chunked
  // framing alone don't count, so a client can't hold the connection by sending those.
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  if (!bodyBegun_) {
    bodyBegun_ = true;
    windowBegan_ = now + limits_.bodyRateAfter;
    windowBytes_ = 0;
  }
  if (now >= windowBegan_ + limits_.bodyRateWindow) {
    if (windowBytes_ < limits_.bodyRateBytes) {
      bodyFailed_ = true;
      co_return BodyPiece{0, sys::Error("request body arrives too slowly")};
    }
    windowBegan_ = now;
    windowBytes_ = 0;
  }
  auto wait = std::chrono::milliseconds(limits_.bodyTime);
  bool rateBound = false;
  if (windowBytes_ < limits_.bodyRateBytes) {
    auto windowLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
        windowBegan_ + limits_.bodyRateWindow - now);
    if (windowLeft < wait) {
      wait = std::max(windowLeft, std::chrono::milliseconds(0));
      rateBound = true;
    }
  }
  auto deadline = armDeadline(deadlineTimer_, wait);
  BodyPiece piece;
  for (;;) {
    auto& body = parser_->get().body();
    body.data = data;
    body.size = capacity;
    body.more = true;
    auto [ec, ignored] = co_await bhttp::async_read_some(socket_, buffer_, *parser_, kNoThrow);
    std::size_t got = capacity - parser_->get().body().size;
    parser_->get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      bodyFailed_ = true;
      bool cutOff = ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
                    ec == asio::error::eof;
      piece.error = sys::Error(deadline->expired && rateBound ? "request body arrives too slowly"
                               : deadline->expired            ? "i/o timeout"
                               : cutOff                       ? "unexpected EOF"
                                                              : lowerFirst(ec.message()));
      break;
    }
    if (got > 0 || parser_->is_done()) {
      piece.size = got;
      if (Clock::now() >= windowBegan_) windowBytes_ += got;
      break;
    }
  }
  deadline->finished = true;
  deadlineTimer_.cancel();
  co_return piece;
}

asio::awaitable<sys::Error> Connection::send(ReplyParts parts) {
  // Room for every part the type can hold: none is ever left out.
  std::array<asio::const_buffer, ReplyParts::kCapacity> buffers;
  std::size_t count = 0;
  for (std::string_view part : parts) {
    if (!part.empty()) buffers[count++] = asio::buffer(part);
  }
  if (count == 0) co_return sys::Error();
  auto [ec, ignored] = co_await asio::async_write(
      socket_, std::span<const asio::const_buffer>(buffers.data(), count), kNoThrow);
  if (ec) co_return sys::Error(lowerFirst(ec.message()));
  co_return sys::Error();
}

asio::awaitable<sys::Error> Connection::sendFile(std::string_view head, int fd,
                                                 std::uint64_t offset, std::uint64_t length) {
  // Each sendfile call moves at most this much, so one reply can't monopolise the loop.
  constexpr std::uint64_t kSendfileStep = 1 << 20;
  // Bodies up to this size are copied and leave with the headers in one write: for them
  // the copy costs less than sendfile's extra call and page-cache splice.
  constexpr std::uint64_t kCopyLimit = 16 * 1024;
  if (length <= kCopyLimit) {
    std::string body(static_cast<std::size_t>(length), '\0');
    sys::Error readError;
    std::size_t got = sys::preadFull(fd, body.data(), body.size(), offset, readError);
    std::array<std::string_view, 2> parts{head, std::string_view(body.data(), got)};
    if (sys::Error e = co_await send(parts)) co_return e;
    co_return readError;
  }
  int socket = socket_.native_handle();
  while (!head.empty()) {
    // MSG_MORE lets the kernel put the headers and the first file bytes in one segment.
    ssize_t n = ::send(socket, head.data(), head.size(), MSG_NOSIGNAL | (length ? MSG_MORE : 0));
    if (n >= 0) {
      head.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return sys::Error(sys::errnoText(errno));
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kNoThrow);
    if (ec) co_return sys::Error(lowerFirst(ec.message()));
  }
  off_t position = static_cast<off_t>(offset);
  while (length > 0) {
    ssize_t n = ::sendfile(socket, fd, &position, std::min(length, kSendfileStep));
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      // A client that reads as fast as we send never makes sendfile wait: give the
      // loop's other work a turn between steps.
      if (length > 0) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
      continue;
    }
    if (n == 0) co_return sys::Error("file ended early");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return sys::Error(sys::errnoText(errno));
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kNoThrow);
    if (ec) co_return sys::Error(lowerFirst(ec.message()));
  }
  co_return sys::Error();
}

bool Connection::closeAfterReply() {
  if (!keepAlive_ || bodyFailed_) return true;
  if (parser_->is_done()) return false;
  // The client waits for "100 Continue" before sending the body; it may never come.
  if (expectContinue_ && !sentContinue_) return true;
  auto remaining = parser_->content_length_remaining();
  return !(remaining && *remaining <= kDrainLimit);
}

// Sent as usual, the reply's last segment leaves alone and the FIN that ends the
// connection a moment later; a client that closes as soon as it has the whole reply, as
// most do, then often closes first and is left holding the connection's TIME_WAIT, which
// slows its next connects to this server. Corked, the last bytes wait for the FIN that
// closeGracefully()'s shutdown sends right after them and leave in one segment with it:
// the server, which announced the close, closes first.
void Connection::replyEndsConnection() {
  if (expectContinue_ && !sentContinue_) return;  // a "100 Continue" must not be held
  int on = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// Runs on the connection's loop, while the coroutine is suspended somewhere.
void Connection::stopSoon() {
  keepAlive_ = false;  // asked again when the reply's head is committed
  if (waitingForRequest_) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
}

// Runs on the connection's loop, while it waits idle for its next request.
void Connection::closeIdle() {
  closedIdle_ = true;
  // Closed now, so that its descriptor is free at once; the wait ends aborted.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// Runs on the connection's loop, while it waits for more of its head.
void Connection::refuseHead() {
  headRefused_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<bool> Connection::drainBody() {
  std::span<char> scratch = discardBuffer();
  std::uint64_t total = 0;
  while (!parser_->is_done()) {
    BodyPiece piece = co_await readBody(scratch.data(), scratch.size());
    if (piece.error) co_return false;
    total += piece.size;
    if (total > kDrainLimit) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::closeGracefully() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  auto deadline = armDeadline(deadlineTimer_, kLingerTime);
  std::span<char> scratch = discardBuffer();
  std::size_t total = 0;
  while (total < kLingerLimit) {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(scratch.data(), scratch.size()), kNoThrow);
    if (ec) break;
    total += n;
  }
  deadline->finished = true;
  deadlineTimer_.cancel();
}

}  // namespace

void ConnectionSet::add(StoppableConnection& connection) {
  connection.previous_ = nullptr;
  connection.next_ = first_;
  if (first_) first_->previous_ = &connection;
  first_ = &connection;
  size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  joined_.store(joined_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void ConnectionSet::remove(StoppableConnection& connection) {
  if (connection.previous_) {
    connection.previous_->next_ = connection.next_;
  } else {
    first_ = connection.next_;
  }
  if (connection.next_) connection.next_->previous_ = connection.previous_;
  connection.previous_ = connection.next_ = nullptr;
  size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  ended_.store(ended_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  checkEmptied();
}

void ConnectionSet::stop() {
  stopping_ = true;
  // stopSoon() never ends a connection at once (a cancelled wait completes later), so
  // the list stays as it is while it is walked.
  for (StoppableConnection* connection = first_; connection; connection = connection->next_) {
    connection->stopSoon();
  }
  checkEmptied();
}

bool HeadBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool ConnectionSet::chargeHead(StoppableConnection& connection, std::size_t capacity) {
  if (headBudget_ == nullptr) return true;
  std::size_t charged = connection.headCharged_;
  if (capacity <= charged) {
    if (capacity == charged) return true;
    headBudget_->giveBack(charged - capacity);
  } else {
    while (!headBudget_->take(capacity - charged)) {
      // The budget goes to the smaller heads: a larger one of this loop is refused
      // instead of this one. (Only this loop's: those of other loops run on their own
      // threads, and reaching them would cost every charge a lock.)
      StoppableConnection* largest = largestHead(connection);
      if (largest == nullptr || largest->headCharged_ <= capacity) return false;
      chargeHead(*largest, 0);
      largest->refuseHead();
    }
  }
  connection.headCharged_ = capacity;
  bool listed = connection.headPrevious_ != nullptr || firstCharged_ == &connection;
  if (capacity > 0 && !listed) {
    connection.headPrevious_ = nullptr;
    connection.headNext_ = firstCharged_;
    if (firstCharged_) firstCharged_->headPrevious_ = &connection;
    firstCharged_ = &connection;
  } else if (capacity == 0 && listed) {
    if (connection.headPrevious_) {
      connection.headPrevious_->headNext_ = connection.headNext_;
    } else {
      firstCharged_ = connection.headNext_;
    }
    if (connection.headNext_) connection.headNext_->headPrevious_ = connection.headPrevious_;
    connection.headPrevious_ = connection.headNext_ = nullptr;
  }
  return true;
}

// Walked only when the budget has run out: the charged heads are those that had to wait.
StoppableConnection* ConnectionSet::largestHead(const StoppableConnection& besides) const {
  StoppableConnection* largest = nullptr;
  for (StoppableConnection* c = firstCharged_; c; c = c->headNext_) {
    if (c != &besides && (largest == nullptr || c->headCharged_ > largest->headCharged_)) {
      largest = c;
    }
  }
  return largest;
}

void ConnectionSet::becomeIdle(StoppableConnection& connection) {
  if (connection.idle_) return;
  connection.idle_ = true;
  connection.idleSince_ = Clock::now();
  connection.idlePrevious_ = lastIdle_;
  connection.idleNext_ = nullptr;
  if (lastIdle_) {
    lastIdle_->idleNext_ = &connection;
  } else {
    firstIdle_ = &connection;
    publishOldestIdle();
  }
  lastIdle_ = &connection;
}

void ConnectionSet::leaveIdle(StoppableConnection& connection) {
  if (!connection.idle_) return;
  connection.idle_ = false;
  bool wasOldest = connection.idlePrevious_ == nullptr;
  if (connection.idlePrevious_) {
    connection.idlePrevious_->idleNext_ = connection.idleNext_;
  } else {
    firstIdle_ = connection.idleNext_;
  }
  if (connection.idleNext_) {
    connection.idleNext_->idlePrevious_ = connection.idlePrevious_;
  } else {
    lastIdle_ = connection.idlePrevious_;
  }
  connection.idlePrevious_ = connection.idleNext_ = nullptr;
  if (wasOldest) publishOldestIdle();
}

void ConnectionSet::publishOldestIdle() {
  Clock::time_point since = firstIdle_ ? firstIdle_->idleSince_ : Clock::time_point::max();
  oldestIdleSince_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
}

// A closed connection leaves the list now, though its coroutine ends later: it is
// never counted or closed twice.
std::size_t ConnectionSet::closeIdle(std::size_t most, Clock::time_point notAfter) {
  std::size_t closed = 0;
  while (closed < most && firstIdle_ && firstIdle_->idleSince_ <= notAfter) {
    StoppableConnection& oldest = *firstIdle_;
    leaveIdle(oldest);
    oldest.closeIdle();
    ++closed;
  }
  return closed;
}

void ConnectionSet::checkEmptied() {
  if (!stopping_ || size() != 0 || !emptied_) return;
  std::function<void()> emptied = std::move(emptied_);
  emptied_ = nullptr;
  emptied();
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler,
                                      const ConnectionLimits& limits, ConnectionSet& set) {
  co_await Connection::serve(std::make_unique<Connection>(std::move(socket), handler, limits, set));
}

}  // namespace http
