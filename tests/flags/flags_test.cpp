/*
 * Checks how flags::FlagSet binds options to variables, parses argument lists into them and prints
 * its usage text, and how flags::quote escapes a value. Registration writes the default into the
 * caller's variable at once, and parse later overwrites it, so the variables must outlive the set.
 * The argument lists are tables of cases run through parameterized tests, each with a fresh set,
 * and small builder functions fill in the fields a case doesn't care about. Messages and usage are
 * compared byte for byte, so a change in wording or spacing shows up here.
 */
#include "platform/flags/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using flags::ParseStatus;
using Args = std::vector<std::string>;

// The starting texts match none of the defaults, so a default seen after registration must have
// been written by it.
struct Settings {
  std::string configPath = "unset";
  std::string serverAddr = "unset";
  std::string originalApp = "unset";
};

// The server's own option set, registered in the server's order.
flags::FlagSet serverFlags(Settings& settings) {
  // The set is returned by value but holds pointers into the caller's settings, which therefore
  // must outlive it. The options go in as config, addr, app, while the usage text lists them
  // sorted.
  flags::FlagSet set("./config-server");
  set.addString("config", &settings.configPath, "config.json", "path to config file");
  set.addString("addr", &settings.serverAddr, ":45524", "address for config server");
  set.addString("app", &settings.originalApp, "./zolveran", "path to the original app");
  return set;
}

// Which fields count depends on the outcome: message for Error, the settings and leftover for
// Parsed, none for Help.
struct ParseCase {
  Args args;
  ParseStatus outcome;
  std::string message;  // on Error
  // On Parsed:
  std::string configPath;
  std::string serverAddr;
  std::string originalApp;
  // What parse didn't consume, in its original order.
  Args leftover;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ParseCase.
// The brackets make an empty argument visible, as [].
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "args:";
  for (const auto& arg : c.args) *os << " [" << arg << "]";
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesSettingsOrOutcome) {
  const ParseCase& c = GetParam();
  // New for each case, so no value parsed by one case can reach the next.
  Settings settings;
  flags::FlagSet set = serverFlags(settings);
  const flags::ParseResult result = set.parse(c.args);
  // Stops here on a wrong outcome, since the fields compared below would mean nothing for it.
  ASSERT_EQ(result.outcome, c.outcome);
  if (c.outcome == ParseStatus::Error) {
    // The settings are not compared after an error, so the test leaves open whether options before
    // the bad one, such as "-addr :1" ahead of "-nope", have already been stored.
    EXPECT_EQ(result.message, c.message);
    return;
  }
  if (c.outcome == ParseStatus::Help) return;
  EXPECT_EQ(settings.configPath, c.configPath);
  EXPECT_EQ(settings.serverAddr, c.serverAddr);
  EXPECT_EQ(settings.originalApp, c.originalApp);
  EXPECT_EQ(result.leftover, c.leftover);
}

// These repeat the defaults registered in serverFlags and must change together with them.
const std::string kConfig = "config.json";
const std::string kAddr = ":45524";
const std::string kApp = "./zolveran";

// The braces fill ParseCase by position, here and in the two builders below, so reordering its
// fields silently mixes up the texts, which are nearly all strings.
ParseCase parsed(Args args, std::string configPath, std::string serverAddr, std::string originalApp,
                 Args leftover = {}) {
  return {std::move(args),       ParseStatus::Parsed,   "",
          std::move(configPath), std::move(serverAddr), std::move(originalApp),
          std::move(leftover)};
}
ParseCase failed(Args args, std::string message) {
  return {std::move(args), ParseStatus::Error, std::move(message), "", "", "", {}};
}
ParseCase help(Args args) { return {std::move(args), ParseStatus::Help, "", "", "", "", {}}; }

// One and two dashes mean the same, and messages show one. The name ends at the first "=", so
// "-config=a=b.json" gives "a=b.json"; without "=" the next argument is the value, even "--".
// Parsing stops at the first argument that isn't an option, and "extra", "-" or "" stays in
// leftover with all that follows. A "--" also stops it but is dropped, so "-- --" leaves one.
// Three dashes or an empty name are bad syntax, not an unknown option. Names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseTest,
    testing::Values(parsed({}, kConfig, kAddr, kApp),
                    parsed({"-config", "a.json", "--addr", ":9000", "-app=/bin/z"}, "a.json",
                           ":9000", "/bin/z"),
                    parsed({"--config=c.json"}, "c.json", kAddr, kApp),
                    // The value is taken whatever it looks like.
                    parsed({"-config", "-addr", ":9000"}, "-addr", kAddr, kApp, {":9000"}),
                    parsed({"-app", ""}, kConfig, kAddr, ""),
                    parsed({"-app", "--"}, kConfig, kAddr, "--"),
                    parsed({"extra", "-addr", ":9000"}, kConfig, kAddr, kApp,
                           {"extra", "-addr", ":9000"}),
                    parsed({"-addr="}, kConfig, "", kApp), parsed({"-config="}, "", kAddr, kApp),
                    parsed({"-config=a.json", "-config=b.json"}, "b.json", kAddr, kApp),
                    parsed({"-config=a=b.json"}, "a=b.json", kAddr, kApp),
                    parsed({"--", "-x", "y"}, kConfig, kAddr, kApp, {"-x", "y"}),
                    parsed({"-addr", ":1", "--", "--"}, kConfig, ":1", kApp, {"--"}),
                    parsed({"-", "-x"}, kConfig, kAddr, kApp, {"-", "-x"}),
                    parsed({"", "-x"}, kConfig, kAddr, kApp, {"", "-x"}),
                    parsed({"-app", "z", "rest", "-config", "c"}, kConfig, kAddr, "z",
                           {"rest", "-config", "c"}),
                    failed({"-x"}, "flag provided but not defined: -x"),
                    failed({"--x=1"}, "flag provided but not defined: -x"),
                    failed({"-Config", "a"}, "flag provided but not defined: -Config"),
                    failed({"-addr", ":1", "-nope=v=w"}, "flag provided but not defined: -nope"),
                    failed({"-config"}, "flag needs an argument: -config"),
                    failed({"--app"}, "flag needs an argument: -app"),
                    failed({"---x"}, "bad flag syntax: ---x"),
                    failed({"---addr=1"}, "bad flag syntax: ---addr=1"),
                    failed({"-=x"}, "bad flag syntax: -=x"),
                    failed({"--=config"}, "bad flag syntax: --=config"),
                    // An error stops parsing even when a help request follows.
                    failed({"-x", "-h"}, "flag provided but not defined: -x"), help({"-h"}),
                    help({"-help"}), help({"--help"}), help({"--h"}), help({"--help=1"}),
                    help({"-h="}), help({"-addr", ":1", "-help", "-x"})));

// The built-in help applies only to a name nobody registered. Here "-help" takes "me" as its value
// like any text option, while "-h", still unregistered, asks for help.
TEST(Parse, HelpIsAnOrdinaryOptionWhenDefined) {
  std::string helpValue;
  flags::FlagSet set("prog");
  set.addString("help", &helpValue, "", "");
  const flags::ParseResult result = set.parse({"-help", "me"});
  EXPECT_EQ(result.outcome, ParseStatus::Parsed);
  EXPECT_EQ(helpValue, "me");
  EXPECT_EQ(set.parse({"-h"}).outcome, ParseStatus::Help);
}

// Registered as config, addr, app but listed by name. The description goes on a second line after
// four spaces and a tab, with the default quoted at its end.
TEST(Usage, ServerOptionsByteForByte) {
  Settings settings;
  EXPECT_EQ(serverFlags(settings).usage(),
            "Usage of ./config-server:\n"
            "  -addr string\n"
            "    \taddress for config server (default \":45524\")\n"
            "  -app string\n"
            "    \tpath to the original app (default \"./zolveran\")\n"
            "  -config string\n"
            "    \tpath to config file (default \"config.json\")\n");
}

TEST(Usage, ProgramNameAsTypedAndNamesInByteOrder) {
  // The variables are only somewhere to write; their names don't match the options they are bound
  // to.
  std::string a, b, c;
  flags::FlagSet set("/usr/local/bin/my server");
  // Registered out of order on purpose: by byte value 'B' (0x42) comes before 'a' (0x61), so the
  // list reads B, a-b, b. The program name is printed as given, blank included, while defaults are
  // quoted, so the tab in "tab\there" comes out as a backslash and a t.
  set.addString("b", &a, "", "second");
  set.addString("B", &b, "x\"y", "first");  // upper case sorts before lower case
  set.addString("a-b", &c, "tab\there", "middle");
  EXPECT_EQ(set.usage(),
            "Usage of /usr/local/bin/my server:\n"
            "  -B string\n    \tfirst (default \"x\\\"y\")\n"
            "  -a-b string\n    \tmiddle (default \"tab\\there\")\n"
            "  -b string\n    \tsecond (default \"\")\n");
}

// A second registration replaces the variable, the default and the help text together. The first
// variable is no longer bound and keeps "one" even after "-v x" is parsed.
TEST(Register, SetsDefaultAtOnceAndLastRegistrationWins) {
  std::string first = "before", second;
  flags::FlagSet set("p");
  set.addString("v", &first, "one", "h1");
  EXPECT_EQ(first, "one");
  set.addString("v", &second, "two", "h2");
  EXPECT_EQ(second, "two");
  EXPECT_EQ(set.usage(), "Usage of p:\n  -v string\n    \th2 (default \"two\")\n");
  ASSERT_EQ(set.parse({"-v", "x"}).outcome, ParseStatus::Parsed);
  EXPECT_EQ(second, "x");
  EXPECT_EQ(first, "one");
}

// A yes/no option beside a text one: what each argument list leaves in both, or the error.
struct BoolCase {
  // For a case that parses, version, config and leftover hold the expected results; for an error
  // only message is compared.
  Args args;
  ParseStatus outcome;
  std::string message;  // on Error
  bool version = false;
  std::string config;
  Args leftover;
};

void PrintTo(const BoolCase& c, std::ostream* os) {
  *os << "args:";
  for (const auto& arg : c.args) *os << " [" << arg << "]";
}

class BoolTest : public testing::TestWithParam<BoolCase> {};

TEST_P(BoolTest, GivesValueOrError) {
  const BoolCase& c = GetParam();
  bool version = true;  // the default set at registration must replace this
  // Starts empty, so the "config.json" expected in cases without -config proves that registration
  // wrote it.
  std::string config;
  flags::FlagSet set("p");
  set.addBool("version", &version, false, "print the version and exit");
  set.addString("config", &config, "config.json", "path to config file");
  const flags::ParseResult result = set.parse(c.args);
  // As in ParseTest, a wrong outcome ends the case before fields that don't apply to it are
  // compared.
  ASSERT_EQ(result.outcome, c.outcome);
  if (c.outcome == ParseStatus::Error) {
    EXPECT_EQ(result.message, c.message);
    return;
  }
  EXPECT_EQ(version, c.version);
  EXPECT_EQ(config, c.config);
  EXPECT_EQ(result.leftover, c.leftover);
}

// The defaults describe a list that leaves -config alone and nothing over, so a case names only
// what differs. The fourth value, true here and false in off, is the state expected of -version.
BoolCase on(Args args, std::string config = "config.json", Args leftover = {}) {
  return {std::move(args), ParseStatus::Parsed, "", true, std::move(config), std::move(leftover)};
}
BoolCase off(Args args, std::string config = "config.json", Args leftover = {}) {
  return {std::move(args), ParseStatus::Parsed, "", false, std::move(config), std::move(leftover)};
}
// The false and the empty text are only fillers: the test returns before comparing them.
BoolCase refused(Args args, std::string message) {
  return {std::move(args), ParseStatus::Error, std::move(message), false, "", {}};
}

// A bare switch means true, and a value can only come after "=". Exactly twelve spellings are
// taken: 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False. Other mixtures of case fail,
// as "tRUE" does, and blanks are not trimmed, so " 1" fails too. The message shows the value
// through quoting, so a tab reads as \t. A good value earlier in the list doesn't help:
// "-version=1 -version=2" is still an error.
INSTANTIATE_TEST_SUITE_P(
    Values, BoolTest,
    testing::Values(
        off({}), on({"-version"}), on({"--version"}),
        // Every spelling of yes and no, with one or two dashes.
        on({"-version=1"}), on({"-version=t"}), on({"-version=T"}), on({"-version=TRUE"}),
        on({"-version=true"}), on({"--version=True"}), off({"-version=0"}), off({"-version=f"}),
        off({"-version=F"}), off({"-version=FALSE"}), off({"-version=false"}),
        off({"--version=False"}),
        // The last one wins.
        off({"-version", "-version=false"}), on({"-version=0", "-version"}),
        // Never the next argument: "false" is the first leftover, "-config" after it
        // is not an option any more.
        on({"-version", "false"}, "config.json", {"false"}),
        on({"-version", "false", "-config", "x"}, "config.json", {"false", "-config", "x"}),
        on({"-version", "-config", "c.json"}, "c.json"),
        off({"-config", "-version"}, "-version"),  // a text option takes it as its value
        refused({"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"),
        refused({"-version="}, "invalid boolean value \"\" for -version: parse error"),
        refused({"-version=tRUE"}, "invalid boolean value \"tRUE\" for -version: parse error"),
        refused({"--version= 1"}, "invalid boolean value \" 1\" for -version: parse error"),
        refused({"-version=\t"}, "invalid boolean value \"\\t\" for -version: parse error"),
        refused({"-version=1", "-version=2"},
                "invalid boolean value \"2\" for -version: parse error"),
        refused({"-Version"}, "flag provided but not defined: -Version")));

TEST(Usage, EveryOptionOfTheServer) {
  // All the text options share this one variable, and each registration overwrites it, so it ends
  // as "web". The usage still shows each option's own default, so defaults must be kept per option
  // and not read back from the variable.
  std::string text;
  bool version = false;
  flags::FlagSet set("config-server");
  set.addString("config", &text, "config.json", "path to config file");
  set.addString("addr", &text, ":45524", "address for config server");
  set.addString("app", &text, "./zolveran", "path to the original app");
  set.addString("allowed-hosts", &text, "",
                "host names also accepted in the Host header (comma-separated)");
  set.addString("auth-file", &text, "",
                "file of user:hash lines; when set, every request needs HTTP Basic sign-in");
  set.addString("trusted-origins", &text, "",
                "origins trusted to send cross-origin requests, as scheme://host[:port] "
                "(comma-separated)");
  set.addString("trusted-proxies", &text, "",
                "addresses or CIDR ranges of reverse proxies whose X-Forwarded-For names the "
                "client (comma-separated)");
  // A switch has no "string" after its name, and a default of false isn't shown, whereas an empty
  // text default is printed as (default "").
  set.addBool("version", &version, false, "print the version and exit");
  set.addString("web-root", &text, "web", "directory of the front end's files");
  EXPECT_EQ(set.usage(),
            "Usage of config-server:\n"
            "  -addr string\n"
            "    \taddress for config server (default \":45524\")\n"
            "  -allowed-hosts string\n"
            "    \thost names also accepted in the Host header (comma-separated) (default \"\")\n"
            "  -app string\n"
            "    \tpath to the original app (default \"./zolveran\")\n"
            "  -auth-file string\n"
            "    \tfile of user:hash lines; when set, every request needs HTTP Basic sign-in "
            "(default \"\")\n"
            "  -config string\n"
            "    \tpath to config file (default \"config.json\")\n"
            "  -trusted-origins string\n"
            "    \torigins trusted to send cross-origin requests, as scheme://host[:port] "
            "(comma-separated) (default \"\")\n"
            "  -trusted-proxies string\n"
            "    \taddresses or CIDR ranges of reverse proxies whose X-Forwarded-For names the "
            "client (comma-separated) (default \"\")\n"
            "  -version\n"
            "    \tprint the version and exit\n"
            "  -web-root string\n"
            "    \tdirectory of the front end's files (default \"web\")\n");
}

// A switch with a one-letter name keeps its description on the same line after a tab; "quiet"
// needs a second line. Only a default of true is mentioned.
TEST(Usage, SwitchesOnByDefaultAndOneLetterSwitches) {
  bool a = false, b = false, c = false;
  flags::FlagSet set("p");
  set.addBool("quiet", &a, true, "say less");
  set.addBool("v", &b, false, "say more");
  set.addBool("x", &c, true, "trace");
  // a and c began as false, so being true now shows that registration stored the default. b began
  // at its own default and would prove nothing.
  EXPECT_TRUE(a);
  EXPECT_TRUE(c);
  EXPECT_EQ(set.usage(),
            "Usage of p:\n"
            "  -quiet\n    \tsay less (default true)\n"
            "  -v\tsay more\n"
            "  -x\ttrace (default true)\n");
}

// The later registration decides the kind too. As a switch, "-n" doesn't take "rest" as its value,
// so the parse succeeds with flag set, and text keeps the "one" from its own registration.
TEST(Register, AnOptionNamedAgainMayChangeItsKind) {
  std::string text = "before";
  bool flag = false;
  flags::FlagSet set("p");
  set.addString("n", &text, "one", "h1");
  set.addBool("n", &flag, false, "h2");
  EXPECT_EQ(set.usage(), "Usage of p:\n  -n\th2\n");
  ASSERT_EQ(set.parse({"-n", "rest"}).outcome, ParseStatus::Parsed);
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, "one");
}

// The result includes the surrounding double quotes.
struct QuoteCase {
  std::string text;
  std::string quoted;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Escapes) { EXPECT_EQ(flags::quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteTest,
    testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{":45524", R"(":45524")"},
        QuoteCase{"say \"hi\"", R"("say \"hi\"")"}, QuoteCase{"C:\\dir", R"("C:\\dir")"},
        QuoteCase{"a'b `c`", R"("a'b `c`")"}, QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        // Bytes that are not UTF-8: a stray continuation, a truncated sequence, an
        // overlong form, an encoded surrogate, a lead byte past U+10FFFF.
        QuoteCase{"a\x80z", R"("a\x80z")"}, QuoteCase{"\xc3", R"("\xc3")"},
        QuoteCase{"\xe2\x82z", R"("\xe2\x82z")"}, QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, QuoteCase{"\xff", R"("\xff")"},
        // Printable non-ASCII stays as it is, including U+FFFD itself.
        QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""}, QuoteCase{"\xe6\x97\xa5", "\"\xe6\x97\xa5\""},
        QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        // Non-printable runes: C1 control, no-break space, soft hyphen, separators, BOM,
        // private use in the upper planes.
        QuoteCase{"\xc2\x85", R"("\u0085")"}, QuoteCase{"\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"\xc2\xad", R"("\u00ad")"}, QuoteCase{"\xe2\x80\xa8", R"("\u2028")"},
        QuoteCase{"\xe2\x80\xa9", R"("\u2029")"}, QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}));

}  // namespace
