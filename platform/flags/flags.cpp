#include "platform/flags/flags.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace flags {

FlagSet::FlagSet(std::string programName) : programName_(std::move(programName)) {}

namespace {

// The spellings of yes and no that a yes/no option takes after "=".
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::addString(std::string name, std::string* target, std::string defaultValue,
                        std::string help) {
  *target = defaultValue;
  add({std::move(name), target, std::move(defaultValue), std::move(help)});
}

void FlagSet::addBool(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  add({std::move(name), target, defaultValue ? "true" : "false", std::move(help)});
}

void FlagSet::add(Option option) {
  // Registering a name twice replaces the earlier option rather than listing it twice.
  for (Option& existing : options_) {
    if (existing.name == option.name) {
      existing = std::move(option);
      return;
    }
  }
  options_.push_back(std::move(option));
}

const FlagSet::Option* FlagSet::lookup(const std::string& name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult result;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // "", "-" and plain words end the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" is consumed and ends the options
        ++next;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseStatus::Error, "bad flag syntax: " + arg, {}};
    }
    ++next;

    bool hasValue = false;
    std::string value;
    // Searching from the second character keeps a leading '=' out of this path
    // (already rejected above).
    if (std::size_t equals = name.find('=', 1); equals != std::string::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      name.resize(equals);
    }

    const Option* option = lookup(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") return {ParseStatus::Help, {}, {}};
      return {ParseStatus::Error, "flag provided but not defined: -" + name, {}};
    }
    if (bool* const* flag = std::get_if<bool*>(&option->target)) {
      std::optional<bool> on = hasValue ? parseBool(value) : true;
      if (!on) {
        return {ParseStatus::Error,
                "invalid boolean value " + quote(value) + " for -" + name + ": parse error",
                {}};
      }
      **flag = *on;
      continue;
    }
    if (!hasValue) {
      if (next == args.size()) {
        return {ParseStatus::Error, "flag needs an argument: -" + name, {}};
      }
      value = args[next++];  // taken whatever it looks like, even "-addr"
    }
    *std::get<std::string*>(option->target) = std::move(value);
  }
  result.leftover.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const Option& option : options_) sorted.push_back(&option);
  // std::string compares like memcmp, i.e. in byte order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string text = "Usage of " + programName_ + ":\n";
  for (const Option* option : sorted) {
    text += "  -";
    text += option->name;
    if (std::holds_alternative<std::string*>(option->target)) {
      text += " string\n    \t";
      text += option->help;
      text += " (default ";
      text += quote(option->defaultValue);
      text += ")\n";
      continue;
    }
    // A one-letter switch is common enough to keep its help on its own line.
    text += option->name.size() == 1 ? "\t" : "\n    \t";
    text += option->help;
    if (option->defaultValue == "true") text += " (default true)";
    text += "\n";
  }
  return text;
}

}  // namespace flags
