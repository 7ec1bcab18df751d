// A file server on an in-process loopback server over a fixture tree, and a client for it.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "http/test_server.hpp"
#include "platform/http/files.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace files_test {

// The modification time the fixtures get: Sun, 06 Nov 1994 08:49:37 GMT.
inline constexpr std::int64_t kModified = 784111777;
inline const std::string kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

inline void setModified(const std::string& path, std::int64_t seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Serves `root` with `types`; both must outlive it.
class FileServer {
 public:
  FileServer(const std::string& root, const http::MimeTypes& types)
      : server_(std::make_unique<testing_support::InProcessServer>(
            [&root, &types](http::ResponseWriter& w, const http::Request& r) {
              return http::serveFiles(w, r, root, types);
            })) {}

  std::uint16_t port() const { return server_->port(); }

  // One request on a connection of its own; `headers` are whole lines with CRLF.
  testing_support::Response fetch(const std::string& target, const std::string& headers = "",
                                  const std::string& method = "GET") const {
    testing_support::RawClient client(port());
    client.send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n");
    auto response = client.readResponse(method == "HEAD");
    EXPECT_TRUE(response) << method << " " << target;
    return response ? *response : testing_support::Response{};
  }

 private:
  std::unique_ptr<testing_support::InProcessServer> server_;
};

}  // namespace files_test
