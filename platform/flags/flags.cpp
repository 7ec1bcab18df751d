#include "platform/flags/flags.hpp"

#include <algorithm>
#include <utility>

namespace flags {

FlagSet::FlagSet(std::string programName) : programName_(std::move(programName)) {}

void FlagSet::addString(std::string name, std::string* target, std::string defaultValue,
                        std::string help) {
  *target = defaultValue;
  Option option{std::move(name), target, std::move(defaultValue), std::move(help)};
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
    if (!hasValue) {
      if (next == args.size()) {
        return {ParseStatus::Error, "flag needs an argument: -" + name, {}};
      }
      value = args[next++];  // taken whatever it looks like, even "-addr"
    }
    *option->target = std::move(value);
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
    text += " string\n    \t";
    text += option->help;
    text += " (default ";
    text += quote(option->defaultValue);
    text += ")\n";
  }
  return text;
}

}  // namespace flags
