// The connection layer fed arbitrary bytes: a real connection coroutine on one end of
// a socket pair, the fuzzer's bytes written into the other end in pieces, then its
// write side shut and everything the server sends read until it closes.
//
// Input: one byte for the largest piece, then the bytes the client sends.
// The handler is the router over a small tree of files plus a few handlers that stream
// bodies, echo them back and set statuses. Properties: the connection always ends by
// itself; what the server sent is a well-formed sequence of HTTP/1.1 replies (interim
// ones included), one for every request the handler saw, in order, plus at most one
// refusal at the end; HEAD replies and those without a body carry none, and no HTTP/1.0
// request gets a chunked reply.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/files.hpp"
#include "platform/http/http.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using fuzzing::require;

// A connection that hasn't ended after this long is stuck: every wait in it has a
// client that already sent everything and shut its side.
constexpr auto kExchangeLimit = std::chrono::seconds(20);
// Far more than any reply to the small files below; a flood beyond it is a bug too.
constexpr std::size_t kMaxOutput = 8 << 20;
constexpr std::size_t kBigReply = 5000;  // more than one reply buffer: chunked

struct Seen {
  std::string method;
  unsigned version = 11;
};
std::vector<Seen> seen;  // the requests the handler was given, in order

std::string root;
http::Router router;
const http::ConnectionLimits limits{std::chrono::milliseconds(5000)};
// Records each request, then routes it.
const http::Handler handler = [](http::ResponseWriter& writer, const http::Request& request) {
  seen.push_back({std::string(request.method), request.version});
  return router.serve(writer, request);
};

asio::awaitable<void> echo(http::ResponseWriter& writer, const http::Request& request) {
  std::string body;
  std::array<char, 700> piece;
  for (;;) {
    http::BodyPiece got = co_await request.readBody(piece.data(), piece.size());
    if (got.error) {
      co_await http::writeError(writer, 400, got.error.text());
      co_return;
    }
    if (got.size == 0) break;
    body.append(piece.data(), got.size);
  }
  writer.header().set("Content-Type", "application/octet-stream");
  co_await writer.write(body);
}

asio::awaitable<void> big(http::ResponseWriter& writer, const http::Request&) {
  std::string text(kBigReply / 5, 'x');
  for (int i = 0; i < 5; ++i) {
    if (co_await writer.write(text)) co_return;
  }
}

// "/status?N": that status, with a body the framing must drop where none is allowed.
asio::awaitable<void> status(http::ResponseWriter& writer, const http::Request& request) {
  int code = 200;
  std::string_view q = request.rawQuery;
  if (q == "204" || q == "304" || q == "404" || q == "500")
    code = std::atoi(std::string(q).c_str());
  writer.setStatus(code);
  co_await writer.write("status body");
}

void setUp() {
  ::signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/connection-fuzz-XXXXXX";
  root = ::mkdtemp(pattern);
  auto write = [](const std::string& name, const std::string& text) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, text.data(), text.size()) < 0) std::abort();
    ::close(fd);
  };
  write(root + "/index.html", "<!doctype html><p>hello</p>");
  std::string patterned(10000, '\0');
  for (std::size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<char>(i * 31);
  write(root + "/big.bin", patterned);
  ::mkdir((root + "/sub").c_str(), 0755);
  write(root + "/sub/a.txt", "a text");

  router.handle("/echo", echo);
  router.handle("/big", big);
  router.handle("/status", status);
  router.handle("/", [](http::ResponseWriter& w, const http::Request& r) {
    return http::serveFiles(w, r, root);
  });
}

asio::awaitable<void> client(asio::local::stream_protocol::socket& socket, std::string_view bytes,
                             std::size_t maxPiece, std::string& output) {
  std::uint32_t state = static_cast<std::uint32_t>(maxPiece) * 2654435761u + 7;
  while (!bytes.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t size = std::min<std::size_t>(bytes.size(), 1 + state % maxPiece);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), size),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the server closed early, as after a refusal
    bytes.remove_prefix(size);
  }
  boost::system::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    output.append(buffer.data(), n);
    require(output.size() <= kMaxOutput, "the server sent far more than it could have");
  }
}

// One reply from the front of `rest`; `head` drops its body. Returns the status.
int takeReply(std::string_view& rest, bool head, bool& chunked) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  parser.skip(head);
  boost::system::error_code ec;
  std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
  require(!ec, "a reply that doesn't parse");
  rest.remove_prefix(used);
  if (!parser.is_done()) {
    // Only a body that ends with the connection may be cut short here.
    parser.put_eof(ec);
    require(!ec && parser.is_done(), "a reply cut short");
  }
  chunked = parser.chunked();
  return parser.get().result_int();
}

// The status of the reply at the front of `rest`, without taking it.
int peekStatus(std::string_view rest) {
  bhttp::response_parser<bhttp::empty_body> parser;
  boost::system::error_code ec;
  parser.put(asio::buffer(rest.data(), rest.size()), ec);
  require(!ec || ec == bhttp::error::need_more, "a reply head that doesn't parse");
  require(parser.is_header_done(), "a reply head cut short");
  return parser.get().result_int();
}

void checkReplies(std::string_view output) {
  std::size_t next = 0;
  bool refused = false;
  while (!output.empty()) {
    require(!refused, "a reply after a refusal");
    int code = peekStatus(output);
    bool interim = code >= 100 && code < 200;
    bool head = !interim && next < seen.size() && seen[next].method == "HEAD";
    bool chunked = false;
    takeReply(output, head, chunked);
    if (interim) continue;
    if (next < seen.size()) {
      require(!(chunked && seen[next].version == 10), "a chunked reply to HTTP/1.0");
      ++next;
    } else {
      require(code >= 400, "a reply to a request nobody handled");
      refused = true;
    }
  }
  require(next == seen.size(), "a handled request without a reply");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t maxPiece = std::size_t{data[0]} * 4 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  seen.clear();
  std::string output;
  {
    http::ConnectionSet connections([] {});  // never stopped here
    asio::io_context context(1);
    // The connection only needs a stream socket; TCP options fail quietly on this one.
    asio::ip::tcp::socket server(context);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    asio::local::stream_protocol::socket peer(context);
    peer.assign(asio::local::stream_protocol(), fds[1]);
    asio::co_spawn(context, http::serveConnection(std::move(server), handler, limits, connections),
                   asio::detached);
    asio::co_spawn(context, client(peer, bytes, maxPiece, output), asio::detached);
    context.run_for(kExchangeLimit);
    require(context.stopped(), "the connection did not end");
  }
  checkReplies(output);
  return 0;
}
