#include "config/metrics_handler.hpp"

namespace config {
namespace {

boost::asio::awaitable<void> serveMetrics(const Metrics& metrics, http::ResponseWriter& writer,
                                          const http::Request& request) {
  metrics::Format format = metrics::negotiate(request.header("Accept"));
  // Off the loop: the scrape reads /proc.
  auto render = [&metrics, format] { return metrics.render(format); };
  std::string text = co_await http::runBlocking(sys::handOver(render));
  writer.header().set("Content-Type", metrics::contentType(format));
  writer.header().set("Cache-Control", "no-store");
  co_await writer.writeLast(text);
}

}  // namespace

http::Handler metricsHandler(const Metrics& metrics) {
  return [&metrics](http::ResponseWriter& w, const http::Request& r) {
    return serveMetrics(metrics, w, r);
  };
}

}  // namespace config
