// An in-process server on a loopback port, with test handlers, for the framing tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/http/http.hpp"

namespace testing_support {

// Listens on a loopback port in the constructor and runs the server on its own thread until the
// destructor stops it and joins.
class InProcessServer {
 public:
  explicit InProcessServer(http::Handler handler, std::size_t loops = 2,
                           http::ConnectionLimits limits = {}) {
    // Port 0 lets the system pick a free port, which port() then reports.
    auto listening = http::Server::listen("127.0.0.1:0", std::move(handler),
                                          http::ServerOptions{.loops = loops, .limits = limits});
    if (!listening.ok()) {
      ADD_FAILURE() << listening.error.text();
      return;
    }
    server_ = std::move(listening.value);
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~InProcessServer() {
    // After a failed listen, server_ is null and no thread was started.
    if (!server_) return;
    // Stop comes first: join() waits for serve() to return.
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace testing_support
