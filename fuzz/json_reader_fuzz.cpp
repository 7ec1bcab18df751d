// The JSON reader on arbitrary bodies.
//
// Input: one byte for the largest piece, one seed byte for the split, then the body.
// Properties: the body fed whole and fed in pieces gives the same document or the same
// error and consumes the same bytes; what it accepts reads the same from the bytes it
// consumed alone; the writer's compact and indented texts of an accepted document read
// back to that very document, each consumed to its last byte. Numbers: every number in
// a body of valid syntax reads, alone and in pieces, bit for bit as std::from_chars
// gives it, every number of an accepted document is one of those, and a range error
// names the first number that from_chars finds too large. The canonical reader, fed
// in pieces, consumes the same bytes and gives the same error, or exactly the writer's
// texts of the document, whatever its outermost kind.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "check.hpp"
#include "platform/json/json.hpp"
#include "tests/support/json_values.hpp"

namespace {

using fuzzing::require;

struct Outcome {
  sys::Result<json::Value> result;
  std::size_t consumed = 0;
};

Outcome readInPieces(std::string_view body, std::size_t maxPiece, std::uint32_t seed) {
  Outcome outcome;
  json::Reader reader;
  std::uint32_t state = seed * 2654435761u + 1;
  while (!body.empty() && !reader.done()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t size = std::min<std::size_t>(body.size(), 1 + state % maxPiece);
    std::size_t used = reader.feed(body.substr(0, size));
    require(used <= size, "feed consumed more than the piece");
    outcome.consumed += used;
    // Once the value is complete the reader takes nothing more.
    if (used < size) require(reader.done(), "a piece was cut short before the end");
    body.remove_prefix(size);
  }
  reader.finish();
  outcome.result = reader.take();
  return outcome;
}

Outcome readWhole(std::string_view body) {
  Outcome outcome;
  json::Reader reader;
  if (!body.empty()) outcome.consumed = reader.feed(body);
  reader.finish();
  outcome.result = reader.take();
  return outcome;
}

void requireSame(const Outcome& a, const Outcome& b, std::string_view what) {
  require(a.result.ok() == b.result.ok(), what);
  if (a.result.ok()) {
    require(json_test::equal(a.result.value, b.result.value), what);
    require(a.consumed == b.consumed, what);
  } else {
    require(a.result.error.text() == b.result.error.text(), what);
  }
}

struct CanonicalOutcome {
  sys::Result<json::CanonicalText> result;
  std::size_t consumed = 0;
};

CanonicalOutcome readCanonical(std::string_view body, std::size_t maxPiece, std::uint32_t seed) {
  CanonicalOutcome outcome;
  json::CanonicalReader reader;
  std::uint32_t state = seed * 2246822519u + 7;
  while (!body.empty() && !reader.done()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t size = std::min<std::size_t>(body.size(), 1 + state % maxPiece);
    outcome.consumed += reader.feed(body.substr(0, size));
    body.remove_prefix(size);
  }
  reader.finish();
  outcome.result = reader.take();
  return outcome;
}

std::string canonicalText(const json::CanonicalText& text, bool indented) {
  std::string out;
  auto append = [&out](std::string_view piece) {
    out += piece;
    return sys::Error();
  };
  sys::Error e = indented ? text.writeIndented("", "  ", append) : text.writeCompact(append);
  require(!e, "the canonical text can't be written");
  return out;
}

void requireCanonicalAgrees(const Outcome& tree, const CanonicalOutcome& canonical) {
  if (!canonical.result.ok()) {
    require(!tree.result.ok(), "only the canonical reader fails");
    require(tree.result.error.text() == canonical.result.error.text(),
            "the canonical reader's error differs");
    return;
  }
  const json::CanonicalText& text = canonical.result.value;
  require(text.held(), "a document read without a budget was not held");
  require(tree.result.ok(), "only the tree reader fails");
  require(text.kind() == tree.result.value.kind(), "the canonical reader's kind differs");
  require(tree.consumed == canonical.consumed, "the canonical reader consumed other bytes");
  std::string compact;
  require(!json::writeCompact(tree.result.value, compact), "no compact text");
  require(canonicalText(text, false) == compact, "the canonical compact text differs");
  std::string indented;
  require(!json::writeIndented(tree.result.value, indented, "", "  "), "no indented text");
  require(canonicalText(text, true) == indented, "the canonical indented text differs");
}

void requireReadsBack(const json::Value& document, const std::string& text, std::string_view what) {
  json::Reader reader;
  require(reader.feed(text) == text.size(), what);
  reader.finish();
  sys::Result<json::Value> again = reader.take();
  require(again.ok(), what);
  require(json_test::equal(document, again.value), what);
}

// The numbers of a text of valid syntax, in order: outside strings, a number is the
// run of number bytes that begins with '-' or a digit.
__attribute__((no_sanitize("coverage"))) std::vector<std::string_view> numbersIn(
    std::string_view text) {
  std::vector<std::string_view> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
      if (end == std::string_view::npos) end = text.size();
      numbers.push_back(text.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return numbers;
}

// from_chars's reading of a number: too large, or its double (too small is zero with
// the sign). strtod, a conversion of its own, tells too large from too small.
struct Reference {
  bool tooLarge = false;
  double value = 0;
};

Reference reference(std::string_view number) {
  Reference out;
  auto [rest, status] = std::from_chars(number.data(), number.data() + number.size(), out.value);
  require(rest == number.data() + number.size(), "from_chars stopped inside a number");
  if (status == std::errc::result_out_of_range) {
    out.tooLarge = std::isinf(std::strtod(std::string(number).c_str(), nullptr));
    out.value = number[0] == '-' ? -0.0 : 0.0;
  }
  return out;
}

std::string rangeErrorText(std::string_view number) {
  constexpr std::size_t kQuoted = 40;
  std::string text = "number ";
  text += number.substr(0, kQuoted);
  if (number.size() > kQuoted) text += "...";
  return text + " is out of range";
}

void requireNumber(const Outcome& read, const Reference& expected, std::string_view what) {
  if (expected.tooLarge) {
    require(!read.result.ok() && read.result.error.text().starts_with("number "), what);
    return;
  }
  require(read.result.ok(), what);
  const json::Value* n = read.result.value.find("n");
  require(n != nullptr && n->kind() == json::Value::Kind::Number, what);
  require(
      std::bit_cast<std::uint64_t>(n->asNumber()) == std::bit_cast<std::uint64_t>(expected.value),
      what);
}

// Checks each number alone, and returns the bits of those that are doubles.
std::unordered_set<std::uint64_t> checkNumbers(std::string_view text, std::size_t maxPiece,
                                               std::uint32_t seed, std::string& firstTooLarge) {
  std::unordered_set<std::uint64_t> values;
  for (std::string_view number : numbersIn(text)) {
    Reference expected = reference(number);
    if (expected.tooLarge && firstTooLarge.empty()) firstTooLarge = rangeErrorText(number);
    if (!expected.tooLarge) values.insert(std::bit_cast<std::uint64_t>(expected.value));
    std::string alone = "{\"n\":" + std::string(number) + "}";
    requireNumber(readWhole(alone), expected, "a number reads unlike from_chars");
    requireNumber(readInPieces(alone, maxPiece, seed), expected,
                  "a number in pieces reads unlike from_chars");
  }
  return values;
}

// Every number of the document, walked without recursion.
void requireNumbersAmong(const json::Value& document,
                         const std::unordered_set<std::uint64_t>& values) {
  std::vector<const json::Value*> pending = {&document};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case json::Value::Kind::Number:
        require(values.contains(std::bit_cast<std::uint64_t>(v->asNumber())),
                "a number of the document is none of the text's");
        break;
      case json::Value::Kind::Array:
        for (const json::Value& e : v->asArray()) pending.push_back(&e);
        break;
      case json::Value::Kind::Object:
        for (const json::Member& m : v->asObject()) pending.push_back(&m.value);
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t maxPiece = std::size_t{data[0]} + 1;
  std::uint32_t seed = data[1];
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  Outcome whole = readWhole(body);
  Outcome pieces = readInPieces(body, maxPiece, seed);
  requireSame(whole, pieces, "whole and pieces differ");
  Outcome bytewise = readInPieces(body, 1, seed);
  requireSame(whole, bytewise, "whole and byte by byte differ");
  // Syntax is judged before numbers, so a body that reads or has a range error has
  // valid syntax up to where it was consumed.
  std::string_view error = whole.result.error.text();
  bool rangeError = error.starts_with("number ") && error.ends_with(" is out of range");
  if (whole.result.ok() || rangeError) {
    std::string firstTooLarge;
    std::unordered_set<std::uint64_t> values =
        checkNumbers(body.substr(0, whole.consumed), maxPiece, seed, firstTooLarge);
    require(error == firstTooLarge || (!rangeError && firstTooLarge.empty()),
            "the range error is not the first number too large");
    if (whole.result.ok()) requireNumbersAmong(whole.result.value, values);
  }
  requireCanonicalAgrees(whole, readCanonical(body, maxPiece, seed));
  if (!whole.result.ok()) {
    require(!whole.result.error.text().empty(), "an error without a text");
    return 0;
  }

  const json::Value& document = whole.result.value;
  requireSame(whole, readWhole(body.substr(0, whole.consumed)), "the consumed prefix differs");

  std::string compact;
  require(!json::writeCompact(document, compact), "an accepted document can't be written");
  require(fuzzing::validUtf8(compact), "the compact text is not UTF-8");
  requireReadsBack(document, compact, "the compact text reads back differently");
  std::string indented;
  require(!json::writeIndented(document, indented, "", "  "), "no indented text");
  requireReadsBack(document, indented, "the indented text reads back differently");
  return 0;
}
