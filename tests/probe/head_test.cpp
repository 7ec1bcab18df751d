// Reading reply heads line by line as curl hands them over.
#include <gtest/gtest.h>

#include "platform/probe/internal.hpp"

namespace {

using probe::detail::ReplyHead;

// Feeds the lines of a head; returns whether the transfer may go on after the last one.
bool feed(ReplyHead& head, std::initializer_list<const char*> lines) {
  bool goOn = true;
  for (const char* line : lines) goOn = probe::detail::takeHeaderLine(head, line);
  return goOn;
}

TEST(ProbeReplyHead, StatusText) {
  struct Case {
    const char* statusLine;
    int code;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200, "200 OK"},
      {"HTTP/1.1 200 Everything Is Fine\r\n", 200, "200 Everything Is Fine"},
      {"HTTP/1.0 204\r\n", 204, "204"},
      {"HTTP/1.1 404 Not <Here> & there \r\n", 404, "404 Not <Here> & there "},
      {"HTTP/1.1  302 Found\n", 302, "302 Found"},
      {"HTTP/2 200 \r\n", 200, "200 OK"},  // no reason phrase on the wire: the standard one
      {"HTTP/2 404 \r\n", 404, "404 Not Found"},
      {"HTTP/2 599 \r\n", 599, "599"},
  };
  for (const Case& c : cases) {
    ReplyHead head;
    feed(head, {c.statusLine, "Content-Length: 0\r\n", "\r\n"});
    EXPECT_TRUE(head.complete) << c.statusLine;
    EXPECT_EQ(head.code, c.code) << c.statusLine;
    EXPECT_EQ(probe::detail::statusTextOf(head), c.text) << c.statusLine;
  }
}

TEST(ProbeReplyHead, EndsTheTransferWhenABodyFollows) {
  struct Case {
    std::initializer_list<const char*> lines;
    bool goOn;  // a bodiless reply finishes, so its connection can be reused
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"}, true},
      {{"HTTP/1.1 204 No Content\r\n", "\r\n"}, true},
      {{"HTTP/1.1 304 Not Modified\r\n", "Content-Length: 10\r\n", "\r\n"}, true},
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, false},
      {{"HTTP/1.1 200 OK\r\n", "\r\n"}, false},  // until close
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"},
       false},
  };
  for (const Case& c : cases) {
    ReplyHead head;
    EXPECT_EQ(feed(head, c.lines), c.goOn) << *c.lines.begin();
    EXPECT_TRUE(head.complete);
  }
}

TEST(ProbeReplyHead, InterimRepliesAreSkipped) {
  ReplyHead head;
  EXPECT_TRUE(feed(head, {"HTTP/1.1 100 Continue\r\n", "\r\n"}));
  EXPECT_FALSE(head.complete);
  feed(head, {"HTTP/1.1 103 Early Hints\r\n", "Location: /early\r\n", "\r\n",
              "HTTP/1.1 302 Found\r\n", "Content-Length: 0\r\n", "\r\n"});
  EXPECT_TRUE(head.complete);
  EXPECT_EQ(head.code, 302);
  EXPECT_EQ(head.location, "");  // the interim reply's Location doesn't count
}

TEST(ProbeReplyHead, FirstNonEmptyLocation) {
  ReplyHead head;
  feed(head, {"HTTP/1.1 301 Moved\r\n", "location:   /a b  \r\n", "Location: /second\r\n", "\r\n"});
  EXPECT_EQ(head.location, "/a b");
  ReplyHead empty;
  feed(empty, {"HTTP/1.1 301 Moved\r\n", "Location: \r\n", "\r\n"});
  EXPECT_EQ(empty.location, "");
}

}  // namespace
