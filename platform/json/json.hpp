// JSON documents, the writer and the resumable reader.
//
// Value: null, boolean, number (a finite double), integer (int64, written in plain
// digits; the reader never makes one), string (UTF-8 bytes), array, object. An object's
// members are kept sorted by key in ascending byte order, keys unique, so writing is a
// straight walk. Destroying, comparing and writing a document never recurse on the call
// stack: documents nest up to 10,000 deep and connection stacks are small.
//
// Writer: the compact layout, and the indented layout for a line prefix and an
// indentation unit. Strings escape " \ and controls (\b \t \n \f \r, else \u00xx in
// lower-case hex), < > & as \u003c \u003e \u0026, U+2028/U+2029, and \ufffd once for
// each byte where no valid UTF-8 sequence begins. Numbers take the shortest digits that
// read back the same; plain notation for 1e-6 <= |x| < 1e21, else d[.ddd]e±N; -0 is
// "-0". A non-finite number fails the whole write.
//
// Reader: fed a body in pieces, stops at the end of the first complete value and never
// looks past it. Standard JSON syntax; at most 10,000 objects/arrays open at once. The
// outermost value must be an object or null; errors are values with a text that says
// what went wrong and where.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/sys.hpp"

namespace json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // ascending byte order of keys, each key once

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Number, Integer, String, Array, Object };

  Value() noexcept : kind_(Kind::Null) { payload_.integer = 0; }
  explicit Value(bool b) noexcept : kind_(Kind::Boolean) {
    payload_.integer = 0;
    payload_.boolean = b;
  }
  explicit Value(double number) noexcept : kind_(Kind::Number) { payload_.number = number; }
  explicit Value(std::int64_t integer) noexcept : kind_(Kind::Integer) {
    payload_.integer = integer;
  }
  explicit Value(std::string text);
  explicit Value(Array elements);
  explicit Value(Object members);  // must already be sorted with unique keys

  // Moves, and destroying a scalar, are inline: a document is mostly scalars, and
  // building or freeing one moves each of them several times.
  Value(Value&& other) noexcept : kind_(other.kind_), payload_(other.payload_) {
    other.kind_ = Kind::Null;
    other.payload_.integer = 0;
  }
  Value& operator=(Value&& other) noexcept {
    if (kind_ < Kind::String) {  // nothing owned here, so `other` can't live inside
      kind_ = other.kind_;
      payload_ = other.payload_;
      other.kind_ = Kind::Null;
      other.payload_.integer = 0;
      return *this;
    }
    return assignOwned(std::move(other));
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() {  // iterative: safe for any depth
    if (kind_ == Kind::String) {
      delete payload_.string;
    } else if (kind_ > Kind::String) {
      destroy();
    }
  }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }

  bool asBoolean() const {
    assert(kind_ == Kind::Boolean);
    return payload_.boolean;
  }
  double asNumber() const {
    assert(kind_ == Kind::Number);
    return payload_.number;
  }
  std::int64_t asInteger() const {
    assert(kind_ == Kind::Integer);
    return payload_.integer;
  }
  const std::string& asString() const {
    assert(kind_ == Kind::String);
    return *payload_.string;
  }
  std::string& asString() {
    assert(kind_ == Kind::String);
    return *payload_.string;
  }
  const Array& asArray() const {
    assert(kind_ == Kind::Array);
    return *payload_.array;
  }
  Array& asArray() {
    assert(kind_ == Kind::Array);
    return *payload_.array;
  }
  const Object& asObject() const {
    assert(kind_ == Kind::Object);
    return *payload_.object;
  }
  Object& asObject() {
    assert(kind_ == Kind::Object);
    return *payload_.object;
  }

  // Member lookup in an object by binary search; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

 private:
  Value& assignOwned(Value&& other) noexcept;
  void destroy() noexcept;
  void steal(Value& other) noexcept;  // takes other's contents, leaves it null
  bool isContainer() const noexcept;
  // Moves every array or object child onto `pending`, leaving null in its place.
  void detachContainerChildren(std::vector<Value>& pending) noexcept;
  // Frees this value's own storage, assuming its children hold no containers.
  void releaseShallow() noexcept;

  // Copied as a whole by moves; `kind_` says which member is meant.
  union Payload {
    bool boolean;
    double number;
    std::int64_t integer;
    std::string* string;
    Array* array;
    Object* object;
  };

  Kind kind_;
  Payload payload_;
};

struct Member {
  std::string key;
  Value value;
};

// Deep equality without recursion. Numbers compare by bits, so 0 and -0 differ.
bool equal(const Value& a, const Value& b);

// Sorts members by key (byte order) and keeps, of equal keys, the one added last.
void normalizeObject(Object& members);

// Appends the text of `value` to `out`. On failure (a non-finite number) `out` is left
// as it was and the error names the value.
sys::Error writeCompact(const Value& value, std::string& out);
sys::Error writeIndented(const Value& value, std::string& out, std::string_view prefix,
                         std::string_view indent);

// Reads the first JSON value of a body fed in pieces.
//
//   json::Reader reader;
//   while (!reader.done() && (piece = nextPiece()) non-empty) reader.feed(piece);
//   reader.finish();                 // the body ended (harmless when already done)
//   sys::Result<json::Value> r = reader.take();
//
// feed() returns how many bytes of the piece belong to the value; once done() is true
// it consumes nothing more. take() gives the document: an object, or null for "null";
// or the first error by these rules: a syntax or end-of-input error anywhere in the
// value wins over a conversion error; of conversion errors (a number out of range)
// the first in the text wins; the type of the outermost value is checked last.
class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 10000;

  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::size_t feed(std::string_view piece);
  void finish();
  bool done() const;
  sys::Result<Value> take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Convenience for whole texts (tests, tools): feed, finish, take.
sys::Result<Value> read(std::string_view text);

}  // namespace json
