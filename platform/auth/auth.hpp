// HTTP Basic sign-in's parts that know nothing of the server: the user file (one
// "user:hash" a line, hashes in crypt(3) form), the Authorization header, password
// checks with libxcrypt, SHA-256 for keyed digests, and comparisons in constant time.
//
// Only slow, salted crypt(3) kinds are accepted: yescrypt "$y$", SHA-512 "$6$" and
// bcrypt "$2b$"/"$2y$". A password in plain text, or a fast or broken kind (DES, "$1$",
// "$apr1$", "{SHA}", "$2a$"), is refused where the file is read.
#pragma once

#include <array>
#include <cstddef>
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

// Reads the user file. Refused: anything but a regular file, a file that others (not
// the owner or the group) may read or write, and a file over kUserFileLimit.
sys::Result<std::string> readUserFile(const std::string& path);

// ---- password checks

// Whether `password` hashes to `hash` with crypt_r (the result compared in constant
// time). Costs what the hash's kind costs: tens of milliseconds of CPU for yescrypt,
// so never on an event loop. A password holding a NUL byte never matches.
bool passwordMatches(std::string_view password, const std::string& hash);

}  // namespace auth
