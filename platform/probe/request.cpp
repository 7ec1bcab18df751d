// One probe's requests: checks, headers, easy handles and redirects.
#include "platform/probe/request.hpp"

#include <string_view>
#include <vector>

namespace probe::detail {
namespace {

// The limits below other than the overall one are longer than it on purpose: the
// overall limit is what ends a stalled probe.
constexpr long kConnectLimitMs = 30000;
constexpr long kKeepAliveSeconds = 30;  // TCP keep-alive probes on open connections

constexpr const char* kUserAgent = "config-server-probe/1.0";

// The probe's headers in their order; curl puts Host first and adds none of its own.
curl_slist* requestHeaders(const Request& request) {
  const Url& url = request.parsed;
  std::vector<std::string> lines;
  lines.push_back("Host: " + url.hostPort);
  lines.push_back(std::string("User-Agent: ") + kUserAgent);
  if (url.hasUserInfo) {
    lines.push_back("Authorization: " + basicAuthorization(url.user, url.password.value_or("")));
  }
  if (!request.referer.empty()) lines.push_back("Referer: " + request.referer);
  // A plain header: curl would otherwise decode the body, which is never read.
  lines.push_back("Accept-Encoding: gzip");
  lines.push_back("Accept:");            // removes curl's "Accept: */*"
  lines.push_back("Proxy-Connection:");  // and its "Proxy-Connection: Keep-Alive"
  curl_slist* list = nullptr;
  for (const std::string& line : lines) list = request.api->slistAppend(list, line.c_str());
  return list;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Request& request = *static_cast<Request*>(user);
  std::size_t length = size * count;
  bool wasComplete = request.head.complete;
  bool goOn = takeHeaderLine(request.head, std::string_view(data, length));
  if (!wasComplete && request.head.complete && request.listener != nullptr) {
    request.listener->headDone(request, goOn);
  }
  return goOn ? length : 0;
}

// Body bytes end the transfer: the probe wants the status only.
std::size_t onBody(char*, std::size_t, std::size_t, void*) { return 0; }

AfterReply failed(std::string text) {
  AfterReply after;
  after.failure = std::move(text);
  return after;
}

}  // namespace

Request::~Request() {
  if (api == nullptr) return;
  if (easy != nullptr) api->easyCleanup(easy);
  api->slistFreeAll(headers);
}

std::string shown(const Request& request) {
  std::string text = redactPassword(request.url);
  if (!request.parsed.scheme.empty())
    text.replace(0, request.parsed.scheme.size(), request.parsed.scheme);
  return "Get " + quote(text);
}

std::string parseFirst(Request& request) {
  sys::Result<Url> parsed = parseUrl(request.url);
  if (!parsed.ok())
    return "parse " + quote(redactPassword(request.url)) + ": " + parsed.error.text();
  request.parsed = std::move(parsed.value);
  return "";
}

std::string checkTarget(Request& request, const ProxySelector& proxies) {
  const Url& url = request.parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    return shown(request) + ": unsupported protocol scheme " + quote(url.scheme);
  }
  if (url.host.empty()) return shown(request) + ": no Host in request URL";
  sys::Result<std::string> proxy = proxies.choose(url);
  if (!proxy.ok()) return shown(request) + ": " + proxy.error.text();
  request.proxy = std::move(proxy.value);
  request.destination = destinationOf(url, request.proxy);
  return "";
}

void prepareEasy(Request& request, const EasySettings& with, std::chrono::milliseconds remaining) {
  const CurlApi& api = *request.api;
  const Settings& settings = *with.settings;
  ++request.requests;
  request.head = ReplyHead{};
  request.errors[0] = '\0';
  // A fresh handle per request: libcurl counts the times a request is sent again after
  // a reused connection died (and gives up after five) per handle, not per request, so
  // a redirect chain through a server that closes idle connections would run out.
  if (request.easy != nullptr) api.easyCleanup(request.easy);
  CURL* easy = request.easy = api.easyInit();
  // curl counts connection ages in whole seconds.
  long idleSeconds = static_cast<long>((settings.idleLimit.count() + 999) / 1000);
  api.easySetopt(easy, CURLOPT_PRIVATE, &request);
  api.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easySetopt(easy, CURLOPT_SHARE, with.share);
  api.easySetopt(easy, CURLOPT_ERRORBUFFER, request.errors);
  api.easySetopt(easy, CURLOPT_OPENSOCKETFUNCTION, with.onOpen);
  api.easySetopt(easy, CURLOPT_OPENSOCKETDATA, with.sockets);
  api.easySetopt(easy, CURLOPT_CLOSESOCKETFUNCTION, with.onClose);
  api.easySetopt(easy, CURLOPT_CLOSESOCKETDATA, with.sockets);
  api.easySetopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  api.easySetopt(easy, CURLOPT_HEADERDATA, &request);
  api.easySetopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  api.easySetopt(easy, CURLOPT_HTTPGET, 1L);
  api.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easySetopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  api.easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  api.easySetopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  api.easySetopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  api.easySetopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  api.easySetopt(easy, CURLOPT_MAXAGE_CONN, idleSeconds);
  api.easySetopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!settings.caFile.empty()) api.easySetopt(easy, CURLOPT_CAINFO, settings.caFile.c_str());
  if (!settings.caDir.empty()) api.easySetopt(easy, CURLOPT_CAPATH, settings.caDir.c_str());
  api.easySetopt(easy, CURLOPT_URL, request.parsed.withoutUserInfo.c_str());
  // Explicit on every request, so that curl applies none of its own proxy rules.
  api.easySetopt(easy, CURLOPT_PROXY, request.proxy.c_str());
  api.easySetopt(easy, CURLOPT_NOPROXY, "");
  api.easySetopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  api.slistFreeAll(request.headers);
  request.headers = requestHeaders(request);
  api.easySetopt(easy, CURLOPT_HTTPHEADER, request.headers);
}

AfterReply afterTransfer(Request& request, CURLcode result) {
  const CurlApi& api = *request.api;
  // Ending the transfer at the end of the headers shows as a write error.
  bool replied = request.head.complete && (result == CURLE_OK || result == CURLE_WRITE_ERROR);
  if (!replied) {
    long osErrno = 0;
    api.easyGetinfo(request.easy, CURLINFO_OS_ERRNO, &osErrno);
    FailureFacts facts{result,
                       osErrno,
                       request.errors,
                       api.easyStrerror(result),
                       !request.proxy.empty(),
                       request.parsed.host};
    if (result == CURLE_OK || result == CURLE_WRITE_ERROR) {
      facts.code = CURLE_GOT_NOTHING;  // the connection ended inside the headers
    }
    return failed(shown(request) + ": " + describeFailure(facts));
  }
  const ReplyHead& head = request.head;
  bool redirect = head.code == 301 || head.code == 302 || head.code == 303 || head.code == 307 ||
                  head.code == 308;
  if (!redirect || head.location.empty()) {
    AfterReply after;
    after.next = AfterReply::Next::Final;
    after.reply = Reply{head.code, statusTextOf(head)};
    return after;
  }
  if (request.requests >= kMaxRequests) {
    return failed("Get " + quote(redactPassword(head.location)) + ": stopped after " +
                  std::to_string(kMaxRequests) + " redirects");
  }
  sys::Result<std::string> next = resolveLocation(request.url, head.location);
  sys::Result<Url> nextUrl;
  if (next.ok()) nextUrl = parseUrl(next.value);
  if (!next.ok() || !nextUrl.ok()) {
    const sys::Error& error = next.ok() ? nextUrl.error : next.error;
    return failed(shown(request) + ": failed to parse Location header " + quote(head.location) +
                  ": " + error.text());
  }
  request.referer = refererFor(request.parsed, nextUrl.value);
  request.url = std::move(next.value);
  request.parsed = std::move(nextUrl.value);  // parsed once, for every check of the next hop
  AfterReply after;
  after.next = AfterReply::Next::Follow;
  return after;
}

std::string destinationOf(const Url& url, const std::string& proxy) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  std::string port = !url.port.empty() ? url.port : url.scheme == "https" ? "443" : "80";
  std::string target = url.scheme + "://" + host + ":" + port;
  if (proxy.empty()) return target;
  // A plain request through a proxy may reuse any connection to it; a tunnel leads to
  // one target.
  if (url.scheme == "http") return "proxy " + proxy;
  return "proxy " + proxy + " to " + target;
}

bool multiplexed(const ReplyHead& head) {
  // curl writes the status line of HTTP/2 and HTTP/3 replies so.
  return head.statusLine.rfind("HTTP/2", 0) == 0 || head.statusLine.rfind("HTTP/3", 0) == 0;
}

}  // namespace probe::detail
