// The package's fail2ban filter run by Debian's own fail2ban-regex over a server's log:
// it must match every sign-in refusal line, each with the client's address, and nothing
// else.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "support/process.hpp"

namespace testing_support {

inline std::string fail2banFilter() {
  const char* source = std::getenv("TEST_SOURCE_DIR");
  return std::string(source ? source : ".") + "/packaging/fail2ban-filter.conf";
}

// The address fail2ban must ban for a log line: the client named after "sign-in refused
// for " (before " via ", without brackets or port); "" for any other line. Read here
// from the line's own form, not with the filter's expression.
inline std::string refusedClient(const std::string& line) {
  // The server's time stamp comes first: "YYYY/MM/DD HH:MM:SS".
  const std::string marker = " sign-in refused for ";
  if (line.size() < 19 + marker.size() || line.compare(19, marker.size(), marker) != 0) return "";
  std::string rest = line.substr(19 + marker.size());
  if (rest.starts_with("[")) return rest.substr(1, rest.find(']') - 1);
  std::string address = rest.substr(0, rest.find_first_of(" ,"));
  // An IPv4 peer carries its port; an IPv6 client before " via " has none.
  if (address.find('.') != std::string::npos) address = address.substr(0, address.find(':'));
  return address;
}

// Runs fail2ban-regex with the filter over `log` and checks that the lines it matched,
// with the address it took from each, are exactly the refusal lines with their clients.
// Returns how many refusal lines there were.
inline int expectFail2banMatchesRefusalsOnly(const std::string& log) {
  std::string expected;
  int refusals = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::string client = refusedClient(line);
    if (client.empty()) continue;
    expected += client + " " + line + "\n";
    ++refusals;
  }
  TempDir dir;
  writeFile(dir / "server.log", log);
  // -r: addresses only, nothing is looked up.
  CommandResult r = runCommand({"fail2ban-regex", "-r", "-e", "UTF-8", "-o", "<ip> <msg>",
                                dir / "server.log", fail2banFilter()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected) << "the log:\n" << log << r.err;
  return refusals;
}

}  // namespace testing_support
