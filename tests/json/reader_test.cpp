/*
 * Pins down how json::Reader, fed a body in pieces, and json::read, given it in one call, turn
 * JSON text into a Value or an error text. Table-driven tests pass their bodies to readAllWays,
 * which reads each one under several cuts, requires the outcomes to agree and returns the whole
 * read for checking against the table. Under it lies the reader's protocol: feed until done, then
 * finish, then take. Tests of single calls, of many generated bodies or of very long input drive
 * the reader or json::read directly. Error kinds are recognised by their wording, so changed
 * messages must be matched in classify and in the tables.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value_builders.hpp"
#include "platform/json/json.hpp"
#include "support/json_values.hpp"

namespace {

using namespace value_builders;
using json::Value;

// Splitting at every offset costs the square of the length; longer bodies are fed
// whole and one byte at a time only.
constexpr std::size_t kMaxSplitBody = 300;

// What one read produced, in a form that can be compared between differently cut reads of the same
// body.
struct Outcome {
  sys::Result<Value> result;
  // Sum of what the feed calls returned. It includes blanks before the value but not what follows
  // it, so "{}]" gives 2.
  std::size_t consumed = 0;
};

// Feeds the body in two pieces cut at `at` (at == size: one piece and an empty one).
Outcome readSplit(std::string_view body, std::size_t at) {
  // Needs at <= body.size(), since substr throws beyond the end. Both pieces view the caller's
  // body, which has to outlive the call.
  json::Reader reader;
  Outcome out;
  for (std::string_view piece : {body.substr(0, at), body.substr(at)}) {
    // The first piece may already complete the value: "{}]" cut at 2 leaves "]" for a finished
    // reader. It must return 0 there, or the consumed total would depend on the cut.
    if (reader.done()) {
      EXPECT_EQ(reader.feed(piece), 0u) << "a finished reader must consume nothing";
      continue;
    }
    std::size_t n = reader.feed(piece);
    // Stopping short is allowed only together with done(). A caller streaming a body can therefore
    // drop each piece after feeding it, with no leftover to present again.
    if (!reader.done()) {
      EXPECT_EQ(n, piece.size()) << "a reader not done takes the whole piece";
    }
    out.consumed += n;
  }
  // A top-level number such as "12" is settled only here, because more digits could have followed.
  // Calling it on a reader that is already done must change nothing.
  reader.finish();
  out.result = reader.take();
  return out;
}

// Gives the reader no lookahead: each escape, UTF-8 sequence, literal and number longer than a
// byte has to survive between feed calls. The loop ends once the reader is done, yet the total
// still matches readSplit, where a finished reader adds 0. For "1.5." the second point is offered,
// refused with 0, and the total stays 3.
Outcome readBytewise(std::string_view body) {
  json::Reader reader;
  Outcome out;
  for (std::size_t i = 0; i < body.size() && !reader.done(); ++i) {
    out.consumed += reader.feed(body.substr(i, 1));
  }
  reader.finish();
  out.result = reader.take();
  return out;
}

// Compares failed reads as closely as successful ones: the consumed count, the error text and the
// value all have to match, so an error must also stop at the same byte however the body was cut.
// The how text names the cut in the failure message.
void expectSame(const Outcome& whole, const Outcome& other, const std::string& how) {
  EXPECT_EQ(whole.consumed, other.consumed) << how;
  EXPECT_EQ(whole.result.ok(), other.result.ok()) << how;
  EXPECT_EQ(whole.result.error.text(), other.result.error.text()) << how;
  EXPECT_TRUE(json_test::equal(whole.result.value, other.result.value)) << how;
}

// Reads the body whole, then in every other way it can arrive, and checks that the
// outcome never depends on how it was cut.
Outcome readAllWays(std::string_view body) {
  // This read is the reference for the others. It is also the cut at body.size(), which is why the
  // loop below stops one short of it. Its cut at 0 starts with an empty piece, which must leave
  // the reader unchanged.
  Outcome whole = readSplit(body, body.size());
  expectSame(whole, readBytewise(body), "fed one byte at a time");
  if (body.size() <= kMaxSplitBody) {
    for (std::size_t at = 0; at < body.size(); ++at) {
      expectSame(whole, readSplit(body, at), "split at " + std::to_string(at));
    }
  }
  // The one-shot call is compared by error text and value alone; the consumed count comes from the
  // reader.
  sys::Result<Value> direct = json::read(body);
  EXPECT_EQ(direct.error.text(), whole.result.error.text()) << "json::read";
  EXPECT_TRUE(json_test::equal(direct.value, whole.result.value)) << "json::read";
  return whole;
}

// Range means the syntax was fine but a number does not fit a double, so the conformance test
// counts it as accepted syntax.
enum class Kind { Document, Syntax, NoValue, UnexpectedEnd, Range };

// Tests compare these names instead of the enumerators so that a failure prints words. One side of
// the comparison is wrapped in std::string; with two const char pointers EXPECT_EQ would compare
// addresses.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Document:
      return "document";
    case Kind::Syntax:
      return "syntax error";
    case Kind::NoValue:
      return "end of input";
    case Kind::UnexpectedEnd:
      return "unexpected end";
    case Kind::Range:
      return "range error";
  }
  // Reached only by a value outside the enumerators. Without a default case the compiler can warn
  // when a new Kind is not handled above.
  return "?";
}

// The error texts tell the kinds apart; callers see nothing else either.
Kind classify(const sys::Result<Value>& result) {
  // Success is tested first because the texts below have meaning only for a failed read. Exceeding
  // the depth limit counts as a syntax error, not as a kind of its own.
  if (result.ok()) return Kind::Document;
  std::string_view text = result.error.text();
  if (text.starts_with("invalid character ") || text.starts_with("exceeded max depth")) {
    return Kind::Syntax;
  }
  if (text.starts_with("no JSON value")) return Kind::NoValue;
  if (text == "unexpected end of JSON input") return Kind::UnexpectedEnd;
  // The number itself stands between the two fixed parts and may be shortened, so only prefix and
  // suffix are matched.
  if (text.starts_with("number ") && text.ends_with(" is out of range")) return Kind::Range;
  // An unknown wording fails the running test here. The Syntax returned afterwards only satisfies
  // the signature.
  ADD_FAILURE() << "unclassified error text: " << text;
  return Kind::Syntax;
}

// Makes bytes readable in traces and failure messages: printable ASCII passes through, the rest
// becomes a backslash, x and two hex digits. Reading the bytes as unsigned keeps the table index
// in range: 0xC3 gives 12 and 3, hence "\xc3", where a negative char would index before the table.
std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The body is a std::string so that it can hold a zero byte; such a case has to pass its length
// explicitly, as the one with 9 bytes does.
struct ErrorCase {
  std::string body;
  Kind kind;
  std::string text;
};

// Each case checks both the kind and the exact text. The quoted character is the first one that
// cannot continue the input, and the rest of the message names what the reader was in the middle
// of. In {"a":01} the 0 is already a complete number, so the 1 is reported as coming after a
// key:value pair.
TEST(JsonReader, ErrorsSayWhatAndWhere) {
  const std::string noValue = "no JSON value: the body is empty or blank";
  const std::string cutShort = "unexpected end of JSON input";
  // A 1 and 400 zeros, far above the largest double. At 401 characters it is also long enough to
  // show that the message quotes the first 40 and then an ellipsis.
  const std::string longNumber = std::string("1").append(400, '0');
  // Of several numbers out of range, the first in body order is reported, not the first in key
  // order: with "z" holding 3e999 before "a" holding 1e400, the text names 3e999. Size is judged
  // on the whole number: 1000e306 is 1e309 and fails although its exponent alone would fit.
  const std::vector<ErrorCase> cases = {
      {"", Kind::NoValue, noValue},
      {" \t\r\n ", Kind::NoValue, noValue},
      {"{", Kind::UnexpectedEnd, cutShort},
      {"  {\"a\":[1,{\"b\":", Kind::UnexpectedEnd, cutShort},
      {"[1,2", Kind::UnexpectedEnd, cutShort},
      {"{\"a\":\"abc", Kind::UnexpectedEnd, cutShort},
      {"{\"a\":\"\\u00", Kind::UnexpectedEnd, cutShort},
      {"{\"a\":\"\\", Kind::UnexpectedEnd, cutShort},
      {"{\"a\":\"\xE2\x82", Kind::UnexpectedEnd, cutShort},
      {"{\"a\":1", Kind::UnexpectedEnd, cutShort},
      {"{\"a\":tr", Kind::UnexpectedEnd, cutShort},
      {"nul", Kind::UnexpectedEnd, cutShort},
      {"-", Kind::UnexpectedEnd, cutShort},
      {"1.", Kind::UnexpectedEnd, cutShort},
      {"1e", Kind::UnexpectedEnd, cutShort},
      {"1e-", Kind::UnexpectedEnd, cutShort},
      {"{\"a\":1e400", Kind::UnexpectedEnd, cutShort},

      {"\xEF\xBB\xBF{}", Kind::Syntax, "invalid character '\\xef' looking for beginning of value"},
      {"x", Kind::Syntax, "invalid character 'x' looking for beginning of value"},
      {"}", Kind::Syntax, "invalid character '}' looking for beginning of value"},
      {"{\"a\":+1}", Kind::Syntax, "invalid character '+' looking for beginning of value"},
      {"{\"a\":.5}", Kind::Syntax, "invalid character '.' looking for beginning of value"},
      {"{\"a\":NaN}", Kind::Syntax, "invalid character 'N' looking for beginning of value"},
      {"[1,]", Kind::Syntax, "invalid character ']' looking for beginning of value"},
      {"[,1]", Kind::Syntax, "invalid character ',' looking for beginning of value"},
      {"{,}", Kind::Syntax, "invalid character ',' looking for beginning of object key string"},
      {"{'a':1}", Kind::Syntax,
       "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\":1,}", Kind::Syntax,
       "invalid character '}' looking for beginning of object key string"},
      {"{1:1}", Kind::Syntax, "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", Kind::Syntax, "invalid character '1' after object key"},
      {"{\"a\"}", Kind::Syntax, "invalid character '}' after object key"},
      {"{\"a\":1 \"b\":2}", Kind::Syntax, "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", Kind::Syntax, "invalid character ']' after object key:value pair"},
      {"{\"a\":01}", Kind::Syntax, "invalid character '1' after object key:value pair"},
      {"{\"a\":0x1}", Kind::Syntax, "invalid character 'x' after object key:value pair"},
      {"{\"a\":-0.5e+3e}", Kind::Syntax, "invalid character 'e' after object key:value pair"},
      {"[1 2]", Kind::Syntax, "invalid character '2' after array element"},
      {"[1}", Kind::Syntax, "invalid character '}' after array element"},
      {"{\"a\":\"x\ty\"}", Kind::Syntax, "invalid character '\\t' in string literal"},
      {"{\"a\":\"x\ny\"}", Kind::Syntax, "invalid character '\\n' in string literal"},
      {std::string("{\"a\":\"\0\"}", 9), Kind::Syntax,
       "invalid character '\\x00' in string literal"},
      {"{\"a\":\"\x1f\"}", Kind::Syntax, "invalid character '\\x1f' in string literal"},
      {"{\"a\xC3\x01\":1}", Kind::Syntax, "invalid character '\\x01' in string literal"},
      {"{\"a\":\"\\x\"}", Kind::Syntax, "invalid character 'x' in string escape code"},
      {"{\"a\":\"\\U0041\"}", Kind::Syntax, "invalid character 'U' in string escape code"},
      {"{\"a\":\"\\uD83D\\x\"}", Kind::Syntax, "invalid character 'x' in string escape code"},
      {"{\"a\":\"\\u12G4\"}", Kind::Syntax,
       "invalid character 'G' in \\u hexadecimal character escape"},
      {"{\"a\":\"\\u12\"}", Kind::Syntax,
       "invalid character '\"' in \\u hexadecimal character escape"},
      {"{\"a\":-}", Kind::Syntax, "invalid character '}' in numeric literal"},
      {"{\"a\":-a}", Kind::Syntax, "invalid character 'a' in numeric literal"},
      {"{\"a\":1.}", Kind::Syntax, "invalid character '}' after decimal point in numeric literal"},
      {"{\"a\":1.e5}", Kind::Syntax,
       "invalid character 'e' after decimal point in numeric literal"},
      {"{\"a\":1e}", Kind::Syntax, "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":1e+}", Kind::Syntax, "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":1E-x}", Kind::Syntax, "invalid character 'x' in exponent of numeric literal"},
      {"{\"a\":tru}", Kind::Syntax, "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\":fals3}", Kind::Syntax, "invalid character '3' in literal false (expecting 'e')"},
      {"nulL", Kind::Syntax, "invalid character 'L' in literal null (expecting 'l')"},
      {"[True]", Kind::Syntax, "invalid character 'T' looking for beginning of value"},

      {"{\"a\":1e400}", Kind::Range, "number 1e400 is out of range"},
      {"{\"a\":[-1e400]}", Kind::Range, "number -1e400 is out of range"},
      {"{\"a\":1e400,\"b\":2e999}", Kind::Range, "number 1e400 is out of range"},
      {"{\"z\":[3e999],\"a\":1e400}", Kind::Range, "number 3e999 is out of range"},
      {"{\"a\":1.7976931348623159e308}", Kind::Range,
       "number 1.7976931348623159e308 is out of range"},
      {"{\"a\":1000e306}", Kind::Range, "number 1000e306 is out of range"},
      {"{\"a\":1e99999999999999999999999}", Kind::Range,
       "number 1e99999999999999999999999 is out of range"},
      {"{\"a\":" + longNumber + "}", Kind::Range,
       "number " + longNumber.substr(0, 40) + "... is out of range"},
      {"-1e400", Kind::Range, "number -1e400 is out of range"},
      {"[1e400]", Kind::Range, "number 1e400 is out of range"},

      // Syntax anywhere outranks an earlier range error.
      {"{\"a\":1e400,}", Kind::Syntax,
       "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":1e400", Kind::UnexpectedEnd, cutShort},
      {"[1e400,x]", Kind::Syntax, "invalid character 'x' looking for beginning of value"},
  };
  // The table is checked through readAllWays, so each message must also be the same when the
  // offending byte arrives in a later piece than the construct it breaks.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(printable(c.body));
    Outcome out = readAllWays(c.body);
    EXPECT_EQ(kindName(classify(out.result)), std::string(kindName(c.kind)));
    EXPECT_EQ(out.result.error.text(), c.text);
    EXPECT_TRUE(out.result.value.isNull()) << "a failed read gives no document";
  }
}

// Stands for "the whole body" in the table below. No body can have this length, so it cannot clash
// with a real count.
constexpr std::size_t kWholeBody = std::string::npos;

// The expected value is a function, filled by lambdas without captures, so each document is built
// only when its case is checked.
struct DocumentCase {
  std::string body;
  Value (*expected)();
  // Blanks before the value count, blanks after it do not: a space, tab, CR and LF before "{ }"
  // and a space behind it give 4 + 3 = 7 of 8 bytes.
  std::size_t consumed = kWholeBody;  // bytes that belong to the value
};

// A body of "null" is a successful read whose value is null. A failed read also leaves a null
// value, so ok() is what tells the two apart.
TEST(JsonReader, BuildsDocuments) {
  const std::vector<DocumentCase> cases = {
      {"{}", [] { return obj(); }, 2},
      // Any value may be outermost.
      {"[1,2]", [] { return arr(num(1), num(2)); }},
      {"\"text\"", [] { return str("text"); }},
      {"-1.5", [] { return num(-1.5); }},
      {"true", [] { return Value(true); }},
      {"false", [] { return Value(false); }},
      {" \t\r\n{ } ", [] { return obj(); }, 7},
      {"null", [] { return Value(); }, 4},
      {"  null{\"a\":1}", [] { return Value(); }, 6},
      {"{\"b\":2,\"a\":{\"x\":[]}}",
       [] { return obj(mem("b", num(2)), mem("a", obj(mem("x", arr())))); }},
      {"{ \"s\" : \"x\" , \"n\" : -1.5 , \"t\" : true , \"f\" : false , \"z\" : null ,"
       " \"a\" : [ 1 , \"2\" , [ ] , { } , [null] ] }",
       [] {
         return obj(mem("s", str("x")), mem("n", num(-1.5)), mem("t", Value(true)),
                    mem("f", Value(false)), mem("z", Value()),
                    mem("a", arr(num(1), str("2"), arr(), obj(), arr(Value()))));
       }},
      // Keys in byte order whatever order they came in.
      {"{\"b\":1,\"a\":2,\"B\":3,\"ab\":4,\"\xC3\xA9\":5,\"z\":6}",
       [] {
         // Bytes compare as unsigned: "B" (0x42) comes before "a" (0x61), "a" before its extension
         // "ab", and the key starting with 0xC3 after "z" (0x7A).
         return obj(mem("B", num(3)), mem("a", num(2)), mem("ab", num(4)), mem("b", num(1)),
                    mem("z", num(6)), mem("\xC3\xA9", num(5)));
       }},
      // The last of equal keys wins, at every depth.
      {"{\"a\":1,\"b\":[{\"d\":1,\"c\":0,\"d\":{\"e\":1,\"e\":[true]}}],\"a\":2}",
       [] {
         // A repeated key replaces the earlier value entirely, even one of another type: "d" goes
         // from 1 to an object. Nothing is merged, as the next case shows, where the second "a"
         // keeps no trace of "x".
         return obj(
             mem("a", num(2)),
             mem("b", arr(obj(mem("c", num(0)), mem("d", obj(mem("e", arr(Value(true)))))))));
       }},
      {"{\"a\":{\"x\":1},\"a\":{\"y\":2}}", [] { return obj(mem("a", obj(mem("y", num(2))))); }},
      {"{\"\":\"\",\"\\u0061\":\"\\/\"}", [] { return obj(mem("", str("")), mem("a", str("/"))); }},
      // Whatever follows the value stays unread.
      {"{\"a\":1}garbage", [] { return obj(mem("a", num(1))); }, 7},
      {"{\"a\":1}\n{\"b\":2}", [] { return obj(mem("a", num(1))); }, 7},
      {"{}]", [] { return obj(); }, 2},
      {"{}\xEF\xBB\xBF", [] { return obj(); }, 2},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(printable(c.body));
    Outcome out = readAllWays(c.body);
    // Stops the test at once, as the checks below would say little about a failed read.
    ASSERT_TRUE(out.result.ok()) << out.result.error.text();
    EXPECT_TRUE(json_test::equal(out.result.value, c.expected()));
    EXPECT_EQ(out.consumed, c.consumed == kWholeBody ? c.body.size() : c.consumed);
  }
}

TEST(JsonReader, LargeObjectsComeOutSortedWithTheLastOfEqualKeys) {
  // Enough members for every sorting strategy, arriving in a scrambled order with
  // several repeats of some keys.
  std::string body = "{";
  json::Object expected;
  // 101 is prime, so each run of 101 values of i produces every key from k0 to k100 once, in
  // scrambled order. 300 members make two full runs and 98 more, so each key occurs two or three
  // times. For k0 the candidates are 0, 101 and 202, and 202 must win.
  for (int i = 0; i < 300; ++i) {
    std::string key = std::string("k").append(std::to_string((i * 37) % 101));
    if (i > 0) body += ',';
    body.append("\"").append(key).append("\":").append(std::to_string(i));
    // All 300 members go in, duplicates included; normalizeObject reduces them afterwards to the
    // order and choice the reader is held to.
    expected.push_back(mem(key, num(i)));
  }
  body += "}";
  json_test::normalizeObject(expected);
  // Makes sure the expected object really lost its duplicates, so that the comparison below does
  // not rest on a helper that did nothing.
  ASSERT_EQ(expected.size(), 101u);
  Outcome out = readAllWays(body);
  ASSERT_TRUE(out.result.ok()) << out.result.error.text();
  EXPECT_TRUE(json_test::equal(out.result.value, Value(std::move(expected))));
}

TEST(JsonReader, TopLevelScalarsEndAtTheFirstByteThatCannotContinueThem) {
  struct Case {
    std::string body;
    std::size_t consumed;
    Kind kind;
  };
  // At top level the value simply ends where inside a container there would be an error: "0123"
  // reads as 0 with 1 byte consumed, while {"a":01} is refused. The same holds for a number out of
  // range: " 1e400 x" consumes the blank and five characters, 6 in all, and fails for its size
  // alone.
  const std::vector<Case> cases = {
      {"1", 1, Kind::Document},       {"12 ", 2, Kind::Document},    {"0123", 1, Kind::Document},
      {"-0.5e3x", 6, Kind::Document}, {"1.5.", 3, Kind::Document},   {"truex", 4, Kind::Document},
      {"null ", 4, Kind::Document},   {"\"a\"b", 3, Kind::Document}, {"[]]", 2, Kind::Document},
      {" 1e400 x", 6, Kind::Range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome out = readAllWays(c.body);
    EXPECT_EQ(out.consumed, c.consumed);
    EXPECT_EQ(kindName(classify(out.result)), std::string(kindName(c.kind)));
  }
}

// Fixes the difference between values that end themselves and those that do not. "12" followed by
// "3" must become 123, so the reader cannot be done before finish. Once finished it must refuse
// the "4".
TEST(JsonReader, TopLevelNumberWaitsForTheEndOfTheBody) {
  json::Reader reader;
  EXPECT_EQ(reader.feed("12"), 2u);
  EXPECT_FALSE(reader.done()) << "more digits may follow";
  EXPECT_EQ(reader.feed("3"), 1u);
  reader.finish();
  EXPECT_TRUE(reader.done());
  EXPECT_EQ(reader.feed("4"), 0u);
  sys::Result<Value> number = reader.take();
  ASSERT_TRUE(number.ok()) << number.error.text();
  EXPECT_TRUE(json_test::equal(number.value, num(123)));

  json::Reader literal;
  // The blank counts as consumed although no value has begun. Of the next piece only "ll" is taken
  // and the "!" is left. No finish is needed, because the literal completed itself.
  EXPECT_EQ(literal.feed(" nu"), 3u);
  EXPECT_EQ(literal.feed("ll!"), 2u);
  EXPECT_TRUE(literal.done()) << "nothing can continue a complete literal";
  sys::Result<Value> taken = literal.take();
  EXPECT_TRUE(taken.ok());
  EXPECT_TRUE(taken.value.isNull());
}

// A caller that forgets finish must not receive a half-built document: take itself treats the
// input as ended and reports the missing rest.
TEST(JsonReader, TakeWithoutFinishEndsTheBody) {
  json::Reader reader;
  reader.feed("{\"a\":");
  EXPECT_EQ(reader.take().error.text(), "unexpected end of JSON input");
}

// One string in its escaped JSON form and the UTF-8 bytes it must decode to.
struct StringCase {
  std::string literal;  // between the quotes
  std::string decoded;
};

TEST(JsonReader, DecodesStrings) {
  // U+FFFD, the replacement character, in UTF-8. A std::string rather than a char pointer, so that
  // the cases below can join copies with +.
  const std::string fffd = "\xEF\xBF\xBD";
  // Replacement goes byte by byte, not once per broken sequence: the truncated E2 82 yields two
  // replacements. Decoding resumes as early as possible, so in C3 C3 A9 only the first byte is
  // replaced and the other two form a valid character. Escaped surrogates follow the same idea: of
  // D83D D83D DE00 the first is replaced and the last two pair up.
  const std::vector<StringCase> cases = {
      {"abc", "abc"},
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"\\u0041\\u00e9\\u20AC\\u20ac", "A\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC"},
      {"\\u0000", std::string(1, '\0')},
      {"\\u007F\\u0080\\u07FF\\u0800\\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
      // Surrogates without their partner.
      {"\\uD83D", fffd},
      {"\\uD83Dx", fffd + "x"},
      {"\\uDE00", fffd},
      {"\\uDE00\\uD83D", fffd + fffd},
      {"\\uD83D\\u0041", fffd + "A"},
      {"\\uD83D\\uD83D\\uDE00", fffd + "\xF0\x9F\x98\x80"},
      {"\\uD83D\\n", fffd + "\n"},
      {"\\uD83D\xC3\xA9", fffd + "\xC3\xA9"},
      // Raw UTF-8: valid sequences pass, each byte where none begins is replaced.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x7F", "\x7F"},
      {"\x80", fffd},
      {"a\xBF"
       "b",
       "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},
      {"\xC1\xBF", fffd + fffd},
      {"\xE0\x80\xAF", fffd + fffd + fffd},
      {"\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xF5\x80", fffd + fffd},
      {"\xFF\xFE", fffd + fffd},
      {"\xE2\x82", fffd + fffd},
      {"\xE2\x82x", fffd + fffd + "x"},
      {"\xF0\x9F\x98\\n", fffd + fffd + fffd + "\n"},
      {"\xC3\xC3\xA9", fffd + "\xC3\xA9"},
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + fffd},
      {"x\\u0041y\\tz\xC3\xA9w", "xAy\tz\xC3\xA9w"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(printable(c.literal));
    // Each literal is tried as a value and as a key, since both must decode alike.
    for (const std::string& body : {"{\"s\":\"" + c.literal + "\"}", "{\"" + c.literal + "\":0}"}) {
      Outcome out = readAllWays(body);
      ASSERT_TRUE(out.result.ok()) << out.result.error.text();
      std::span<const json::Member> members = out.result.value.asObject();
      ASSERT_EQ(members.size(), 1u);
      // The key tells which of the two bodies this is: "s" means the literal was the value,
      // anything else is the decoded literal itself. A new case that decodes to "s" would break
      // this, because its key form would be taken for the value form and the number 0 read as a
      // string.
      std::string decoded(members[0].key == "s" ? members[0].value.asString()
                                                : members[0].key.view());
      EXPECT_EQ(printable(decoded), printable(c.decoded));
    }
  }
}

struct NumberCase {
  std::string text;
  double expected;
};

// The cases sit at the edges of double. 9007199254740993 is 2^53 + 1, halfway between two doubles,
// and rounds to the even one, 2^53. Neither the digits nor the exponent alone decide the range:
// 399 zeros after the point, then 1e400, make exactly 1.
TEST(JsonReader, ConvertsNumbersToTheNearestDouble) {
  const std::vector<NumberCase> cases = {
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0e-99999999999999999999", -0.0},
      {"1", 1.0},
      {"1.5", 1.5},
      {"-1.5e3", -1500.0},
      {"1E2", 100.0},
      {"1e-2", 0.01},
      {"2.5e+1", 25.0},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"100e306", 1e308},
      {std::string("0.").append(399, '0').append("1e400"), 1.0},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"1e-310", 1e-310},
      // Too small to represent: zero with the number's sign.
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.00000000001e-400", 0.0},
      {"-123e-99999999999999999999999", -0.0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = readAllWays("{\"n\":" + c.text + "}");
    ASSERT_TRUE(out.result.ok()) << out.result.error.text();
    const Value* n = out.result.value.find("n");
    // Guards the dereferences below; find reports an absent key with a null pointer.
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->kind(), Value::Kind::Number);
    // Compares bit patterns because == holds for 0.0 and -0.0, and the sign of zero is part of
    // what is tested.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(n->asNumber()), std::bit_cast<std::uint64_t>(c.expected))
        << n->asNumber() << " expected " << c.expected;
  }
}

// Numbers as real documents write them (short decimals, integers, exponents), whose
// conversion takes a shortcut, must come out as from_chars makes them, bit for bit;
// so must those just outside the shortcut's bounds.
TEST(JsonReader, NumbersConvertAsFromCharsDoes) {
  std::vector<std::string> texts = {
      "9007199254740992",
      "9007199254740993",
      "-9007199254740993",
      "1e22",
      "1e23",
      "4.35e-22",
      "123456789012345678",
      "1234567890123456789",
      "12345678901234567890",
      "0.1234567890123456789",
      "0.00000000000000000000001",
      "1.00000000000000000000001",
      "8.98846567431158e307",
      "2.2250738585072011e-308",
      "0.000",
      "-0.0e0",
      "7e-0023",
      // 2^64 and 2^64 + 1: digits that would wrap a 64-bit significand to 0 and 1.
      "18446744073709551616",
      "1844674407370955161.7",
      "0.00018446744073709551617",
  };
  // A fixed generator: the same cases every run.
  std::uint64_t state = 12345;
  // The unsigned multiplication wraps modulo 2^64 by design. The low bits of such a generator
  // repeat after short cycles, so 11 of them are dropped, which leaves values below 2^53.
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  };
  constexpr int kGenerated = 20000;
  for (int i = 0; i < kGenerated; ++i) {
    // The remainder is taken before the shift. Shifting by 0 to 59 bits varies the length from 16
    // digits down to one: after a shift by 50 at most 7 is left.
    std::uint64_t digits = next() % 10000000000000000000ULL >> (next() % 60);
    std::string text = (next() % 4 == 0 ? "-" : "") + std::to_string(digits);
    std::size_t point = next() % (text.size() + 2);
    // point runs from 0 to one past the length. At the top value text[point - 1] is the string's
    // terminating zero, which is readable and not a digit. Together with the next condition this
    // keeps the text valid JSON: no point at the start, after the minus sign or at the end. For
    // "12" only position 1 qualifies, giving "1.2".
    bool afterDigit = point > 0 && std::isdigit(static_cast<unsigned char>(text[point - 1]));
    if (afterDigit && point < text.size()) text.insert(point, ".");
    // About a third of the texts get an exponent from -30 to 29. With at most 16 digits before it
    // the result stays well inside the range of double, so each generated text must read
    // successfully.
    if (next() % 3 == 0) text += "e" + std::to_string(static_cast<int>(next() % 60) - 30);
    texts.push_back(text);
  }
  // Two reads per text keep over 20000 texts affordable, where readAllWays would add one for
  // nearly each offset. The prefix of the split body is 5 bytes long, so "1e22" is cut at 7,
  // between "1e" and "22".
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    sys::Result<Value> whole = json::read("{\"n\": " + text + "}");
    ASSERT_TRUE(whole.ok()) << whole.error.text();
    ASSERT_EQ(std::bit_cast<std::uint64_t>(whole.value.find("n")->asNumber()),
              std::bit_cast<std::uint64_t>(expected));
    // Cut inside the number, which takes the resumable path.
    Outcome split = readSplit("{\"n\":" + text + "}", 5 + text.size() / 2);
    ASSERT_TRUE(split.result.ok()) << split.result.error.text();
    ASSERT_EQ(std::bit_cast<std::uint64_t>(split.result.value.find("n")->asNumber()),
              std::bit_cast<std::uint64_t>(expected));
  }
}

// An object holding arrays nested inside one another, `levels` deep counting the object.
std::string nestedBody(std::size_t levels) {
  // levels must be at least 2: with 1 there is no value after the colon, and 0 would wrap around.
  // For 3 the body is {"a":[[]]}.
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(JsonReader, NestsUpToTheDepthLimit) {
  Outcome deepest = readAllWays(nestedBody(json::Reader::kMaxDepth));
  ASSERT_TRUE(deepest.result.ok()) << deepest.result.error.text();
  const Value* level = deepest.result.value.find("a");
  // Starts at 1 for the outer object and adds one per array. The innermost array is empty, which
  // ends the walk. Reaching exactly kMaxDepth shows that no level was lost.
  std::size_t depth = 1;
  while (level != nullptr && level->kind() == Value::Kind::Array) {
    ++depth;
    level = level->asArray().empty() ? nullptr : &level->asArray()[0];
  }
  EXPECT_EQ(depth, json::Reader::kMaxDepth);

  // The limit is spelled out here and in the bracket counts below, so changing kMaxDepth means
  // changing these too.
  const std::string tooDeep = "exceeded max depth of 10000 nested objects and arrays";
  Outcome over = readAllWays(nestedBody(json::Reader::kMaxDepth + 1));
  EXPECT_EQ(over.result.error.text(), tooDeep);
  // The limit is met before the body is seen to end early.
  Outcome unclosed = readAllWays(std::string(20001, '['));
  EXPECT_EQ(unclosed.result.error.text(), tooDeep);
  // No object is involved this time: arrays alone must reach the same limit, and the outermost one
  // counts as a level.
  Outcome arrays = readAllWays(std::string(10000, '[') + std::string(10000, ']'));
  EXPECT_EQ(kindName(classify(arrays.result)), std::string(kindName(Kind::Document)));
}

// A reader that recursed per level would need megabytes for the deepest document;
// connection threads have far less.
TEST(JsonReader, DeepestDocumentFitsASmallThreadStack) {
  constexpr std::size_t kSmallStack = 256 * 1024;
  // Carries the body in and the verdict out. The strings are copies, so nothing refers to the
  // document once the thread has destroyed it.
  struct Job {
    std::string body;
    bool ok = false;
    std::string error;
  } job;
  job.body = nestedBody(json::Reader::kMaxDepth);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    // The result is local to the thread function, so both building and tearing down the nested
    // document have to fit the small stack. A destructor that recursed per level would fail here
    // even if the reader did not.
    sys::Result<Value> r = json::read(j->body);
    j->ok = r.ok();
    j->error = r.error.text();
    return nullptr;  // the document is destroyed on this thread too
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The job lives on this function's stack and is written by the other thread, so it may be read
  // only after the join.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok) << job.error;
}

// Plain bytes are found sixteen at a time, and so are blanks; what ends a run must be
// seen at any offset inside or after such a block.
TEST(JsonReader, StringsAndBlanksEndAtEveryOffset) {
  // Raw text beside its decoded form: escapes, valid and broken UTF-8, and 0x7F, which looks
  // special but passes unchanged. The empty pair leaves the closing quote as the only thing that
  // ends the run.
  const std::pair<std::string, std::string> specials[] = {
      {"\\\"", "\""},
      {"\\n", "\n"},
      {"\\u00e9", "\xc3\xa9"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\x80", "\xef\xbf\xbd"},
      {"\x7f", "\x7f"},
      {"", ""},
  };
  for (const auto& [raw, decoded] : specials) {
    // Up to 40 plain bytes put the special one at each position of the first two blocks of sixteen
    // and into a third. The lengths after it lie around one block, so the closing quote is found
    // both inside a block and in a shorter remainder.
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0u, 1u, 15u, 16u, 17u, 40u}) {
        std::string text = std::string(before, 'a') + raw + std::string(after, 'b');
        std::string blanks(before + after, ' ');
        blanks[before / 2] = '\n';
        std::string body = "{" + blanks + "\"s\"" + blanks + ":\"" + text + "\"" + blanks + "}";
        // One direct read per combination. There are 7 * 41 * 6 = 1722 of them, too many to repeat
        // for each cut.
        sys::Result<Value> r = json::read(body);
        ASSERT_TRUE(r.ok()) << r.error.text() << " " << before << " " << after;
        ASSERT_EQ(r.value.find("s")->asString(),
                  std::string(before, 'a') + decoded + std::string(after, 'b'))
            << before << " " << after;
      }
    }
  }
  // A control byte inside a long run is still refused.
  std::string body = "{\"s\":\"" + std::string(20, 'a') + "\x01" + std::string(20, 'a') + "\"}";
  // With 20 plain bytes before it, the control byte lies beyond the first sixteen of the string,
  // where a fast scan is already under way.
  EXPECT_EQ(json::read(body).error.text(), "invalid character '\\x01' in string literal");
}

TEST(JsonReader, LongStringsAndNumbersAcrossManyPieces) {
  std::string text;
  // Each repetition is 16 bytes long and mixes plain text, raw two- and four-byte characters and
  // both forms of escape. As 3 and 7 share no factor with 16, pieces of those sizes end up cutting
  // it at every position.
  for (int i = 0; i < 2000; ++i) text += "ab\xC3\xA9\\n\xF0\x9F\x98\x80\\u00e9";
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "ab\xC3\xA9\n\xF0\x9F\x98\x80\xC3\xA9";
  std::string digits = std::string("0.").append(5000, '3');
  std::string body = "{\"s\":\"" + text + "\",\"n\":" + digits + "}";
  for (std::size_t pieceSize : {1u, 2u, 3u, 7u, 4096u}) {
    SCOPED_TRACE(pieceSize);
    json::Reader reader;
    for (std::size_t at = 0; at < body.size(); at += pieceSize) {
      // substr shortens the last piece to what is left, so the body length need not be a multiple
      // of pieceSize.
      reader.feed(std::string_view(body).substr(at, pieceSize));
    }
    // No finish is needed: the closing brace completes the object.
    ASSERT_TRUE(reader.done());
    sys::Result<Value> r = reader.take();
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value.find("s")->asString(), expected);
    // 5000 threes differ from one third by far less than the spacing of doubles, so the nearest
    // double is the same as that of the division. The digits must all count as one number although
    // they arrive over thousands of pieces.
    EXPECT_EQ(r.value.find("n")->asNumber(), 1.0 / 3.0);
  }
}

// Binary mode keeps the bytes as stored, without newline translation. A file that cannot be opened
// comes back as an empty string, which the reader then reports as having no value.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Accepts just the four blanks JSON knows. An empty rest counts as blank too.
bool onlyBlanks(std::string_view rest) {
  return rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The public conformance suite: y_ files must read as valid syntax (whatever the
// outermost type), n_ files must be refused unless their only fault lies after a
// complete first value, which is never read; i_ files need only not break anything.
TEST(JsonReader, ConformanceSuite) {
  const char* root = std::getenv("TEST_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "TEST_SOURCE_DIR is not set";
  std::filesystem::path dir =
      std::filesystem::path(root) / ".." / "shared" / "jsontestsuite" / "test_parsing";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no suite at " << dir;
  int checked = 0;
  int trailing = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    SCOPED_TRACE(name);
    std::string body = readFile(entry.path());
    Outcome out = readAllWays(body);
    Kind kind = classify(out.result);
    // A number too large for a double is still correct grammar, and the suite judges grammar.
    bool syntaxOk = kind == Kind::Document || kind == Kind::Range;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(syntaxOk) << out.result.error.text();
      EXPECT_TRUE(onlyBlanks(std::string_view(body).substr(out.consumed)));
    } else if (name.starts_with("n_")) {
      // An n_ file may be accepted only if something other than blanks is left over: "[]]" reads
      // as an empty array with "]" unread. Such files are counted, so that a reader stopping too
      // early shows up in the limit below.
      if (syntaxOk) {
        EXPECT_FALSE(onlyBlanks(std::string_view(body).substr(out.consumed)))
            << "accepted with nothing after the value";
        ++trailing;
      }
    }
    // i_ files count as well. Their verdict is left open, but readAllWays and classify have still
    // checked that it does not depend on the cut and has a known wording.
    ++checked;
  }
  // Keeps the test from passing on an empty or nearly empty directory.
  EXPECT_GT(checked, 300);
  EXPECT_LT(trailing, 30) << "refusals are expected for most invalid files";
}

}  // namespace
