/*
 * Checks which JSON bodies may serve as a configuration and which error a refused body gets.
 * judge() runs a body through the canonical reader and then tests the kind of the outermost value,
 * so a reader error hides a kind error. Two tables drive it with whole bodies, while the last test
 * calls the kind predicate and its error text directly, without parsing.
 */
#include "config/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace {

// A body judged as a save judges it: the reader's errors first, then the outermost kind.
std::string judge(std::string_view body) {
  json::CanonicalReader reader(config::isConfigurationKind);
  reader.feed(body);
  // Only the end of the input shows that a body such as [1, was cut short, so this comes before
  // take().
  reader.finish();
  sys::Result<json::CanonicalText> read = reader.take();
  if (!read.ok()) return read.error.text();
  if (!config::isConfigurationKind(read.value.kind())) {
    return config::outermostKindError(read.value.kind()).text();
  }
  return "";
}

// Tail shared by the kind errors; it starts with a space because the kind's name goes directly in
// front.
constexpr std::string_view kRule = " into the configuration: it must be an object or null";

TEST(ConfigDocument, OnlyAnObjectOrNullIsAConfiguration) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {"{\"a\":[1,\"x\",true,null]}", ""},
      {"null", ""},
      {"[1,2]", "cannot unmarshal array" + std::string(kRule)},
      {"[]", "cannot unmarshal array" + std::string(kRule)},
      {"\"text\"", "cannot unmarshal string" + std::string(kRule)},
      {"-1.5", "cannot unmarshal number" + std::string(kRule)},
      {"123", "cannot unmarshal number" + std::string(kRule)},
      {"true", "cannot unmarshal bool" + std::string(kRule)},
      {"false", "cannot unmarshal bool" + std::string(kRule)},
  };
  for (const Case& c : cases) EXPECT_EQ(judge(c.body), c.error) << c.body;
}

TEST(ConfigDocument, SyntaxThenRangeThenKind) {
  struct Case {
    std::string body;
    std::string error;
  };
  // In {"a":1e400 the number is out of range and the closing brace is missing; the missing end is
  // what gets reported.
  const std::vector<Case> cases = {
      // A range error inside a value of the wrong kind comes earlier in the text.
      {"[1e400]", "number 1e400 is out of range"},
      {"-1e400", "number -1e400 is out of range"},
      // Syntax anywhere outranks an earlier range error and the kind.
      {"[1e400,x]", "invalid character 'x' looking for beginning of value"},
      {"[1,", "unexpected end of JSON input"},
      {"\"open", "unexpected end of JSON input"},
      {"{\"a\":1e400", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) EXPECT_EQ(judge(c.body), c.error) << c.body;
}

// Number and Integer share one name, so the message does not tell them apart.
TEST(ConfigDocument, EveryKindHasItsName) {
  const std::vector<std::pair<json::Value::Kind, std::string>> cases = {
      {json::Value::Kind::Boolean, "bool"},   {json::Value::Kind::Number, "number"},
      {json::Value::Kind::Integer, "number"}, {json::Value::Kind::String, "string"},
      {json::Value::Kind::Array, "array"},
  };
  for (const auto& [kind, name] : cases) {
    EXPECT_FALSE(config::isConfigurationKind(kind)) << name;
    EXPECT_EQ(config::outermostKindError(kind).text(),
              "cannot unmarshal " + name + std::string(kRule));
  }
  EXPECT_TRUE(config::isConfigurationKind(json::Value::Kind::Object));
  EXPECT_TRUE(config::isConfigurationKind(json::Value::Kind::Null));
}

}  // namespace
