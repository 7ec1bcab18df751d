// Sign-in whose work off the loop fails (the look at the user file, a password check):
// the request in hand gets the connection's 500, and the sign-in gives back what the
// work held, so that later requests are checked and the file is looked at again.
#include "config/sign_in.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/test_server.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

namespace asio = boost::asio;
using config::SignIn;
using testing_support::InProcessServer;
using testing_support::RawClient;
using testing_support::TempDir;

// openssl passwd -6: "secret" for admin, "other" for second.
const std::string kAdmin =
    "admin:$6$saltsaltsalt$PMWE8DTlam1JU37Piyk43bHcMxTJq6sgu5DKB0/"
    "tGPjanN35jcY68QkpDfPFUGPWX5uCxIQkSPzMmqEiVNgts.";
const std::string kSecond =
    "second:$6$othersalt$eMcU/"
    "nJ8pRnR7JyhmYydf4xIZpFEZN9gbUjJ67B9PG9TZgoBq5B5mUj.2afJl1okAmT9zZv82ieToiVvvaEr50";
const std::string kAdminCredentials = "YWRtaW46c2VjcmV0";   // admin:secret
const std::string kSecondCredentials = "c2Vjb25kOm90aGVy";  // second:other

// Twice the bound on checks waiting at once: places that were not given back would
// make the later ones 503.
constexpr int kFailingChecks = 64;

void writePrivate(const std::string& path, const std::string& content) {
  std::string temporary = path + ".new";
  testing_support::writeFile(temporary, content);
  ::chmod(temporary.c_str(), 0600);
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
}

asio::awaitable<bool> runAsUsual(asio::thread_pool& pool, std::function<bool()> work) {
  co_return co_await http::runOn(pool, sys::handOver(work));
}

// Fails once it has waited, as an operation that goes wrong on the way does.
asio::awaitable<bool> failAfterWaiting() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("the work could not be run");
}

// Runs the sign-in's work as usual, except the first of each kind that the test asks
// to fail; counts what it was given.
struct FailingWork {
  std::atomic<int> lookUpsToFail{0};
  std::atomic<int> checksToFail{0};
  std::atomic<int> lookUps{0};
  std::atomic<int> checks{0};

  SignIn::RunOff runOff() {
    return [this](SignIn::Work kind, asio::thread_pool& pool, std::function<bool()> work) {
      bool lookUp = kind == SignIn::Work::lookUp;
      ++(lookUp ? lookUps : checks);
      std::atomic<int>& toFail = lookUp ? lookUpsToFail : checksToFail;
      if (toFail.fetch_sub(1) > 0) return failAfterWaiting();
      return runAsUsual(pool, std::move(work));
    };
  }
};

class SignInFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writePrivate(users(), kAdmin + "\n");
    auto opened = SignIn::open(users(), work.runOff());
    ASSERT_TRUE(opened.ok()) << opened.error.text();
    signIn = std::move(opened.value);
    server = std::make_unique<InProcessServer>(
        [this](http::ResponseWriter& w, const http::Request& r) -> asio::awaitable<void> {
          if (co_await signIn->admit(w, r)) co_await w.write("signed in");
        });
  }
  void TearDown() override { server.reset(); }

  std::string users() const { return dir / "users"; }

  int statusWith(const std::string& credentials) {
    RawClient client(server->port());
    if (!client.send("GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " + credentials +
                     "\r\nConnection: close\r\n\r\n")) {
      return 0;
    }
    auto reply = client.readResponse();
    return reply ? reply->status : 0;
  }

  TempDir dir;
  FailingWork work;
  std::unique_ptr<SignIn> signIn;
  std::unique_ptr<InProcessServer> server;
};

TEST_F(SignInFailureTest, ChecksThatFailGiveTheirPlacesBack) {
  work.checksToFail = kFailingChecks;
  for (int i = 0; i < kFailingChecks; ++i) ASSERT_EQ(statusWith(kAdminCredentials), 500) << i;
  EXPECT_EQ(statusWith(kAdminCredentials), 200);
  EXPECT_EQ(work.checks.load(), kFailingChecks + 1);
}

// The file is looked at again at most once a second, so this takes two seconds or so.
TEST_F(SignInFailureTest, ALookAtTheFileThatFailsIsTriedAgain) {
  work.lookUpsToFail = 1;
  writePrivate(users(), kAdmin + "\n" + kSecond + "\n");
  int failed = 0;
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = statusWith(kSecondCredentials);
    if (status == 500) ++failed;
    if (status != 500 && status != 200) {
      ASSERT_EQ(status, 401);
    }
  }
  EXPECT_EQ(status, 200) << "the new user was never let in";
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(work.lookUps.load(), 2);
}

}  // namespace
