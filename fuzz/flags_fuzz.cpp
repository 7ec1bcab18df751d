// The option parser and quote() on arbitrary arguments.
//
// The input makes a list of the server's own options, each written in one of the four
// forms (-name value, -name=value, --name value, --name=value; for the yes/no option
// -name, --name, -name=SPELLING, --name=SPELLING), then arbitrary arguments. Properties: the same
// options written in other forms parse the same; when the arbitrary part starts with a plain word,
// every option has its last value and the leftover is that part; the arbitrary arguments alone give
// a known outcome whose values and leftover come from the arguments; quote() gives a quoted line of
// UTF-8 without raw control bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/flags/flags.hpp"

namespace {

using fuzzing::require;

constexpr std::array<const char*, 3> kNames = {"config", "addr", "app"};
constexpr std::size_t kMaxArgs = 24;
constexpr const char* kSwitch = "version";
constexpr std::array<const char*, 6> kYes = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::array<const char*, 6> kNo = {"0", "f", "F", "FALSE", "false", "False"};

struct Parsed {
  flags::ParseResult result;
  std::map<std::string, std::string> values;
};

Parsed parse(const std::vector<std::string>& args) {
  flags::FlagSet set("config-server");
  std::array<std::string, kNames.size()> targets;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    set.addString(kNames[i], &targets[i], std::string("default-") + kNames[i], "help");
  }
  bool on = false;
  set.addBool(kSwitch, &on, false, "help");
  Parsed parsed;
  parsed.result = set.parse(args);
  for (std::size_t i = 0; i < kNames.size(); ++i) parsed.values[kNames[i]] = targets[i];
  parsed.values[kSwitch] = on ? "true" : "false";
  return parsed;
}

// The yes/no option in one of its forms: 0 -name, 1 --name (both yes), 2 -name=S,
// 3 --name=S with S a spelling of `on` chosen by `spelling`.
void writeSwitch(std::vector<std::string>& args, int form, bool on, std::size_t spelling) {
  std::string dashes = form % 2 == 0 ? "-" : "--";
  if (form < 2 && on) {
    args.push_back(dashes + kSwitch);
  } else {
    args.push_back(dashes + kSwitch + "=" + (on ? kYes : kNo)[spelling % kYes.size()]);
  }
}

bool yesSpelling(const std::string& text) {
  for (const char* yes : kYes) {
    if (text == yes) return true;
  }
  return false;
}

void writeOption(std::vector<std::string>& args, int form, const std::string& name,
                 const std::string& value) {
  std::string dashes = form < 2 ? "-" : "--";
  if (form % 2 == 0) {
    args.push_back(dashes + name);
    args.push_back(value);
  } else {
    args.push_back(dashes + name + "=" + value);
  }
}

bool plainWord(const std::string& arg) { return arg.size() < 2 || arg[0] != '-'; }

void checkArbitrary(const std::vector<std::string>& args) {
  Parsed parsed = parse(args);
  const flags::ParseResult& r = parsed.result;
  switch (r.outcome) {
    case flags::ParseStatus::Parsed: {
      require(r.message.empty(), "a message without an error");
      require(r.leftover.size() <= args.size(), "more left over than given");
      std::size_t skipped = args.size() - r.leftover.size();
      for (std::size_t i = 0; i < r.leftover.size(); ++i) {
        require(r.leftover[i] == args[skipped + i], "the leftover is not the tail");
      }
      // The switch is on only when an argument turned it on.
      if (parsed.values[kSwitch] == "true") {
        bool turnedOn = false;
        for (std::size_t i = 0; i < skipped && !turnedOn; ++i) {
          if (!args[i].starts_with("-")) continue;
          std::string body = args[i].substr(args[i].starts_with("--") ? 2 : 1);
          std::size_t equals = body.find('=');
          turnedOn = body == kSwitch ||
                     (equals != std::string::npos && body.substr(0, equals) == kSwitch &&
                      yesSpelling(body.substr(equals + 1)));
        }
        require(turnedOn, "the switch is on though no argument turned it on");
      }
      // Every text value is its default, a whole argument, or the text after a "=".
      for (const auto& [name, value] : parsed.values) {
        if (name == kSwitch || value == "default-" + name) continue;
        bool seen = false;
        for (std::size_t i = 0; i < skipped && !seen; ++i) {
          seen = args[i] == value || args[i].ends_with("=" + value);
        }
        require(seen, "a value that no argument gave");
      }
      break;
    }
    case flags::ParseStatus::Error:
      require(r.message.starts_with("bad flag syntax: ") ||
                  r.message.starts_with("flag provided but not defined: -") ||
                  r.message.starts_with("flag needs an argument: -") ||
                  (r.message.starts_with(std::string("invalid boolean value ")) &&
                   r.message.ends_with(std::string(" for -") + kSwitch + ": parse error")),
              "an unknown error message");
      break;
    case flags::ParseStatus::Help: {
      bool asked = false;
      for (const std::string& arg : args) {
        std::string name = arg.substr(0, arg.find('=', 1));
        asked = asked || name == "-h" || name == "--h" || name == "-help" || name == "--help";
      }
      require(asked, "help that nobody asked for");
      break;
    }
  }
}

void checkQuote(const std::string& text) {
  std::string quoted = flags::quote(text);
  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "not quoted");
  require(fuzzing::validUtf8(quoted), "the quoted text is not UTF-8");
  for (unsigned char c : quoted) require(c >= 0x20 && c != 0x7f, "a raw control byte");
  bool plain = true;
  for (unsigned char c : text) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  if (plain) require(quoted == "\"" + text + "\"", "printable ASCII was escaped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> asWritten, rewritten;
  std::map<std::string, std::string> model;
  model[kSwitch] = "false";
  std::size_t options = input.ConsumeIntegralInRange<std::size_t>(0, kMaxArgs / 2);
  for (std::size_t i = 0; i < options; ++i) {
    std::size_t which = input.ConsumeIntegralInRange<std::size_t>(0, kNames.size());
    if (which == kNames.size()) {
      bool on = input.ConsumeBool();
      std::size_t spelling = input.ConsumeIntegral<std::uint8_t>();
      int form = input.ConsumeIntegralInRange(0, 3);
      writeSwitch(asWritten, form, on, spelling);
      writeSwitch(rewritten, (form + 1 + input.ConsumeIntegralInRange(0, 2)) % 4, on,
                  input.ConsumeIntegral<std::uint8_t>());
      model[kSwitch] = on ? "true" : "false";
      continue;
    }
    std::string name = kNames[which];
    std::string value = input.ConsumeRandomLengthString(32);
    int form = input.ConsumeIntegralInRange(0, 3);
    writeOption(asWritten, form, name, value);
    writeOption(rewritten, (form + 1 + input.ConsumeIntegralInRange(0, 2)) % 4, name, value);
    model[name] = value;
  }
  std::vector<std::string> tail;
  while (tail.size() < kMaxArgs && input.remaining_bytes() > 0) {
    tail.push_back(input.ConsumeRandomLengthString(32));
  }
  asWritten.insert(asWritten.end(), tail.begin(), tail.end());
  rewritten.insert(rewritten.end(), tail.begin(), tail.end());

  Parsed a = parse(asWritten);
  Parsed b = parse(rewritten);
  require(a.result.outcome == b.result.outcome, "another form, another outcome");
  if (a.result.outcome == flags::ParseStatus::Parsed) {
    require(a.values == b.values, "another form, other values");
    require(a.result.leftover == b.result.leftover, "another form, another leftover");
  }
  if (tail.empty() || plainWord(tail.front())) {
    require(a.result.outcome == flags::ParseStatus::Parsed, "valid options were refused");
    for (const auto& [name, value] : model) require(a.values[name] == value, "not the last value");
    require(a.result.leftover == tail, "the leftover is not what follows the options");
  }
  checkArbitrary(tail);
  for (const std::string& arg : tail) checkQuote(arg);
  return 0;
}
