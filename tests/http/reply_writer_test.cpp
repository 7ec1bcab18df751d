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
  asio::awaitable<sys::Error> send(std::span<const std::string_view> parts) override {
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
  std::string all() const {
    std::string joined;
    for (const std::string& w : writes) joined += w;
    return joined;
  }
};

Reply runReply(const std::vector<std::string>& pieces) {
  RecordingSink sink;
  NoSource source;
  http::Request request;
  request.method = "GET";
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
        for (const std::string& piece : pieces) EXPECT_FALSE(co_await writer.write(piece));
        reply.writesBeforeFinish = sink.writes.size();
        EXPECT_FALSE(co_await writer.finish());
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

}  // namespace
