// JSON documents, the writer and the resumable reader.
//
// Value: null, boolean, number (a finite double), integer (int64, written in plain
// digits; the reader never makes one), string (UTF-8 bytes), array, object. An object's
// members are kept sorted by key in ascending byte order, keys unique, so writing is a
// straight walk. Destroying, comparing and writing a document never recurse on the call
// stack: documents nest up to 10,000 deep and connection stacks are small.
//
// A Value is 16 bytes. Strings of up to 14 bytes (keys: 15) are held in place; longer
// ones take one block of length and bytes; an array or object takes one block of its
// size and exactly its children (none when empty). So a document is about as large as
// its text, and reading, writing and freeing it touch little memory. The reader takes
// a document's blocks from one arena (detail::Arena); a part moved out of the document
// keeps that arena alive, so every value stays valid on its own.
//
// Writer: the compact layout, and the indented layout for a line prefix and an
// indentation unit; StreamWriter writes a compact text whose shape the code gives.
// Strings escape " \ and controls (\b \t \n \f \r, else \u00xx in lower-case hex),
// < > & as \u003c \u003e \u0026, U+2028/U+2029, and \ufffd once for each byte where no
// valid UTF-8 sequence begins. Numbers take the shortest digits that read back the
// same; plain notation for 1e-6 <= |x| < 1e21, else d[.ddd]e±N; -0 is "-0". A
// non-finite number fails the whole write.
//
// Reader: fed a body in pieces, stops at the end of the first complete value and never
// looks past it. Standard JSON syntax, any value outermost; at most 10,000
// objects/arrays open at once. Errors are values with a text that says what went wrong
// and where. A number reads as the double std::from_chars gives for its
// text; one too large for a double is a range error, one too small is zero with its sign.
//
// CanonicalReader: the same reading and errors, into the writer's text without a tree of Values, so
// a document holds about its compact text and little more (a Value tree of a long array of numbers
// is eight times its text). What it holds can be charged to a Budget shared by documents.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/sys.hpp"

namespace json {

class Value;
struct Member;
// What arrays and objects are built from; a Value moves them into storage of its own.
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // ascending byte order of keys, each key once

namespace detail {

class Releases;
class TextBuffer;

// Storage shared by the blocks of one document as the reader builds it, taken in
// chunks: reading allocates rarely, and freeing the document frees a few chunks
// rather than every block. Each block holds one reference and the reader one more;
// the chunks go with the last, so a value moved out of a document stays valid (it
// keeps the document's storage alive). Only the reader allocates; releasing is
// thread-safe.
class Arena {
 public:
  static Arena* create();

  // 8-aligned storage for `bytes`, holding one reference.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (credit_ == 0) takeCredit();
    --credit_;
    if (static_cast<std::size_t>(end_ - next_) < bytes) return allocateChunk(bytes);
    void* at = next_;
    next_ += bytes;
    return at;
  }
  // The allocating side is done: drops its own reference and those taken ahead.
  void finishAllocating() noexcept { release(credit_ + 1); }
  void release(std::size_t count) noexcept {
    if (refs_.fetch_sub(count, std::memory_order_acq_rel) == count) destroy();
  }

 private:
  static constexpr std::size_t kAlign = 8;
  struct Chunk;

  Arena() = default;
  void takeCredit();
  void* allocateChunk(std::size_t bytes);
  void destroy() noexcept;

  std::atomic<std::size_t> refs_{1};
  // References taken ahead in batches, so that each block costs no atomic operation.
  std::size_t credit_ = 0;
  char* next_ = nullptr;
  char* end_ = nullptr;
  Chunk* chunks_ = nullptr;
  std::size_t chunkSize_;
};

// A string too long to be held in place: its length, then its bytes, in one block.
struct LongText {
  std::size_t length;
  Arena* arena;  // null when allocated on its own

  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

LongText* newLongText(std::string_view text, Arena* arena);
inline void freeLongText(LongText* text) noexcept {
  if (text->arena != nullptr) {
    text->arena->release(1);
  } else {
    ::operator delete(text);
  }
}

}  // namespace detail

// An object member's key: up to kInline bytes held in place, longer keys in one block.
class Key {
 public:
  static constexpr std::size_t kInline = 15;

  Key() noexcept { clear(); }
  // Implicit, so that members are written {"name", value}.
  Key(std::string_view text) : Key(text, nullptr) {}
  Key(std::string_view text, detail::Arena* arena);
  Key(const char* text) : Key(std::string_view(text)) {}
  Key(const std::string& text) : Key(std::string_view(text)) {}
  Key(Key&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.clear();
  }
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.clear();
    }
    return *this;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { release(); }

  std::string_view view() const noexcept {
    if (raw_[kTag] != kLong) return {raw_, static_cast<std::size_t>(raw_[kTag])};
    const detail::LongText* text = longText();
    return {text->bytes(), text->length};
  }
  operator std::string_view() const noexcept { return view(); }

  friend bool operator==(const Key& key, std::string_view text) noexcept {
    return key.view() == text;
  }

  // The block of a long key, for freeing many at once; null for a key held in place.
  detail::LongText* heldText() const noexcept { return raw_[kTag] == kLong ? longText() : nullptr; }

 private:
  // Byte 15 holds the length of a key kept in place, or kLong; a long key's block
  // pointer is in the first eight bytes.
  static constexpr std::size_t kTag = 15;
  static constexpr char kLong = static_cast<char>(0xFF);

  void clear() noexcept { std::memset(raw_, 0, sizeof raw_); }
  detail::LongText* longText() const noexcept {
    detail::LongText* text;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): copies the pointer's own bytes
    std::memcpy(&text, raw_, sizeof text);
    return text;
  }
  void release() noexcept {
    if (raw_[kTag] == kLong) detail::freeLongText(longText());
  }

  alignas(8) char raw_[16];
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Number, Integer, String, Array, Object };

  // Strings up to this many bytes live inside the value itself; longer ones take one
  // block holding length and bytes.
  static constexpr std::size_t kInlineString = 14;

  Value() noexcept { setWide(Kind::Null); }
  explicit Value(bool b) noexcept {
    setWide(Kind::Boolean);
    repr_.wide.payload.boolean = b;
  }
  explicit Value(double number) noexcept {
    setWide(Kind::Number);
    repr_.wide.payload.number = number;
  }
  explicit Value(std::int64_t integer) noexcept {
    setWide(Kind::Integer);
    repr_.wide.payload.integer = integer;
  }
  explicit Value(std::string_view text) : Value(text, nullptr) {}
  Value(std::string_view text, detail::Arena* arena) {
    if (text.size() > kInlineString) {
      setLongString(text, arena);
      return;
    }
    repr_.inlined.kind = Kind::String;
    repr_.inlined.length = static_cast<std::uint8_t>(text.size());
    std::memset(repr_.inlined.bytes, 0, kInlineString);
    std::memcpy(repr_.inlined.bytes, text.data(), text.size());
  }
  // Without it a string literal would make a boolean.
  explicit Value(const char* text) : Value(std::string_view(text)) {}
  explicit Value(Array elements);
  explicit Value(Object members);  // must already be sorted with unique keys

  // The exact-size containers: the values (members) are moved out, leaving null ones
  // behind. Members must be sorted with unique keys. Storage comes from `arena` when
  // one is given.
  static Value takeArray(std::span<Value> elements, detail::Arena* arena = nullptr);
  static Value takeObject(std::span<Member> members, detail::Arena* arena = nullptr);

  // Moves, and destroying a scalar or a string, are inline: a document is mostly
  // those, and building or freeing one moves each of them several times.
  Value(Value&& other) noexcept : repr_(other.repr_) { other.setWide(Kind::Null); }
  Value& operator=(Value&& other) noexcept {
    if (!ownsBlock()) {  // nothing owned here, so `other` can't live inside
      repr_ = other.repr_;
      other.setWide(Kind::Null);
      return *this;
    }
    assignOwned(std::move(other));
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() {  // iterative: safe for any depth
    if (kind() == Kind::String) {
      if (isLongString()) detail::freeLongText(repr_.wide.payload.text);
    } else if (kind() > Kind::String) {
      destroy();
    }
  }

  Kind kind() const { return repr_.wide.kind; }
  bool isNull() const { return kind() == Kind::Null; }

  bool asBoolean() const {
    assert(kind() == Kind::Boolean);
    return repr_.wide.payload.boolean;
  }
  double asNumber() const {
    assert(kind() == Kind::Number);
    return repr_.wide.payload.number;
  }
  std::int64_t asInteger() const {
    assert(kind() == Kind::Integer);
    return repr_.wide.payload.integer;
  }
  std::string_view asString() const {
    assert(kind() == Kind::String);
    if (!isLongString()) return {repr_.inlined.bytes, repr_.inlined.length};
    const detail::LongText* text = repr_.wide.payload.text;
    return {text->bytes(), text->length};
  }
  // Elements may be changed in place; their number is fixed.
  std::span<const Value> asArray() const;
  std::span<Value> asArray();
  // Members are read only, so that keys stay in order; find() gives a changeable value.
  std::span<const Member> asObject() const;

  // Member lookup in an object by binary search; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
  }

 private:
  // A container's storage: its size, then that many values or members. Empty
  // containers have none.
  struct Block {
    std::size_t size;
    detail::Arena* arena;  // null when allocated on its own
  };
  struct Pending;  // a container block waiting to be freed

  static constexpr std::uint8_t kLong = 0xFF;

  // The two layouts share their first two bytes (kind, string length), so either can
  // be read through the other.
  struct Inline {
    Kind kind;
    std::uint8_t length;  // kLong when the string is in a block
    char bytes[kInlineString];
  };
  struct Wide {
    Kind kind;
    std::uint8_t length;
    union {
      bool boolean;
      double number;
      std::int64_t integer;
      detail::LongText* text;
      Block* block;
    } payload;
  };
  union Repr {
    Inline inlined;
    Wide wide;
  };

  void setWide(Kind kind) noexcept {
    repr_.wide.kind = kind;
    repr_.wide.length = kLong;
    repr_.wide.payload.integer = 0;
  }
  bool isLongString() const noexcept { return repr_.wide.length == kLong; }
  bool ownsBlock() const noexcept {
    return kind() > Kind::String || (kind() == Kind::String && isLongString());
  }
  template <class T>
  T* children() const noexcept {
    Block* block = repr_.wide.payload.block;
    return block == nullptr ? nullptr : reinterpret_cast<T*>(block + 1);
  }
  std::size_t childCount() const noexcept {
    return repr_.wide.payload.block == nullptr ? 0 : repr_.wide.payload.block->size;
  }

  void setLongString(std::string_view text, detail::Arena* arena);
  template <class T>
  static Block* newBlock(std::size_t size, detail::Arena* arena);
  Value& assignOwned(Value&& other) noexcept;
  void destroy() noexcept;
  static void freeBlock(Block* block, bool isObject, std::vector<Pending>& pending,
                        detail::Releases& releases) noexcept;

  Repr repr_;
};

static_assert(sizeof(Value) == 16);
static_assert(sizeof(Key) == 16);

struct Member {
  Key key;
  Value value;
};

inline std::span<const Value> Value::asArray() const {
  assert(kind() == Kind::Array);
  return {children<const Value>(), childCount()};
}
inline std::span<Value> Value::asArray() {
  assert(kind() == Kind::Array);
  return {children<Value>(), childCount()};
}
inline std::span<const Member> Value::asObject() const {
  assert(kind() == Kind::Object);
  return {children<const Member>(), childCount()};
}

// Appends the text of `value` to `out`. On failure (a non-finite number) `out` is left
// as it was and the error names the value.
sys::Error writeCompact(const Value& value, std::string& out);
sys::Error writeIndented(const Value& value, std::string& out, std::string_view prefix,
                         std::string_view indent);

// Writes a compact text piece by piece, appended to `out`, for a reply whose shape the
// code knows: strings and integers as the writer writes them, a comma between two
// values. Members stand in the order they are written: keeping keys in the order wanted,
// and closing what is opened, is the caller's part.
//
//   json::StreamWriter(out).beginObject().key("n").integer(1).endObject();  // {"n":1}
class StreamWriter {
 public:
  explicit StreamWriter(std::string& out);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  StreamWriter& beginObject();
  StreamWriter& endObject();
  StreamWriter& beginArray();
  StreamWriter& endArray();
  StreamWriter& key(std::string_view name);
  StreamWriter& string(std::string_view text);
  StreamWriter& integer(std::int64_t number);
  StreamWriter& boolean(bool value);
  StreamWriter& null();

 private:
  // A comma when a value or a member comes after another.
  void separate();
  StreamWriter& open(char bracket);
  StreamWriter& close(char bracket);
  // Appends what `write` puts into the scratch text.
  template <class Write>
  void append(Write write);

  std::string& out_;
  std::unique_ptr<detail::TextBuffer> scratch_;  // reused for every escaped piece
  bool afterValue_ = false;
};

// Reads the first JSON value of a body fed in pieces.
//
//   json::Reader reader;
//   while (!reader.done() && (piece = nextPiece()) non-empty) reader.feed(piece);
//   reader.finish();                 // the body ended (harmless when already done)
//   sys::Result<json::Value> r = reader.take();
//
// feed() returns how many bytes of the piece belong to the value; once done() is true
// it consumes nothing more. take() gives the document, or the first error by these
// rules: a syntax or end-of-input error anywhere in the value wins over a conversion
// error; of conversion errors (a number out of range) the first in the text wins.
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

// Bytes that documents may hold at once, shared by the readers charged to it; safe to
// use from any thread.
class Budget {
 public:
  explicit Budget(std::size_t limit) : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes `bytes` when they fit under the limit; false (and nothing taken) otherwise.
  bool tryCharge(std::size_t bytes) noexcept {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void release(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// A document read by CanonicalReader: its text in the writer's layouts, without a tree
// of Values. It holds the compact text as the body gave its members, plus, for each
// object whose members came out of order or with a key repeated, where its members
// lie in sorted order (of equal keys the last); writing follows those, so a member is
// never moved in memory however deep it is. Writing is in pieces, so the indented text
// is never held whole.
class CanonicalText {
 public:
  struct Data;
  // Receives the text piece by piece; an error stops the write and is returned by it.
  using PieceSink = std::function<sys::Error(std::string_view piece)>;

  CanonicalText();
  explicit CanonicalText(std::unique_ptr<Data> data);
  CanonicalText(CanonicalText&&) noexcept;
  CanonicalText& operator=(CanonicalText&&) noexcept;
  ~CanonicalText();

  // The outermost value's kind (Number for a number).
  Value::Kind kind() const;
  // False when nothing was held: the outermost kind was refused, or the budget ran out
  // (then overBudget()). Only a held document can be written.
  bool held() const;
  bool overBudget() const;
  // Bytes charged to the budget while held.
  std::size_t heldBytes() const;

  // Exactly the bytes writeCompact / writeIndented give for the document read as a
  // tree of Values.
  sys::Error writeCompact(const PieceSink& sink) const;
  sys::Error writeIndented(std::string_view prefix, std::string_view indent,
                           const PieceSink& sink) const;

 private:
  std::unique_ptr<Data> data_;
};

// Reads the first JSON value of a body fed in pieces, like Reader, into a CanonicalText.
// Any kind of value is read; `keep` (when given) judges the outermost kind as soon as
// the value begins, and a value it refuses is still read to its end, so that its syntax
// and range errors are found, but nothing of it is held. Everything held is charged to
// `budget` (when given) as it grows; when a charge fails, what was held goes, the rest
// is read the same way, and the text comes back not held and overBudget(). take()
// gives the first syntax or end-of-input error, else the first range error, else the
// text.
class CanonicalReader {
 public:
  using Keep = bool (*)(Value::Kind outermost);

  explicit CanonicalReader(Keep keep = nullptr, Budget* budget = nullptr);
  ~CanonicalReader();
  CanonicalReader(const CanonicalReader&) = delete;
  CanonicalReader& operator=(const CanonicalReader&) = delete;

  std::size_t feed(std::string_view piece);
  void finish();
  bool done() const;
  sys::Result<CanonicalText> take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace json
