// Optional sign-in, checked in front of the route table: when a user file is named,
// every request (the page, its files, every endpoint) must carry HTTP Basic credentials
// of a user in it. Otherwise the reply is 401 with a Basic challenge, and the request
// goes no further.
//
// The file is read at start-up and again, on the blocking pool, when a request comes at
// least a second after the last look and the file's text or state has changed. A file
// that can't be used (missing, not a regular file, open to others) lets nobody in until
// it is fixed; a line that gives no user is logged with its number and skipped.
//
// Password checks (crypt_r, tens of milliseconds for yescrypt) run on a small pool of
// their own, with a bound on those running or waiting, whose places are shared fairly
// between client addresses (auth::CheckPlaces); credentials that passed are remembered
// as keyed digests, so that a signed-in browser's requests don't each pay for a check,
// and stay remembered while their user's name and hash stay in the file. A name that is
// not in the file is checked against its costliest hash, whose check is timed whenever
// the file is read; and every refusal of a name, unknown or with a wrong password, is
// answered on a timer no sooner than half again that time after its check began, so
// that the time a refusal takes tells neither which names exist nor their hash kinds.
//
// The client is the connection's peer; behind a trusted reverse proxy, the right-most
// address of X-Forwarded-For that is not itself a trusted proxy. Its address shares out
// the check places (an IPv6 client by its /64, which one host may hold whole) and names
// it in the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/sys/sys.hpp"
#include "platform/text/ip_address.hpp"

namespace config {

// The -trusted-proxies list: comma-separated addresses and CIDR ranges, blanks around
// each allowed; "" is none.
sys::Result<std::vector<text::IpRange>> parseTrustedProxies(std::string_view list);

class SignIn {
 public:
  // The blocking work that the sign-in runs off the loop.
  enum class Work { lookUp, check };
  // Runs `work` on `pool` and resumes the caller on its own loop with its result. The
  // sign-in's own is http::runOn; a test may put failures in its way.
  using RunOff = std::function<boost::asio::awaitable<bool>(
      Work kind, boost::asio::thread_pool& pool, std::function<bool()> work)>;
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Peers whose X-Forwarded-For names the client.
    std::vector<text::IpRange> trustedProxies{};
    // For tests; each left empty is the real one.
    RunOff runOff{};
    std::function<Clock::time_point()> now{};
    std::function<void(std::string_view line)> log{};
    std::function<bool(std::string_view password, const std::string& hash)> checkPassword{};
    // How long a check of `hash` takes, asked when the file is read (blocks).
    std::function<Clock::duration(const std::string& hash)> timeCheck{};
    // Resumes the caller on its loop after `time`, without blocking the loop.
    std::function<boost::asio::awaitable<void>(Clock::duration time)> wait{};
  };

  // Reads the user file; an error when it can't be used or gives no user at all.
  static sys::Result<std::unique_ptr<SignIn>> open(const std::string& path);
  static sys::Result<std::unique_ptr<SignIn>> open(const std::string& path, Options options);
  ~SignIn();

  // Whether the request may go on. When not, its reply is written: 401, or 503 while
  // too many password checks wait.
  boost::asio::awaitable<bool> admit(http::ResponseWriter& writer, const http::Request& request);

  // Why admit() said no: no credentials (a browser's first request), a malformed
  // Authorization header, a file that gives no user, an unknown user, a wrong password,
  // too many checks at once (503).
  enum class Refusal { noCredentials, malformed, noUsers, unknownUser, wrongPassword, tooBusy };
  static constexpr std::size_t kRefusalKinds = 6;
  // "no_credentials", "malformed", "no_users", "unknown_user", "wrong_password", "too_busy".
  static std::string_view refusalName(Refusal reason);
  // Requests refused so far for `reason`; any thread.
  std::uint64_t refusals(Refusal reason) const;

  struct State;

 private:
  explicit SignIn(std::unique_ptr<State> state);
  boost::asio::awaitable<void> refresh();

  std::unique_ptr<State> state_;
};

}  // namespace config
