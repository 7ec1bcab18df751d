/*
 * Loads a list of users from a file of "user:hash" lines. readUserFile opens the file, checks its
 * type, permissions, owner and size, and returns its text; parseUserFile cuts such text into lines
 * and keeps a user or a numbered problem for each line that isn't blank or a comment. Its hashes
 * go through hashProblem, which picks a checker by the prefix. Only the form of a hash is checked,
 * no password is tried. The two halves don't call each other, so a caller hands the text over.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "platform/auth/auth.hpp"

namespace auth {
namespace {

constexpr std::string_view kAccepted = "use yescrypt ($y$), SHA-512 ($6$) or bcrypt ($2b$, $2y$)";

// A carriage return counts as blank, so a file with CRLF line ends parses like one with plain line
// feeds.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The characters of crypt(3)'s base64 ("./0-9A-Za-z").
bool isCryptCharacter(char c) {
  return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

// Gives false for an empty text, so checkers that allow an empty salt test for emptiness first.
bool allCryptCharacters(std::string_view text) {
  for (char c : text) {
    if (!isCryptCharacter(c)) return false;
  }
  return !text.empty();
}

// The fields between "$" signs after the kind's prefix.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> result;
  // Empty fields are kept, which makes the callers' counts exact: "a$b$" gives "a", "b" and "",
  // and an empty text gives one empty field.
  for (;;) {
    std::size_t end = text.find('$');
    result.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return result;
    text.remove_prefix(end + 1);
  }
}

// "$6$" [ "rounds=" N "$" ] salt "$" 86 characters.
bool wellFormedSha512(std::string_view rest) {
  auto parts = fields(rest);
  // Three parts mean a rounds field stands first. It is checked and dropped, so that the salt is
  // parts[0] and the hash parts[1] in both forms.
  if (parts.size() == 3) {
    std::string_view rounds = parts[0];
    if (!rounds.starts_with("rounds=")) return false;
    rounds.remove_prefix(7);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(rounds.data(), rounds.data() + rounds.size(), value);
    // The number must fill the field and fit an unsigned: "rounds=", "rounds=-5" and "rounds=50x"
    // are refused. The value itself isn't used.
    if (ec != std::errc() || end != rounds.data() + rounds.size()) return false;
    parts.erase(parts.begin());
  }
  return parts.size() == 2 && parts[0].size() <= 16 &&
         (parts[0].empty() || allCryptCharacters(parts[0])) && parts[1].size() == 86 &&
         allCryptCharacters(parts[1]);
}

// "$y$" parameters "$" salt "$" 43 characters.
bool wellFormedYescrypt(std::string_view rest) {
  auto parts = fields(rest);
  return parts.size() == 3 && allCryptCharacters(parts[0]) &&
         (parts[1].empty() || allCryptCharacters(parts[1])) && parts[2].size() == 43 &&
         allCryptCharacters(parts[2]);
}

// "$2b$" two-digit cost "$" 22 characters of salt and 31 of hash.
bool wellFormedBcrypt(std::string_view rest) {
  // Salt and hash stand together without a "$", hence one part of 22 + 31 = 53 characters.
  auto parts = fields(rest);
  return parts.size() == 2 && parts[0].size() == 2 && parts[0][0] >= '0' && parts[0][0] <= '3' &&
         parts[0][1] >= '0' && parts[0][1] <= '9' && parts[1].size() == 53 &&
         allCryptCharacters(parts[1]);
}

}  // namespace

// An empty result means the hash is accepted; otherwise it is the reason for refusing it.
std::string hashProblem(std::string_view hash) {
  if (hash.empty()) return "no password hash";
  if (hash.starts_with("$y$")) {
    return wellFormedYescrypt(hash.substr(3)) ? "" : "malformed yescrypt hash";
  }
  if (hash.starts_with("$6$")) {
    return wellFormedSha512(hash.substr(3)) ? "" : "malformed SHA-512 hash";
  }
  if (hash.starts_with("$2b$") || hash.starts_with("$2y$")) {
    return wellFormedBcrypt(hash.substr(4)) ? "" : "malformed bcrypt hash";
  }
  // The refused kind is named only when it is a known one: the text after a "$" might
  // be a password typed in plain text.
  for (std::string_view known : {"$1$", "$apr1$", "$5$", "$2a$", "$2x$", "$7$", "$gy$", "$sha1$",
                                 "$md5", "$3$", "$argon2"}) {
    // "$md5" and "$argon2" lack a closing "$" so that they match their variants too, such as
    // "$argon2id$".
    if (hash.starts_with(known)) {
      return "hash kind " + std::string(known) + " refused; " + std::string(kAccepted);
    }
  }
  if (hash[0] == '$') return "unknown hash kind; " + std::string(kAccepted);
  if (hash[0] == '{') return "scheme in braces refused; " + std::string(kAccepted);
  return "not a crypt(3) hash (a password in plain text, or DES); " + std::string(kAccepted);
}

// A bad line doesn't stop the parse: it is recorded in problems and the lines after it are still
// read.
UserList parseUserFile(std::string_view text) {
  UserList list;
  int number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the numbers agree with those of a
    // text editor.
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    // The last line may lack a line feed. npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;

    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      list.problems.push_back({number, "no colon between user and hash"});
      continue;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    // What follows a second colon is dropped. Blanks around the first colon are kept: "ann:
    // $6$..." has a hash that starts with a space and is refused.
    std::string_view hash = rest.substr(0, rest.find(':'));
    if (name.empty()) {
      list.problems.push_back({number, "no user name"});
      continue;
    }
    if (std::string reason = hashProblem(hash); !reason.empty()) {
      list.problems.push_back({number, std::move(reason)});
      continue;
    }
    bool repeated = false;
    // The first accepted line for a name wins. A line refused above isn't in list.users, so a
    // later correct line for that name still counts.
    for (const UserEntry& user : list.users) repeated = repeated || user.name == name;
    if (repeated) {
      list.problems.push_back({number, "user already given on an earlier line"});
      continue;
    }
    list.users.push_back({std::string(name), std::string(hash), number});
  }
  return list;
}

sys::Result<std::string> readUserFile(const std::string& path) {
  sys::Result<std::string> result;
  // Non-blocking, so that a FIFO put in its place can't hold the reading thread.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    result.error = sys::fileError("open", path, errno);
    return result;
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the checks below hold for the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) {
    result.error = sys::fileError("stat", path, errno);
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.error = sys::Error(path + ": not a regular file");
    return result;
  }
  // One bit for others is enough to refuse: 0640 passes, 0644 doesn't.
  if ((info.st_mode & 007) != 0) {
    result.error =
        sys::Error(path + ": others may read or write it; make it private (chmod o-rwx)");
    return result;
  }
  // Whoever may write the file may let anyone in.
  if ((info.st_mode & 020) != 0) {
    result.error = sys::Error(path + ": its group may write it; make it read-only (chmod g-w)");
    return result;
  }
  uid_t self = ::geteuid();
  // A file of root's is accepted as well, so the server can run as a user who doesn't own it.
  if (info.st_uid != self && info.st_uid != 0) {
    result.error = sys::Error(path + ": owned by uid " + std::to_string(info.st_uid) +
                              ", neither root nor the server's user (uid " + std::to_string(self) +
                              "); chown it");
    return result;
  }
  if (static_cast<std::uint64_t>(info.st_size) > kUserFileLimit) {
    result.error = sys::Error(path + ": larger than 1 MiB");
    return result;
  }
  // Read to the end rather than to the size seen: the file may be rewritten meanwhile.
  sys::Result<std::string> read = sys::readWhole(fd.get(), kUserFileLimit);
  if (!read.ok()) {
    result.error = sys::fileError("read", path, read.error);
    return result;
  }
  // Checked again on the bytes read, as the file may have grown since fstat.
  if (read.value.size() > kUserFileLimit) {
    result.error = sys::Error(path + ": larger than 1 MiB");
    return result;
  }
  return read;
}

}  // namespace auth
