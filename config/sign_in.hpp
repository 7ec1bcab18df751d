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
// their own, with a bound on those waiting; credentials that passed are remembered as
// keyed digests, so that a signed-in browser's requests don't each pay for a check.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http/http.hpp"
#include "platform/sys/sys.hpp"

namespace config {

class SignIn {
 public:
  // The blocking work that the sign-in runs off the loop.
  enum class Work { lookUp, check };
  // Runs `work` on `pool` and resumes the caller on its own loop with its result. The
  // sign-in's own is http::runOn; a test may put failures in its way.
  using RunOff = std::function<boost::asio::awaitable<bool>(
      Work kind, boost::asio::thread_pool& pool, std::function<bool()> work)>;

  // Reads the user file; an error when it can't be used or gives no user at all.
  static sys::Result<std::unique_ptr<SignIn>> open(const std::string& path);
  static sys::Result<std::unique_ptr<SignIn>> open(const std::string& path, RunOff runOff);
  ~SignIn();

  // Whether the request may go on. When not, its reply is written: 401, or 503 while
  // too many password checks wait.
  boost::asio::awaitable<bool> admit(http::ResponseWriter& writer, const http::Request& request);

  struct State;

 private:
  explicit SignIn(std::unique_ptr<State> state);
  boost::asio::awaitable<void> refresh();

  std::unique_ptr<State> state_;
};

}  // namespace config
