// The sign-in parsers: the user file and the Authorization header.
//
// Properties: every user the file parser gives has a name without a colon and a hash
// of an accepted kind, names are distinct and line numbers rise; CRLF line ends give
// the same result as LF. Credentials encoded as curl does (base64 with or without
// padding, "Basic" in any case) read back exactly; whatever the header, a user read
// from it holds no colon.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "check.hpp"
#include "platform/auth/auth.hpp"

namespace {

using fuzzing::require;

std::string base64(std::string_view data, bool padded) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(data[i]) << 16 |
                          static_cast<unsigned char>(data[i + 1]) << 8 |
                          static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    if (rest == 2) out += kAlphabet[(group >> 6) & 63];
    if (padded) out.append(3 - rest, '=');
  }
  return out;
}

std::string withCrlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void checkUserFile(std::string_view text) {
  auth::UserList list = auth::parseUserFile(text);
  std::set<std::string> names;
  int lastLine = 0;
  for (const auth::UserEntry& user : list.users) {
    require(!user.name.empty() && user.name.find(':') == std::string::npos, "a user's name");
    require(auth::hashProblem(user.hash).empty(), "a user's hash is of an accepted kind");
    require(names.insert(user.name).second, "names are distinct");
    require(user.line > lastLine, "line numbers rise");
    lastLine = user.line;
  }
  auth::UserList crlf = auth::parseUserFile(withCrlf(text));
  require(crlf.users.size() == list.users.size() && crlf.problems.size() == list.problems.size(),
          "CRLF gives the same lines");
  for (std::size_t i = 0; i < list.users.size(); ++i) {
    require(crlf.users[i].name == list.users[i].name && crlf.users[i].hash == list.users[i].hash,
            "CRLF gives the same users");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string user = input.ConsumeRandomLengthString(64);
  std::string password = input.ConsumeRandomLengthString(64);
  bool padded = input.ConsumeBool();
  std::string scheme = input.PickValueInArray({"Basic", "basic", "BASIC", "bAsIc"});
  std::string rest = input.ConsumeRemainingBytesAsString();

  if (user.find(':') == std::string::npos) {
    auto parsed = auth::parseBasic(scheme + " " + base64(user + ":" + password, padded));
    require(parsed && parsed->user == user && parsed->password == password,
            "encoded credentials read back");
  }
  if (auto parsed = auth::parseBasic(rest)) {
    require(parsed->user.find(':') == std::string::npos, "a user holds no colon");
  }
  checkUserFile(rest);
  return 0;
}
