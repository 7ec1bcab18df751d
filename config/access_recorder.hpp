// The access log's side of the server: one observer per event loop that writes a line
// for each exchange of its loop into that loop's buffer of the access log. The client is
// found as the sign-in finds it (client_address.hpp), behind trusted proxies too.
#pragma once

#include <memory>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/log/access_log.hpp"
#include "platform/text/ip_address.hpp"

namespace config {

class AccessRecorders {
 public:
  // `log` must outlive the server, and so must this.
  AccessRecorders(logging::AccessLog& log, std::vector<text::IpRange> trustedProxies);
  ~AccessRecorders();
  AccessRecorders(const AccessRecorders&) = delete;
  AccessRecorders& operator=(const AccessRecorders&) = delete;

  // For http::ServerOptions::observers: makes the observer of each loop.
  http::ObserverFor observerFor();

  class Recorder;

 private:
  logging::AccessLog& log_;
  std::vector<text::IpRange> trustedProxies_;
  std::vector<std::unique_ptr<Recorder>> recorders_;
};

}  // namespace config
