// The /proc line parsers.
//
// Properties: any text either fails to parse or gives a name that lies between its
// first " (" and its last ")" and a pid whose digits begin it; a stat line made from
// fuzzed values (any name bytes, to_chars numbers) reads back as those values; a command
// line split at NUL and joined again is the bytes it came from.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "platform/procfs/procfs.hpp"

namespace {

using fuzzing::require;

std::string decimal(std::uint64_t number) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  return std::string(digits, end);
}

void checkAnyLine(std::string_view line) {
  std::optional<procfs::StatFields> fields = procfs::parseStat(line);
  if (!fields) return;
  std::size_t open = line.find(" (");
  std::size_t close = line.rfind(')');
  require(fields->name == line.substr(open + 2, close - open - 2),
          "the name is not between the parentheses");
  require(line.substr(0, open) == decimal(static_cast<std::uint64_t>(fields->pid)),
          "the pid is not the line's start");
}

void checkMadeLine(FuzzedDataProvider& input) {
  auto pid = input.ConsumeIntegralInRange<pid_t>(1, 0x7fffffff);
  std::string name = input.ConsumeRandomLengthString(80);
  // The kernel's state letters, and any other letter.
  char state = static_cast<char>(input.ConsumeIntegralInRange<int>('A', 'Z') +
                                 (input.ConsumeBool() ? 'a' - 'A' : 0));
  std::uint64_t start = input.ConsumeIntegral<std::uint64_t>();
  std::string line = decimal(static_cast<std::uint64_t>(pid)) + " (" + name + ") " + state;
  for (int field = 4; field <= 52; ++field) {
    line += ' ';
    line += field == 22 ? decimal(start) : decimal(input.ConsumeIntegral<std::uint32_t>());
  }
  line += '\n';
  std::optional<procfs::StatFields> fields = procfs::parseStat(line);
  require(fields.has_value(), "a well-formed stat line failed");
  require(fields->pid == pid, "another pid");
  require(fields->name == name, "another name");
  require(fields->state == state, "another state");
  require(fields->startTicks == start, "another start time");
}

void checkCommand(std::string_view bytes) {
  std::vector<std::string> arguments = procfs::splitCommand(bytes);
  require(bytes.empty() == arguments.empty(), "arguments from nothing, or none from bytes");
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += arguments[i];
  }
  if (!bytes.empty() && bytes.back() == '\0') joined += '\0';
  require(joined == bytes, "the arguments don't make the command line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string text = input.ConsumeRandomLengthString(1024);
  checkAnyLine(text);
  checkCommand(text);
  (void)procfs::parseResidentPages(text);
  checkMadeLine(input);
  return 0;
}
