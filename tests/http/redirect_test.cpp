// The 301 that keeps the request's query, as the router and the file server send it.
#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "test_server.hpp"

namespace {

using testing_support::InProcessServer;
using testing_support::RawClient;

TEST(SetMovedPermanently, LocationKeepsTheQueryAndNoBodyIsWritten) {
  std::string returned;  // written on a loop thread, read after the reply has come
  InProcessServer server(
      [&returned](http::ResponseWriter& w, const http::Request& r) -> boost::asio::awaitable<void> {
        returned = http::setMovedPermanently(w, r, "dir/");
        co_return;
      });
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/dir", "dir/"},
      {"/dir?", "dir/"},  // an empty query is no query
      {"/dir?a=1&b=%20", "dir/?a=1&b=%20"},
      {"/dir??x", "dir/??x"},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    client.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.readResponse(false);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 301) << c.target;
    EXPECT_EQ(r->header("location"), c.location) << c.target;
    EXPECT_EQ(r->header("content-length"), "0") << c.target;
    EXPECT_EQ(r->body, "") << c.target;
    EXPECT_EQ(returned, c.location) << c.target;
  }
}

}  // namespace
