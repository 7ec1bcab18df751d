// Saves that overlap, against the real binary: each is answered only once its own
// document or a newer one is on disk, a bad body is answered while a save is being
// written, and a write that fails fails every save that waited for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process/fake_programs.hpp"
#include "support/file_system.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace testing_support;

// ---- Many clients saving at once ------------------------------------------------------

constexpr int kClients = 64;
constexpr int kSavesEach = 4;
constexpr int kSaves = kClients * kSavesEach;
const std::string kPadding(1000, 'p');

std::string bodyOf(int id) {
  return "{\"pad\":\"" + kPadding + "\",\"id\":" + std::to_string(id) + "}";
}
std::string savedTextOf(int id) {
  return "{\n  \"id\": " + std::to_string(id) + ",\n  \"pad\": \"" + kPadding + "\"\n}";
}
// The save whose document the file holds whole, or -1.
int savedIdIn(const std::string& text) {
  constexpr std::string_view kKey = "{\n  \"id\": ";
  if (!text.starts_with(kKey)) return -1;
  int id = -1;
  std::from_chars(text.data() + kKey.size(), text.data() + text.size(), id);
  return id >= 0 && id < kSaves && text == savedTextOf(id) ? id : -1;
}

// Each save's moments on one clock shared by all clients: `sent` before its request
// leaves, `answered` once its reply is in. A reply answered before another save was
// sent belongs to an older save than that one, whatever order the server saw.
struct Save {
  long sent = -1;
  long answered = -1;
  int status = 0;
  int onDisk = -1;  // the save whose document the file held when the reply came
};

TEST(SaveGroups, EveryAnsweredSaveIsOnDiskOrSupersededWhenItsReplyArrives) {
  TempDir dir;
  const std::string config = dir / "config.json";
  auto server = ServerProcess::onFreePort(dir.path());
  std::vector<Save> saves(kSaves);
  std::atomic<long> clock{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient client(server->port());
      for (int round = 0; round < kSavesEach; ++round) {
        int id = c * kSavesEach + round;
        Save& save = saves[id];
        save.sent = clock++;
        client.send(post("/api/config", bodyOf(id)));
        std::optional<Response> reply = client.readResponse();
        save.answered = clock++;
        save.status = reply ? reply->status : 0;
        save.onDisk = savedIdIn(readFile(config));
        if (save.status != 200) return;
      }
    });
  }
  for (std::thread& client : clients) client.join();

  for (int id = 0; id < kSaves; ++id) {
    const Save& save = saves[id];
    ASSERT_EQ(save.status, 200) << "save " << id;
    ASSERT_NE(save.onDisk, -1) << "save " << id << ": the file held no whole saved document";
    // Its own document, or one the server can have received after it.
    EXPECT_TRUE(save.onDisk == id || saves[save.onDisk].answered > save.sent)
        << "save " << id << " was answered while the file held save " << save.onDisk
        << ", which had been answered before it was sent";
  }
  // The file ends with the newest save: one that no other save was sent after the
  // reply of, so the last of its client's.
  int last = savedIdIn(readFile(config));
  ASSERT_NE(last, -1);
  EXPECT_EQ(last % kSavesEach, kSavesEach - 1);
  for (int id = 0; id < kSaves; ++id) {
    EXPECT_GT(saves[last].answered, saves[id].sent) << "save " << id << " came after " << last;
  }
  RawClient reader(server->port());
  reader.send(get("/api/config"));
  std::optional<Response> read = reader.readResponse();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, savedTextOf(last));
  EXPECT_EQ(saveTemporaries(dir.path()), std::vector<std::string>{});
}

// ---- A save held in the middle of its write ------------------------------------------

// A save to a named pipe is written in place and, past what the pipe holds, waits in
// write() until the test reads: a save held for as long as the test likes.
class HeldSave {
 public:
  explicit HeldSave(const std::string& pipe) {
    EXPECT_EQ(::mkfifo(pipe.c_str(), 0644), 0) << std::strerror(errno);
    // Open before the server's write, which then needs no reader to arrive.
    fd_ = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
  }
  ~HeldSave() { ::close(fd_); }

  // Waits (bounded) until the server has begun writing into the pipe.
  bool writing() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, RawClient::kDefaultTimeoutMs) == 1;
  }
  // Reads `size` bytes, or what came before the bounded wait ran out.
  std::string read(std::size_t size) {
    std::string text;
    char buffer[65536];
    while (text.size() < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, RawClient::kDefaultTimeoutMs) != 1) break;
      ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, size - text.size()));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // What is in the pipe now, without waiting (no writer has it open then).
  std::string rest() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fd_ = -1;
};

// Larger than a pipe holds, so that its write waits for the reader.
const std::string kHeldValue(1 << 20, 'h');
const std::string kHeldBody = "{\"held\":\"" + kHeldValue + "\"}";
const std::string kHeldText = "{\n  \"held\": \"" + kHeldValue + "\"\n}";

std::unique_ptr<RawClient> sendFrom(std::uint16_t port, const std::string& request) {
  auto client = std::make_unique<RawClient>(port);
  client->send(request);
  return client;
}

TEST(SaveGroups, BadBodiesAreAnsweredWhileASaveIsBeingWritten) {
  TempDir dir;
  HeldSave held(dir / "config.json");
  auto server = ServerProcess::onFreePort(dir.path());
  auto writer = sendFrom(server->port(), post("/api/config", kHeldBody));
  ASSERT_TRUE(held.writing());

  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"[1, 2]", "cannot unmarshal array into the configuration: it must be an object or null\n"},
      {"{\"a\":", "unexpected end of JSON input\n"},
      {"{\"n\": 1e400}", "number 1e400 is out of range\n"},
  };
  for (const Case& c : cases) {
    auto client = sendFrom(server->port(), post("/api/config", c.body));
    std::optional<Response> reply = client->readResponse();
    ASSERT_TRUE(reply) << c.body << ": not answered while the save is held";
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, c.error);
  }
  // Good documents wait for the held save and are then written once, as one group.
  std::vector<std::unique_ptr<RawClient>> waiting;
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(
        sendFrom(server->port(), post("/api/config", "{\"w\":" + std::to_string(i) + "}")));
    texts.push_back("{\n  \"w\": " + std::to_string(i) + "\n}");
  }
  for (auto& client : waiting) EXPECT_TRUE(client->quietFor(200));
  EXPECT_TRUE(writer->quietFor(0));

  EXPECT_TRUE(held.read(kHeldText.size()) == kHeldText);
  std::optional<Response> saved = writer->readResponse();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  for (auto& client : waiting) {
    std::optional<Response> reply = client->readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  std::string group = held.rest();
  EXPECT_TRUE(group == texts[0] || group == texts[1] || group == texts[2]) << group;
}

// While a save is held, the file is changed so that the next write fails: every save
// that waited for that write gets the error it would have got alone, and the file
// stays as it was.
class SaveGroupsFailing : public ::testing::Test {
 protected:
  void expectTheGroupFails(const std::string& directory, const ServerProcess& server,
                           const std::string& expectedError) {
    const std::string config = directory + "/config.json";
    HeldSave held(config);
    auto writer = sendFrom(server.port(), post("/api/config", kHeldBody));
    ASSERT_TRUE(held.writing());
    // The held write goes on into the pipe, under its new name; the group's write finds
    // a plain file.
    ASSERT_EQ(::rename(config.c_str(), (directory + "/pipe").c_str()), 0);
    writeFile(config, kOld);
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(sendFrom(server.port(), post("/api/config", largeDocument(i))));
    }
    for (auto& client : waiting) EXPECT_TRUE(client->quietFor(200));

    EXPECT_TRUE(held.read(kHeldText.size()) == kHeldText);
    std::optional<Response> saved = writer->readResponse();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200);
    for (auto& client : waiting) {
      std::optional<Response> reply = client->readResponse();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 500);
      EXPECT_EQ(reply->body, expectedError + "\n");
    }
    EXPECT_EQ(readFile(config), kOld);
    EXPECT_EQ(saveTemporaries(directory), std::vector<std::string>{});
    // The next save that fits is written.
    auto small = sendFrom(server.port(), post("/api/config", "{\"small\": 1}"));
    std::optional<Response> reply = small->readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(readFile(config), "{\n  \"small\": 1\n}");
  }

  // Indented, far more than the 64 KiB the faults leave room for.
  static std::string largeDocument(int n) {
    return "{\"n\":" + std::to_string(n) + ",\"v\":\"" + std::string(200 * 1024, 'v') + "\"}";
  }

  static constexpr std::size_t kRoom = 64 * 1024;
  const std::string kOld = "{\n  \"old\": true\n}";
  TempDir dir;
};

TEST_F(SaveGroupsFailing, AFileSizeLimitFailsEverySaveOfTheGroup) {
  auto server = ServerProcess::onFreePort(dir.path(), {}, {},
                                          {"prlimit", "--fsize=" + std::to_string(kRoom)});
  expectTheGroupFails(dir.path(), *server, "write config.json: file too large");
  EXPECT_FALSE(server->wait(0)) << server->log();
}

TEST_F(SaveGroupsFailing, AFullFileSystemFailsEverySaveOfTheGroup) {
  SmallTmpfs small(dir / "small", kRoom);
  if (!small.mounted()) GTEST_SKIP() << small.whyNot();
  const std::string& mountPoint = small.path();
  auto server = ServerProcess::onFreePort(dir.path(), {"-config", mountPoint + "/config.json"});
  expectTheGroupFails(mountPoint, *server,
                      "write " + mountPoint + "/config.json: no space left on device");
  EXPECT_FALSE(server->wait(0)) << server->log();
}

}  // namespace
