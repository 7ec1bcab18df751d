// Fleet mode against a real etcd on loopback (Debian's etcd-server): nodes are real
// server processes, each with its own directory and file; etcd's own watch history (read
// through its gateway with curl) is the reference for what was committed.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/etcd/etcd.hpp"
#include "platform/json/json.hpp"
#include "platform/text/base64.hpp"
#include "process/fake_programs.hpp"
#include "support/etcd_cluster.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace {

using namespace testing_support;

// Starts real server processes in fleet mode and checks that a configuration saved through one of
// them reaches etcd and the files of the others. A test starts an etcd cluster, then Nodes pointed
// at its endpoints, saves over HTTP and polls with eventually() until files and the /api/fleet
// listing agree. What a node claims is compared with history(), which asks etcd directly. The
// cluster has to be ready before nodes are started, and because nodes apply revisions in their own
// time, another node's file is polled rather than read once. Further tests cover refused saves,
// bad options, lapsed records and lost etcd members.
constexpr const char* kPrefix = "/fleet-test/";

// A server in fleet mode, with its own directory, a short lease and tick.
class Node {
 public:
  // Extra flags in `more` go after the fleet flags. The process is started in the constructor's
  // body, when dir_ already exists, so its path can be handed over.
  Node(const std::string& endpoints, const std::string& name, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-fleet", endpoints,       "-fleet-name",
                                     name,     "-fleet-prefix", kPrefix};
    args.insert(args.end(), more.begin(), more.end());
    // Tests depend on these timings: the lapse test expects a dead node's record gone within 4 s
    // of a 2 s lease, and the hand-edit test sleeps 1 s to let about three 300 ms ticks pass.
    server_ = ServerProcess::onFreePort(
        dir_.path(), args,
        {"CONFIG_SERVER_FLEET_LEASE_SECONDS=2", "CONFIG_SERVER_FLEET_TICK_MS=300",
         "CONFIG_SERVER_FLEET_ATTEMPT_MS=700"});
  }
  std::uint16_t port() const { return server_->port(); }
  std::string file() const { return readFile(dir_ / "config.json"); }
  std::string path() const { return dir_ / "config.json"; }
  ServerProcess& server() { return *server_; }
  // SIGKILL can't be caught, so the node gets no chance to withdraw its record from etcd. Waiting
  // reaps the process, so that it is gone when this returns.
  void kill() { server_->signal(SIGKILL), server_->wait(5000); }

  // Opens a new connection for the request, so no state carries over between calls. A failed send
  // gives nullopt, which callers must tell apart from an HTTP error status.
  std::optional<Response> request(const std::string& raw) const {
    RawClient client(port());
    if (!client.send(raw)) return std::nullopt;
    return client.readResponse();
  }
  std::optional<Response> save(const std::string& body) const {
    return request(post("/api/config", body));
  }
  std::optional<Response> getPath(const std::string& path) const { return request(get(path)); }

 private:
  // Declared before server_, hence destroyed after it: the directory outlasts the object that runs
  // a server in it.
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

// Polls `done` every 20 ms for up to `timeoutMs`.
bool eventually(const std::function<bool()>& done, int timeoutMs = 10000) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // The deadline is looked at only after a failed check, so `done` runs at least once, and a
    // slow `done` can overrun the limit by its own duration.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What the server writes for a compact document (two blanks a level, keys sorted).
std::string indented(const std::string& compact) {
  auto value = json::read(compact);
  std::string out;
  // The writer's result is true on failure, hence EXPECT_FALSE on a call that should succeed.
  EXPECT_FALSE(json::writeIndented(value.value, out, "", "  "));
  return out;
}

// Every value the key took, by revision, from etcd's watch history.
std::map<std::int64_t, std::string> history(EtcdCluster& cluster, const std::string& key) {
  // Keyed by modification revision, so the map's order is the commit order: begin() is the first
  // value and rbegin() the latest. An event seen twice for one revision takes one entry.
  std::map<std::int64_t, std::string> values;
  // Members are asked in turn until one yields events. Stopped ones are passed over, so this also
  // works after a test has killed a member.
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    if (!cluster.member(i).running()) continue;
    std::string body = etcd::wire::watchBody(key, 1);
    // A watch stream has no end of its own, so curl is cut off after one second (-m 1) and what
    // came by then is used. Its exit status is therefore no sign of failure and isn't checked. -N
    // turns off output buffering, so that events aren't held back.
    CommandResult got = runCommand(
        {"curl", "-sN", "-m", "1", "--data-binary", body, cluster.member(i).url() + "/v3/watch"});
    std::size_t at = 0;
    while (at < got.out.size()) {
      std::size_t end = got.out.find('\n', at);
      // The last message may lack its newline; it then runs to the end of the output.
      if (end == std::string::npos) end = got.out.size();
      auto message = etcd::wire::readWatchMessage(got.out.substr(at, end - at));
      for (const etcd::WatchEvent& event : message.value.events) {
        values[event.kv.modRevision] = event.kv.value;
      }
      at = end + 1;
    }
    if (!values.empty()) break;
  }
  return values;
}

// The members of GET /api/fleet, by node name, and the revision.
struct Listing {
  // Stays -1 until a reply has been read, a value no etcd revision has.
  std::int64_t revision = -1;
  std::map<std::string, std::map<std::string, std::string>> nodes;  // member texts
};
// Gives nullopt for a missing reply, a status other than 200 or a body that isn't JSON, so that a
// polling caller simply tries again.
std::optional<Listing> listing(const Node& node) {
  auto reply = node.getPath("/api/fleet");
  if (!reply || reply->status != 200) return std::nullopt;
  auto document = json::read(reply->body);
  if (!document.ok()) return std::nullopt;
  Listing out;
  out.revision = static_cast<std::int64_t>(document.value.find("revision")->asNumber());
  for (const json::Value& entry : document.value.find("nodes")->asArray()) {
    std::map<std::string, std::string> fields;
    for (const json::Member& member : entry.asObject()) {
      std::string text;
      (void)json::writeCompact(member.value, text);
      fields[std::string(member.key.view())] = text;
    }
    // Two entries of the same name would fall together here, so nodes.size() counts distinct
    // names.
    out.nodes[std::string(entry.find("name")->asString())] = fields;
  }
  return out;
}

class FleetTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running at all, so machines without etcd report these
  // tests as skipped, not failed.
  void SetUp() override {
    if (!etcdInstalled()) GTEST_SKIP() << "etcd is not installed";
  }
};

TEST_F(FleetTest, SaveOnOneNodeReachesEveryFileAndIsListed) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ready());
  std::vector<std::unique_ptr<Node>> nodes;
  for (const char* name : {"a", "b", "c"}) {
    nodes.push_back(std::make_unique<Node>(etcd.endpoints(), name));
  }
  std::string compact = R"({"b":[1,2],"a":"x<y"})";
  auto saved = nodes[1]->save(compact);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // Answered only once the saving node's own file holds it.
  EXPECT_EQ(nodes[1]->file(), indented(compact));
  for (auto& node : nodes) {
    EXPECT_TRUE(eventually([&] { return node->file() == indented(compact); })) << node->file();
  }
  auto values = history(etcd, std::string(kPrefix) + "config");
  // One revision for one save: the nodes that applied it did not write it back to etcd.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.begin()->second, R"({"a":"x\u003cy","b":[1,2]})");
  std::int64_t revision = values.begin()->first;
  std::optional<Listing> listed;
  ASSERT_TRUE(eventually([&] {
    listed = listing(*nodes[0]);
    if (!listed || listed->nodes.size() != 3) return false;
    for (auto& [name, fields] : listed->nodes) {
      // A field missing from the listing reads as an empty string through operator[], so it counts
      // as not up to date and the poll goes on.
      if (fields["up_to_date"] != "true") return false;
    }
    return true;
  }));
  EXPECT_EQ(listed->revision, revision);
  EXPECT_EQ(listed->nodes["c"]["applied_revision"], std::to_string(revision));
  EXPECT_EQ(listed->nodes["c"]["address"],
            "\"http://127.0.0.1:" + std::to_string(nodes[2]->port()) + "/\"");
  EXPECT_EQ(listed->nodes["c"]["file_differs"], "false");
  // A companion of this test's own (others may run on the machine): the record shows it
  // as /api/status does.
  TempDir bin;
  // The script only sleeps, long enough to be found as a running process; its pid is then looked
  // for in the text of the node's "pids" member.
  fake_programs::writeScript(bin / "zolveran", "sleep 20");
  Process companion({bin / "zolveran"}, bin.path(), {}, "/dev/null", "/dev/null");
  EXPECT_TRUE(eventually([&] {
    listed = listing(*nodes[2]);
    return listed && listed->nodes["c"]["running"] == "true" &&
           listed->nodes["c"]["pids"].find(std::to_string(companion.pid())) != std::string::npos;
  }));
  // A refused document is refused as without the fleet, and reaches no one.
  auto refused = nodes[0]->save("[1]");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // Still the one value from the first save, so the refused document never got as far as etcd.
  EXPECT_EQ(history(etcd, std::string(kPrefix) + "config").size(), 1u);
}

// /api/fleet's entry in the route table: GET and HEAD, reads, so unguarded; other
// methods 405, and 403 first from another site, as for every route.
TEST_F(FleetTest, FleetRoutePolicy) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ready());
  Node node(etcd.endpoints(), "p");
  struct Case {
    const char* method;
    bool crossSite;
    int status;
  } cases[] = {{"GET", false, 200},    {"HEAD", false, 200}, {"POST", false, 405},
               {"DELETE", false, 405}, {"GET", true, 200},   {"POST", true, 403}};
  for (const Case& c : cases) {
    std::string fields = c.crossSite ? "Sec-Fetch-Site: cross-site\r\n" : "";
    RawClient client(node.port());
    client.send(std::string(c.method) + " /api/fleet HTTP/1.1\r\nHost: t\r\n" + fields +
                "Content-Length: 0\r\n\r\n");
    // A reply to HEAD may announce a length but carries no body; the client has to be told, or it
    // would wait for bytes that don't come.
    auto reply = client.readResponse(std::string(c.method) == "HEAD");
    ASSERT_TRUE(reply) << c.method;
    EXPECT_EQ(reply->status, c.status) << c.method << (c.crossSite ? " cross-site" : "");
  }
}

// If-Match names the file this node holds: a tag of an older file is 412 with the text a
// save without the fleet gives, and nothing reaches etcd.
TEST_F(FleetTest, IfMatchHoldsOnlyOnTheFileAsApplied) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ready());
  Node node(etcd.endpoints(), "m");
  ASSERT_EQ(node.save("{\"v\":1}")->status, 200);
  auto loaded = node.getPath("/api/config");
  ASSERT_TRUE(loaded);
  std::string tag = loaded->header("etag");
  ASSERT_FALSE(tag.empty());
  // Sends a save with the given If-Match value, which Node::save has no way to add.
  auto conditional = [&](const std::string& ifMatch, const std::string& body) {
    return node.request("POST /api/config HTTP/1.1\r\nHost: t\r\nIf-Match: " + ifMatch +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // The tag was read while the file held {"v":1}, so this save passes. It also replaces the file,
  // which makes the same tag stale for the next save.
  auto first = conditional(tag, "{\"v\":2}");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  auto stale = conditional(tag, "{\"v\":3}");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 412);
  EXPECT_EQ(stale->body,
            "someone else has saved the configuration since; load it again before saving\n");
  EXPECT_EQ(node.file(), indented("{\"v\":2}"));
  auto values = history(etcd, std::string(kPrefix) + "config");
  // Values 1 and 2 only: the save answered with 412 added no revision.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values.rbegin()->second, "{\"v\":2}");
  // In HTTP, "*" matches whatever version is current, so this save needs no tag.
  auto any = conditional("*", "{\"v\":4}");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->status, 200);
}

TEST_F(FleetTest, EtcdUnreachableRefusesSavesAndServesTheRest) {
  // A port that was free a moment ago has no listener, so connecting is refused at once instead of
  // timing out.
  std::string dead = "http://127.0.0.1:" + std::to_string(freePort());
  Node node(dead, "lonely");
  // The blank after the colon is not what the server would write for this document in its indented
  // form, so finding the exact text later shows that the file was not rewritten.
  writeFile(node.path(), "{\"kept\": true}");
  auto saved = node.save("{\"new\":1}");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 503);
  // rfind with position 0 can match only at the start, so this compares the beginning and leaves
  // the rest of the message open.
  EXPECT_EQ(saved->body.rfind("the fleet's etcd can't be reached or has no quorum; nothing was "
                              "saved (etcd " +
                                  dead + ": connect: connection refused)",
                              0),
            0u)
      << saved->body;
  EXPECT_EQ(node.file(), "{\"kept\": true}");
  auto read = node.getPath("/api/config");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, "{\"kept\": true}");
  auto status = node.getPath("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // Unlike the configuration and the status, the fleet listing can't be given without etcd, so it
  // is refused.
  auto fleet = node.getPath("/api/fleet");
  ASSERT_TRUE(fleet);
  EXPECT_EQ(fleet->status, 503);
}

// A plain TEST, not the fixture: the options are judged without a running etcd, so this isn't
// skipped where etcd is missing.
TEST(FleetOptions, MalformedValuesAreOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-fleet", "127.0.0.1:2379"},
       "invalid value \"127.0.0.1:2379\" for flag -fleet: \"127.0.0.1:2379\" is not an etcd "
       "client URL of the form http://host:port"},
      {{"-fleet", "http://127.0.0.1:2379,https://127.0.0.1:2380"},
       "invalid value \"http://127.0.0.1:2379,https://127.0.0.1:2380\" for flag -fleet: "
       "\"https://127.0.0.1:2380\" is not an etcd client URL of the form http://host:port"},
      {{"-fleet", "http://127.0.0.1:2379", "-fleet-name", "a/b"},
       "invalid value \"a/b\" for flag -fleet-name: a fleet name can't hold \"/\", blanks or "
       "control characters"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {serverBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandResult ran = runCommand(argv);
    EXPECT_EQ(ran.status, 2) << c.message;
    // Only the first line of the error output is compared, so whatever follows it may change
    // freely.
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), c.message);
  }
  // Without -fleet, the name isn't looked at.
  TempDir dir;
  auto server = ServerProcess::onFreePort(dir.path(), {"-fleet-name", "a/b"});
  EXPECT_TRUE(server->waitUntilListening());
}

TEST_F(FleetTest, WithoutFleetThereIsNoFleetEndpoint) {
  TempDir dir;
  auto server = ServerProcess::onFreePort(dir.path());
  RawClient client(server->port());
  ASSERT_TRUE(client.send(get("/api/fleet")));
  auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
}

TEST_F(FleetTest, KilledNodesRecordLapsesWithItsLease) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ready());
  Node stays(etcd.endpoints(), "stays");
  Node dies(etcd.endpoints(), "dies");
  // Both records must be there before the kill; otherwise a listing with only "stays" could mean
  // that "dies" had not registered yet.
  ASSERT_TRUE(eventually([&] {
    auto listed = listing(stays);
    return listed && listed->nodes.size() == 2;
  }));
  dies.kill();
  auto killed = std::chrono::steady_clock::now();
  // The 8 s limit is wider than the 4 s asserted below, so a late lapse is reported by that check
  // and not as a poll that ran out.
  ASSERT_TRUE(eventually(
      [&] {
        auto listed = listing(stays);
        return listed && listed->nodes.size() == 1 && listed->nodes.count("stays") == 1;
      },
      8000));
  // The lease is 2 s here; etcd checks expiry every 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(4000));
}

TEST_F(FleetTest, NodeStartedAfterManyRevisionsAndACompactionAppliesTheCurrentOne) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ready());
  std::string key = std::string(kPrefix) + "config";
  std::string last;
  std::int64_t revision = 0;
  for (int i = 0; i < 40; ++i) {
    last = "{\"n\":" + std::to_string(i) + "}";
    // Written straight to etcd with no node running, so the node started later can learn the value
    // only from what etcd holds then.
    auto put = etcd.call(0, "/v3/kv/put", etcd::wire::putBody(key, last, 0));
    ASSERT_TRUE(put && put->status == 200);
    revision = std::stoll(EtcdCluster::field(put->body, "revision"));
  }
  // Compacting at the newest revision drops the older values but keeps the current one readable.
  // The new node can't replay the history from its start and has to begin from the current value.
  // The revision is quoted because etcd's JSON gateway writes 64-bit integers as strings.
  auto compacted =
      etcd.call(0, "/v3/kv/compaction", "{\"revision\":\"" + std::to_string(revision) + "\"}");
  ASSERT_TRUE(compacted && compacted->status == 200);
  Node late(etcd.endpoints(), "late");
  EXPECT_TRUE(eventually([&] { return late.file() == indented(last); })) << late.file();
  ASSERT_TRUE(eventually([&] {
    auto listed = listing(late);
    return listed && listed->nodes["late"]["applied_revision"] == std::to_string(revision);
  }));
  // Its saves compare against that revision, so they pass.
  auto saved = late.save("{\"n\":\"after\"}");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
}

TEST_F(FleetTest, HandEditIsReportedAndOverwrittenByTheNextRevision) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ready());
  Node edited(etcd.endpoints(), "edited");
  Node other(etcd.endpoints(), "other");
  ASSERT_EQ(other.save("{\"v\":1}")->status, 200);
  ASSERT_TRUE(eventually([&] { return edited.file() == indented("{\"v\":1}"); }));
  writeFile(edited.path(), "{\"v\": \"by hand\"}");
  // The report travels through etcd: "edited" notices that its file differs, and "other" shows it
  // in its own listing while staying up to date itself.
  ASSERT_TRUE(eventually([&] {
    auto listed = listing(other);
    return listed && listed->nodes["edited"]["file_differs"] == "true" &&
           listed->nodes["edited"]["up_to_date"] == "false" &&
           listed->nodes["other"]["up_to_date"] == "true";
  }));
  // Left alone until a new revision comes: several ticks pass without a write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Comparing the exact text, with its blank after the colon, would also catch a rewrite of the
  // same content in the server's own format.
  EXPECT_EQ(edited.file(), "{\"v\": \"by hand\"}");
  ASSERT_EQ(other.save("{\"v\":2}")->status, 200);
  EXPECT_TRUE(eventually([&] { return edited.file() == indented("{\"v\":2}"); }));
  ASSERT_TRUE(eventually([&] {
    auto listed = listing(other);
    return listed && listed->nodes["edited"]["file_differs"] == "false" &&
           listed->nodes["edited"]["up_to_date"] == "true";
  }));
}

// Saves from several nodes at once, each retried on 412 with what its node now holds;
// returns the bodies acknowledged with 200, and counts the other statuses.
struct Stream {
  // Guards the sets and both counters, which the savers share with the test's thread. leaderKilled
  // is atomic instead, because it is read without the lock.
  std::mutex mutex;
  std::set<std::string> acknowledged;
  std::set<std::string> refused;  // 412, or 503 saying nothing was saved
  std::map<int, int> statuses;
  std::atomic<bool> leaderKilled{false};
  int acknowledgedAfterKill = 0;  // of saves begun after the kill
};
void saveStream(const Node& node, const std::string& name, int count, Stream& stream,
                const std::atomic<bool>& stop) {
  // A new body is sent in each round whatever the last reply was, so name and number identify one
  // save, and a text found in etcd can be traced to a single request.
  for (int i = 0; i < count && !stop; ++i) {
    std::string body = "{\"from\":\"" + name + "\",\"n\":" + std::to_string(i) + "}";
    // Read before the save is sent: a save already under way when the leader is killed must not
    // count as one begun after it.
    bool afterKill = stream.leaderKilled;
    auto reply = node.save(body);
    // Taken only after the reply has come; held during the request, it would make the savers take
    // turns and remove the contention this test needs.
    std::lock_guard lock(stream.mutex);
    // Zero stands for no reply at all. The final check of statuses accepts only 200, 412 and 503,
    // so a dropped connection fails the test.
    int status = reply ? reply->status : 0;
    stream.statuses[status]++;
    if (status == 200) stream.acknowledged.insert(body);
    // A 503 without that phrase goes into neither set, because its save may or may not have been
    // committed and nothing can be asserted about it.
    if (status == 412 ||
        (status == 503 && reply->body.find("nothing was saved") != std::string::npos)) {
      stream.refused.insert(body);
    }
    if (status == 200 && afterKill) stream.acknowledgedAfterKill++;
  }
}

TEST_F(FleetTest, LeaderKilledDuringSavesLosesNoAcknowledgedOneAndNodesConverge) {
  EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.ready());
  std::vector<std::unique_ptr<Node>> nodes;
  for (const char* name : {"n0", "n1", "n2"}) {
    nodes.push_back(std::make_unique<Node>(etcd.endpoints(), name));
  }
  Stream stream;
  std::atomic<bool> stop{false};
  std::vector<std::thread> savers;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // 5000 is only an upper limit; the savers normally end through `stop`. References need
    // std::ref and std::cref, since std::thread copies its arguments.
    savers.emplace_back(saveStream, std::cref(*nodes[i]), "n" + std::to_string(i), 5000,
                        std::ref(stream), std::cref(stop));
  }
  // Waits for ten acknowledged saves, so that the kill falls in the middle of steady traffic and
  // not before it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(stream.mutex);
    return stream.acknowledged.size() >= 10;
  }));
  std::optional<std::size_t> leader = etcd.leader();
  ASSERT_TRUE(leader);
  etcd.stop(*leader, SIGKILL);
  // Set after the leader has been stopped, so a saver that sees it true starts its save after the
  // kill.
  stream.leaderKilled = true;
  // Until ten saves begun after the kill are acknowledged, or 10 s have passed.
  eventually([&] {
    std::lock_guard lock(stream.mutex);
    return stream.acknowledgedAfterKill >= 10;
  });
  stop = true;
  // Once the savers have ended, the sets no longer change and can be read without the lock, and
  // the history read next covers every save they made.
  for (std::thread& saver : savers) saver.join();
  std::string key = std::string(kPrefix) + "config";
  auto values = history(etcd, key);
  std::set<std::string> committed;
  for (auto& [revision, value] : values) committed.insert(value);
  EXPECT_GT(stream.acknowledged.size(), 5u);
  // Two members of three still make a quorum: saves went on after the kill.
  EXPECT_GE(stream.acknowledgedAfterKill, 10);
  for (const std::string& body : stream.acknowledged) {
    // The history holds compact canonical texts: {"from":..,"n":..} is already one.
    EXPECT_EQ(committed.count(body), 1u) << body;
  }
  // A save refused as not saved is nowhere.
  for (const std::string& body : stream.refused) EXPECT_EQ(committed.count(body), 0u) << body;
  // Only 200, 412 (another save came first) and 503 (no quorum for a moment).
  for (auto& [status, count] : stream.statuses) {
    EXPECT_TRUE(status == 200 || status == 412 || status == 503) << status << " x" << count;
  }
  ASSERT_FALSE(values.empty());
  // The value of the highest revision is the one all files must end up with, whichever node saved
  // it.
  std::string last = values.rbegin()->second;
  for (auto& node : nodes) {
    EXPECT_TRUE(eventually([&] { return node->file() == indented(last); })) << node->file();
  }
}

TEST_F(FleetTest, OneMemberDownSavesGoOnTwoDownRefusedThenAllConvergeAndReregister) {
  EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.ready());
  Node a(etcd.endpoints(), "a");
  Node b(etcd.endpoints(), "b");
  etcd.stop(0);
  // Two members of three are a majority, so this save must be committed. With the second one
  // stopped as well, one of three is not enough and the next save is refused.
  auto one = a.save("{\"down\":1}");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200) << one->body;
  EXPECT_TRUE(eventually([&] { return b.file() == indented("{\"down\":1}"); }));
  etcd.stop(1);
  auto two = b.save("{\"down\":2}");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 503) << two->body;
  // A member without quorum takes the request and times out: whether it will be committed
  // is open, and the text says so.
  EXPECT_TRUE(two->body.starts_with("the fleet's etcd has no quorum or did not answer in time; "
                                    "the save may still be committed") ||
              two->body.starts_with("the fleet's etcd can't be reached or has no quorum; "
                                    "nothing was saved"))
      << two->body;
  // Even if that save is still open in etcd, the node's file keeps the last value it applied.
  EXPECT_EQ(b.file(), indented("{\"down\":1}"));
  auto read = b.getPath("/api/config");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  // Long enough for the 2 s leases to lapse while there is no quorum.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  etcd.restart(0);
  etcd.restart(1);
  ASSERT_TRUE(etcd.waitUntilServing());
  std::optional<Response> three;
  // Right after the restart a save may still be refused while the cluster and the node catch up,
  // so it is repeated until one is accepted.
  ASSERT_TRUE(eventually([&] {
    three = b.save("{\"down\":3}");
    return three && three->status == 200;
  }));
  EXPECT_TRUE(eventually([&] { return a.file() == indented("{\"down\":3}"); }));
  // Seen from the other node: both records are present again after the outage, and both files
  // match the current revision.
  ASSERT_TRUE(eventually([&] {
    auto listed = listing(a);
    return listed && listed->nodes.size() == 2 && listed->nodes["a"]["up_to_date"] == "true" &&
           listed->nodes["b"]["up_to_date"] == "true";
  }));
}

}  // namespace
