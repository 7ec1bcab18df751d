// "/metrics": the server's metrics for a Prometheus scrape, in the Prometheus text
// format, or OpenMetrics when the request's Accept asks for it.
#pragma once

#include "config/metrics.hpp"
#include "platform/http/http.hpp"

namespace config {

// The handler keeps a reference: `metrics` must outlive the server.
http::Handler metricsHandler(const Metrics& metrics);

}  // namespace config
