/*
 * Exercises json::Value, json::Key and the helpers in json_test with values made by the builders
 * and with one document that is read from text. Most tests build a value, move it, search it or
 * compare it, then check both the result and the state left in the source. An Object filled by
 * hand goes through normalizeObject before it becomes a Value that is searched, because lookup and
 * comparison are checked on sorted members without duplicates; obj does that step itself. The
 * tests share no state beyond the helper functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value_builders.hpp"
#include "platform/json/json.hpp"
#include "support/json_values.hpp"

namespace {

using json::Array;
using json::Member;
using json::Object;
using json::Value;
using namespace value_builders;

// Each key is copied by its view's length, so a key with a NUL inside, such as "a\0b", keeps all
// three bytes, and the result stays valid after the object is gone.
std::vector<std::string> keysOf(const Object& object) {
  std::vector<std::string> keys;
  for (const Member& member : object) keys.emplace_back(member.key.view());
  return keys;
}

TEST(JsonValue, KindsAndAccessors) {
  EXPECT_TRUE(Value().isNull());
  EXPECT_EQ(Value(true).kind(), Value::Kind::Boolean);
  EXPECT_FALSE(Value(false).asBoolean());
  EXPECT_EQ(Value(2.5).asNumber(), 2.5);
  // The exact type std::int64_t selects the integer kind, which is distinct from the double kind
  // checked on the line before.
  EXPECT_EQ(Value(std::int64_t{-7}).asInteger(), -7);
  EXPECT_EQ(str("x").asString(), "x");
  EXPECT_EQ(arr(num(1), num(2)).asArray().size(), 2u);
  EXPECT_EQ(obj(mem("a", num(1))).asObject().size(), 1u);
}

TEST(JsonValue, MoveTransfersContentsAndLeavesNull) {
  Value source = arr(str("kept"), obj(mem("k", num(1))));
  Value target(std::move(source));
  // Reading the source after the move is deliberate: a moved-from Value has the defined state
  // null, not merely some valid state.
  EXPECT_TRUE(source.isNull());
  ASSERT_EQ(target.kind(), Value::Kind::Array);
  EXPECT_EQ(target.asArray()[0].asString(), "kept");

  // The target starts with a string, so this assignment has to replace contents of another kind
  // and not just fill a null.
  Value assigned = str("old");
  assigned = std::move(target);
  EXPECT_TRUE(target.isNull());
  EXPECT_EQ(assigned.asArray().size(), 2u);

  assigned = std::move(assigned);  // self-move keeps the value
  EXPECT_EQ(assigned.asArray().size(), 2u);
}

TEST(JsonValue, MoveAssigningAChildOverItsParent) {
  Value parent = obj(mem("inner", arr(str("deep"), num(3))));
  // The source lives inside the value being overwritten. Assignment must take the child's contents
  // before it releases the parent's, or it would read storage that has just been freed.
  parent = std::move(*parent.find("inner"));
  ASSERT_EQ(parent.kind(), Value::Kind::Array);
  EXPECT_EQ(parent.asArray()[0].asString(), "deep");

  Value list = arr(arr(num(1)), num(2));
  // The same hazard with an array: the list [[1], 2] becomes its own first element [1], so its
  // size drops from 2 to 1.
  list = std::move(list.asArray()[0]);
  ASSERT_EQ(list.asArray().size(), 1u);
  EXPECT_EQ(list.asArray()[0].asNumber(), 1.0);
}

// Texts around the lengths where strings and keys move from in place to a block of
// their own, with NULs that must survive as they are.
std::vector<std::string> textsAroundTheInlineLimits() {
  // A set drops lengths that coincide when the limits for strings and keys are equal or adjacent.
  // Repeated lengths would give identical texts, and the key test below needs them distinct.
  std::set<std::size_t> lengths = {0,
                                   1,
                                   Value::kInlineString - 1,
                                   Value::kInlineString,
                                   Value::kInlineString + 1,
                                   json::Key::kInline,
                                   json::Key::kInline + 1,
                                   1000};
  std::vector<std::string> texts;
  for (std::size_t length : lengths) {
    std::string text;
    // Indexes 0, 5, 10 and so on hold NUL, the others a letter; length 6 gives NUL, b, c, d, e,
    // NUL. A byte depends on its index alone, so each shorter text is a prefix of the longer ones.
    for (std::size_t i = 0; i < length; ++i)
      text += i % 5 == 0 ? '\0' : static_cast<char>('a' + i % 26);
    texts.push_back(text);
  }
  return texts;
}

TEST(JsonValue, StringsKeepTheirBytesOnBothSidesOfTheInlineLimit) {
  for (const std::string& text : textsAroundTheInlineLimits()) {
    SCOPED_TRACE(text.size());
    // The value gets its own copy: text remains the reference for the comparisons below, also
    // after value has been moved from.
    Value value(text);
    ASSERT_EQ(value.kind(), Value::Kind::String);
    EXPECT_EQ(value.asString(), text);

    Value moved(std::move(value));
    EXPECT_TRUE(value.isNull());
    EXPECT_EQ(moved.asString(), text);
    Value assigned(std::string_view("a long string already held in a block"));
    assigned = std::move(moved);  // frees the old block, takes the new text
    EXPECT_EQ(assigned.asString(), text);

    json::Key key(text);
    EXPECT_EQ(key.view(), text);
    json::Key movedKey(std::move(key));
    EXPECT_EQ(movedKey.view(), text);
    // A moved-from key reads as empty, whether its text was held in place or in a block.
    EXPECT_EQ(key.view(), "");
  }
}

TEST(JsonValue, KeysOnBothSidesOfTheInlineLimitAreFoundAndCompared) {
  std::vector<std::string> texts = textsAroundTheInlineLimits();
  Object members;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Keys and values are paired from opposite ends, so the empty key gets the 1000-byte text and
    // the longest key the empty one. Lookups thus meet short keys with long values and the
    // reverse.
    members.push_back(mem(texts[i], Value(texts[texts.size() - 1 - i])));
  }
  json_test::normalizeObject(members);
  Value object(std::move(members));
  // An unchanged count shows that normalization took no two of these keys for duplicates, although
  // they are prefixes of each other.
  ASSERT_EQ(object.asObject().size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Value* found = object.find(texts[i]);
    ASSERT_NE(found, nullptr) << texts[i].size();
    EXPECT_EQ(found->asString(), texts[texts.size() - 1 - i]);
  }
  // A key that differs only past the inline bytes, or only in length.
  EXPECT_EQ(object.find(std::string(json::Key::kInline + 1, 'y')), nullptr);
  // The set was walked in ascending order, so texts.back() is the 1000-byte text. The probe
  // matches it in all those bytes and differs only by one more at the end.
  EXPECT_EQ(object.find(texts.back() + "x"), nullptr);

  std::string text;
  // An error converts to true, so ASSERT_FALSE means the write succeeded. The round trip carries
  // the NULs through the text as escapes and must restore equal keys and values.
  ASSERT_FALSE(json::writeCompact(object, text));
  sys::Result<Value> again = json::read(text);
  ASSERT_TRUE(again.ok()) << again.error.text();
  EXPECT_TRUE(json_test::equal(again.value, object));
}

TEST(JsonValue, LargeAndEmptyContainers) {
  constexpr std::size_t kCount = 100000;
  Array elements;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Odd indexes hold numbers, even ones strings of 0 to 38 bytes, so both kinds alternate
    // through the whole array.
    elements.push_back(i % 2 ? num(static_cast<double>(i)) : str(std::string(i % 40, 'a')));
  }
  Value array(std::move(elements));
  // as_const selects the read-only accessor. The span only refers to the array's elements, so it
  // must not be used once they are gone.
  std::span<const Value> view = std::as_const(array).asArray();
  ASSERT_EQ(view.size(), kCount);
  // The last index, 99999, is odd and holds a number; index 38 is even and holds 38 letters.
  EXPECT_EQ(view[kCount - 1].asNumber(), static_cast<double>(kCount - 1));
  EXPECT_EQ(view[38].asString(), std::string(38, 'a'));

  array.asArray()[1] = arr(str("replaced"));  // elements change in place
  EXPECT_EQ(array.asArray()[1].asArray()[0].asString(), "replaced");

  EXPECT_TRUE(arr().asArray().empty());
  EXPECT_TRUE(obj().asObject().empty());
  EXPECT_TRUE(json_test::equal(arr(arr(), obj()), arr(arr(), obj())));
}

// A read document's storage is shared by its parts; each part taken out of it must
// stay whole after the rest is gone, and parts from elsewhere put into it must be
// freed with it.
TEST(JsonValue, PartsOfAReadDocumentOutliveIt) {
  const std::string longText(100, 'q');
  // Declared outside the block so that they outlive the read result, which is destroyed at its
  // closing brace.
  Value keptArray, keptString, keptObject;
  {
    sys::Result<Value> read = json::read(R"({"a":[1,"a string longer than the inline bytes",{}],)"
                                         R"("a key longer than fifteen bytes":{"x":")" +
                                         longText + R"("},"s":"another long string value"})");
    ASSERT_TRUE(read.ok()) << read.error.text();
    // Only this member is moved out; the rest of the document stays in place, and the next lines
    // still search it.
    keptArray = std::move(*read.value.find("a"));
    keptString = std::move(*read.value.find("s"));
    Value* inner = read.value.find("a key longer than fifteen bytes");
    ASSERT_NE(inner, nullptr);
    keptObject = std::move(*inner);
    // Built values put into the read one go with it.
    keptArray.asArray()[0] = arr(str(longText), obj(mem(longText, str(longText))));
    // Exchanges the empty object at index 2 with the kept string by way of a local. Afterwards the
    // array ends in the string and keptString holds {}.
    Value swapped = std::move(keptArray.asArray()[2]);
    keptArray.asArray()[2] = std::move(keptString);
    keptString = std::move(swapped);
  }
  // By now the read result is destroyed, so these comparisons read only what the kept parts hold.
  // Element 0 is the built array that replaced the number 1.
  EXPECT_TRUE(json_test::equal(keptArray, arr(arr(str(longText), obj(mem(longText, str(longText)))),
                                              str("a string longer than the inline bytes"),
                                              str("another long string value"))));
  EXPECT_TRUE(json_test::equal(keptString, obj()));
  EXPECT_TRUE(json_test::equal(keptObject, obj(mem("x", str(longText)))));
}

TEST(JsonValue, FindUsesKeysExactly) {
  // The keys are given out of order and share prefixes: "a" must not match "ab", and the empty key
  // is an ordinary key with its own value.
  Value object = obj(mem("b", num(2)), mem("a", num(1)), mem("ab", num(3)), mem("", num(4)));
  struct Case {
    const char* key;
    double expected;  // NaN: absent
  };
  const double absent = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{"a", 1},      {"ab", 3},       {"b", 2},     {"", 4},
                        {"A", absent}, {"abc", absent}, {"c", absent}};
  for (const Case& c : cases) {
    const Value* found = object.find(c.key);
    // NaN is unequal to itself, so the marker for an absent key has to be recognised with isnan
    // and not with ==.
    if (std::isnan(c.expected)) {
      EXPECT_EQ(found, nullptr) << c.key;
    } else {
      ASSERT_NE(found, nullptr) << c.key;
      EXPECT_EQ(found->asNumber(), c.expected) << c.key;
    }
  }
  // Searching something that is not an object gives a null pointer, just as a missing key does.
  EXPECT_EQ(arr(num(1)).find("a"), nullptr);
  EXPECT_EQ(Value().find(""), nullptr);
  EXPECT_EQ(obj().find(""), nullptr);
}

TEST(JsonValue, NormalizeSortsByBytesAndKeepsLastDuplicate) {
  Object members;
  const char* keys[] = {"\xc3\xa9", "z", "ab", "dup", "a", "B", "dup", "a\0b", "dup"};
  // Explicit lengths are needed for "a\0b": taken as a C string it would end at the NUL and become
  // a second "a".
  const std::size_t lengths[] = {2, 1, 2, 3, 1, 1, 3, 3, 3};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    members.push_back(mem(std::string(keys[i], lengths[i]), num(static_cast<double>(i))));
  }
  json_test::normalizeObject(members);
  // Order is by unsigned byte: B (0x42) precedes a (0x61), the NUL puts "a\0b" before "ab", and
  // 0xc3 comes last, where a signed comparison would put it first. Nine members shrink to seven
  // because "dup" occurs three times.
  const std::vector<std::string> expected = {"B", "a",       std::string("a\0b", 3), "ab", "dup",
                                             "z", "\xc3\xa9"};
  EXPECT_EQ(keysOf(members), expected);
  Value object(std::move(members));
  EXPECT_EQ(object.find("dup")->asNumber(), 8.0);  // the last of three
  // Index 4 is the plain "a". Finding 4 and not 7 shows that "a\0b" was not merged with it.
  EXPECT_EQ(object.find("a")->asNumber(), 4.0);

  Object empty;
  json_test::normalizeObject(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(JsonValue, EqualComparesDeeplyAndByBits) {
  // Both sides are functions, so the table holds only pointers and every row builds fresh,
  // separate values when it runs.
  struct Case {
    const char* name;
    Value (*left)();
    Value (*right)();
    bool equal;
  };
  // Equality here is stricter than == in places: 0.0 and -0.0 differ, equal NaN bits match, and
  // the number 1 differs from the integer 1. Member order in the source does not matter, because
  // obj sorts.
  const Case cases[] = {
      {"nulls", [] { return Value(); }, [] { return Value(); }, true},
      {"zero and negative zero", [] { return num(0.0); }, [] { return num(-0.0); }, false},
      {"same NaN bits", [] { return num(std::numeric_limits<double>::quiet_NaN()); },
       [] { return num(std::numeric_limits<double>::quiet_NaN()); }, true},
      {"number and integer", [] { return num(1); }, [] { return Value(std::int64_t{1}); }, false},
      {"integers", [] { return Value(std::int64_t{5}); }, [] { return Value(std::int64_t{5}); },
       true},
      {"booleans", [] { return Value(true); }, [] { return Value(false); }, false},
      {"strings", [] { return str("a"); }, [] { return str("a"); }, true},
      {"string bytes", [] { return str("a"); }, [] { return str(std::string("a\0", 2)); }, false},
      {"null and empty string", [] { return Value(); }, [] { return str(""); }, false},
      {"empty array and object", [] { return arr(); }, [] { return obj(); }, false},
      {"array lengths", [] { return arr(num(1)); }, [] { return arr(num(1), num(1)); }, false},
      {"array order", [] { return arr(num(1), num(2)); }, [] { return arr(num(2), num(1)); },
       false},
      {"object keys", [] { return obj(mem("a", num(1))); }, [] { return obj(mem("b", num(1))); },
       false},
      {"object values", [] { return obj(mem("a", num(1))); }, [] { return obj(mem("a", num(2))); },
       false},
      {"nested equal",
       [] { return obj(mem("a", arr(obj(mem("x", str("y"))), Value())), mem("b", Value(true))); },
       [] { return obj(mem("b", Value(true)), mem("a", arr(obj(mem("x", str("y"))), Value()))); },
       true},
      {"nested difference", [] { return obj(mem("a", arr(obj(mem("x", str("y"))), Value()))); },
       [] { return obj(mem("a", arr(obj(mem("x", str("z"))), Value()))); }, false},
  };
  for (const Case& c : cases) {
    Value left = c.left();
    Value right = c.right();
    EXPECT_EQ(json_test::equal(left, right), c.equal) << c.name;
    // Swapping the sides must not change the answer, for instance when only one array is longer.
    EXPECT_EQ(json_test::equal(right, left), c.equal) << c.name;
    // Comparing a value with itself must hold even for NaN, which a comparison by == would reject.
    EXPECT_TRUE(json_test::equal(left, left)) << c.name;
  }
}

}  // namespace
