// Outbound probes: one GET request to a remote server, redirects followed, for the ping
// relay.
//
// Model: each event loop that probes drives a curl multi handle of its own from its own
// reactor: curl's sockets wait on the loop's epoll, curl's timer is a timer of the loop,
// and each request of a probe runs on one loop, with no thread of its own. Name lookups
// and TLS sessions are shared by the requests of one loop. Connections are pooled for
// the whole process: a connection belongs to the loop that opened it, and a request to a
// destination (scheme, host and port; the proxy for plain requests through one) goes to
// the loop that holds an idle connection to it, if any loop does, else it runs where it
// is. The outcome always returns to the loop that started the probe. At most
// kMaxIdleConnections idle connections in all and kMaxIdlePerDestination to one
// destination are kept, each for kIdleLimit. Names are looked up on curl's resolver
// threads, so no loop waits for a lookup.
//
// A probe: the URL is parsed first (a bad URL, a scheme other than http/https, or no
// host fails before anything is sent); each request gets its own proxy choice, the
// headers Host, User-Agent, Authorization (when the URL has user information), Referer
// (redirected requests only) and Accept-Encoding: gzip, in that order and no others.
// Redirects (301, 302, 303, 307, 308 with a Location) are followed by the probe itself,
// at most kMaxRequests requests in all. The final reply's body is never read: the
// transfer ends once its header block is complete. Every request of one probe together
// stays within kOverallLimit. A request that dies on a pooled connection before any byte
// of the reply (the server closed it as the request went out) is sent again, the dead
// connection dropped: on another pooled one if there is one, else on a new one, at most
// five times (libcurl's rule, much as Go's transport does it). So a server that closes
// idle connections is not unreachable. A request that dies on a new connection, or after
// a byte of the reply, is not sent again.
//
// Failures are one-line texts naming the operation, the URL and the cause:
//   Get "http://127.0.0.1:1/_ping": connection refused
//   parse "http://a b/_ping": invalid character " " in host name
// with any password in a URL shown as "***". When libcurl cannot be loaded, every probe
// fails with the loader's text:
//   load libcurl.so.4: libcurl.so.4: cannot open shared object file: No such file or directory
//
// libcurl is not linked: the first probe of the process opens it, on its loop, and each
// loop makes its multi handle at its own first probe. So the process starts without
// mapping it and its many libraries, and a server that never probes never loads them
// (its TLS library alone is 3 MiB resident once initialised).
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/sys.hpp"
#include "platform/text/ip_address.hpp"

namespace probe {

namespace asio = boost::asio;

// Everything one probe does, every redirect included, ends within this limit: it is what
// bounds how long a ping request waits for a remote server.
inline constexpr std::chrono::milliseconds kOverallLimit{5000};
// Requests per probe, the first included; a redirect in reply to the last one fails.
inline constexpr int kMaxRequests = 10;
// Probes in flight at once, for the whole process (all loops together); more wait for a
// slot, in the order they came, whichever loop they are on, within their own
// kOverallLimit, and fail with "too many probes in flight" if none comes free in time.
// Each one in flight holds a socket (two while a name resolves to both families, and a
// lookup adds a thread and a socket pair) and about 14 KiB of libcurl's state, so 128
// stay under 512 descriptors, a half of the usual soft limit of 1024, and 2 MiB, while a
// flood of pings to a silent address cannot take the descriptors that genuine pings and
// the server's own connections need. A waiting probe holds neither. Even if every probe
// ran into the limit, 128 slots pass 25 probes a second; remotes that answer in
// milliseconds pass thousands.
inline constexpr std::size_t kMaxInFlight = 128;
// The pool of idle connections, for all loops together. A reply without a body leaves
// its connection for reuse if there is room; others are closed.
inline constexpr std::size_t kMaxIdleConnections = 100;
inline constexpr std::size_t kMaxIdlePerDestination = 2;
inline constexpr std::chrono::milliseconds kIdleLimit{90000};
// The libcurl the client opens: the soname of the ABI its headers describe.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// The final reply of a probe.
struct Reply {
  int code = 0;
  // The status line after the version and the blanks that follow it, as sent
  // ("200 OK", "204"); over HTTP/2 the code and the standard reason phrase.
  std::string statusText;
};
using ProbeResult = sys::Result<Reply>;

// ---- URL and query helpers ----

// The probed URL: "<scheme>://<address>/_ping", both as given.
std::string targetUrl(std::string_view scheme, std::string_view address);

// The URL with the password of its user information (if any) replaced by "***".
std::string redactPassword(std::string_view url);

// A URL split into what the probe needs. Built only by parseUrl().
struct Url {
  std::string scheme;  // lower case
  bool hasUserInfo = false;
  std::string user;                     // percent-decoded
  std::optional<std::string> password;  // percent-decoded; absent without ":"
  std::string hostPort;                 // the authority without user information, as written
  std::string host;                     // lower case, IPv6 without brackets
  std::string port;                     // "" when the URL names none
  std::string withoutUserInfo;          // the whole URL, scheme in lower case, user info removed
};

// Parses an absolute URL. The error is the cause alone ("invalid character \" \" in host
// name", "missing protocol scheme"); the caller adds the operation and URL.
sys::Result<Url> parseUrl(std::string_view text);

// Resolves a redirect location against the URL just requested (RFC 3986 reference
// resolution); the error is the cause alone.
sys::Result<std::string> resolveLocation(std::string_view base, std::string_view location);

// The Referer of a request redirected from `from` to `to`: `from` without user
// information, or "" when going from https to http.
std::string refererFor(const Url& from, const Url& to);

// "Basic " and the Base64 form of "user:password".
std::string basicAuthorization(std::string_view user, std::string_view password);

// ---- Proxy choice ----

using text::IpAddress;
using text::isLoopback;
using text::parseIpAddress;

// The destinations a NO_PROXY list reaches directly: comma-separated host and domain
// names ("example.com" also covers its subdomains, as do ".example.com" and
// "*.example.com"), IP addresses, CIDR ranges, each optionally with ":port"; "*" alone
// is every host. Names compare case-insensitively.
class NoProxyList {
 public:
  explicit NoProxyList(std::string_view list);
  // `host` as in Url::host; `port` the port the request goes to (default one filled in).
  bool matches(std::string_view host, std::string_view port) const;

 private:
  struct IpEntry {
    IpAddress address;
    std::string port;  // "" for every port
  };
  struct NameEntry {
    std::string suffix;  // ".example.com"
    bool alsoExact;      // "example.com" itself matches too
    std::string port;
  };

  bool all_ = false;
  std::vector<text::IpRange> ranges_;
  std::vector<IpEntry> ips_;
  std::vector<NameEntry> names_;
};

// The proxy settings of the environment, as the probe uses them.
struct ProxySettings {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is set: an HTTP proxy may come from a client
};

class ProxySelector {
 public:
  explicit ProxySelector(const ProxySettings& settings);
  // The proxy URL for a request to `url`, "" to go direct, or the reason the request may
  // not go out at all.
  sys::Result<std::string> choose(const Url& url) const;

 private:
  std::string httpProxy_;
  std::string httpsProxy_;
  NoProxyList noProxy_;
  bool cgi_;
};

// ---- The client ----

struct Settings {
  ProxySettings proxies;
  std::string caFile;  // trusted roots instead of the system bundle (SSL_CERT_FILE)
  std::string caDir;   // a directory of trusted roots (SSL_CERT_DIR)
  // The library file to open; CONFIG_SERVER_CURL_LIBRARY overrides it, so that tests
  // can run the server without a usable libcurl.
  std::string curlLibrary = kCurlLibrary;
  // At least 1. CONFIG_SERVER_MAX_PROBES overrides it, so that tests can reach it.
  std::size_t maxInFlight = kMaxInFlight;
  // How long a pooled connection may stay idle. CONFIG_SERVER_PROBE_IDLE_MS overrides it,
  // so that tests need not wait 90 s.
  std::chrono::milliseconds idleLimit = kIdleLimit;
  // The event loops that will probe. The first probe makes a multi handle for each (curl
  // gives every handle a socket pair of its own), so that a loop's first probe later
  // opens no descriptor that lasts. CONFIG_SERVER_LOOPS, else the CPUs the process may
  // run on: the loops the server runs.
  std::size_t loops = 1;

  static Settings fromEnvironment();
};

// Called once, on the loop that started the probe, with the outcome of a probe.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(ProbeResult outcome) = 0;
};

class Client {
 public:
  explicit Client(Settings settings);
  // Loops that still hold probes of this client keep its state until they end; their
  // probes go on.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The process-wide client, created (and the environment read) at the first call.
  static Client& shared();
  // The event loops the shared client makes a handle for at its first probe: those the
  // server runs, which the open-file limit may make fewer than the CPUs. Call before the
  // first probe; 0 keeps Settings::fromEnvironment's count.
  static void setSharedLoops(std::size_t loops);

  // Starts a probe of `url` from `loop`; `done` runs on that loop, from a handler of its
  // own (never inside this call). Call it on the thread that runs `loop`, an io_context
  // run by one thread. If the loop ends first, `done` is destroyed unrun; if a loop that
  // runs one of its requests ends first, the probe fails.
  void start(std::string url, const asio::any_io_executor& loop, std::unique_ptr<Completion> done);

  // Probes `url` and completes on the caller's executor, from a coroutine on its loop:
  //   probe::ProbeResult outcome =
  //       co_await client.asyncProbe(sys::handOver(url), asio::use_awaitable);
  template <class Token>
  auto asyncProbe(sys::HandOver<std::string> url, Token&& token);

  // Probes holding a slot now, and those waiting for one, over every loop; any thread.
  struct Load {
    std::size_t inFlight = 0;
    std::size_t waiting = 0;
  };
  Load load() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace detail {

template <class Function>
class FunctionCompletion final : public Completion {
 public:
  explicit FunctionCompletion(Function function) : function_(std::move(function)) {}
  void complete(ProbeResult outcome) override { function_(std::move(outcome)); }

 private:
  Function function_;
};

template <class Function>
std::unique_ptr<Completion> makeCompletion(Function function) {
  return std::make_unique<FunctionCompletion<Function>>(std::move(function));
}

}  // namespace detail

template <class Token>
auto Client::asyncProbe(sys::HandOver<std::string> url, Token&& token) {
  return asio::async_initiate<Token, void(ProbeResult)>(
      // NOLINTNEXTLINE(performance-unnecessary-value-param): moved below; missed in a template
      [this](auto handler, std::string target) {
        asio::any_io_executor loop = asio::get_associated_executor(handler);
        start(std::move(target), loop,
              detail::makeCompletion([handler = std::move(handler)](ProbeResult outcome) mutable {
                std::move(handler)(std::move(outcome));
              }));
      },
      token, url.take());
}

}  // namespace probe
