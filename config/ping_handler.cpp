#include "config/ping_handler.hpp"

#include <chrono>

#include "platform/json/json.hpp"
#include "platform/probe/probe.hpp"

namespace config {

namespace {

std::string reportText(json::Object members) {
  std::string text;
  // Nothing in a report can fail to write: it holds texts and an integer only.
  (void)json::writeCompact(json::Value(std::move(members)), text);
  text += '\n';
  return text;
}

std::string successReport() {
  // "now" is read here, after the probe: the report says when the remote answered.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  json::Object data;
  data.push_back({"now", json::Value(static_cast<std::int64_t>(now.count()))});
  data.push_back({"ns1", json::Value(std::string("200 OK"))});
  json::Object report;
  report.push_back({"data", json::Value(std::move(data))});
  report.push_back({"msg", json::Value(std::string("服务器已启动并正常运行"))});
  return reportText(std::move(report));
}

std::string messageReport(std::string_view message) {
  json::Object report;
  report.push_back({"msg", json::Value(message)});
  return reportText(std::move(report));
}

}  // namespace

boost::asio::awaitable<void> handlePing(http::ResponseWriter& writer,
                                        const http::Request& request) {
  if (request.method != "GET") {
    co_await http::writeError(writer, 405, "Method not allowed");
    co_return;
  }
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
    report = messageReport("无法连接到服务器: " + outcome.error.text());
  } else if (outcome.value.code == 200) {
    writer.setStatus(200);
    report = successReport();
  } else {
    writer.setStatus(502);
    report = messageReport("服务器响应异常: " + outcome.value.statusText);
  }
  // A client that went away is no concern of the report.
  (void)co_await writer.write(report);
}

}  // namespace config
