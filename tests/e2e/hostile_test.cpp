// Hostile clients against the real binary: smuggling shapes, oversized and endless
// headers, bodies cut short, pipelining floods, resets in the middle of replies, many
// connections at once and clients that dribble their headers. After each attack the
// server answers a normal request and holds no more threads or descriptors than before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/holdings.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace testing_support;
using namespace std::string_literals;
using holdings::Holdings;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// The connection layer's limit on a request's header block.
constexpr std::size_t kHeaderLimit = kMiB;
constexpr int kConcurrentClients = 2000;
constexpr int kDribblingClients = 500;
// Bytes each dribbling client sends, one at a time, before it goes away.
constexpr int kDribbledBytes = 6;
// Descriptors for this test process and the server: the clients above and then some.
constexpr rlim_t kDescriptorLimit = 8192;
// A large file costs nothing on disk when it is sparse.
constexpr off_t kBigFileSize = off_t{1} << 30;
const std::string kPage = "a normal page\n";

// Ends the connection with a reset instead of a close, as a crashed or impatient client.
void reset(RawClient& client) {
  linger abort{1, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.close();
}

// Reads until at least `count` bytes have arrived (or the connection ends).
void receiveAtLeast(RawClient& client, std::size_t count) {
  while (client.pending().size() < count && client.fill()) {
  }
}

// Sends `data` on another thread, for requests larger than what the socket buffers
// hold while the server answers or closes early; failures to send are expected there.
class BackgroundSender {
 public:
  BackgroundSender(int fd, std::string data)
      : fd_(fd), thread_([fd, data = std::move(data)] {
          std::string_view rest = data;
          while (!rest.empty()) {
            ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
          }
        }) {}
  // Waits until everything is sent, for a server that reads it all.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Otherwise the sending side is shut, which ends a send that the server left blocked.
  ~BackgroundSender() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_WR);
    thread_.join();
  }

 private:
  int fd_;
  std::thread thread_;
};

// A server started with room for thousands of descriptors, in a directory with a small
// page, a 1 GiB sparse file and a 4 MiB configuration.
class HostileBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::getrlimit(RLIMIT_NOFILE, &savedLimit_);
    descriptorLimit_ = holdings::raiseDescriptorLimit(kDescriptorLimit);
  }
  static void TearDownTestSuite() { ::setrlimit(RLIMIT_NOFILE, &savedLimit_); }

  void SetUp() override {
    if (descriptorLimit_ < kDescriptorLimit) {
      GTEST_SKIP() << "this process may open only " << descriptorLimit_ << " descriptors";
    }
    ::mkdir((dir / "web").c_str(), 0755);
    writeFile(dir / "web/page.txt", kPage);
    writeFile(dir / "web/index.html", "<!doctype html><p>front end</p>");
    int fd = ::open((dir / "web/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::ftruncate(fd, kBigFileSize), 0);
    ::close(fd);
    server = ServerProcess::onFreePort(dir.path(), {}, serverEnvironment(),
                                       {"prlimit", "--nofile=" + std::to_string(kDescriptorLimit)});
    ASSERT_TRUE(canConnect(server->port())) << server->log();
    // The first save creates the blocking pool's threads, and the first read keeps the
    // file open; everything after that is measured against what the server holds now.
    std::string big = "{\"filler\": \"" + std::string(4 * kMiB, 'x') + "\"}";
    ASSERT_EQ(exchange(post("/api/config", big)).status, 200);
    config = readFile(dir / "config.json");
    ASSERT_GT(config.size(), 4 * kMiB);
    EXPECT_EQ(exchange(get("/page.txt")).body, kPage);
    EXPECT_EQ(exchange(get("/api/config")).body, config);
    baseline = holdings::quiescent(server->pid());
  }

  virtual std::vector<std::string> serverEnvironment() const { return {}; }

  // One request on a connection of its own.
  Response exchange(const std::string& request) {
    RawClient client(server->port());
    client.send(request);
    auto r = client.readResponse(request.starts_with("HEAD"));
    EXPECT_TRUE(r) << request.substr(0, 80);
    return r ? *r : Response{};
  }

  // The server answers a normal request and is back to what it held before the attack.
  void expectRecovered() {
    Response r = exchange(get("/page.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kPage);
    Holdings now = holdings::settle(server->pid(), baseline);
    EXPECT_EQ(now, baseline) << "now " << now.text() << ", before " << baseline.text();
    EXPECT_EQ(readFile(dir / "config.json"), config) << "the configuration changed";
    EXPECT_FALSE(server->wait(0)) << server->log();
    // Nothing escaped a connection to its event loop.
    EXPECT_EQ(server->log().find("http: event loop"), std::string::npos) << server->log();
  }

  Holdings current() const { return holdings::holdingsOf(server->pid()); }

  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::string config;
  Holdings baseline;

 private:
  static inline rlimit savedLimit_{};
  static inline rlim_t descriptorLimit_ = 0;
};

// ---- Request smuggling ---------------------------------------------------------------

using HostileFraming = HostileBase;

// A save that must never happen: it follows each ambiguous request on its connection.
const std::string kSmuggled = post("/api/config", "{\"smuggled\": true}");

struct Shape {
  const char* name;
  std::string request;
  int status;
};

TEST_F(HostileFraming, AmbiguousFramingIsRefusedAndNothingFollowsIt) {
  const std::string postHead = "POST /api/config HTTP/1.1\r\nHost: t\r\n";
  const std::string chunked = postHead + "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Shape> shapes = {
      {"length then chunked",
       postHead + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked then length",
       postHead + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", postHead + "Content-Length: 0\r\nContent-Length: 68\r\n\r\n", 400},
      {"length with a sign", postHead + "Content-Length: +2\r\n\r\n{}", 400},
      {"negative length", postHead + "Content-Length: -1\r\n\r\n", 400},
      {"length past 64 bits", postHead + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"coding after chunked", postHead + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"coding without chunked", postHead + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"identity coding", postHead + "Transfer-Encoding: identity\r\n\r\n", 400},
      {"coding then length", postHead + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
       400},
      {"unknown coding", postHead + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice",
       postHead + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"blank before the colon", postHead + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"fold on the first line",
       "POST /api/config HTTP/1.1\r\n Host: t\r\nContent-Length: 0\r\n\r\n", 400},
      {"line ends without CR", "POST /api/config HTTP/1.1\nHost: t\nContent-Length: 0\n\n", 400},
      {"NUL in a value", postHead + "X-A: a\0b\r\nContent-Length: 0\r\n\r\n"s, 400},
      {"chunk size not hex", chunked + "zz\r\n{}\r\n0\r\n\r\n", 400},
      {"negative chunk size", chunked + "-2\r\n{}\r\n0\r\n\r\n", 400},
      {"chunk size past 64 bits", chunked + "10000000000000002\r\n{}\r\n0\r\n\r\n", 400},
      {"chunk size in C syntax", chunked + "0x2\r\n{}\r\n0\r\n\r\n", 400},
      {"chunk longer than its size", chunked + "1\r\n{}\r\n0\r\n\r\n", 400},
      {"chunk lines without CR", chunked + "2\n{}\n0\n\n", 400},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    RawClient client(server->port());
    client.send(shape.request + kSmuggled);
    auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, shape.status) << reply->body;
    // The connection ends with the refusal: nothing after it is read as a request.
    EXPECT_TRUE(client.serverClosed());
    EXPECT_EQ(client.pending(), "");
    EXPECT_EQ(readFile(dir / "config.json"), config);
  }
  expectRecovered();
}

// Folded lines are joined, as RFC 7230 3.2.4 allows, and so mean the same to the
// framing as to everything else: a folded chunked coding is chunked.
TEST_F(HostileFraming, FoldedLinesAreJoinedBeforeTheyMeanAnything) {
  RawClient client(server->port());
  client.send("GET /page.txt HTTP/1.1\r\nHost: t\r\nX-Folded: a\r\n b\r\n\r\n" + get("/page.txt"));
  for (int i = 0; i < 2; ++i) {
    auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kPage);
  }
  client.close();

  RawClient save(server->port());
  save.send(
      "POST /api/config HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
      "8\r\n{\"a\": 1}\r\n0\r\n\r\n");
  auto saved = save.readResponse();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"a\": 1\n}");
  config = readFile(dir / "config.json");
  expectRecovered();
}

// An HTTP/1.0 peer on the way may not know chunked framing: the connection ends after
// such a request, whatever it asked for.
TEST_F(HostileFraming, ChunkedHttp10EndsTheConnection) {
  RawClient client(server->port());
  client.send(
      "POST /page.txt HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n" +
      kSmuggled);
  auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(client.serverClosed());
  EXPECT_EQ(client.pending(), "");
  expectRecovered();
}

// ---- Sizes ---------------------------------------------------------------------------

using HostileSize = HostileBase;

TEST_F(HostileSize, HeaderBlocksPastTheLimitAre431) {
  std::string manyFields;
  for (int i = 0; manyFields.size() <= kHeaderLimit; ++i) {
    manyFields += "X-Field-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  }
  struct Case {
    const char* name;
    std::string request;
  };
  // Just past the limit, so that the rest fits in what a closing connection still reads
  // and the refusal can't be lost to a reset.
  const std::vector<Case> cases = {
      {"request line", get("/" + std::string(kHeaderLimit + 64 * kKiB, 'a'))},
      {"many fields", get("/page.txt", manyFields)},
      {"one field",
       get("/page.txt", "X-Big: " + std::string(kHeaderLimit + 64 * kKiB, 'v') + "\r\n")},
      // Beast keeps a field in 16-bit lengths: one past that is refused, not dropped.
      {"a field past 64 KiB", get("/page.txt", "X-Long: " + std::string(70000, 'v') + "\r\n")},
      {"a name past 64 KiB", get("/page.txt", std::string(70000, 'X') + ": v\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port());
    std::optional<Response> reply;
    {
      BackgroundSender sender(client.fd(), c.request);
      reply = client.readResponse();
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431);
    EXPECT_TRUE(client.serverClosed());
  }
  // Below the limits, a long request line and a long field are served.
  for (const std::string& request :
       {get("/page.txt?" + std::string(900 * kKiB, 'q')),
        get("/page.txt", "X-Long: " + std::string(65533, 'v') + "\r\n")}) {
    RawClient client(server->port());
    BackgroundSender sender(client.fd(), request);
    auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kPage);
  }
  expectRecovered();
}

// Headers that never end: the server stops reading at the limit and closes, however much
// more the client pushes.
TEST_F(HostileSize, EndlessHeadersAreCutOffAtTheLimit) {
  std::string endlessFields;
  while (endlessFields.size() < 16 * kMiB) endlessFields += "X-Again: and again\r\n";
  const std::vector<std::string> floods = {
      std::string(16 * kMiB, 'G'),
      "GET /page.txt HTTP/1.1\r\nHost: t\r\nX-Endless: " + std::string(16 * kMiB, 'v'),
      get("/page.txt") + "GET /page.txt HTTP/1.1\r\n" + endlessFields,
  };
  for (const std::string& flood : floods) {
    RawClient client(server->port());
    BackgroundSender sender(client.fd(), flood);
    // The refusal may be overtaken by the reset of a close with unread bytes; either way
    // the connection ends, and nothing but the refusal or the page is ever answered.
    EXPECT_TRUE(client.serverClosed());
    std::string received = client.pending();
    std::regex statusLine("HTTP/1\\.1 (\\d+) ");
    for (std::sregex_iterator it(received.begin(), received.end(), statusLine), end; it != end;
         ++it) {
      EXPECT_TRUE((*it)[1] == "200" || (*it)[1] == "431") << received.substr(0, 300);
    }
  }
  expectRecovered();
}

// ---- Bodies --------------------------------------------------------------------------

using HostileBody = HostileBase;

TEST_F(HostileBody, ABodyShorterThanItsLengthSavesNothing) {
  const std::string head = "POST /api/config HTTP/1.1\r\nHost: t\r\n";
  const std::vector<std::string> cutOff = {
      head + "Content-Length: 1000\r\n\r\n{\"a\": [1, 2",
      head + "Transfer-Encoding: chunked\r\n\r\n100\r\n{\"a\": [1, 2",
      head + "Content-Length: 10000000\r\n\r\n{\"filler\": \"" + std::string(3 * kMiB, 'y'),
  };
  for (const std::string& request : cutOff) {
    // Half-closed: the client still reads the reply.
    RawClient client(server->port());
    BackgroundSender(client.fd(), request).join();
    client.shutdownWrite();
    auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "unexpected EOF\n");
    EXPECT_TRUE(client.serverClosed());
    EXPECT_EQ(readFile(dir / "config.json"), config);

    // Closed outright: nobody is left to read the reply.
    RawClient gone(server->port());
    BackgroundSender(gone.fd(), request).join();
    gone.close();
  }
  // A request for a file with a short body it doesn't read: answered, then closed.
  RawClient client(server->port());
  client.send(get("/page.txt", "Content-Length: 100\r\n") + "only ten b");
  client.shutdownWrite();
  auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kPage);
  EXPECT_TRUE(client.serverClosed());
  expectRecovered();
}

// The server's wait for body bytes, shortened so that the test stays quick.
class HostileStalledBody : public HostileBase {
 protected:
  // Long enough that a sender starved of CPU on a loaded machine is not cut off midway.
  static constexpr int kBodyTimeMs = 3000;
  std::vector<std::string> serverEnvironment() const override {
    return {"CONFIG_SERVER_BODY_TIME_MS=" + std::to_string(kBodyTimeMs)};
  }
};

// Clients that send most of a large body and then stall: once the body time passes,
// their reads fail, nothing is saved and the server lets go of what they cost.
TEST_F(HostileStalledBody, StalledBodiesAreLetGoAndSaveNothing) {
  constexpr std::size_t kSent = 40 * kMiB;
  const std::string request =
      "POST /api/config HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kSent + kMiB) +
      "\r\n\r\n{\"filler\": \"" + std::string(kSent, 'y');
  long residentBefore = holdings::residentKiB(server->pid());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    BackgroundSender(clients.back()->fd(), request).join();
  }
  // What the attack costs while it lasts: the handlers hold what they have read.
  EXPECT_GT(holdings::residentKiB(server->pid()) - residentBefore, long{kSent / 1024});
  for (auto& client : clients) {
    auto reply = client->readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "i/o timeout\n");
    EXPECT_TRUE(client->serverClosed());
  }
  clients.clear();
  expectRecovered();
}

// ---- Pipelining ----------------------------------------------------------------------

using HostilePipelining = HostileBase;

TEST_F(HostilePipelining, ThousandsOfPipelinedRequestsAreAnsweredInOrder) {
  constexpr int kRequests = 3000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    switch (i % 3) {
      case 0:
        requests += get("/page.txt?n=" + std::to_string(i));
        break;
      case 1:
        requests += "HEAD /page.txt HTTP/1.1\r\nHost: t\r\n\r\n";
        break;
      default:
        requests += get("/nothing-" + std::to_string(i));
    }
  }
  RawClient client(server->port());
  BackgroundSender sender(client.fd(), requests);
  for (int i = 0; i < kRequests; ++i) {
    auto reply = client.readResponse(i % 3 == 1);
    ASSERT_TRUE(reply) << "reply " << i;
    switch (i % 3) {
      case 0:
        ASSERT_EQ(reply->body, kPage) << "reply " << i;
        break;
      case 1:
        ASSERT_EQ(reply->status, 200) << "reply " << i;
        ASSERT_EQ(reply->header("content-length"), std::to_string(kPage.size()));
        break;
      default:
        ASSERT_EQ(reply->status, 404) << "reply " << i;
    }
  }
  sender.join();
  EXPECT_EQ(client.pending(), "");
  client.close();
  expectRecovered();
}

// A client that pipelines requests for large replies and never reads them: the server
// stops when the socket is full and lets go once the client is gone.
TEST_F(HostilePipelining, AFloodThatNeverReadsItsRepliesIsLetGo) {
  const std::vector<std::string> floods = {get("/big.bin"), get("/api/config"),
                                           post("/api/config", "{\"x\": 1") + get("/api/config")};
  for (const std::string& request : floods) {
    SCOPED_TRACE(request);
    RawClient client(server->port());
    ::fcntl(client.fd(), F_SETFL, O_NONBLOCK);
    std::string many;
    for (int i = 0; i < 2000; ++i) many += request;
    std::string_view rest = many;
    // Until the server stops reading (the buffers both ways are full), bounded.
    for (int idle = 0; idle < 50 && !rest.empty();) {
      ssize_t n = ::send(client.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        idle = 0;
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The server holds the connection while its replies wait for room.
    EXPECT_TRUE(
        fake_programs::waitFor([&] { return current().descriptors > baseline.descriptors; }));
    reset(client);
  }
  expectRecovered();
}

// ---- Resets --------------------------------------------------------------------------

using HostileReset = HostileBase;

TEST_F(HostileReset, ResetsInTheMiddleOfRepliesFilesAndBodies) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    {  // in the middle of a large file
      RawClient client(server->port());
      client.send(get("/big.bin"));
      receiveAtLeast(client, 256 * kKiB);
      reset(client);
    }
    {  // in the middle of a multipart range reply from the file
      RawClient client(server->port());
      client.send(get("/big.bin", "Range: bytes=0-99999999,200000000-299999999,-5\r\n"));
      receiveAtLeast(client, 64 * kKiB);
      reset(client);
    }
    {  // in the middle of a large reply from memory, the configuration
      RawClient client(server->port());
      client.send(get("/api/config"));
      receiveAtLeast(client, 64 * kKiB);
      reset(client);
    }
    {  // before any reply
      RawClient client(server->port());
      client.send(get("/big.bin") + get("/api/config"));
      reset(client);
    }
    {  // in the middle of a request body
      RawClient client(server->port());
      client.send(
          "POST /api/config HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n"
          "{\"cut\": \"" +
          std::string(500 * kKiB, 'c'));
      reset(client);
    }
  }
  expectRecovered();
}

// ---- Many clients --------------------------------------------------------------------

using HostileConcurrency = HostileBase;

TEST_F(HostileConcurrency, TwoThousandConnectionsAtOnce) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConcurrentClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->connected()) << "client " << i;
  }
  for (auto& client : clients) ASSERT_TRUE(client->send(get("/page.txt")));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto reply = clients[i]->readResponse();
    ASSERT_TRUE(reply) << "client " << i;
    ASSERT_EQ(reply->body, kPage) << "client " << i;
  }
  // Every connection is open at once, kept alive after its reply.
  EXPECT_GE(current().descriptors, baseline.descriptors + kConcurrentClients);
  // Each asks again, so that none was dropped meanwhile.
  for (auto& client : clients) ASSERT_TRUE(client->send(get("/page.txt")));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto reply = clients[i]->readResponse();
    ASSERT_TRUE(reply) << "client " << i;
    ASSERT_EQ(reply->body, kPage) << "client " << i;
  }
  clients.clear();
  expectRecovered();
}

// Clients that send their headers a byte at a time hold a connection each, and nothing
// more: the server goes on answering others meanwhile.
TEST_F(HostileConcurrency, FiveHundredClientsDribblingTheirHeaders) {
  const std::string request = get("/page.txt");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kDribblingClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->connected()) << "client " << i;
  }
  for (int byte = 0; byte < kDribbledBytes; ++byte) {
    for (auto& client : clients) ASSERT_TRUE(client->send(request.substr(byte, 1)));
    Response r = exchange(get("/page.txt"));
    EXPECT_EQ(r.body, kPage) << "after byte " << byte;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(current().descriptors, baseline.descriptors + kDribblingClients);
  // Nothing was answered: no header block is complete.
  for (auto& client : clients) EXPECT_TRUE(client->quietFor(0));
  clients.clear();
  expectRecovered();
}

// ---- Ready-made hostile clients (when installed) ---------------------------------------

using HostileTools = HostileBase;

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

std::string withoutColours(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// doona's HTTP cases that need no login pause: long and odd methods, targets, versions
// and header values, and format strings, each on a connection of its own.
TEST_F(HostileTools, Doona) {
  if (!installed("/usr/bin/doona")) GTEST_SKIP() << "doona is not installed";
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer one of doona's cases keeps a loop busy for seconds, which the
  // stall detector reports; the optimised build runs every case within its margin.
  GTEST_SKIP() << "doona runs in the optimised build";
#endif
  constexpr int kCases = 2184;
  CommandResult r =
      runCommand({"/usr/bin/doona", "-m", "HTTP", "-t", "127.0.0.1", "-p",
                  std::to_string(server->port()), "-o", "0", "-M", std::to_string(kCases)},
                 dir.path(), 120000);
  EXPECT_NE(r.out.find("Max requests (" + std::to_string(kCases) + ") completed"),
            std::string::npos)
      << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0) << r.err;
  expectRecovered();
}

// slowhttptest's slow headers (slowloris) and slow bodies (R-U-Dead-Yet), 300
// connections each for a few seconds: its probe must find the service available
// throughout.
TEST_F(HostileTools, SlowHttpTest) {
  if (!installed("/usr/bin/slowhttptest")) GTEST_SKIP() << "slowhttptest is not installed";
  for (const char* mode : {"-H", "-B"}) {
    SCOPED_TRACE(mode);
    std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/page.txt";
    CommandResult r = runCommand({"/usr/bin/slowhttptest", mode, "-c", "300", "-r", "300", "-i",
                                  "1", "-l", "6", "-s", "8192", "-p", "5", "-u", url},
                                 dir.path(), 60000);
    std::string out = withoutColours(r.out + r.err);
    // Slow headers are held until the test ends; slow bodies get their reply at once and
    // so leave nothing open.
    EXPECT_TRUE(out.find("Exit status: Hit test time limit") != std::string::npos ||
                out.find("Exit status: No open connections left") != std::string::npos)
        << out;
    std::regex available("service available:\\s*(\\S+)");
    int reports = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), available), end; it != end; ++it) {
      ++reports;
      EXPECT_EQ((*it)[1], "YES") << out;
    }
    EXPECT_GT(reports, 0) << out;
  }
  expectRecovered();
}

}  // namespace
