// The reply writer against a sink that records each write: which bytes leave together.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/http/http.hpp"

namespace {

namespace asio = boost::asio;

// Each write as the bytes it puts on the wire; a file is read as the connection would.
class RecordingSink final : public http::ReplySink {
 public:
  asio::awaitable<sys::Error> send(http::ReplyParts parts) override {
    if (failNext) co_return sys::Error("broken pipe");
    std::string bytes;
    for (std::string_view part : parts) bytes += part;
    writes.push_back(bytes);
    co_return sys::Error();
  }
  asio::awaitable<sys::Error> sendFile(std::string_view head, int fd, std::uint64_t offset,
                                       std::uint64_t length) override {
    if (failNext) co_return sys::Error("broken pipe");
    std::string bytes(head);
    std::string body(length, '\0');
    ssize_t n = ::pread(fd, body.data(), body.size(), static_cast<off_t>(offset));
    bytes.append(body.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    writes.push_back(bytes);
    ++files;
    co_return sys::Error();
  }
  bool closeAfterReply() override { return clientCloses; }
  void replyEndsConnection() override { ++endingsTold; }

  std::vector<std::string> writes;
  int files = 0;              // writes that went through sendFile
  bool failNext = false;      // every write from now on fails
  bool clientCloses = false;  // the connection's answer to closeAfterReply()
  int endingsTold = 0;        // calls of replyEndsConnection()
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
  std::vector<std::string> writes;     // each write the sink saw
  std::size_t writesBeforeFinish = 0;  // of which these came before finish()
  bool closes = false;                 // the connection must end after it
  int endingsTold = 0;                 // the sink was told the reply ends the connection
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
  int status = 0;                 // 0: not set
  std::string contentLength;      // set by the handler when not empty
  bool endWithWriteLast = false;  // the last piece goes through writeLast()
};

http::Request requestFor(const ReplyCase& setup, NoSource& source) {
  http::Request request;
  request.method = setup.method;
  request.version = setup.version;
  request.target = request.path = "/";
  request.source = &source;
  return request;
}

// The head every case starts from: a fixed type and date, and what the case sets.
void prepareHead(http::ResponseWriter& writer, const ReplyCase& setup) {
  writer.header().set("Content-Type", "text/plain");
  writer.header().set("Date", "today");
  if (!setup.contentLength.empty()) writer.header().set("Content-Length", setup.contentLength);
  if (setup.status) writer.setStatus(setup.status);
}

// `clientCloses` is the connection's answer to closeAfterReply(); `connection` the
// handler's "Connection" header, when not empty.
Reply runReply(const std::vector<std::string>& pieces, const ReplyCase& setup = {},
               bool clientCloses = false, const std::string& connection = "") {
  RecordingSink sink;
  sink.clientCloses = clientCloses;
  NoSource source;
  http::Request request = requestFor(setup, source);
  Reply reply;
  asio::io_context context;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        http::ResponseWriter writer(sink, request);
        prepareHead(writer, setup);
        if (!connection.empty()) writer.header().set("Connection", connection);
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
  reply.endingsTold = sink.endingsTold;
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

// A gathered write holds at most ReplyParts::kCapacity parts, and more don't compile.
using View = std::string_view;
static_assert(std::is_constructible_v<http::ReplyParts, View, View, View, View, View>);
static_assert(!std::is_constructible_v<http::ReplyParts, View, View, View, View, View, View>);
static_assert(std::is_constructible_v<http::ReplyParts, const std::array<View, 2>&>);
static_assert(!std::is_constructible_v<http::ReplyParts, const std::array<View, 6>&>);

TEST(ReplyParts, KeepsEveryPartInOrder) {
  std::array<View, 2> two{"a", "bc"};
  http::ReplyParts fromArray(two);
  http::ReplyParts five("1", "", "3", "4", "5");
  EXPECT_EQ(std::vector<View>(fromArray.begin(), fromArray.end()), (std::vector<View>{"a", "bc"}));
  EXPECT_EQ(std::vector<View>(five.begin(), five.end()),
            (std::vector<View>{"1", "", "3", "4", "5"}));
}

// One step of a handler: a write, a last write, or a file range.
struct Step {
  enum Kind { Write, WriteLast, File } kind;
  std::string data;                      // Write, WriteLast
  std::uint64_t offset = 0, length = 0;  // File
};

// An unlinked file holding `bytes`, closed at the end of the test.
struct ScratchFile {
  explicit ScratchFile(const std::string& bytes) {
    char name[] = "/tmp/reply-writer-XXXXXX";
    fd = ::mkstemp(name);
    ::unlink(name);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~ScratchFile() { ::close(fd); }
  int fd = -1;
};

struct StepsReply {
  std::vector<std::string> writes;
  int files = 0;
  bool closes = false;
  std::vector<bool> failed;  // per step, then finish()
  std::string all() const {
    std::string joined;
    for (const std::string& w : writes) joined += w;
    return joined;
  }
};

StepsReply runSteps(const std::vector<Step>& steps, const ReplyCase& setup, int fd,
                    std::size_t failFrom = SIZE_MAX) {
  RecordingSink sink;
  NoSource source;
  http::Request request = requestFor(setup, source);
  StepsReply reply;
  asio::io_context context;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        http::ResponseWriter writer(sink, request);
        prepareHead(writer, setup);
        for (std::size_t i = 0; i < steps.size(); ++i) {
          sink.failNext = i >= failFrom;
          sys::Error error;
          if (steps[i].kind == Step::Write) {
            error = co_await writer.write(steps[i].data);
          } else if (steps[i].kind == Step::WriteLast) {
            error = co_await writer.writeLast(steps[i].data);
          } else {
            error = co_await writer.sendFile(fd, steps[i].offset, steps[i].length);
          }
          reply.failed.push_back(static_cast<bool>(error));
        }
        sys::Error error = co_await writer.finish();
        reply.failed.push_back(static_cast<bool>(error));
        reply.closes = writer.closeConnection();
      },
      asio::detached);
  context.run();
  reply.writes = sink.writes;
  reply.files = sink.files;
  return reply;
}

std::string headWith(const std::string& fields, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nDate: today\r\n" + fields + "\r\n";
}

// A file range goes from the file to the socket, after what was buffered, whenever its
// length is declared; otherwise it is framed like written bytes.
TEST(ReplyWriter, FileRangesInEveryFraming) {
  std::string content;
  for (int i = 0; i < 9000; ++i) content += static_cast<char>('a' + i % 26);
  ScratchFile file(content);
  const std::string small = content.substr(10, 100), large = content.substr(0, 5000);
  struct Case {
    std::string name;
    std::vector<Step> steps;
    ReplyCase setup;
    std::string expected;
    int files;
    bool closes;
  } cases[] = {
      {"declared",
       {{Step::File, "", 10, 100}},
       {"GET", 11, 0, "100", false},
       headWith("Content-Length: 100\r\n") + small,
       1,
       false},
      {"declared, after written bytes",
       {{Step::Write, "<"}, {Step::File, "", 10, 100}},
       {"GET", 11, 0, "101", false},
       headWith("Content-Length: 101\r\n") + "<" + small,
       1,
       false},
      {"declared, after a streamed piece",
       {{Step::Write, std::string(3000, '-')}, {Step::File, "", 10, 100}},
       {"GET", 11, 0, "3100", false},
       headWith("Content-Length: 3100\r\n") + std::string(3000, '-') + small,
       1,
       false},
      {"declared, shorter than the file sends",
       {{Step::File, "", 10, 100}},
       {"GET", 11, 0, "101", false},
       headWith("Content-Length: 101\r\n") + small,
       1,
       true},
      {"declared, HEAD",
       {{Step::File, "", 10, 100}},
       {"HEAD", 11, 0, "100", false},
       headWith("Content-Length: 100\r\n"),
       0,
       false},
      {"declared, 304",
       {{Step::File, "", 10, 100}},
       {"GET", 11, 304, "100", false},
       headWith("Content-Length: 100\r\n", "304 Not Modified"),
       0,
       false},
      {"undeclared, small",
       {{Step::File, "", 10, 100}},
       {},
       headWith("Content-Length: 100\r\n") + small,
       0,
       false},
      {"undeclared, large",
       {{Step::File, "", 0, 5000}},
       {},
       kHead + chunk(large) + "0\r\n\r\n",
       0,
       false},
      {"undeclared, large, HTTP/1.0",
       {{Step::File, "", 0, 5000}},
       {"GET", 10, 0, "", false},
       headWith("") + large,
       0,
       true},
      {"undeclared, after a streamed piece, HTTP/1.0",
       {{Step::Write, std::string(3000, '-')}, {Step::File, "", 10, 100}},
       {"GET", 10, 0, "", false},
       headWith("") + std::string(3000, '-') + small,
       1,
       true},
      {"undeclared, after a streamed piece, chunked",
       {{Step::Write, std::string(3000, '-')}, {Step::File, "", 10, 100}},
       {},
       kHead + chunk(std::string(3000, '-') + small) + "0\r\n\r\n",
       0,
       false},
  };
  for (const Case& c : cases) {
    StepsReply reply = runSteps(c.steps, c.setup, file.fd);
    EXPECT_EQ(reply.all(), c.expected) << c.name;
    EXPECT_EQ(reply.files, c.files) << c.name;
    EXPECT_EQ(reply.closes, c.closes) << c.name;
    for (bool failed : reply.failed) EXPECT_FALSE(failed) << c.name;
  }
}

// A body that doesn't match its declared length would leave the client waiting or read
// into the next reply: the connection ends after it, however the body was written.
TEST(ReplyWriter, DeclaredLengthNotMetClosesTheConnection) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string declared;
    bool closes;
  } cases[] = {
      {"buffered, exact", {{Step::Write, "hello"}}, "5", false},
      {"buffered, shorter", {{Step::Write, "hello"}}, "6", true},
      {"buffered, longer", {{Step::Write, "hello"}}, "4", true},
      {"last, buffered, shorter", {{Step::WriteLast, "hello"}}, "6", true},
      {"streamed, exact", {{Step::Write, std::string(3000, 'x')}}, "3000", false},
      {"streamed, shorter", {{Step::Write, std::string(3000, 'x')}}, "3001", true},
      {"last, streamed, shorter", {{Step::WriteLast, std::string(3000, 'x')}}, "3001", true},
  };
  for (const Case& c : cases) {
    StepsReply reply = runSteps(c.steps, {"GET", 11, 0, c.declared, false}, -1);
    EXPECT_EQ(reply.closes, c.closes) << c.name;
    EXPECT_NE(reply.all().find("Content-Length: " + c.declared + "\r\n"), std::string::npos)
        << c.name;
  }
}

// After a failed write nothing more leaves, later writes report the failure, and the
// connection ends.
TEST(ReplyWriter, AFailedWriteBreaksTheReply) {
  ScratchFile file(std::string(100, 'f'));
  const std::vector<Step> steps = {{Step::Write, std::string(40000, 'a')},
                                   {Step::Write, std::string(3000, 'b')},
                                   {Step::File, "", 0, 100},
                                   {Step::WriteLast, "c"}};
  StepsReply reply = runSteps(steps, {}, file.fd, 1);
  ASSERT_EQ(reply.writes.size(), 1u);  // the first, streamed at once
  EXPECT_EQ(reply.writes[0], kHead + chunk(std::string(40000, 'a')));
  EXPECT_EQ(reply.failed, (std::vector<bool>{false, true, true, true, false}));
  EXPECT_TRUE(reply.closes);
}

// Once the ending has left, later writes add nothing to the reply.
TEST(ReplyWriter, NothingFollowsTheEnd) {
  ScratchFile file(std::string(100, 'f'));
  for (const std::string& last : {std::string("short"), std::string(5000, 'l')}) {
    StepsReply ended = runSteps({{Step::WriteLast, last}}, {}, file.fd);
    StepsReply more = runSteps(
        {{Step::WriteLast, last}, {Step::Write, std::string(3000, 'm')}, {Step::File, "", 0, 100}},
        {}, file.fd);
    EXPECT_EQ(more.all(), ended.all()) << last.size();
    EXPECT_EQ(more.writes.size(), 1u) << last.size();
  }
}

// The connection may hold a reply's last bytes for the FIN only when it ends after the
// reply and the reply is sent whole: never for one that keeps the connection open, nor
// for a streamed body, whose pieces must leave as they come. It is told once, at the
// commit.
TEST(ReplyWriter, TheSinkIsToldOfAFixedLengthReplyThatEndsTheConnection) {
  const std::string large(5000, 'x');
  const ReplyCase get{"GET", 11, 0, "", false}, head{"HEAD", 11, 0, "", false},
      notModified{"GET", 11, 304, "", false}, declared{"GET", 11, 0, "10000", false},
      http10{"GET", 10, 0, "", false};
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    ReplyCase setup;
    bool clientCloses;
    std::string connection;
    bool closes;
    int told;
  } cases[] = {
      {"keep-alive", {"hello"}, get, false, "", false, 0},
      {"the client closes", {"hello"}, get, true, "", true, 1},
      {"the client closes, empty body", {}, get, true, "", true, 1},
      {"the client closes, HEAD", {"hello"}, head, true, "", true, 1},
      {"the client closes, 304", {}, notModified, true, "", true, 1},
      {"the client closes, declared length, streamed", {large, large}, declared, true, "", true, 1},
      {"the client closes, chunked", {large, large}, get, true, "", true, 0},
      {"the handler closes", {"hello"}, get, false, "close", true, 1},
      {"HTTP/1.0, whole body", {"hello"}, http10, false, "", false, 0},
      {"HTTP/1.0, body until the close", {large, large}, http10, false, "", true, 0},
  };
  for (const Case& c : cases) {
    Reply reply = runReply(c.pieces, c.setup, c.clientCloses, c.connection);
    EXPECT_EQ(reply.closes, c.closes) << c.name;
    EXPECT_EQ(reply.endingsTold, c.told) << c.name;
  }
}

}  // namespace
