#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace {

using json::Value;

// Splitting at every offset costs the square of the length; longer bodies are fed
// whole and in pieces of a few sizes.
constexpr std::size_t kMaxSplitBody = 300;

struct Written {
  std::string error;  // empty on success
  std::string compact;
  std::string indented;
  std::string prefixed;  // prefix "> ", unit tab
};

// The tree path: read into Values, then the writer.
Written throughTree(std::string_view body) {
  Written out;
  sys::Result<Value> read = json::read(body);
  if (!read.ok()) {
    out.error = read.error.text();
    return out;
  }
  EXPECT_FALSE(json::writeCompact(read.value, out.compact));
  EXPECT_FALSE(json::writeIndented(read.value, out.indented, "", "  "));
  EXPECT_FALSE(json::writeIndented(read.value, out.prefixed, "> ", "\t"));
  return out;
}

json::CanonicalText::PieceSink appendTo(std::string& text) {
  return [&text](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    text += piece;
    return sys::Error();
  };
}

Written fromText(sys::Result<json::CanonicalText> read) {
  Written out;
  if (!read.ok()) {
    out.error = read.error.text();
    return out;
  }
  EXPECT_TRUE(read.value.held());
  EXPECT_FALSE(read.value.writeCompact(appendTo(out.compact)));
  EXPECT_FALSE(read.value.writeIndented("", "  ", appendTo(out.indented)));
  EXPECT_FALSE(read.value.writeIndented("> ", "\t", appendTo(out.prefixed)));
  return out;
}

// The canonical path, fed in pieces of `size` bytes (0: whole).
Written canonical(std::string_view body, std::size_t size = 0) {
  json::CanonicalReader reader;
  if (size == 0) size = body.size() + 1;
  for (std::size_t at = 0; at < body.size() && !reader.done(); at += size) {
    reader.feed(body.substr(at, size));
  }
  reader.finish();
  return fromText(reader.take());
}

Written canonicalSplit(std::string_view body, std::size_t at) {
  json::CanonicalReader reader;
  for (std::string_view piece : {body.substr(0, at), body.substr(at)}) {
    if (!reader.done()) reader.feed(piece);
  }
  reader.finish();
  return fromText(reader.take());
}

void expectSame(const Written& tree, const Written& text, const std::string& what) {
  EXPECT_EQ(tree.error, text.error) << what;
  EXPECT_EQ(tree.compact, text.compact) << what;
  EXPECT_EQ(tree.indented, text.indented) << what;
  EXPECT_EQ(tree.prefixed, text.prefixed) << what;
}

// The tree path takes only an object or null at the top; anything else is compared
// as the value of a member.
std::string asDocument(std::string_view body) {
  std::string_view rest = body.substr(std::min(body.find_first_not_of(" \t\r\n"), body.size()));
  if (rest.starts_with('{') || rest.starts_with("null")) return std::string(body);
  return "{\"v\":" + std::string(body) + "}";
}

void expectBothPathsAgree(std::string_view body) {
  std::string document = asDocument(body);
  Written tree = throughTree(document);
  expectSame(tree, canonical(document), "whole: " + document.substr(0, 200));
  for (std::size_t size : {1, 2, 3, 7, 64, 4096}) {
    expectSame(tree, canonical(document, size),
               "pieces of " + std::to_string(size) + ": " + document.substr(0, 200));
  }
  if (document.size() <= kMaxSplitBody) {
    for (std::size_t at = 0; at <= document.size(); ++at) {
      expectSame(tree, canonicalSplit(document, at),
                 "split at " + std::to_string(at) + ": " + document);
    }
  }
}

// A JSON string literal whose value is `bytes`: controls, quotes and backslashes
// escaped, every other byte (invalid UTF-8 too) as it is.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* const kDocuments[] = {
    R"({"b":1,"a":[1,2]})",
    R"({"a":{"x":[]},"b":2})",
    "{}",
    "[]",
    "null",
    " \r\n\t{ \"f\" : [ ] , \"e\" : { } } trailing",
    "[[],[[]]]",
    "{\"\xc3\xa9\":5,\"z\":4,\"ab\":3,\"a\":2,\"B\":1}",
    R"([true,false,null,"s",-5,0.5])",
    R"(["a, b","{[: ]}"])",
    "{\"<\x80\\n\":true}",
    R"("x")",
    "1.0",
    "-0",
    "true",
    // Duplicates, at the top and at depth; the last one wins, also between runs.
    R"({"a":1,"a":2})",
    R"({"a":1,"b":2,"a":3})",
    R"({"k":{"x":1,"y":{"q":1,"q":[2,{"z":0,"z":1}]},"x":2},"k":{"b":1,"a":2}})",
    R"({"a":{"b":1,"a":2},"c":[{"d":1,"c":2},{"c":3,"d":4}],"b":{"y":{"z":1,"a":2}}})",
    R"([{"b":{"d":1,"c":2},"a":{"f":[1,{"h":1,"g":2}],"e":3}}])",
    // Escaping is not order-preserving: "<" sorts before "=" but its escape after.
    R"({"=":1,"<":2,">":3,"&":4,"%":5})",
    "{\"\\u2028\":1,\"\xe2\x80\xa7\":2,\"\\u2029\":3,\"\xe2\x80\xaa\":4,\"\xef\xbf\xbd\":5}",
    "{\"a\\u0000\":1,\"a\":2,\"a\\u0001\":3,\"a\\n\":4,\"a\\\"\":5,\"a\\\\\":6,\"a\\/\":7}",
    "{\"\x80\":1,\"\xef\xbf\xbd\":2,\"\\ud800\":3,\"x\":4}",  // all three are U+FFFD
    R"({"ab":1,"a":2,"":3,"abc":4,"":5})",
    R"({"\u00e9":1,"\u00c9":2,"e":3,"\ud83d\ude00":4,"\uffff":5})",
    // Numbers in their shortest form.
    "[1.0,0.1,100,2.50,-1.5,123.456,1e20,1.23e20,999999999999999900000,1e21,-1e21,1.5e21]",
    "[1e100,1.7976931348623157e308,0.000001,0.0000015,0.000012,0.0000001,9.99e-7]",
    "[-1.25e-10,2.2250738585072014e-308,5e-324,0.0,-0.0,9007199254740993,1e-400,-1e-400]",
    "[12345678901234567890,123456789012345678,0.30000000000000004,1E2,1e+2,-0.0e5]",
    // Errors: the same text from both paths.
    "",
    "   ",
    "{",
    "{\"a\":",
    R"({"a":1,})",
    R"({"a" 1})",
    R"({"a":[1,2)",
    R"({"a":1e400})",
    R"({"a":[1e400,1e500]})",
    R"({"a":[1e400,x]})",
    R"({"a":"\x"})",
    R"({"a":"\u12g4"})",
    "{\"a\":\"\x01\"}",
    R"({"a":tru})",
    R"({"a":01})",
    R"({"a":-})",
    R"({"a":1.})",
    R"({"a":1e})",
    "\xef\xbb\xbf{}",
};

TEST(CanonicalText, GivesTheTreeWritersBytes) {
  for (const char* body : kDocuments) expectBothPathsAgree(body);
}

TEST(CanonicalText, StringsWithEveryEscape) {
  const std::string strings[] = {
      "\"",
      "\\",
      "\b\t\n\f\r",
      std::string("\0", 1),
      "\x01\x07\x0b\x0e\x1b\x1f",
      "<b>&",
      "a/b'\x7f",
      "\xe2\x80\xa8",
      "x\xe2\x80\xa9y",
      "\xc3\xa9",
      "\xc2\x80\xdf\xbf",
      "\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac",
      "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
      "\x80",
      "a\xbf"
      "b",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xe2\x82",
      "\xe2\x82x",
      "\xc3\xc3\xa9",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xfe\xff",
      "\xe2\x80"
      "\xe2\x80\xa8",
      "",
  };
  std::string all;
  for (const std::string& s : strings) {
    expectBothPathsAgree("[" + literal(s) + "]");
    // The same bytes as a key, beside keys they sort around.
    expectBothPathsAgree("{" + literal(s) + ":1,\"m\":2,\"\":3}");
    all += s;
  }
  // Long enough for the sixteen-byte runs, in a string that many pieces cut.
  std::string longer;
  for (int k = 0; k < 40; ++k) longer += all + std::string(static_cast<std::size_t>(k), 'p');
  expectBothPathsAgree("{\"s\":" + literal(longer) + "," + literal(longer) + ":0}");
  // Long enough to be written in parts, as values and as keys that differ only at
  // their ends, out of order and repeated.
  std::string longest;
  while (longest.size() < 40000) longest += longer;
  expectBothPathsAgree("{\"s\":[" + literal(longest) + "]," + literal(longest + "b") + ":1," +
                       literal(longest + "a") + ":2," + literal(longest) + ":3," +
                       literal(longest + "a") + ":4}");
  expectBothPathsAgree(literal(longest));
}

// Numbers whose text is kept as it is when it is already the writer's, and converted
// when it only looks close: the tree path (from_chars, then the writer) is the reference.
TEST(CanonicalText, NumbersKeptOrConvertedAsTheWriterWouldWriteThem) {
  const char* const numbers[] = {
      // Kept: the writer's own forms.
      "0", "-0", "7", "-42", "123456789012345", "0.5", "-0.25", "12.345", "0.000001", "0.0000015",
      "0.00001234", "123456789.012345", "1e-7", "-1.5e-7", "9.99e-7", "1e+21", "1.2345e+21",
      "-9.87654321012345e+300", "1e-300", "1.5e+300",
      // Converted: more digits, other layouts, and the edges of the plain range.
      "0.0", "-0.0", "0e5", "1.0", "2.50", "1234567890123456", "9007199254740993",
      "12345678901234567890", "0.1234567890123456", "0.30000000000000004", "0.0000001",
      "0.00000015", "1E-7", "1e-07", "1e7", "1e+7", "1e20", "1e+20", "1.0e+21", "10e+21", "1e21",
      "0.5e-7", "1.50e-7", "100000000000000000000", "1000000000000000000000", "1e+301", "1e-301",
      "1.7976931348623157e+308", "5e-324", "2.2250738585072014e-308", "1e-400", "-1e-400", "1e400",
      "4.9406564584124654e-324", "1.23456789012345e+22", "1.234567890123456e+22",
      "99999999999999.9", "999999999999999.9"};
  for (const char* number : numbers) {
    expectBothPathsAgree(std::string("[") + number + "]");
    expectBothPathsAgree(std::string("{\"n\":") + number + ",\"m\":" + number + "}");
  }
  // The writer's texts of many doubles, read back in both paths: those of few digits are
  // the kept ones.
  std::mt19937_64 random(29);
  std::string body = "[";
  for (int k = 0; k < 3000; ++k) {
    double x = 0;
    switch (k % 5) {
      case 0:
        x = static_cast<double>(random() % 1000000) / 1000.0;
        break;
      case 1:
        x = static_cast<double>(random() % 100000) * 1e-9;
        break;
      case 2:
        x = static_cast<double>(random() % 1000) * 1e19;
        break;
      case 3:
        x = std::bit_cast<double>(random() & 0x7FEFFFFFFFFFFFFFULL);
        break;
      default:
        x = -static_cast<double>(random() % 1000000000000000ULL);
        break;
    }
    Value value(x);
    std::string text;
    ASSERT_FALSE(json::writeCompact(value, text));
    if (k > 0) body += ',';
    body += text;
  }
  body += ']';
  Written tree = throughTree(asDocument(body));
  ASSERT_EQ(tree.error, "");
  expectSame(tree, canonical(asDocument(body)), "whole");
  expectSame(tree, canonical(asDocument(body), 5), "pieces of 5");
}

// The reader looks at strings 16 bytes at a time and the indented layout at the compact
// text 64 at a time: escaped quotes and backslashes, punctuation inside strings, bytes
// the writer escapes, empty containers and strings that end a run, at every offset of a
// block and across its end, in runs that start at offset 0 (an object in order) and at
// a member's key (an object put in order while writing).
TEST(CanonicalText, ScansAtEveryOffsetOfABlock) {
  // Escapes, and the bytes that the reader's runs stop at for the writer's sake.
  const std::string tricky[] = {"\\\"", "\\\\", "\\\\\\\"", ",:{}[]",       "\\\\\\\\", "\\u0001",
                                "<",    "&",    ">",        "\xe2\x80\xa8", "\xc3\xa9", "\x7f"};
  const std::string filler(600, 'x');  // past the size that is put in order where it lies
  for (std::size_t offset = 0; offset < 140; ++offset) {
    for (const std::string& inside : tricky) {
      std::string pad(offset, 'p');
      std::string member = "\"" + pad + inside + "\"";
      expectBothPathsAgree("{\"a\":" + member + ",\"b\":[],\"c\":{},\"d\":[{}]}");
      expectBothPathsAgree("{\"" + pad + "\":[[],{}," + member + "],\"" + pad + inside + "\":{}}");
      // Out of order and long: each member is a run of its own.
      expectBothPathsAgree("{\"z\":\"" + filler + "\",\"b\":" + member + ",\"a\":{\"" + pad +
                           "\":[]},\"" + pad + inside + "\":" + member + "}");
    }
  }
}

// Objects with keys drawn from a few that sort around escapes, repeated, nested; the
// property: both paths give the same bytes however the body is cut.
TEST(CanonicalText, GeneratedDocumentsAgree) {
  const std::string keys[] = {"a", "b",        "ab", "",    "<",
                              "=", "\xc3\xa9", "\n", "a\"", "\xe2\x80\xa8"};
  // The long string makes the objects around it too large to be put in order where
  // they lie, so that their member orders are recorded instead; odd rounds go without
  // it, to stay short enough to be split at every offset.
  const std::string scalars[] = {"0",       "-0",   "1e21",
                                 "0.1",     "true", "null",
                                 "\"<x>\"", "1e-7", literal(std::string(600, 'l') + "<")};
  std::mt19937 random(12345);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 300; ++round) {
    std::string body;
    // An explicit stack of open containers: 1 for an object, with the count so far.
    std::vector<std::pair<bool, int>> open;
    body += '{';
    open.push_back({true, 0});
    std::size_t budget = 20 + pick(120);
    while (!open.empty()) {
      auto& [isObject, count] = open.back();
      if (count > 0 && (pick(3) == 0 || body.size() > budget * 4)) {
        body += isObject ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (count++ > 0) body += ',';
      if (isObject) body += literal(keys[pick(std::size(keys))]) + ":";
      std::size_t kind = pick(4);
      if (kind == 0 && body.size() < budget) {
        body += '{';
        open.push_back({true, 0});
      } else if (kind == 1 && body.size() < budget) {
        body += '[';
        open.push_back({false, 0});
      } else {
        body += scalars[pick(std::size(scalars) - static_cast<std::size_t>(round % 2))];
      }
    }
    expectBothPathsAgree(body);
  }
}

// A chain of objects 10,000 deep, each with its members out of order, around one long
// string: written without moving the string once per level.
TEST(CanonicalText, DeepChainOfReorderedObjects) {
  constexpr int kDepth = 10000;
  std::string body;
  for (int k = 0; k < kDepth - 1; ++k) body += "{\"b\":";
  body += "{\"z\":\"" + std::string(1 << 20, 'x') + "<\",\"y\":1}";
  for (int k = 0; k < kDepth - 1; ++k) body += ",\"a\":1}";
  Written tree = throughTree(body);
  ASSERT_EQ(tree.error, "");
  expectSame(tree, canonical(body), "whole");
  expectSame(tree, canonical(body, 65536), "pieces");
}

TEST(CanonicalText, DeepArraysAndTooDeep) {
  constexpr int kDepth = 10000;
  std::string fits = "{\"a\":" + std::string(kDepth - 1, '[') + std::string(kDepth - 1, ']') + "}";
  Written tree = throughTree(fits);
  ASSERT_EQ(tree.error, "");
  expectSame(tree, canonical(fits), "whole");
  expectSame(tree, canonical(fits, 7), "pieces");
  std::string deeper = "{\"a\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  Written text = canonical(deeper);
  EXPECT_EQ(text.error, "exceeded max depth of 10000 nested objects and arrays");
}

// Any outermost kind is read; a refused one is scanned for errors but nothing is held.
TEST(CanonicalText, RefusedOutermostValueIsReadButNotHeld) {
  auto onlyObjects = [](Value::Kind kind) { return kind == Value::Kind::Object; };
  struct Case {
    std::string_view body;
    std::string_view error;
    Value::Kind kind;
  };
  const Case cases[] = {
      {"[1,2,3]", "", Value::Kind::Array},
      {"[1,2,", "unexpected end of JSON input", Value::Kind::Array},
      {"[1e400,2]", "number 1e400 is out of range", Value::Kind::Array},
      {"[1e400,x]", "invalid character 'x' looking for beginning of value", Value::Kind::Array},
      {"\"text\"", "", Value::Kind::String},
      {"12", "", Value::Kind::Number},
      {"false", "", Value::Kind::Boolean},
      {"null", "", Value::Kind::Null},
  };
  for (const Case& c : cases) {
    json::CanonicalReader reader(onlyObjects);
    reader.feed(c.body);
    reader.finish();
    sys::Result<json::CanonicalText> read = reader.take();
    EXPECT_EQ(read.error.text(), c.error) << c.body;
    if (!read.ok()) continue;
    EXPECT_EQ(read.value.kind(), c.kind) << c.body;
    EXPECT_FALSE(read.value.held()) << c.body;
    EXPECT_FALSE(read.value.overBudget()) << c.body;
    EXPECT_EQ(read.value.heldBytes(), 0u) << c.body;
    std::string out;
    EXPECT_TRUE(read.value.writeCompact(appendTo(out))) << c.body;
    EXPECT_EQ(out, "");
  }
  json::CanonicalReader reader(onlyObjects);
  reader.feed("{\"a\":[1]}");
  sys::Result<json::CanonicalText> read = reader.take();
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value.held());
}

sys::Result<json::CanonicalText> readCharged(std::string_view body, json::Budget& budget) {
  json::CanonicalReader reader(nullptr, &budget);
  for (std::size_t at = 0; at < body.size() && !reader.done(); at += 4096) {
    reader.feed(body.substr(at, 4096));
  }
  reader.finish();
  return reader.take();
}

TEST(CanonicalText, HeldBytesAreChargedToTheBudgetAndGivenBack) {
  std::string body = "{\"b\":[";
  for (int k = 0; k < 100000; ++k) body += k == 0 ? "\"<\"" : ",\"<\"";
  body += "],\"a\":{\"y\":1,\"x\":2}}";
  Written tree = throughTree(body);
  json::Budget budget(64 << 20);
  {
    sys::Result<json::CanonicalText> read = readCharged(body, budget);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read.value.held());
    EXPECT_EQ(budget.held(), read.value.heldBytes());
    // The text of 100,000 escaped strings, and little more.
    EXPECT_GE(read.value.heldBytes(), tree.compact.size());
    EXPECT_LE(read.value.heldBytes(), tree.compact.size() + 4096);
    std::string indented;
    EXPECT_FALSE(read.value.writeIndented("", "  ", appendTo(indented)));
    EXPECT_EQ(indented, tree.indented);
  }
  EXPECT_EQ(budget.held(), 0u);

  // Too small a budget: nothing held, and all of it given back; errors still win.
  json::Budget small(100000);
  sys::Result<json::CanonicalText> over = readCharged(body, small);
  ASSERT_TRUE(over.ok());
  EXPECT_FALSE(over.value.held());
  EXPECT_TRUE(over.value.overBudget());
  EXPECT_EQ(small.held(), 0u);
  std::string bad = body;
  bad.back() = ']';
  EXPECT_EQ(readCharged(bad, small).error.text(),
            "invalid character ']' after object key:value pair");
  EXPECT_EQ(small.held(), 0u);

  // Two documents share one budget.
  json::Budget shared(tree.compact.size() * 3 / 2);
  sys::Result<json::CanonicalText> first = readCharged(body, shared);
  sys::Result<json::CanonicalText> second = readCharged(body, shared);
  EXPECT_TRUE(first.value.held());
  EXPECT_TRUE(second.value.overBudget());
  first = {};
  EXPECT_EQ(shared.held(), 0u);
  EXPECT_TRUE(readCharged(body, shared).value.held());
}

// A long string is charged what its text takes, not six times its length.
TEST(CanonicalText, LongStringsAreChargedTheirExactText) {
  const std::string pieces[] = {"plain text ", "<&>", "\xe2\x80\xa8", "\xc3\xa9", "\x80", "\n"};
  for (const std::string& piece : pieces) {
    std::string value;
    while (value.size() < 300000) value += piece;
    std::string body = "{\"k\":" + literal(value) + "}";
    Written tree = throughTree(body);
    // Room for the text and the reader's staging of the string, but not for six times
    // the string's length.
    json::Budget budget(3 * tree.compact.size() + (256 << 10));
    sys::Result<json::CanonicalText> read = readCharged(body, budget);
    ASSERT_TRUE(read.value.held()) << piece;
    EXPECT_LE(read.value.heldBytes(), tree.compact.size() + 64) << piece;
    std::string compact;
    EXPECT_FALSE(read.value.writeCompact(appendTo(compact)));
    EXPECT_EQ(compact, tree.compact) << piece;
  }
}

TEST(CanonicalText, SinkErrorStopsTheWrite) {
  std::string body = "{\"a\":[";
  for (int k = 0; k < 150000; ++k) body += "1,";
  body += "1]}";
  json::CanonicalReader reader;
  reader.feed(body);
  sys::Result<json::CanonicalText> read = reader.take();
  ASSERT_TRUE(read.ok());
  int calls = 0;
  sys::Error e = read.value.writeIndented("", "  ", [&](std::string_view) {
    ++calls;
    return sys::Error("disk full");
  });
  EXPECT_EQ(e.text(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
