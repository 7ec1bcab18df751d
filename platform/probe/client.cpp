// The probe client: one curl multi handle driven by a thread of its own.
//
// Every transfer of the process runs on that thread, so curl's connection cache, DNS
// cache and TLS sessions are shared without locks (curl allows one handle to be used
// by one thread at a time only). Coroutines hand probes over through a queue and a
// wake-up; outcomes go back through each probe's Completion. The thread first opens
// libcurl; probes queued meanwhile wait for it there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/probe/curl_api.hpp"
#include "platform/probe/internal.hpp"
#include "platform/probe/probe.hpp"

namespace probe {
namespace {

// The limits below other than the overall one are longer than it on purpose: the
// overall limit is what ends a stalled probe.
constexpr long kConnectLimitMs = 30000;
constexpr long kKeepAliveSeconds = 30;       // TCP keep-alive probes on open connections
constexpr long kIdleConnectionSeconds = 90;  // idle pooled connections are dropped after this
constexpr long kMaxIdleConnections = 100;    // the pool's size for the whole process
// The thread wakes at least this often; curl_multi_poll returns earlier when curl has a
// timer due, a socket is ready or a probe arrives.
constexpr int kPollMs = 1000;

constexpr const char* kUserAgent = "config-server-probe/1.0";

curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    // Every name but "." and ".." is a descriptor's number.
    const char* name = entry->d_name;
    int fd = -1;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), fd);
    if (ec == std::errc() && *end == '\0' && fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// curl_multi_init opens the socket pair behind curl_multi_wakeup without close-on-exec,
// and children the server starts must not inherit it. Whatever sockets appeared while
// it ran get the flag (a socket another thread opened meanwhile loses nothing by it).
CURLM* newMultiHandle(const detail::CurlApi& api) {
  std::vector<int> before = openDescriptors();
  CURLM* multi = api.multiInit();
  for (int fd : openDescriptors()) {
    struct stat info {};
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

}  // namespace

// One probe: the request now running, and what the redirects so far have left.
struct Probe {
  const detail::CurlApi* api = nullptr;  // set once the probe reaches a loaded client
  std::unique_ptr<Completion> done;
  std::chrono::steady_clock::time_point deadline;
  std::string url;  // this request's URL, as given or resolved
  Url parsed;
  std::string referer;  // "" on the first request
  int requests = 0;
  bool viaProxy = false;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  detail::ReplyHead head;
  char errors[CURL_ERROR_SIZE] = {};

  ~Probe() {
    if (api == nullptr) return;
    if (easy != nullptr) api->easyCleanup(easy);
    api->slistFreeAll(headers);
  }
};

struct Client::Impl {
  explicit Impl(Settings given) : settings(std::move(given)), proxies(settings.proxies) {
    settings.maxInFlight = std::max<std::size_t>(settings.maxInFlight, 1);
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake();
    thread.join();
    if (multi == nullptr) {
      for (auto& probe : incoming)
        probe->done->complete(ProbeResult{{}, sys::Error("probe client closed")});
      return;
    }
    for (auto& [raw, probe] : probes) {
      api->multiRemoveHandle(multi, probe->easy);
      probe->done->complete(ProbeResult{{}, sys::Error("probe client closed")});
    }
    probes.clear();
    for (auto& probe : incoming)
      probe->done->complete(ProbeResult{{}, sys::Error("probe client closed")});
    incoming.clear();
    for (auto& probe : waiting)
      probe->done->complete(ProbeResult{{}, sys::Error("probe client closed")});
    waiting.clear();
    api->multiCleanup(multi);
    api->shareCleanup(share);
  }

  void submit(std::unique_ptr<Probe> probe) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      incoming.push_back(std::move(probe));
    }
    wake();
  }

  // Until the multi handle exists, the thread waits on `arrived` instead of in curl.
  void wake() {
    bool transferring;
    {
      std::lock_guard<std::mutex> lock(mutex);
      transferring = ready;
    }
    if (transferring) {
      api->multiWakeup(multi);
    } else {
      arrived.notify_one();
    }
  }

  void run() {
    const sys::Result<detail::CurlApi>& loaded = detail::curlFrom(settings.curlLibrary);
    if (!loaded.ok()) {
      refuseAll(loaded.error);
      return;
    }
    api = &loaded.value;
    multi = newMultiHandle(*api);
    api->multiSetopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    share = api->shareInit();
    // Used from the transfer thread only, so no lock callbacks.
    api->shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ready = true;
    }
    transfer();
  }

  // Without a libcurl every probe fails, with the reason it could not be loaded.
  void refuseAll(const sys::Error& why) {
    for (;;) {
      std::vector<std::unique_ptr<Probe>> refused;
      bool stop;
      {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [this] { return stopping || !incoming.empty(); });
        refused.swap(incoming);
        stop = stopping;
      }
      for (std::unique_ptr<Probe>& probe : refused) {
        ProbeResult refusal;
        refusal.error = why;
        probe->done->complete(std::move(refusal));
      }
      if (stop) return;
    }
  }

  void transfer() {
    for (;;) {
      std::vector<std::unique_ptr<Probe>> arrivals;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        arrivals.swap(incoming);
      }
      for (std::unique_ptr<Probe>& probe : arrivals) {
        probe->api = api;
        waiting.push_back(std::move(probe));
      }
      admit();
      int running = 0;
      api->multiPerform(multi, &running);
      int left = 0;
      while (CURLMsg* message = api->multiInfoRead(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Probe* probe = nullptr;
        api->easyGetinfo(message->easy_handle, CURLINFO_PRIVATE, &probe);
        CURLcode result = message->data.result;
        api->multiRemoveHandle(multi, message->easy_handle);
        requestDone(*probe, result);
      }
      // Slots that just came free go to waiting probes at once.
      if (!waiting.empty() && probes.size() < settings.maxInFlight) continue;
      api->multiPoll(multi, nullptr, 0, pollMs(), nullptr);
    }
  }

  // Starts waiting probes while slots are free; a probe whose time ran out while it
  // waited fails without having sent anything.
  void admit() {
    auto now = std::chrono::steady_clock::now();
    while (!waiting.empty() &&
           (probes.size() < settings.maxInFlight || waiting.front()->deadline <= now)) {
      std::unique_ptr<Probe> probe = std::move(waiting.front());
      waiting.pop_front();
      if (probe->deadline <= now) {
        probe->done->complete(
            ProbeResult{{}, sys::Error(shown(*probe) + ": too many probes in flight")});
        continue;
      }
      Probe* raw = probe.get();
      probes.emplace(raw, std::move(probe));
      startRequest(*raw);
    }
  }

  // Waiting probes are queued in the order they came, so the first one's deadline is the
  // next one due (to within the moments between taking the time and queueing).
  int pollMs() const {
    if (waiting.empty()) return kPollMs;
    auto due = std::chrono::duration_cast<std::chrono::milliseconds>(
        waiting.front()->deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(due.count() + 1, 0, kPollMs));
  }

  void finish(Probe& probe, ProbeResult outcome) {
    std::unique_ptr<Probe> owned = std::move(probes.at(&probe));
    probes.erase(&probe);
    owned->done->complete(std::move(outcome));
  }

  void fail(Probe& probe, std::string text) {
    finish(probe, ProbeResult{{}, sys::Error(std::move(text))});
  }

  // The URL as failures show it: the scheme in lower case, the password hidden.
  static std::string shown(const Probe& probe) {
    std::string text = redactPassword(probe.url);
    if (!probe.parsed.scheme.empty())
      text.replace(0, probe.parsed.scheme.size(), probe.parsed.scheme);
    return "Get " + detail::quote(text);
  }

  void startRequest(Probe& probe) {
    sys::Result<Url> parsed = parseUrl(probe.url);
    if (!parsed.ok()) {
      fail(probe, "parse " + detail::quote(redactPassword(probe.url)) + ": " + parsed.error.text());
      return;
    }
    probe.parsed = std::move(parsed.value);
    const Url& url = probe.parsed;
    if (url.scheme != "http" && url.scheme != "https") {
      fail(probe, shown(probe) + ": unsupported protocol scheme " + detail::quote(url.scheme));
      return;
    }
    if (url.host.empty()) {
      fail(probe, shown(probe) + ": no Host in request URL");
      return;
    }
    sys::Result<std::string> proxy = proxies.choose(url);
    if (!proxy.ok()) {
      fail(probe, shown(probe) + ": " + proxy.error.text());
      return;
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        probe.deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      detail::FailureFacts timedOut;
      timedOut.code = CURLE_OPERATION_TIMEDOUT;
      fail(probe, shown(probe) + ": " + detail::describeFailure(timedOut));
      return;
    }
    probe.viaProxy = !proxy.value.empty();
    ++probe.requests;
    probe.head = detail::ReplyHead{};
    probe.errors[0] = '\0';
    // A fresh handle per request: libcurl counts the times a request is sent again after
    // a reused connection died (and gives up after five) per handle, not per request, so
    // a redirect chain through a server that closes idle connections would run out.
    if (probe.easy != nullptr) api->easyCleanup(probe.easy);
    probe.easy = newEasy(probe);
    CURL* easy = probe.easy;
    api->easySetopt(easy, CURLOPT_URL, url.withoutUserInfo.c_str());
    // Explicit on every request, so that curl applies none of its own proxy rules.
    api->easySetopt(easy, CURLOPT_PROXY, proxy.value.c_str());
    api->easySetopt(easy, CURLOPT_NOPROXY, "");
    api->easySetopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    api->slistFreeAll(probe.headers);
    probe.headers = requestHeaders(probe);
    api->easySetopt(easy, CURLOPT_HTTPHEADER, probe.headers);
    api->multiAddHandle(multi, easy);
  }

  // The probe's headers in their order; curl puts Host first and adds none of its own.
  curl_slist* requestHeaders(const Probe& probe) const {
    const Url& url = probe.parsed;
    std::vector<std::string> lines;
    lines.push_back("Host: " + url.hostPort);
    lines.push_back(std::string("User-Agent: ") + kUserAgent);
    if (url.hasUserInfo) {
      lines.push_back("Authorization: " + basicAuthorization(url.user, url.password.value_or("")));
    }
    if (!probe.referer.empty()) lines.push_back("Referer: " + probe.referer);
    // A plain header: curl would otherwise decode the body, which is never read.
    lines.push_back("Accept-Encoding: gzip");
    lines.push_back("Accept:");            // removes curl's "Accept: */*"
    lines.push_back("Proxy-Connection:");  // and its "Proxy-Connection: Keep-Alive"
    curl_slist* list = nullptr;
    for (const std::string& line : lines) list = api->slistAppend(list, line.c_str());
    return list;
  }

  CURL* newEasy(Probe& probe) {
    CURL* easy = api->easyInit();
    api->easySetopt(easy, CURLOPT_PRIVATE, &probe);
    api->easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
    api->easySetopt(easy, CURLOPT_SHARE, share);
    api->easySetopt(easy, CURLOPT_ERRORBUFFER, probe.errors);
    api->easySetopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    api->easySetopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    api->easySetopt(easy, CURLOPT_HEADERDATA, &probe);
    api->easySetopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    api->easySetopt(easy, CURLOPT_HTTPGET, 1L);
    api->easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easySetopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    api->easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
    api->easySetopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    api->easySetopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    api->easySetopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    api->easySetopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    api->easySetopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings.caFile.empty()) api->easySetopt(easy, CURLOPT_CAINFO, settings.caFile.c_str());
    if (!settings.caDir.empty()) api->easySetopt(easy, CURLOPT_CAPATH, settings.caDir.c_str());
    return easy;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    Probe& probe = *static_cast<Probe*>(user);
    std::size_t length = size * count;
    return detail::takeHeaderLine(probe.head, std::string_view(data, length)) ? length : 0;
  }

  // Body bytes end the transfer: the probe wants the status only.
  static std::size_t onBody(char*, std::size_t, std::size_t, void*) { return 0; }

  void requestDone(Probe& probe, CURLcode result) {
    // Ending the transfer at the end of the headers shows as a write error.
    bool replied = probe.head.complete && (result == CURLE_OK || result == CURLE_WRITE_ERROR);
    if (!replied) {
      long osErrno = 0;
      api->easyGetinfo(probe.easy, CURLINFO_OS_ERRNO, &osErrno);
      detail::FailureFacts facts{result,         osErrno,
                                 probe.errors,   api->easyStrerror(result),
                                 probe.viaProxy, probe.parsed.host};
      if (result == CURLE_OK || result == CURLE_WRITE_ERROR) {
        facts.code = CURLE_GOT_NOTHING;  // the connection ended inside the headers
      }
      fail(probe, shown(probe) + ": " + detail::describeFailure(facts));
      return;
    }
    const detail::ReplyHead& head = probe.head;
    bool redirect = head.code == 301 || head.code == 302 || head.code == 303 || head.code == 307 ||
                    head.code == 308;
    if (!redirect || head.location.empty()) {
      finish(probe, ProbeResult{Reply{head.code, detail::statusTextOf(head)}, {}});
      return;
    }
    if (probe.requests >= kMaxRequests) {
      fail(probe, "Get " + detail::quote(redactPassword(head.location)) + ": stopped after " +
                      std::to_string(kMaxRequests) + " redirects");
      return;
    }
    sys::Result<std::string> next = resolveLocation(probe.url, head.location);
    sys::Result<Url> nextUrl;
    if (next.ok()) nextUrl = parseUrl(next.value);
    if (!next.ok() || !nextUrl.ok()) {
      const sys::Error& error = next.ok() ? nextUrl.error : next.error;
      fail(probe, shown(probe) + ": failed to parse Location header " +
                      detail::quote(head.location) + ": " + error.text());
      return;
    }
    probe.referer = refererFor(probe.parsed, nextUrl.value);
    probe.url = std::move(next.value);
    startRequest(probe);
  }

  Settings settings;
  ProxySelector proxies;
  // Set by the thread before `ready`, and unchanged after it.
  const detail::CurlApi* api = nullptr;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;

  std::mutex mutex;
  std::condition_variable arrived;               // incoming or stopping changed
  std::vector<std::unique_ptr<Probe>> incoming;  // under mutex
  bool stopping = false;                         // under mutex
  bool ready = false;                            // under mutex: the multi handle exists

  std::unordered_map<Probe*, std::unique_ptr<Probe>> probes;  // in flight; transfer thread only
  std::deque<std::unique_ptr<Probe>> waiting;  // for a slot, in arrival order; transfer thread only
  std::thread thread;
};

Client::Client(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Client::~Client() = default;

Client& Client::shared() {
  // Never destroyed: probes may still be in flight while the process exits.
  static Client* client = new Client(Settings::fromEnvironment());
  return *client;
}

void Client::start(std::string url, std::unique_ptr<Completion> done) {
  auto probe = std::make_unique<Probe>();
  probe->done = std::move(done);
  probe->deadline = std::chrono::steady_clock::now() + kOverallLimit;
  probe->url = std::move(url);
  impl_->submit(std::move(probe));
}

}  // namespace probe
