// The ping relay's report bodies, byte for byte: the remote's status text and the
// probe's failure description are any bytes, and each report must stay one valid
// compact JSON text with the writer's escapes, then a line feed.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "config/ping_handler.hpp"
#include "platform/json/json.hpp"

namespace {

// The report as a document written whole, the way the writer lays out any value.
std::string writtenWhole(json::Object members) {
  std::string text;
  EXPECT_FALSE(json::writeCompact(json::Value(std::move(members)), text));
  return text + "\n";
}

TEST(PingReport, MessagesOfAnyBytes) {
  struct Case {
    std::string_view message;
    std::string_view body;
  } cases[] = {
      {"服务器响应异常: 404 Not Found", "{\"msg\":\"服务器响应异常: 404 Not Found\"}\n"},
      {"服务器响应异常: 500 <b>Broken</b> & Gone",
       R"({"msg":"服务器响应异常: 500 \u003cb\u003eBroken\u003c/b\u003e \u0026 Gone"})"
       "\n"},
      {"无法连接到服务器: Get \"http://127.0.0.1:1/_ping\": connection refused",
       R"({"msg":"无法连接到服务器: Get \"http://127.0.0.1:1/_ping\": connection refused"})"
       "\n"},
      {"a\\b\tc\x01", R"({"msg":"a\\b\tc\u0001"})"
                      "\n"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"({"msg":"line\u2028para\u2029"})"
                                           "\n"},
      {"200 caf\xc3\xa9 \xff\xfe \xc3", R"({"msg":"200 café \ufffd\ufffd \ufffd"})"
                                        "\n"},
      {"", "{\"msg\":\"\"}\n"},
  };
  for (const Case& c : cases) {
    std::string report = config::pingMessageReport(c.message);
    EXPECT_EQ(report, c.body) << testing::PrintToString(std::string(c.message));
    json::Object members;
    members.push_back({"msg", json::Value(c.message)});
    EXPECT_EQ(report, writtenWhole(std::move(members)));
    EXPECT_TRUE(json::read(report).ok()) << report;
  }
}

TEST(PingReport, SuccessAtAnyTime) {
  for (std::int64_t now : {std::int64_t{0}, std::int64_t{1798277400}, std::int64_t{-1},
                           std::numeric_limits<std::int64_t>::max()}) {
    std::string report = config::pingSuccessReport(now);
    EXPECT_EQ(report, "{\"data\":{\"now\":" + std::to_string(now) +
                          ",\"ns1\":\"200 OK\"},\"msg\":\"服务器已启动并正常运行\"}\n");
    json::Object data;
    data.push_back({"now", json::Value(now)});
    data.push_back({"ns1", json::Value("200 OK")});
    json::Object members;
    members.push_back({"data", json::Value(std::move(data))});
    members.push_back({"msg", json::Value("服务器已启动并正常运行")});
    EXPECT_EQ(report, writtenWhole(std::move(members)));
  }
}

}  // namespace
