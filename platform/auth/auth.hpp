// HTTP Basic sign-in's parts that know nothing of the server: the user file (one
// "user:hash" a line, hashes in crypt(3) form), the Authorization header, password
// checks with libxcrypt and their cost, the places that checks share fairly between
// clients, SHA-256 for keyed digests, and comparisons in constant time.
//
// Only slow, salted crypt(3) kinds are accepted: yescrypt "$y$", SHA-512 "$6$" and
// bcrypt "$2b$"/"$2y$". A password in plain text, or a fast or broken kind (DES, "$1$",
// "$apr1$", "{SHA}", "$2a$"), is refused where the file is read.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/sys.hpp"

namespace auth {

// ---- digests

using Digest = std::array<unsigned char, 32>;

// FIPS 180-4 SHA-256, and RFC 2104 HMAC over it.
Digest sha256(std::string_view data);

// SHA-256 of data given in pieces; finish() gives the digest of all added since the
// start or the last finish(), and starts afresh.
class Sha256 {
 public:
  void add(std::string_view data);
  Digest finish();

 private:
  void compress();

  std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block_[64] = {};
  std::size_t filled_ = 0;
  std::uint64_t total_ = 0;
};
Digest hmacSha256(std::string_view key, std::string_view data);

// Lowercase hexadecimal, as sha256sum prints it.
std::string hex(const Digest& digest);

// Whether `a` and `b` hold the same bytes. The time taken depends on their lengths
// alone, never on where they differ.
bool equalInConstantTime(std::string_view a, std::string_view b);

// ---- the Authorization header

struct Credentials {
  std::string user;
  std::string password;
};

// RFC 4648 base64 with the standard alphabet; the "=" padding may be left out. False
// for any other byte, misplaced padding or a length no encoding has.
bool decodeBase64(std::string_view in, std::string& out);

// RFC 7617: "Basic" (any case), blanks, then base64 of user ":" password; the user ends
// at the first colon. Nothing for another scheme, bad base64 or a missing colon.
std::optional<Credentials> parseBasic(std::string_view authorization);

// ---- the user file

// A file larger than this is refused: real ones hold a few lines.
inline constexpr std::size_t kUserFileLimit = 1 << 20;

struct UserEntry {
  std::string name;
  std::string hash;
  int line = 0;
};

// A line that gives no user; its reason never quotes the hash.
struct LineProblem {
  int line = 0;
  std::string reason;
};

struct UserList {
  std::vector<UserEntry> users;  // in file order, names distinct
  std::vector<LineProblem> problems;
};

// Lines end in LF or CRLF. Blank lines and lines whose first non-blank byte is "#" are
// skipped. Otherwise "name:hash", optionally followed by ":" and a comment, as nginx
// reads it; blanks around the line are ignored. A line with no name, no colon, a hash
// of a refused kind or a malformed hash is a problem, and so is a second line for a
// name already given (the first one counts).
UserList parseUserFile(std::string_view text);

// Why `hash` is refused, or "" when it is of an accepted kind and well formed.
std::string hashProblem(std::string_view hash);

// Reads the user file. Refused, as sshd's StrictModes refuses its files: anything but
// a regular file, a file that others (not the owner or the group) may read or write, one
// that its group may write, one owned by anyone but this process's user or root; and a
// file over kUserFileLimit.
sys::Result<std::string> readUserFile(const std::string& path);

// ---- password checks

// Whether `password` hashes to `hash` with crypt_r (the result compared in constant
// time). Costs what the hash's kind costs: tens of milliseconds of CPU for yescrypt,
// so never on an event loop. A password holding a NUL byte never matches.
bool passwordMatches(std::string_view password, const std::string& hash);

// What sets a hash's cost: its kind and parameters, without salt or digest ("$y$j9T$",
// "$6$", "$6$rounds=10000$", "$2b$12$"). For a hash of an accepted kind.
std::string_view hashSetting(std::string_view hash);

// How long one check of `hash` with a wrong password takes on this machine, by the
// steady clock. Blocks for that check.
std::chrono::nanoseconds timeOfCheck(const std::string& hash);

// A hash and what a check of it cost when timed.
struct HashCost {
  std::string hash;
  std::chrono::nanoseconds cost{0};
};

// Of `users`, the hash whose check costs most, and its cost: one hash of each setting is
// timed by `time`, the faster of two runs counted (one run for a setting that takes
// 100 ms or more). Checking an unknown name against it takes as long as the costliest
// known user does. Blocks for those checks; nothing timed when `users` is empty.
HashCost costliestHash(
    const std::vector<UserEntry>& users,
    const std::function<std::chrono::nanoseconds(const std::string&)>& time = timeOfCheck);

// ---- places for password checks

// One check's place among those running or waiting.
struct CheckPlace {
  enum class State { waiting, running, pushedOut, givenBack };
  std::string client;
  State state = State::waiting;  // guarded by the CheckPlaces that gave it
};

// A bounded number of places for checks, shared between clients (the text that names
// one, such as its address). While a place is free any client takes it, so a lone
// client may use them all. When none is free, a client that holds at least two fewer
// places than the client holding the most takes the place of that client's latest check
// that has not started yet, which is pushed out; otherwise it gets none. So a flood from
// one client, or from a few, can't keep the others from being checked. Thread-safe.
class CheckPlaces {
 public:
  explicit CheckPlaces(std::size_t count) : count_(count) {}

  // A place for a check on behalf of `client`, or null when there is none.
  std::shared_ptr<CheckPlace> take(std::string_view client);
  // Marks the check as running; false when it was pushed out or given back meanwhile,
  // and must then not run.
  bool start(CheckPlace& place);
  bool pushedOut(const CheckPlace& place) const;
  // Gives the place back, however the check ended; a second time does nothing.
  void giveBack(CheckPlace& place);
  std::size_t taken() const;

 private:
  const std::size_t count_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CheckPlace>> held_;  // in the order taken
};

}  // namespace auth
