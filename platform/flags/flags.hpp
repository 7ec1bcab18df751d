// Command-line options: a set of text and yes/no options parsed by the usual
// single-dash rules.
//
//   -name value, -name=value, --name value, --name=value    (text)
//   -name, -name=VALUE, --name, --name=VALUE                (yes/no)
//
// A yes/no option never takes the next argument; VALUE is one of 1 t T TRUE true True
// (yes) or 0 f F FALSE false False (no).
//
// Parsing stops (without error) at the first argument that is empty, exactly "-", or
// does not begin with "-"; "--" is consumed and stops parsing. "help" and "h", when not
// defined, are a help request. The last value of a repeated option wins.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace flags {

enum class ParseStatus { Parsed, Help, Error };

struct ParseResult {
  ParseStatus outcome = ParseStatus::Parsed;
  std::string message;                // the error line (without line feed) on Error
  std::vector<std::string> leftover;  // arguments after the options, on Parsed
};

class FlagSet {
 public:
  explicit FlagSet(std::string programName);

  // Registers a text option and sets *target to its default at once.
  void addString(std::string name, std::string* target, std::string defaultValue, std::string help);
  // Registers a yes/no option and sets *target to its default at once.
  void addBool(std::string name, bool* target, bool defaultValue, std::string help);

  // `args` are the arguments after the program name.
  ParseResult parse(const std::vector<std::string>& args);

  // "Usage of NAME:\n" and two lines per option, in byte order of the names: a text
  // option as "  -name string\n    \thelp (default \"x\")\n", a yes/no one as
  // "  -name\n    \thelp\n", with " (default true)" when it is on by default and its
  // help on the first line when the name is one character ("  -v\thelp\n").
  std::string usage() const;

 private:
  struct Option {
    std::string name;
    // Where the value goes, which also says what kind of option it is.
    std::variant<std::string*, bool*> target;
    std::string defaultValue;  // as the usage text shows it
    std::string help;
  };
  void add(Option option);
  const Option* lookup(const std::string& name) const;

  std::string programName_;
  std::vector<Option> options_;
};

// A text between double quotes with \" \\ and escapes for characters that cannot be
// printed (\a \b \f \n \r \t \v, \xNN for bytes of invalid UTF-8, \u/\U for the rest).
std::string quote(const std::string& text);

}  // namespace flags
