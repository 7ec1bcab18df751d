// The configuration history against the real binary: every write that replaces the
// file is a version with its exact bytes (sha256sum agrees), a file edited by hand is
// kept before the next save, restores are saves, the bounds prune the oldest and never
// the newest, a history that can't be written fails no save, and a kill -9 in the middle
// of a version's write or a torn index loses nothing that was answered.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"
#include "process/fake_programs.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace testing_support;

struct Listed {
  std::uint64_t id = 0;
  std::string action;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::uint64_t> restoredFrom;
  std::size_t requests = 0;
  std::string client;  // "" for null
};

class Server {
 public:
  Server(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env = {})
      : process_(ServerProcess::onFreePort(dir, std::move(args), std::move(env))) {}

  Response send(const std::string& request) {
    RawClient client(process_->port());
    client.send(request);
    std::optional<Response> reply = client.readResponse();
    EXPECT_TRUE(reply) << request.substr(0, 60);
    return reply ? *reply : Response{};
  }
  int save(const std::string& body, const std::string& extra = "") {
    return send("POST /api/config HTTP/1.1\r\nHost: t\r\n" + extra +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
        .status;
  }
  std::vector<Listed> list() {
    Response r = send(get("/api/config/history"));
    EXPECT_EQ(r.status, 200) << r.body;
    sys::Result<json::Value> read = json::read(r.body);
    std::vector<Listed> all;
    if (!read.ok()) {
      ADD_FAILURE() << read.error.text() << ": " << r.body;
      return all;
    }
    for (const json::Value& v : read.value.asArray()) {
      Listed l;
      l.id = static_cast<std::uint64_t>(v.find("id")->asNumber());
      l.action = std::string(v.find("action")->asString());
      l.bytes = static_cast<std::uint64_t>(v.find("bytes")->asNumber());
      l.sha256 = std::string(v.find("sha256")->asString());
      if (!v.find("restored_from")->isNull())
        l.restoredFrom = static_cast<std::uint64_t>(v.find("restored_from")->asNumber());
      l.requests = v.find("requests")->asArray().size();
      if (!v.find("client")->isNull()) l.client = std::string(v.find("client")->asString());
      EXPECT_TRUE(v.find("time")->asString().ends_with("Z"));
      all.push_back(l);
    }
    return all;
  }
  std::string version(std::uint64_t id) {
    Response r = send(get("/api/config/history/" + std::to_string(id)));
    EXPECT_EQ(r.status, 200) << id;
    return r.body;
  }
  std::string statusBody() { return send(get("/api/status")).body; }
  ServerProcess& process() { return *process_; }

 private:
  std::unique_ptr<ServerProcess> process_;
};

std::string sha256sum(const std::string& bytes) {
  TempDir scratch;
  writeFile(scratch / "b", bytes);
  return runCommand({"sha256sum", scratch / "b"}).out.substr(0, 64);
}

std::vector<std::string> actions(const std::vector<Listed>& list) {
  std::vector<std::string> out;
  for (const Listed& l : list) out.push_back(l.action);
  return out;
}

std::string restoreRequest(std::uint64_t id, const std::string& extra = "") {
  return "POST /api/config/history/" + std::to_string(id) + "/restore HTTP/1.1\r\nHost: t\r\n" +
         extra + "Content-Length: 0\r\n\r\n";
}

TEST(History, KeepsEveryWriteEditsByHandAndRestores) {
  TempDir dir;
  writeFile(dir / "config.json", "{\"by\": \"hand\"}\n");
  Server server(dir.path(), {"-history", "hist"});
  ASSERT_EQ(server.save("{\"n\":1}"), 200);
  ASSERT_EQ(server.save("{\"n\":2}"), 200);
  writeFile(dir / "config.json", "not json at all");  // edited by hand
  ASSERT_EQ(server.save("{\"n\":3}"), 200);
  std::vector<Listed> list = server.list();
  EXPECT_EQ(actions(list),
            (std::vector<std::string>{"save", "external", "save", "save", "external"}));
  ASSERT_EQ(list.size(), 5u);
  const std::vector<std::string> bytes = {"{\n  \"n\": 3\n}", "not json at all", "{\n  \"n\": 2\n}",
                                          "{\n  \"n\": 1\n}", "{\"by\": \"hand\"}\n"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, list.size() - i);  // ids count up, listed newest first
    std::string held = server.version(list[i].id);
    EXPECT_EQ(held, bytes[i]) << list[i].id;
    EXPECT_EQ(list[i].bytes, held.size());
    EXPECT_EQ(list[i].sha256, sha256sum(held));
    EXPECT_EQ(list[i].client, list[i].action == "external" ? "" : "127.0.0.1");
  }
  EXPECT_EQ(readFile(dir / "config.json"), bytes[0]);
  // A restore is a save of that version, recorded as one.
  EXPECT_EQ(server.send(restoreRequest(2)).status, 200);
  EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"n\": 1\n}");
  list = server.list();
  EXPECT_EQ(list[0].action, "restore");
  EXPECT_EQ(list[0].restoredFrom, 2u);
  EXPECT_EQ(list[0].sha256, list[list.size() - 2].sha256);
  // Refused restores save nothing.
  struct Refused {
    std::string request;
    int status;
  };
  std::string stale = "If-Match: \"0123456789abcdef0123456789abcdef\"\r\n";
  for (const Refused& r : std::vector<Refused>{
           {restoreRequest(99), 404},
           {restoreRequest(4), 400},  // not JSON: not a document
           {restoreRequest(3, stale), 412},
           {get("/api/config/history/99"), 404},
           {get("/api/config/history/x"), 404},
           {get("/api/config/history/01"), 404},
           {get("/api/config/history/2/restore"), 405},
           {"POST /api/config/history/2 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405},
       }) {
    EXPECT_EQ(server.send(r.request).status, r.status) << r.request;
  }
  EXPECT_EQ(server.list().size(), list.size());
  EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"n\": 1\n}");
}

TEST(History, AGroupOfSavesIsOneVersionThatListsEveryAnsweredSave) {
  TempDir dir;
  Server server(dir.path(), {"-history", "hist"});
  constexpr int kSaves = 32;
  std::vector<int> statuses(kSaves);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSaves; ++i) {
    clients.emplace_back(
        [&, i] { statuses[i] = server.save("{\"n\":" + std::to_string(i) + "}"); });
  }
  for (std::thread& client : clients) client.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  std::vector<Listed> list = server.list();
  std::size_t answered = 0;
  for (const Listed& l : list) answered += l.requests;
  EXPECT_EQ(answered, static_cast<std::size_t>(kSaves));
  EXPECT_LE(list.size(), static_cast<std::size_t>(kSaves));
  EXPECT_EQ(server.version(list[0].id), readFile(dir / "config.json"));
}

TEST(History, BoundsPruneTheOldestAndNeverTheNewest) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> bodies;
    std::vector<std::uint64_t> kept;  // ids, newest first
  };
  const std::string big = "{\"a\":\"" + std::string(300, 'x') + "\"}";
  const std::vector<Case> cases = {
      {{"-history-max-versions", "3"},
       {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}", "{\"n\":5}"},
       {5, 4, 3}},
      // Each version is 12 bytes: 40 bytes hold three.
      {{"-history-max-bytes", "40"},
       {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}"},
       {4, 3, 2}},
      {{"-history-max-bytes", "40"}, {"{\"n\":1}", big}, {2}},  // larger than the bound alone
      {{"-history-max-versions", "1"}, {"{\"n\":1}", "{\"n\":2}"}, {2}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-history", "hist"});
    Server server(dir.path(), args);
    for (const std::string& body : c.bodies) ASSERT_EQ(server.save(body), 200);
    std::vector<std::uint64_t> ids;
    for (const Listed& l : server.list()) ids.push_back(l.id);
    EXPECT_EQ(ids, c.kept) << c.args[0] << " " << c.args[1];
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "hist/versions")) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, c.kept.size()) << "the pruned versions' files are gone";
  }
}

// A history that can't be written fails no save; it is logged once and shown in
// /api/status until a write works again.
TEST(History, AHistoryThatCantBeWrittenFailsNoSave) {
  TempDir dir;
  std::filesystem::create_directories(dir / "hist");
  bool tmpfs =
      ::geteuid() == 0 && ::mount("tmpfs", (dir / "hist").c_str(), "tmpfs", 0, "size=64k") == 0;
  Server server(dir.path(), {"-history", "hist"});
  if (tmpfs) {
    // A full disk: ballast fills the history's file system; the configuration lies
    // elsewhere.
    writeFile(dir / "hist/ballast", std::string(64 << 10, 'b'));
  } else {
    // Without root: a file where the versions' directory should be.
    std::filesystem::remove_all(dir / "hist/versions");
    writeFile(dir / "hist/versions", "");
  }
  EXPECT_EQ(server.save("{\"n\":1}"), 200);
  EXPECT_EQ(server.save("{\"n\":2}"), 200);
  EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"n\": 2\n}");
  std::string status = server.statusBody();
  EXPECT_NE(status.find(tmpfs ? "no space left on device" : "not a directory"), std::string::npos)
      << status;
  std::string log = server.process().log();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("saves go on without it", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  // Room again: the next write works and the error goes.
  if (tmpfs) {
    std::filesystem::remove(dir / "hist/ballast");
  } else {
    std::filesystem::remove(dir / "hist/versions");
  }
  EXPECT_EQ(server.save("{\"n\":3}"), 200);
  EXPECT_NE(server.statusBody().find("\"history\":{\"enabled\":true,\"error\":null}"),
            std::string::npos);
  EXPECT_EQ(server.list().front().action, "save");
  server.process().signal(SIGKILL);
  server.process().wait();
  if (tmpfs) ::umount2((dir / "hist").c_str(), MNT_DETACH);
}

bool hasFile(const std::string& directory, const std::string& prefix) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// Killed in the middle of a version's write, then started again: every answered save
// is listed as it was, nothing half-written is, and saving goes on.
TEST(History, AKillInTheMiddleOfAVersionsWriteLosesNothingAnswered) {
  struct Step {
    const char* pause;
    const char* appears;      // the file whose appearance says the write has reached it
    std::size_t listedAfter;  // versions listed once started again
  };
  for (const Step& step : {Step{"piece", "tmp-", 2}, Step{"index", "3", 3}}) {
    TempDir dir;
    std::vector<Listed> answered;
    {
      Server server(dir.path(), {"-history", "hist"});
      ASSERT_EQ(server.save("{\"n\":1}"), 200);
      ASSERT_EQ(server.save("{\"n\":2}"), 200);
      answered = server.list();
    }
    {
      Server paused(dir.path(), {"-history", "hist"},
                    {std::string("CONFIG_SERVER_HISTORY_PAUSE=") + step.pause + ":30000"});
      std::uint16_t port = paused.process().port();
      std::thread stalled([port] {
        RawClient client(port);
        client.send(post("/api/config", "{\"n\":3}"));
        (void)client.readResponse();  // none: the server is killed first
      });
      EXPECT_TRUE(fake_programs::waitFor([&] {
        return hasFile(dir / "hist/versions", step.appears);
      })) << step.pause;
      paused.process().signal(SIGKILL);
      paused.process().wait();
      stalled.join();
    }
    Server again(dir.path(), {"-history", "hist"});
    std::vector<Listed> list = again.list();
    ASSERT_EQ(list.size(), step.listedAfter) << step.pause;
    for (std::size_t i = 0; i < answered.size(); ++i) {
      const Listed& was = answered[i];
      const Listed& now = list[list.size() - answered.size() + i];
      EXPECT_EQ(now.id, was.id);
      EXPECT_EQ(now.sha256, was.sha256);
      EXPECT_EQ(now.requests, was.requests);
    }
    EXPECT_FALSE(hasFile(dir / "hist/versions", "tmp-")) << step.pause;
    // Killed before its rename, the file still holds the second save.
    if (std::string(step.pause) == "piece") {
      EXPECT_EQ(readFile(dir / "config.json"), "{\n  \"n\": 2\n}");
    }
    ASSERT_EQ(again.save("{\"n\":4}"), 200);
    EXPECT_GT(again.list().front().id, list.front().id);
  }
}

// Started again, the history and the activity record are as they were; a torn index
// is made again from the version files.
TEST(History, SurvivesARestartAndATornIndex) {
  TempDir dir;
  std::vector<Listed> before;
  std::string activity;
  std::filesystem::create_directories(dir / "empty");
  {
    Server server(dir.path(), {"-history", "hist"}, {"PATH=" + dir / "empty"});
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(server.save("{\"n\":" + std::to_string(i) + "}"), 200);
    // A start that finds no program (PATH is an empty directory): 500, and recorded.
    EXPECT_EQ(
        server.send("POST /api/start HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n").status,
        500);
    before = server.list();
    activity = server.send(get("/api/activity")).body;
    EXPECT_NE(activity.find(R"("action":"start","client":"127.0.0.1","error":"Failed to start)"),
              std::string::npos)
        << activity;
  }
  auto same = [&](const std::vector<Listed>& now) {
    ASSERT_EQ(now.size(), before.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].id, before[i].id);
      EXPECT_EQ(now[i].sha256, before[i].sha256);
      EXPECT_EQ(now[i].bytes, before[i].bytes);
      EXPECT_EQ(now[i].requests, before[i].requests);
      EXPECT_EQ(now[i].client, before[i].client);
    }
  };
  {
    Server again(dir.path(), {"-history", "hist"});
    same(again.list());
    EXPECT_EQ(again.send(get("/api/activity")).body, activity);
  }
  std::string index = readFile(dir / "hist/index");
  for (std::size_t cut : {index.find('\n') + 10, std::size_t{0}}) {
    writeFile(dir / "hist/index", index.substr(0, cut));
    Server torn(dir.path(), {"-history", "hist"});
    same(torn.list());
  }
}

}  // namespace
