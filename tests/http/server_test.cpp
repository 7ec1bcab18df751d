// The connection loop and the reply framing, against an in-process server.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <regex>
#include <set>

#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "test_server.hpp"

namespace {

using testing_support::InProcessServer;
using testing_support::RawClient;
using testing_support::Response;
using testing_support::TempDir;
using testing_support::writeFile;

// The path must already be known to start with `prefix`, since remove_prefix() doesn't check.
// Parsing stops at the first character that isn't a digit, and `n` stays 0 when there is none:
// "/bytes/2048" gives 2048, "/bytes/" gives 0.
std::size_t numberAfter(std::string_view path, std::string_view prefix) {
  std::size_t n = 0;
  path.remove_prefix(prefix.size());
  std::from_chars(path.data(), path.data() + path.size(), n);
  return n;
}

// The bodies "/hold" keeps in memory right now.
std::atomic<int> bodiesHeld{0};
// Counts live holders, not bytes. Being a local of the handler's coroutine, a holder is released
// on each way out, including the early co_return after a read error. Copying is deleted because a
// copy would lower the count without having raised it.
struct BodyHolder {
  BodyHolder() { ++bodiesHeld; }
  ~BodyHolder() { --bodiesHeld; }
  BodyHolder(const BodyHolder&) = delete;
  BodyHolder& operator=(const BodyHolder&) = delete;
  std::string body;
};

// /bytes/N: N bytes of 'a'; /status/N: that status, no body; /png: a PNG signature;
// /error: the error reply; /sleep: suspends 2 s; /read: reads the whole body and
// answers its length or its error; /hold: the same, keeping the body in memory;
// /big: 4 MiB in 64 KiB writes; /decoded...: the decoded path.
boost::asio::awaitable<void> testHandler(http::ResponseWriter& w, const http::Request& r) {
  std::string_view path = r.path;
  if (path.starts_with("/bytes/")) {
    co_await w.write(std::string(numberAfter(path, "/bytes/"), 'a'));
  } else if (path.starts_with("/status/")) {
    w.setStatus(static_cast<int>(numberAfter(path, "/status/")));
    co_await w.write("ignored body");
  } else if (path == "/png") {
    co_await w.write(std::string("\x89PNG\r\n\x1a\n rest", 13));
  } else if (path == "/error") {
    co_await http::writeError(w, 418, "short and stout");
  } else if (path == "/sleep") {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(2));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await w.write("slept");
  } else if (path == "/read") {
    char buffer[1000];
    std::size_t total = 0;
    for (;;) {
      http::BodyPiece piece = co_await r.readBody(buffer, sizeof buffer);
      if (piece.error) {
        co_await http::writeError(w, 400, piece.error.text());
        co_return;
      }
      if (piece.size == 0) break;
      total += piece.size;
    }
    co_await w.write("read " + std::to_string(total));
  } else if (path == "/read-after-no-room") {
    // A read into no room first, then the whole body.
    char buffer[1000];
    http::BodyPiece none = co_await r.readBody(buffer, 0);
    std::string said = none.error ? none.error.text() : none.size == 0 ? "end" : "bytes";
    std::size_t total = 0;
    for (;;) {
      http::BodyPiece piece = co_await r.readBody(buffer, sizeof buffer);
      if (piece.error || piece.size == 0) break;
      total += piece.size;
    }
    co_await w.write(said + "; read " + std::to_string(total));
  } else if (path == "/hold") {
    // Keeps the whole body in memory, as a handler that parses it does.
    BodyHolder holder;
    char buffer[65536];
    for (;;) {
      http::BodyPiece piece = co_await r.readBody(buffer, sizeof buffer);
      if (piece.error) {
        co_await http::writeError(w, 400, piece.error.text());
        co_return;
      }
      if (piece.size == 0) break;
      holder.body.append(buffer, piece.size);
    }
    co_await w.write("held " + std::to_string(holder.body.size()));
  } else if (path == "/file" || path == "/file-unsized" || path == "/file-short") {
    // Serves the file named by the query; "-unsized" leaves the length to the framing,
    // "-short" claims one byte more than the file holds.
    int fd = ::open(std::string(r.rawQuery).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    ::fstat(fd, &info);
    std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    w.header().set("Content-Type", "application/octet-stream");
    bool shortFile = path == "/file-short";
    if (path != "/file-unsized") {
      w.header().set("Content-Length", std::to_string(1 + size + shortFile));
    }
    co_await w.write("<");
    co_await w.sendFile(fd, 0, size + shortFile);
    ::close(fd);
  } else if (path.starts_with("/decoded")) {
    co_await w.write(r.decodedPath);
  } else if (path == "/big") {
    std::string piece(65536, 'b');
    for (int i = 0; i < 64; ++i) {
      if (co_await w.write(piece)) co_return;
    }
  } else {
    co_await w.write("path " + std::string(path) + " query " + std::string(r.rawQuery));
  }
}

class ServerTest : public ::testing::Test {
 protected:
  InProcessServer server{testHandler};

  // Sends one request on a connection of its own. `head` tells the reader not to wait for the body
  // that Content-Length announces. The result is empty if sending fails or no reply can be read.
  std::optional<Response> get(const std::string& request, bool head = false) {
    RawClient client(server.port());
    if (!client.send(request)) return std::nullopt;
    return client.readResponse(head);
  }
};

std::string getRequest(const std::string& path, const char* version = "HTTP/1.1") {
  return "GET " + path + " " + version + "\r\nHost: t\r\n\r\n";
}

// 2048 bytes is the most that is held back until the handler ends, when the length is known and
// can be announced. The next two tests use 2049, the first size that must be framed another way.
TEST_F(ServerTest, BodyUpToBufferSizeHasContentLength) {
  auto r = get(getRequest("/bytes/2048"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-length"), "2048");
  EXPECT_FALSE(r->has("transfer-encoding"));
  EXPECT_EQ(r->body, std::string(2048, 'a'));
  EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r->has("date"));
}

TEST_F(ServerTest, LongerBodyIsChunkedForHttp11) {
  auto r = get(getRequest("/bytes/2049"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_FALSE(r->has("content-length"));
  EXPECT_EQ(r->body, std::string(2049, 'a'));
}

// HTTP/1.0 has no chunked coding, so a body whose length wasn't known when the headers went out
// can only be ended by closing the connection.
TEST_F(ServerTest, LongerBodyIsCloseDelimitedForHttp10) {
  RawClient client(server.port());
  client.send(getRequest("/bytes/2049", "HTTP/1.0"));
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->closeDelimited);
  EXPECT_FALSE(r->has("content-length"));
  EXPECT_FALSE(r->has("transfer-encoding"));
  EXPECT_EQ(r->body, std::string(2049, 'a'));
}

TEST_F(ServerTest, LargeChunkedBodyArrivesWhole) {
  auto r = get(getRequest("/big"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, std::string(64 * 65536, 'b'));
}

TEST_F(ServerTest, EmptyBodyHasContentLengthZeroAndNoType) {
  auto r = get(getRequest("/bytes/0"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-length"), "0");
  EXPECT_FALSE(r->has("content-type"));
  EXPECT_EQ(r->body, "");
}

TEST_F(ServerTest, HeadCarriesTheHeadersOfGetAndNoBody) {
  RawClient client(server.port());
  // Both requests go out together. Had the HEAD reply carried its 100 bytes, they would be read as
  // the start of the second reply.
  client.send("HEAD /bytes/100 HTTP/1.1\r\nHost: t\r\n\r\n" + getRequest("/bytes/3"));
  auto head = client.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "100");
  EXPECT_EQ(head->header("content-type"), "text/plain; charset=utf-8");
  // The next reply follows at once: no body bytes came between.
  auto next = client.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "aaa");
}

TEST_F(ServerTest, StatusesWithoutBody) {
  for (int status : {204, 304}) {
    RawClient client(server.port());
    // The request behind it checks the framing: if "ignored body" were sent after a 204 or 304,
    // the next reply would not parse.
    client.send(getRequest("/status/" + std::to_string(status)) + getRequest("/bytes/1"));
    auto r = client.readResponse();
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, status);
    EXPECT_FALSE(r->has("content-length")) << status;
    EXPECT_FALSE(r->has("content-type")) << status;
    auto next = client.readResponse();
    ASSERT_TRUE(next) << status;
    EXPECT_EQ(next->body, "a") << status;
  }
}

TEST_F(ServerTest, SniffedType) {
  auto r = get(getRequest("/png"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-type"), "image/png");
}

TEST_F(ServerTest, ErrorReplyExactHeadersAndBody) {
  auto r = get(getRequest("/error"));
  ASSERT_TRUE(r);
  std::string date = r->header("date");
  // Compares the whole header block, so header order, spelling and the absence of further headers
  // are fixed too. The date is taken from the reply itself because it changes from run to run.
  EXPECT_EQ(r->headerBlock,
            "HTTP/1.1 418 I'm a teapot\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: " +
                date +
                "\r\n"
                "Content-Length: 16");
  // "short and stout" is 15 characters, and the newline added by writeError() makes the 16
  // announced above.
  EXPECT_EQ(r->body, "short and stout\n");
  // An HTTP date has a fixed width of 29 characters, the last four being " GMT".
  EXPECT_EQ(date.size(), 29u);
  EXPECT_EQ(date.substr(25), " GMT");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawClient client(server.port());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(client.send(getRequest("/bytes/" + std::to_string(i))));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string(i, 'a'));
    // Staying open is the default in HTTP/1.1, so the reply has no need to say it.
    EXPECT_FALSE(r->has("connection"));
  }
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  RawClient client(server.port());
  std::string requests;
  // Sizes run from 150 to 3000 bytes and cross the 2048-byte buffer between the 13th (1950) and
  // the 14th (2100), so replies with a length and chunked replies follow each other on one
  // connection.
  for (int i = 1; i <= 20; ++i) requests += getRequest("/bytes/" + std::to_string(i * 150));
  ASSERT_TRUE(client.send(requests));
  for (int i = 1; i <= 20; ++i) {
    auto r = client.readResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body.size(), static_cast<std::size_t>(i * 150));
  }
}

// The default is reversed in HTTP/1.0: the connection ends unless the client asks to keep it, and
// then the reply must confirm with "keep-alive", or the client would not know it may send again.
TEST_F(ServerTest, Http10ClosesUnlessKeepAliveAsked) {
  {
    RawClient client(server.port());
    client.send(getRequest("/bytes/5", "HTTP/1.0"));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("content-length"), "5");
    EXPECT_FALSE(r->has("connection"));
    EXPECT_TRUE(client.serverClosed());
  }
  {
    RawClient client(server.port());
    for (int i = 0; i < 3; ++i) {
      client.send("GET /bytes/5 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
      auto r = client.readResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->header("connection"), "keep-alive");
    }
  }
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  RawClient client(server.port());
  // The request sent behind the closing one must be dropped: the connection ends after the first
  // reply with nothing left over to read.
  client.send("GET /bytes/5 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" +
              getRequest("/bytes/1"));
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_EQ(r->body, "aaaaa");
  EXPECT_TRUE(client.serverClosed());
  EXPECT_EQ(client.pending(), "");
}

// A reply after which the server closes leaves in one segment with the FIN: once any of
// it can be read, all of it and the end of the stream can, with no wait between them. A
// client that closes as soon as it has the reply then never closes before the server.
TEST_F(ServerTest, AClosingReplyArrivesTogetherWithTheEndOfTheConnection) {
  // `replyEnd` is the tail of the complete reply. For HEAD that is the blank line after the
  // Connection header, as no body follows.
  struct Case {
    std::string request, replyEnd;
  } cases[] = {
      {"GET /bytes/5 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "\r\n\r\naaaaa"},
      {"GET /bytes/5 HTTP/1.0\r\n\r\n", "\r\n\r\naaaaa"},
      {"HEAD /bytes/5 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close\r\n\r\n"},
      {"GARBAGE\r\n\r\n", "400 Bad Request"},  // refused before any handler runs
  };
  for (const auto& [request, replyEnd] : cases) {
    // Whether data and FIN arrive apart is a matter of timing, so one lucky connection would prove
    // little; each request is tried on 20.
    for (int i = 0; i < 20; ++i) {
      RawClient client(server.port());
      ASSERT_TRUE(client.send(request)) << request;
      // Waits up to 5 seconds for the first sign of a reply only. From then on nothing may wait.
      pollfd p{client.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << request;
      std::string got;
      bool ended = false;
      char buffer[4096];
      for (;;) {
        // With MSG_DONTWAIT a FIN that hasn't arrived yet shows up as -1, not as a pause. Only 0
        // means the end of the stream, so `ended` separates the two.
        ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          got.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        ended = n == 0;
        break;
      }
      EXPECT_TRUE(ended) << request << " connection " << i << " had only " << got.size()
                         << " bytes and no end yet";
      EXPECT_TRUE(got.ends_with(replyEnd)) << request << got;
    }
  }
}

// The interim reply must be read before the body is sent. It comes because the handler asks for
// the body; a handler that never reads gives no such reply, as the next test shows.
TEST_F(ServerTest, ExpectContinueSendsContinueWhenTheBodyIsRead) {
  RawClient client(server.port());
  client.send(
      "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  client.send("hello");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 5");
}

// The client still holds back its 5 bytes. The server can't tell whether they will follow or a new
// request will, so it can't keep the connection.
TEST_F(ServerTest, ExpectContinueWithoutReadingClosesTheConnection) {
  RawClient client(server.port());
  client.send(
      "POST /bytes/2 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("connection"), "close");
}

TEST_F(ServerTest, ChunkedRequestBodyIsStreamed) {
  RawClient client(server.port());
  // Chunks of 5 and 7 bytes give the 12 reported below. The following GET is answered only if the
  // final zero-length chunk and its blank line were consumed as well.
  client.send(
      "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n" +
      getRequest("/bytes/1"));
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 12");
  auto next = client.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "a");
}

TEST_F(ServerTest, BodyEndingEarlyIsAReadError) {
  RawClient client(server.port());
  client.send("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly this");
  // Closes just the sending side after 9 of the 100 promised bytes, so the server sees the end of
  // the input while the client can still read the reply.
  client.shutdownWrite();
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "unexpected EOF\n");
}

// A read into no room is refused while the body goes on, and takes nothing of it; only
// a body that has ended says so.
TEST_F(ServerTest, ReadIntoNoRoomIsRefusedNotTheEndOfTheBody) {
  struct Case {
    const char* name;
    std::string request;
    const char* body;
  } cases[] = {
      {"sized body",
       "POST /read-after-no-room HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
       "no room to read the request body into; read 5"},
      {"chunked body",
       "POST /read-after-no-room HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n",
       "no room to read the request body into; read 12"},
      {"no body", getRequest("/read-after-no-room"), "end; read 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request + getRequest("/bytes/2")));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.body);
    // The connection goes on with the next request.
    auto next = client.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "aa");
  }
}

TEST_F(ServerTest, UnreadSmallBodyIsSkippedAndLargeOneCloses) {
  {
    RawClient client(server.port());
    client.send("POST /bytes/1 HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" +
                getRequest("/bytes/2"));
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has("connection"));
    auto second = client.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "aa");
  }
  {
    RawClient client(server.port());
    // None of the ten million bytes is ever sent. The reply has to come without waiting for them,
    // and the connection can't be used again because the body still stands between it and the next
    // request.
    client.send("POST /bytes/1 HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n");
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), "close");
  }
}

// The drain bound itself still keeps the connection; one byte more closes it.
TEST_F(ServerTest, UnreadBodyOfExactlyTheDrainBoundIsSkipped) {
  // Has to equal the server's own bound, 262144 bytes. If that changes, this constant must change
  // with it, or one of the two lengths lands on the wrong side.
  constexpr std::size_t kDrainBound = 256 * 1024;
  for (std::size_t length : {kDrainBound, kDrainBound + 1}) {
    bool kept = length == kDrainBound;
    RawClient client(server.port());
    client.send("POST /bytes/1 HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) +
                "\r\n\r\n" + std::string(length, 'x') + getRequest("/bytes/2"));
    auto first = client.readResponse();
    ASSERT_TRUE(first) << length;
    EXPECT_EQ(first->body, "a") << length;
    // The Connection header appears only when the server is going to close, so its absence shows
    // that the connection was kept.
    EXPECT_EQ(first->has("connection"), !kept) << length;
    if (kept) {
      auto second = client.readResponse();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "aa");
    } else {
      EXPECT_EQ(first->header("connection"), "close");
      EXPECT_TRUE(client.serverClosed());
    }
  }
}

// An HTTP/1.0 client may not know chunked framing, so what follows can't be trusted to
// be the next request: the connection ends even though keep-alive was asked for.
TEST_F(ServerTest, Http10ChunkedRequestClosesDespiteKeepAlive) {
  for (const char* path : {"/read", "/bytes/1"}) {  // the body read, and left unread
    RawClient client(server.port());
    client.send(std::string("POST ") + path +
                " HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n0\r\n\r\n"
                "GET /bytes/2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = client.readResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_FALSE(r->has("connection")) << path;  // no "keep-alive" promised
    EXPECT_TRUE(client.serverClosed()) << path;
    EXPECT_EQ(client.pending(), "") << path;
  }
  // The same request without the chunked body keeps the connection.
  RawClient client(server.port());
  // Serves as the control: with a plain Content-Length the end of the body is certain even to an
  // HTTP/1.0 client, so only the chunked coding can explain the closes above.
  client.send(
      "POST /read HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"
      "GET /bytes/2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 5");
  EXPECT_EQ(r->header("connection"), "keep-alive");
  auto next = client.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "aa");
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  // Each entry breaks one rule: the request line, a header without a colon, the required Host, a
  // bad escape, two differing lengths, a length that isn't a number, a space in a header name, and
  // two spaces after the method.
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
      "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nBad Name: x\r\n\r\n",
      "GET  / HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  for (const char* request : requests) {
    RawClient client(server.port());
    client.send(request);
    auto r = client.readResponse();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 400) << request;
    EXPECT_EQ(r->header("connection"), "close") << request;
    // After a malformed request nobody can say where the next one begins, so the server must end
    // the connection, not just refuse.
    EXPECT_TRUE(client.serverClosed()) << request;
  }
}

// A refusal of the connection, whole: the plain-text message with its type, the close
// and its length (no Date), and then the end of the connection.
std::string refusalBytes(int status, const std::string& message) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::statusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(message.size()) + "\r\n\r\n" + message;
}

TEST_F(ServerTest, RefusalsAreExactlyTheseBytes) {
  struct Case {
    std::string request;
    int status;
    std::string message;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       "400 Bad Request: unsupported transfer encoding"},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request: malformed escape in path"},
      // Nothing of the request shapes a refusal: a HEAD's has its body, a 1.0 one is 1.1.
      {"HEAD /a%4 HTTP/1.0\r\n\r\n", 400, "400 Bad Request: malformed escape in path"},
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    client.send(c.request);
    EXPECT_EQ(client.readAll(), refusalBytes(c.status, c.message)) << c.request.substr(0, 40);
  }
}

TEST_F(ServerTest, BadChunkSizeIsAReadError) {
  RawClient client(server.port());
  // "zz" is not a hexadecimal size. The headers themselves are fine, so the handler does run and
  // its own error reply gives the 400; with the end of the body unknown, the connection then
  // closes.
  client.send(
      "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(client.serverClosed());
}

// A later HTTP/1 minor version is served as HTTP/1.1, another major version gets 505,
// and a version that isn't DIGIT "." DIGIT is malformed.
TEST_F(ServerTest, EachRequestVersionGetsOneAnswer) {
  struct Case {
    const char* version;
    int status;
  } cases[] = {
      {"HTTP/1.0", 200},
      {"HTTP/1.1", 200},
      {"HTTP/1.2", 200},
      {"HTTP/1.9", 200},
      {"HTTP/2.0", 505},
      {"HTTP/0.9", 505},
      {"HTTP/3.0", 505},
      {"HTTP/9.9", 505},
      {"HTTP/1.10", 400},
      {"HTTP/01.1", 400},
      {"HTTP/2", 400},
      {"HTTP/1.", 400},
      {"HTTP/1.2x", 400},
      {"HTTP/a.1", 400},
      {"http/1.1", 400},
      {"HTTP/1.1 ", 400},
      {"HTTP/2.0 ", 400},
      {"HTTPS/1.1", 400},
      {"HTTP/1.1 HTTP/2.0", 400},
      {"HTTP/1.2 HTTP/1.1", 400},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    // A second request follows at once: it is answered only where the connection stays.
    client.send(std::string("GET /bytes/3 ") + c.version + "\r\nHost: t\r\n\r\n" +
                getRequest("/bytes/2"));
    auto r = client.readResponse();
    ASSERT_TRUE(r) << c.version;
    EXPECT_EQ(r->status, c.status) << c.version;
    // The reply's status line says HTTP/1.1 whatever version was asked with, HTTP/1.0 and the
    // refused ones included.
    EXPECT_TRUE(r->statusLine.starts_with("HTTP/1.1 ")) << c.version;
    std::string_view version = c.version;
    if (c.status != 200) {
      EXPECT_EQ(r->header("connection"), "close") << c.version;
      // "HTTP/1.1 " is 9 characters, so the body must repeat the rest of the status line, for
      // example "400 Bad Request".
      EXPECT_EQ(r->body, r->statusLine.substr(9)) << c.version;
      EXPECT_TRUE(client.serverClosed()) << c.version;
      EXPECT_EQ(client.pending(), "") << c.version;
    } else if (version == "HTTP/1.0") {
      EXPECT_EQ(r->body, "aaa");
      EXPECT_TRUE(client.serverClosed()) << c.version;
      EXPECT_EQ(client.pending(), "") << c.version;
    } else {
      EXPECT_EQ(r->body, "aaa") << c.version;
      auto next = client.readResponse();
      ASSERT_TRUE(next) << c.version;
      EXPECT_EQ(next->body, "aa") << c.version;
    }
  }
}

// The parser may refuse a version from its first digits, before the request line has
// ended; the answer waits for the line's end.
TEST_F(ServerTest, VersionArrivingInPiecesGetsTheSameAnswer) {
  // The pieces are sent one at a time. "HTTP/1.2" followed by "3" becomes 1.23 and is malformed,
  // although its first part alone would have been accepted.
  struct Case {
    std::vector<std::string> pieces;
    int status;
  } cases[] = {
      {{"GET /bytes/3 HTTP/1.", "2", "\r", "\nHost: t\r\n\r\n"}, 200},
      {{"GET /bytes/3 HTTP/1.2", "3\r\nHost: t\r\n\r\n"}, 400},
      {{"GET /bytes/3 HTTP/2.0", "\r\n\r\n"}, 505},
      {{"GET /bytes/3 HTTP/2.0", "1\r\n\r\n"}, 400},
      {{"GET /bytes/3 HTTP/1.2\nHost: t\r\n\r\n"}, 400},
      // A line that never ends is cut off at the header limit.
      {{"GET /bytes/3 HTTP/1.2", std::string(1 << 20, 'x')}, 431},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      ASSERT_TRUE(client.send(c.pieces[i]));
      if (i + 1 < c.pieces.size()) {
        // The 50 ms of silence do two jobs: they show that no answer is given before the line is
        // complete, and they keep the pieces from arriving as one. The last piece is left out
        // because its answer is due.
        EXPECT_TRUE(client.quietFor(50)) << c.pieces[i];
      }
    }
    auto r = client.readResponse();
    ASSERT_TRUE(r) << c.pieces[0];
    EXPECT_EQ(r->status, c.status) << c.pieces[0] << c.pieces.back();
  }
}

TEST_F(ServerTest, OversizedHeaderBlockIsRefused) {
  RawClient client(server.port());
  std::string request = "GET / HTTP/1.1\r\nHost: t\r\n";
  // One field is 1012 bytes, so the loop needs over a thousand of them to pass the 1 MiB limit by
  // at least 4 KiB. No single header is large; it is the sum that is refused.
  std::string field = "X-Filler: " + std::string(1000, 'x') + "\r\n";
  while (request.size() < (1u << 20) + 4096) request += field;
  client.send(request);
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST_F(ServerTest, AbsoluteFormTargetAndQuery) {
  // Proxies are sent the full URL as the target. The handler must see just the path and query,
  // with scheme and host taken off.
  auto r = get("GET http://example.test/some/path?a=b HTTP/1.1\r\nHost: example.test\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "path /some/path query a=b");
}

// The connection decodes the path once, where it splits the target; requests one after
// another on a connection each get their own.
TEST_F(ServerTest, TheRequestCarriesItsDecodedPath) {
  struct Case {
    const char* target;
    std::string decoded;
  } cases[] = {
      {"/decoded/plain?a=%41", "/decoded/plain"},
      {"/decoded/%61%62%63%64%65%66%67%68", "/decoded/abcdefgh"},
      {"/decoded/a%20b%2Fc+d", "/decoded/a b/c+d"},
      {"/decoded/%2e%2E/%00x", std::string("/decoded/../\0x", 14)},
      {"/decoded/%C3%BC", "/decoded/\xc3\xbc"},
      {"http://example.test/decoded/%5a?q", "/decoded/Z"},
      {"/decoded", "/decoded"},
  };
  RawClient client(server.port());
  for (const Case& c : cases) {
    client.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.readResponse();
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->body, c.decoded) << c.target;
  }
}

// Five clients ask for 4 MiB and leave before it is all delivered, so the server's writes fail
// midway. The request afterwards shows that this ended those connections alone.
TEST_F(ServerTest, ClientVanishingMidReplyLeavesTheServerServing) {
  for (int i = 0; i < 5; ++i) {
    RawClient client(server.port());
    client.send(getRequest("/big"));
    client.fill();
    // Closing with unread data makes the kernel send a reset.
  }
  auto r = get(getRequest("/bytes/3"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "aaa");
}

TEST_F(ServerTest, SuspendedHandlersDoNotDelayOtherConnections) {
  // Twice as many sleeping requests as there are loops.
  std::vector<std::unique_ptr<RawClient>> sleepers;
  // If a sleeping handler blocked its thread, four of them would occupy both loops and the quick
  // request below would have to wait about 2 seconds.
  for (int i = 0; i < 4; ++i) {
    sleepers.push_back(std::make_unique<RawClient>(server.port()));
    sleepers.back()->send(getRequest("/sleep"));
  }
  auto r = get(getRequest("/bytes/1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a");
  // The quick answer came while every sleeper was still waiting.
  for (auto& sleeper : sleepers) EXPECT_TRUE(sleeper->quietFor(0));
  for (auto& sleeper : sleepers) {
    auto slept = sleeper->readResponse();
    ASSERT_TRUE(slept);
    EXPECT_EQ(slept->body, "slept");
  }
}

TEST_F(ServerTest, FileBodiesGoFromTheFileToTheSocket) {
  TempDir dir;
  std::string content;
  // The repeating alphabet makes a skipped or repeated stretch of the file visible, which a single
  // repeated letter would not unless the length changed too.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  writeFile(dir / "f", content);
  RawClient client(server.port());
  // Three requests share the connection, so sendFile() must leave it exactly at the end of each
  // reply, and must send nothing of the file for HEAD.
  client.send(getRequest("/file?" + (dir / "f")) + "HEAD /file?" + (dir / "f") +
              " HTTP/1.1\r\nHost: t\r\n\r\n" + getRequest("/file-unsized?" + (dir / "f")));
  auto whole = client.readResponse();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->header("content-length"), std::to_string(content.size() + 1));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 300,000 characters.
  EXPECT_TRUE(whole->body == "<" + content);
  auto head = client.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), std::to_string(content.size() + 1));
  auto unsized = client.readResponse();
  ASSERT_TRUE(unsized);
  EXPECT_TRUE(unsized->chunked);
  EXPECT_TRUE(unsized->body == "<" + content);
}

TEST_F(ServerTest, FileShorterThanPromisedClosesTheConnection) {
  TempDir dir;
  writeFile(dir / "f", "0123456789");
  RawClient client(server.port());
  // The reply promises 12 bytes: "<", the 10 in the file and one that doesn't exist. Only 11 can
  // be sent, and closing is the one way left to tell the client that the body is incomplete.
  client.send(getRequest("/file-short?" + (dir / "f")));
  std::string all = client.readAll();
  EXPECT_NE(all.find("Content-Length: 12\r\n"), std::string::npos);
  // The last 11 bytes are the marker and the file, so the gap was not filled with anything.
  EXPECT_EQ(all.substr(all.size() - 11), "<0123456789");
}

// The header time limit, shortened so that the test stays quick.
class HeaderTimeTest : public ::testing::Test {
 protected:
  static constexpr auto kLimit = std::chrono::milliseconds(300);
  // Two loops, with only the header limit changed; the other limits keep their defaults.
  InProcessServer server{testHandler, 2, http::ConnectionLimits{.headerTime = kLimit}};
};

TEST_F(HeaderTimeTest, HeaderBlockDribbledTooSlowlyGets408) {
  RawClient client(server.port());
  // The header block is started but never finished, so only the time limit can bring about an
  // answer.
  client.send("GET /bytes/1 HTTP/1.1\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(client.serverClosed());
}

TEST_F(HeaderTimeTest, TheRefusalOfASlowHeaderBlockIsExactlyTheseBytes) {
  RawClient client(server.port());
  client.send("GET /bytes/1 HTTP/1.1\r\nHost: t\r\n");
  EXPECT_EQ(client.readAll(), refusalBytes(408, "408 Request Timeout"));
}

TEST_F(HeaderTimeTest, IdleConnectionsAreNotLimited) {
  RawClient fresh(server.port());
  // One connection has never sent a byte and the other is between requests. The limit must start
  // with the first byte of a request, not with the connection or the previous reply.
  RawClient reused(server.port());
  reused.send(getRequest("/bytes/1"));
  ASSERT_TRUE(reused.readResponse());
  // Well past the limit, neither has been closed or answered.
  EXPECT_TRUE(fresh.quietFor(3 * kLimit.count()));
  // Needs no wait of its own: the 900 ms spent watching `fresh` passed for this connection too.
  EXPECT_TRUE(reused.quietFor(0));
  for (RawClient* client : {&fresh, &reused}) {
    client->send(getRequest("/bytes/2"));
    auto r = client->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "aa");
  }
}

// The descriptors this process holds.
std::set<int> openDescriptors() {
  std::set<int> open;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return open;
  while (dirent* entry = ::readdir(d)) {
    int fd = -1;
    std::string_view name = entry->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // Skips "." and "..", which aren't whole numbers, and the descriptor opened for this listing,
    // which is gone by the time the set is used.
    if (ec == std::errc() && end == name.data() + name.size() && fd != ::dirfd(d)) open.insert(fd);
  }
  ::closedir(d);
  return open;
}

// The limit under which exactly `room` more descriptors can be opened.
rlim_t limitLeaving(const std::set<int>& open, int room) {
  int limit = 0;
  // RLIMIT_NOFILE bounds the descriptor number, not how many are open, so gaps below the highest
  // open one count as room. With {0, 1, 2, 5} open and a room of 3, the free numbers are 3, 4 and
  // 6, and the result is 7.
  for (int free = 0; free < room; ++limit) free += open.count(limit) == 0;
  return static_cast<rlim_t>(limit);
}

// Every loop's reactor (eventfd, epoll and timerfd) exists once listen() returns, so no
// loop can later fail at its first connection for want of a descriptor; when the limit
// leaves no room for them all, listen() fails naming the loop and leaves nothing open.
// (A reactor without its timerfd still works, timing out its epoll waits instead, so
// the last loop may go without one.)
TEST(ServerLoops, ListenMakesEveryLoopOrFails) {
  constexpr std::size_t kLoops = 8;
  constexpr int kPerLoop = 3;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With 8 loops of 3 descriptors and one listener, the rooms are 25, 24, 23, 7 and 1. 24 still
  // fits because the last loop can do without its timerfd; 23 leaves that loop one too few; 7
  // serves two loops, and 1 only the listener.
  struct Case {
    int room;  // descriptors free above those open, for the listener and the loops
    bool fits;
  } cases[] = {
      {1 + kPerLoop * static_cast<int>(kLoops), true},
      {1 + kPerLoop * static_cast<int>(kLoops) - 1, true},
      {1 + kPerLoop * static_cast<int>(kLoops) - 2, false},
      {1 + kPerLoop * 2, false},
      {1, false},
  };
  for (const Case& c : cases) {
    std::set<int> before = openDescriptors();
    // Only the soft limit is lowered. The hard one stays as it was, since an unprivileged process
    // could not raise it again afterwards.
    rlimit low{limitLeaving(before, c.room), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto listening = http::Server::listen("127.0.0.1:0", testHandler,
                                          http::ServerOptions{.loops = kLoops, .limits = {}});
    // Restored before anything else is checked, because listing the descriptors needs one itself
    // and a failed assertion would leave the low limit to later tests.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    int held = static_cast<int>(openDescriptors().size() - before.size());
    if (c.fits) {
      ASSERT_TRUE(listening.ok()) << listening.error.text();
      // Both fitting cases use up their room completely: 25 with all the timers, 24 with one
      // missing.
      EXPECT_EQ(held, c.room);
      // Destroying the server must close the listener and all the loops' descriptors, which the
      // comparison at the end of the loop verifies.
      listening.value.reset();
    } else {
      ASSERT_FALSE(listening.ok()) << c.room;
      // The loop's number is left open, as the message may name whichever of the eight ran out;
      // the wording around it is fixed.
      EXPECT_TRUE(std::regex_match(
          listening.error.text(),
          std::regex("http: cannot start event loop [0-7] of 8: too many open files")))
          << listening.error.text();
      EXPECT_EQ(held, 0) << c.room;
    }
    EXPECT_EQ(openDescriptors(), before) << c.room;
  }
}

// The body time limit, shortened so that the test stays quick.
class BodyTimeTest : public ::testing::Test {
 protected:
  static constexpr auto kLimit = std::chrono::milliseconds(400);
  InProcessServer server{testHandler, 2, http::ConnectionLimits{.bodyTime = kLimit}};
};

TEST_F(BodyTimeTest, StalledBodyFailsTheReadAndEndsTheConnection) {
  // Taken with the server already running, so its listener and loops are included and only the
  // client's connection can make a difference.
  std::set<int> descriptorsBefore = openDescriptors();
  {
    RawClient client(server.port());
    // Sends a tenth of the declared body, enough for the handler to be holding real data when the
    // wait runs out.
    client.send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" +
                std::string(1000000, 'x'));
    // Then nothing more: the handler holds a megabyte until the limit passes.
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "i/o timeout\n");
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(client.serverClosed());
  }
  // The holder must be gone once the connection has ended, so a stalled client can't keep its
  // megabyte in the server's memory.
  EXPECT_EQ(bodiesHeld.load(), 0);
  // The connection's socket goes once the lingering close is over.
  for (int i = 0; i < 500 && openDescriptors() != descriptorsBefore; ++i) {
    // Polls for at most 500 times 10 ms, about 5 seconds. Running out of tries is not an error
    // here; the comparison after the loop decides.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(BodyTimeTest, WaitForTheFirstBodyBytesIsLimitedToo) {
  // The second pass makes the server send 100 Continue first. The client stays silent after that
  // as well, and the wait that follows must be limited just the same.
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    RawClient client(server.port());
    client.send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n" + expect + "\r\n");
    auto r = client.readResponse();
    if (!expect.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 100);
      r = client.readResponse();
    }
    ASSERT_TRUE(r) << expect;
    EXPECT_EQ(r->status, 400) << expect;
    EXPECT_EQ(r->body, "i/o timeout\n") << expect;
    EXPECT_TRUE(client.serverClosed()) << expect;
  }
}

TEST_F(BodyTimeTest, StalledChunkedBodyFailsTheReadToo) {
  RawClient client(server.port());
  // One whole chunk arrives and then no further size line, so the wait that runs out is the one
  // for the framing, not for promised data.
  client.send("POST /hold HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "i/o timeout\n");
  EXPECT_TRUE(client.serverClosed());
}

// The limit is on each wait, not on the whole body: every read that brings bytes starts
// it again.
TEST_F(BodyTimeTest, BodySentSteadilyIsReadWholeWhateverItTakes) {
  constexpr int kPieces = 24;  // 24 pieces 60 ms apart: more than three times the limit
  RawClient client(server.port());
  client.send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: " +
              std::to_string(kPieces * 1000) + "\r\n\r\n");
  for (int i = 0; i < kPieces; ++i) {
    // The silence check is also what paces the sender. The 24 gaps add up to 1440 ms against a
    // limit of 400 ms, yet a single gap stays far below it.
    ASSERT_TRUE(client.quietFor(60)) << i;  // no early reply
    ASSERT_TRUE(client.send(std::string(1000, 'x'))) << i;
  }
  auto r = client.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held " + std::to_string(kPieces * 1000));
}

// Time spent by the handler, and idle time between requests, isn't body time.
TEST_F(BodyTimeTest, HandlerTimeAndIdleTimeAreNotLimited) {
  RawClient client(server.port());
  // The handler sleeps for 2 seconds, five times the limit, without touching the 5 body bytes.
  // They must be skipped afterwards and the connection kept.
  client.send("POST /sleep HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  auto slept = client.readResponse();
  ASSERT_TRUE(slept);
  EXPECT_EQ(slept->body, "slept");
  EXPECT_FALSE(slept->has("connection"));
  EXPECT_TRUE(client.quietFor(3 * kLimit.count()));
  // After 1200 ms of idling a request with a body is still read normally, so no timer left over
  // from the first request cuts it short.
  client.send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  auto held = client.readResponse();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held 3");
}

}  // namespace
