#include "config/ping_handler.hpp"

#include <chrono>

#include "platform/json/json.hpp"
#include "platform/probe/probe.hpp"

namespace config {

std::string pingSuccessReport(std::int64_t now) {
  std::string report;
  json::StreamWriter body(report);
  body.beginObject().key("data").beginObject();
  body.key("now").integer(now).key("ns1").string("200 OK").endObject();
  body.key("msg").string("服务器已启动并正常运行").endObject();
  report += '\n';
  return report;
}

std::string pingMessageReport(std::string_view message) {
  std::string report;
  json::StreamWriter(report).beginObject().key("msg").string(message).endObject();
  report += '\n';
  return report;
}

boost::asio::awaitable<void> handlePing(http::ResponseWriter& writer,
                                        const http::Request& request) {
  std::string bind = http::queryValue(request.rawQuery, "bind");
  if (bind.empty()) {
    co_await http::writeError(writer, 400, "bind address is required");
    co_return;
  }
  std::string protocol = http::queryValue(request.rawQuery, "protocol");
  if (protocol.empty()) protocol = "http";
  std::string url = probe::targetUrl(protocol, bind);

  probe::ProbeResult outcome =
      co_await probe::Client::shared().asyncProbe(sys::handOver(url), boost::asio::use_awaitable);
  std::string report;
  if (!outcome.ok()) {
    writer.setStatus(503);
    report = pingMessageReport("无法连接到服务器: " + outcome.error.text());
  } else if (outcome.value.code == 200) {
    writer.setStatus(200);
    // Read here, after the probe: the report says when the remote answered.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    report = pingSuccessReport(now.count());
  } else {
    writer.setStatus(502);
    report = pingMessageReport("服务器响应异常: " + outcome.value.statusText);
  }
  // A client that went away is no concern of the report.
  (void)co_await writer.write(report);
}

}  // namespace config
