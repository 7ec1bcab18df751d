// The reply writer against a sink that records each write: which bytes leave together.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "platform/http/http.hpp"

namespace {

namespace asio = boost::asio;

class RecordingSink final : public http::ReplySink {
 public:
  asio::awaitable<sys::Error> send(http::ReplyParts parts) override {
    std::string bytes;
    for (std::string_view part : parts) bytes += part;
    writes.push_back(bytes);
    co_return sys::Error();
  }
  asio::awaitable<sys::Error> sendFile(std::string_view, int, std::uint64_t,
                                       std::uint64_t) override {
    co_return sys::Error("not used");
  }
  bool closeAfterReply() override { return false; }

  std::vector<std::string> writes;
};

class NoSource final : public http::RequestSource {
 public:
  std::string_view header(std::string_view) const override { return {}; }
  asio::awaitable<http::BodyPiece> readBody(char*, std::size_t) override {
    co_return http::BodyPiece{};
  }
};

// Runs a handler's writes, then finish(), as the connection does.
struct Reply {
  std::vector<std::string> writes;       // each write the sink saw
  std::size_t writesBeforeFinish = 0;    // of which these came before finish()
  bool closes = false;                   // the connection must end after it
  std::string all() const {
    std::string joined;
    for (const std::string& w : writes) joined += w;
    return joined;
  }
};

// How the handler ends its reply, and what request and headers it answers.
struct ReplyCase {
  std::string method = "GET";
  unsigned version = 11;
  int status = 0;               // 0: not set
  std::string contentLength;    // set by the handler when not empty
  bool endWithWriteLast = false;  // the last piece goes through writeLast()
};

Reply runReply(const std::vector<std::string>& pieces, const ReplyCase& setup = {}) {
  RecordingSink sink;
  NoSource source;
  http::Request request;
  request.method = setup.method;
  request.version = setup.version;
  request.target = request.path = "/";
  request.source = &source;
  Reply reply;
  asio::io_context context;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        http::ResponseWriter writer(sink, request);
        writer.header().set("Content-Type", "text/plain");
        writer.header().set("Date", "today");
        if (!setup.contentLength.empty()) {
          writer.header().set("Content-Length", setup.contentLength);
        }
        if (setup.status) writer.setStatus(setup.status);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          bool last = setup.endWithWriteLast && i + 1 == pieces.size();
          sys::Error error;  // (g++ 12 mishandles co_await inside ?:)
          if (last) {
            error = co_await writer.writeLast(pieces[i]);
          } else {
            error = co_await writer.write(pieces[i]);
          }
          EXPECT_FALSE(error);
        }
        reply.writesBeforeFinish = sink.writes.size();
        EXPECT_FALSE(co_await writer.finish());
        reply.closes = writer.closeConnection();
      },
      asio::detached);
  context.run();
  reply.writes = sink.writes;
  return reply;
}

std::string chunk(const std::string& bytes) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, bytes.size(), 16).ptr;
  return std::string(digits, end) + "\r\n" + bytes + "\r\n";
}

const std::string kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: today\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

TEST(ReplyWriter, ChunkedBodyWrittenAtOnceLeavesInOneWriteWithItsEnding) {
  std::string body(10 * 1024, 'x');
  Reply reply = runReply({body});
  EXPECT_EQ(reply.writesBeforeFinish, 0u);
  ASSERT_EQ(reply.writes.size(), 1u);
  EXPECT_EQ(reply.writes[0], kHead + chunk(body) + "0\r\n\r\n");
}

TEST(ReplyWriter, HeldBackHeadersGoFirstWhenMoreIsWritten) {
  // Small pieces after the held-back first one: the bytes are the same chunked reply.
  std::string first(3000, 'a');
  std::string second(100, 'b');
  std::string third(5000, 'c');
  Reply reply = runReply({first, second, third});
  EXPECT_EQ(reply.all(), kHead + chunk(first + second) + chunk(third) + "0\r\n\r\n");
  EXPECT_GE(reply.writesBeforeFinish, 1u);  // streaming goes on after the first piece
}

TEST(ReplyWriter, LongFirstPieceStreamsAtOnce) {
  std::string body(64 * 1024, 'z');
  Reply reply = runReply({body});
  EXPECT_EQ(reply.writesBeforeFinish, 1u);
  EXPECT_EQ(reply.all(), kHead + chunk(body) + "0\r\n\r\n");
}

TEST(ReplyWriter, BodyThatFitsTheBufferHasALength) {
  Reply reply = runReply({"hello"});
  ASSERT_EQ(reply.writes.size(), 1u);
  EXPECT_EQ(reply.writes[0],
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: today\r\n"
            "Content-Length: 5\r\n\r\nhello");
}

// writeLast() saves copies, never bytes: whatever the framing, the reply is the one
// that write() and finish() give, and a body past the buffer leaves in one write.
TEST(ReplyWriter, WriteLastSendsWhatWriteAndFinishWould) {
  const std::string small(100, 's'), full(2048, 'f'), over(2049, 'o'), held(32 * 1024, 'h'),
      streamed(32 * 1024 + 1, 'l'), large(200 * 1024, 'g');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    ReplyCase setup;
  } cases[] = {
      {"empty", {""}, {}},
      {"small", {small}, {}},
      {"exactly the buffer", {full}, {}},
      {"one past the buffer", {over}, {}},
      {"the largest held back", {held}, {}},
      {"one past held back", {streamed}, {}},
      {"large", {large}, {}},
      {"after a buffered piece", {small, over}, {}},
      {"after a committed piece", {over, small}, {}},
      {"after a committed piece, large", {over, large}, {}},
      {"HTTP/1.0", {over}, {"GET", 10, 0, "", false}},
      {"HEAD", {over}, {"HEAD", 11, 0, "", false}},
      {"204", {over}, {"GET", 11, 204, "", false}},
      {"304", {over}, {"GET", 11, 304, "", false}},
      {"404", {over}, {"GET", 11, 404, "", false}},
      {"declared length", {over}, {"GET", 11, 0, "2049", false}},
      {"declared longer", {over}, {"GET", 11, 0, "5000", false}},
      {"declared, HEAD", {over}, {"HEAD", 11, 0, "2049", false}},
  };
  for (Case& c : cases) {
    Reply expected = runReply(c.pieces, c.setup);
    c.setup.endWithWriteLast = true;
    Reply got = runReply(c.pieces, c.setup);
    EXPECT_EQ(got.all(), expected.all()) << c.name;
    EXPECT_EQ(got.closes, expected.closes) << c.name;
    EXPECT_EQ(got.writes.size(), got.writesBeforeFinish) << c.name << ": finish() sent more";
    if (c.pieces.size() == 1 && c.pieces[0].size() > 2048) {
      EXPECT_EQ(got.writes.size(), 1u) << c.name;
    }
  }
}

}  // namespace
