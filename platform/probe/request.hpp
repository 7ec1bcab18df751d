// One probe's requests: the checks of a target, its headers, the easy handle of each
// request, and the redirect chain that decides what follows a reply. Nothing here knows
// of loops or of the pool; the client sends what this prepares and hands back what curl
// reports.
#pragma once

#include <chrono>
#include <string>

#include "platform/probe/curl_api.hpp"
#include "platform/probe/internal.hpp"
#include "platform/probe/probe.hpp"

namespace probe::detail {

struct Request;

// Told, inside curl's header callback, that a request's final reply head is complete.
class HeadListener {
 public:
  virtual ~HeadListener() = default;
  // `bodiless`: the reply carries no body, so its connection may be kept.
  virtual void headDone(Request& request, bool bodiless) = 0;
};

// A probe as its requests go: the request now running and what the redirects before it
// left.
struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  const CurlApi* api = nullptr;  // set once the probe reaches a loaded client
  std::chrono::steady_clock::time_point deadline;
  std::string url;  // this request's URL, as given or resolved
  Url parsed;
  std::string referer;  // "" on the first request
  int requests = 0;     // sent so far
  std::string proxy;    // "" to go direct
  std::string destination;
  HeadListener* listener = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  ReplyHead head;
  char errors[CURL_ERROR_SIZE] = {};
};

// What the easy handle of every request gets from the client.
struct EasySettings {
  const Settings* settings = nullptr;
  CURLSH* share = nullptr;
  curl_opensocket_callback onOpen = nullptr;
  curl_closesocket_callback onClose = nullptr;
  void* sockets = nullptr;  // the data of both socket callbacks
};

// "Get" and the quoted URL, as failures show it: the scheme in lower case, the password
// hidden.
std::string shown(const Request& request);

// Parses the first URL; the failure's text when it does not parse.
std::string parseFirst(Request& request);

// Checks request.parsed and chooses its proxy and destination; the failure's text when
// the request may not go out.
std::string checkTarget(Request& request, const ProxySelector& proxies);

// A fresh easy handle for the next request, `remaining` its time limit.
void prepareEasy(Request& request, const EasySettings& with, std::chrono::milliseconds remaining);

// What follows a finished transfer.
struct AfterReply {
  enum class Next { Final, Follow, Fail } next = Next::Fail;
  Reply reply;          // Final
  std::string failure;  // Fail
};
// Reads curl's result and the reply head; for a redirect that is followed, the request
// now names the next URL (parsed) and its Referer.
AfterReply afterTransfer(Request& request, CURLcode result);

// The destination a connection serves: what curl's cache matches a request against.
std::string destinationOf(const Url& url, const std::string& proxy);

// The reply came on a connection whose streams are multiplexed (HTTP/2, HTTP/3).
bool multiplexed(const ReplyHead& head);

}  // namespace probe::detail
