// Fleet mode: many servers sharing one configuration through etcd.
//
// The document lives at PREFIX "config" as its compact JSON text. Every node watches it
// and applies each new revision to its own file through the same crash-safe save
// (SaveConfig), in order, never an older one over a newer; a watch that finds its start
// compacted reads the current value instead. Each node keeps PREFIX "nodes/" NAME under
// a lease of 10 s, kept alive every 3 s, holding its record (nodeRecord). A save on any
// node is a compared put (etcd's transaction on the key's mod revision) against the
// revision the node last applied, or the one the request names; it is answered once
// etcd has committed it and this node's file holds it or a newer one.
//
// A file edited by hand is reported in the record as differing ("file_differs"). The
// next fleet revision overwrites it: the fleet's document is what every node is meant
// to run, and a node that kept a local edit would claim a revision its file doesn't hold.
// Until then it is left alone, reconnections and restarts of etcd included.
//
// When etcd can't be reached or has no quorum, saves fail with 503 and nothing is
// written; the node keeps serving its file, and registers again once etcd answers.
//
// Everything here runs on the etcd client's own thread (etcd::Client): no server loop
// ever waits on etcd, and the agent's state is that thread's alone. Handlers reach it
// through Fleet's coroutines, which resume them on their own loops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/command_line.hpp"
#include "platform/etcd/etcd.hpp"
#include "platform/json/json.hpp"
#include "platform/sys/sys.hpp"

namespace config {

struct FleetOptions {
  std::vector<etcd::Endpoint> endpoints;
  std::string name;     // the node's name: its key under PREFIX "nodes/"
  std::string prefix;   // ends with "/"
  std::string address;  // where this node's page is, "http://host:port/"
  std::string version;  // as -version prints it, without the line feed
  std::string configPath;
  etcd::Limits limits{};
  std::chrono::seconds leaseTime{10};
  std::chrono::milliseconds tick{3000};  // keep-alive, companion and file checks
};

// What a node's record holds, as its key's value: a JSON object with these members in
// this order (applied_at and apply_error null until the first apply).
struct NodeState {
  std::string address;
  std::string version;
  std::int64_t appliedRevision = 0;
  std::optional<std::int64_t> appliedAt;  // Unix seconds of the last apply
  std::optional<std::string> applyError;  // of the last apply that failed, if the last did
  bool fileDiffers = false;
  bool running = false;  // the companion runs, as /api/status counts it
  std::vector<std::int64_t> pids;
};
std::string nodeRecord(const NodeState& state);

// The outcome of a save in fleet mode: the status and the text to answer with.
struct FleetSaved {
  int status = 200;
  std::string message;  // empty on 200
  std::int64_t revision = 0;
};

class Fleet {
 public:
  // Starts the client's thread and the agent; the error says why it couldn't.
  static sys::Result<std::unique_ptr<Fleet>> start(FleetOptions options);
  ~Fleet();

  // A save of `document` (held, an object or null), compared against the revision this
  // node last took in. A request's If-Match (empty: none) must hold on this node's file
  // as its last apply left it, else 412 with nothing written: the file is that revision.
  boost::asio::awaitable<FleetSaved> save(json::CanonicalText document, std::string ifMatch);
  // The body of GET /api/fleet, or a status and text on failure.
  struct Listing {
    int status = 200;
    std::string body;
  };
  boost::asio::awaitable<Listing> list();

  struct Agent;

 private:
  explicit Fleet(std::unique_ptr<Agent> agent);
  std::unique_ptr<Agent> agent_;
};

// The running fleet, or null without -fleet; set once before serving.
Fleet* activeFleet();
void setActiveFleet(Fleet* fleet);

// Where this node's page is reached, for its record: "http://HOST:PORT/" with the
// listener's host, or `hostName` for a listener on every address.
std::string fleetAddress(std::string_view listenAddress, std::uint16_t port,
                         std::string_view hostName);

// Starts fleet mode as the command line asks, for a server listening on `port`; the
// fleet lives until the process ends.
sys::Error startFleet(const CommandLine& line, std::uint16_t port, std::string version);

}  // namespace config
