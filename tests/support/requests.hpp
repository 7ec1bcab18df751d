// Raw request texts for tests that speak HTTP/1.1 over a socket.
#pragma once

#include <string>

namespace testing_support {

// A GET with a Host field; `extra` holds further whole header lines, each with CRLF.
inline std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// A POST of `body` framed by its Content-Length.
inline std::string post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace testing_support
