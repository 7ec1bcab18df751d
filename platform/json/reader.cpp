// The resumable reader: a byte-driven state machine with an explicit stack of open
// containers, so that any split of the body into pieces gives the same result and
// nesting costs heap rather than call stack.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/canonical.hpp"
#include "platform/json/json.hpp"
#include "platform/json/number.hpp"
#include "platform/json/scan.hpp"
#include "platform/text/text.hpp"

namespace json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A range error quotes the number; a number of a million digits must not turn into a
// reply of a megabyte.
constexpr std::size_t kMaxQuotedNumber = 40;

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
constexpr std::string_view kNoValue = "no JSON value: the body is empty or blank";

constexpr std::array<bool, 256> kBlankByte = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) table[c] = true;
  return table;
}();

bool isBlank(unsigned char c) { return kBlankByte[c]; }

// Bytes that a string copies as they are, without a closer look.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// A byte as error texts show it: printable ASCII in quotes, anything else escaped.
std::string describeByte(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  std::string shown = "'\\x";
  text::appendHex(shown, c, 2);
  return shown + '\'';
}

sys::Error syntaxError(unsigned char c, std::string_view where) {
  std::string text = "invalid character ";
  text += describeByte(c);
  text += ' ';
  text += where;
  return sys::Error(std::move(text));
}

// The first byte of a UTF-8 sequence: how many continuation bytes follow, and the
// range allowed for the first of them (which rules out overlong forms, encoded
// surrogates and code points above U+10FFFF). `more` is 0 for a byte that starts none.
struct Utf8Lead {
  std::uint8_t more;
  std::uint8_t low;
  std::uint8_t high;
};

Utf8Lead utf8Lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

bool fitsContinuation(const Utf8Lead& lead, std::size_t index, unsigned char c) {
  return index == 1 ? c >= lead.low && c <= lead.high : c >= 0x80 && c <= 0xBF;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of a range error; cold, so that it stays off the path of every number.
[[gnu::cold, gnu::noinline]] sys::Error outOfRange(std::string_view number) {
  std::string text = "number ";
  if (number.size() > kMaxQuotedNumber) {
    text.append(number.substr(0, kMaxQuotedNumber));
    text += "...";
  } else {
    text.append(number);
  }
  text += " is out of range";
  return sys::Error(std::move(text));
}

// Objects of a configuration have a handful of members; for them an insertion sort
// (stable, so equal keys keep their order) beats the general sort.
constexpr std::size_t kInsertionSortLimit = 16;

// Byte order of keys, with the first bytes compared before the library is called.
bool keyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Moves pending[first..] into an object of the exact size, keys ascending and of
// equal keys the last one kept. Sorted in place on
// the staging stack, where a member is 32 bytes that move without allocating.
Value takeMembers(std::vector<Member>& pending, std::size_t first, detail::Arena* arena) {
  Member* const begin = pending.data() + first;
  Member* const end = pending.data() + pending.size();
  auto less = [](const Member& a, const Member& b) { return keyLess(a.key.view(), b.key.view()); };
  // Most objects arrive in order, or have few members; equal keys keep their order of
  // arrival either way, so the last of a run is the last one read.
  std::size_t count = static_cast<std::size_t>(end - begin);
  if (std::adjacent_find(begin, end,
                         [&](const Member& a, const Member& b) { return !less(a, b); }) != end) {
    if (count <= kInsertionSortLimit) {
      for (Member* i = begin + 1; i < end; ++i) {
        if (!less(*i, i[-1])) continue;
        Member moving = std::move(*i);
        Member* j = i;
        for (; j > begin && less(moving, j[-1]); --j) *j = std::move(j[-1]);
        *j = std::move(moving);
      }
    } else {
      std::stable_sort(begin, end, less);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && begin[i].key.view() == begin[i + 1].key.view()) continue;
      if (kept != i) begin[kept] = std::move(begin[i]);
      ++kept;
    }
    count = kept;
  }
  Value object = Value::takeObject(std::span<Member>(begin, count), arena);
  pending.resize(first);
  return object;
}

// Builds Values from the reader's events: children wait on shared staging stacks and
// move into storage of the exact size when their container closes, so there are no
// growth copies per container and the staging capacity serves the whole body.
class ValueSink {
 public:
  ValueSink() = default;
  ValueSink(const ValueSink&) = delete;
  ValueSink& operator=(const ValueSink&) = delete;
  ~ValueSink() {
    if (arena_ != nullptr) arena_->finishAllocating();
  }

  void begin(bool isObject) {
    frames_.push_back(Frame{isObject, isObject ? members_.size() : elements_.size()});
  }
  void end(bool isObject) {
    Frame frame = frames_.back();
    frames_.pop_back();
    if (isObject) {
      put(takeMembers(members_, frame.first, storage()));
      return;
    }
    Value array = Value::takeArray(
        std::span<Value>(elements_.data() + frame.first, elements_.size() - frame.first),
        storage());
    elements_.resize(frame.first);
    put(std::move(array));
  }
  void key(std::string_view text, bool) {
    members_.push_back(Member{Key(text, storage()), Value()});
  }
  void string(std::string_view text, bool) { put(Value(text, storage())); }
  void number(double value) { put(Value(value)); }
  void boolean(bool value) { put(Value(value)); }
  void null() { put(Value()); }
  void staged(std::size_t) {}
  static constexpr bool kStringParts = false;   // strings are built whole anyway
  static constexpr bool kNumberText = false;    // a tree holds the value
  static constexpr bool kPlainStrings = false;  // nor does it write strings

  Value& result() { return result_; }

 private:
  struct Frame {
    bool isObject;
    std::size_t first;
  };

  // The document's storage, made with its first block; the reader's own reference
  // goes with the reader.
  detail::Arena* storage() {
    if (arena_ == nullptr) arena_ = detail::Arena::create();
    return arena_;
  }

  void put(Value&& value) {
    if (frames_.empty()) {
      result_ = std::move(value);
    } else if (frames_.back().isObject) {
      members_.back().value = std::move(value);
    } else {
      elements_.push_back(std::move(value));
    }
  }

  detail::Arena* arena_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<Value> elements_;
  std::vector<Member> members_;  // the last one's value is filled in once read
  Value result_;
};

// A sink that takes strings in parts gets one whenever this much of a string is staged
// at the end of a piece.
constexpr std::size_t kStringPart = 16 * 1024;

// The state machine, handing each token to `Sink` as it completes: begin(isObject),
// key(text), string(text), number(x), boolean(b), null(), end(isObject); and
// staged(bytes), once per piece, with the capacity it holds for a string in progress.
// With Sink::kNumberText, a number whose text is already the writer's comes as
// numberText(text) instead of number(x).
// With Sink::kStringParts, a long string comes as stringPart(text, isKey) calls and
// then the key or string event with the rest.
template <class Sink>
struct Parser {
  // Where the reader stands; each waiting-for-a-token mode names its context in
  // syntax errors.
  enum class Mode : std::uint8_t {
    Start,         // before the value, nothing but blanks seen
    Value,         // after ':' or after ',' in an array
    ArrayFirst,    // after '[': an element or ']'
    ObjectFirst,   // after '{': a key or '}'
    ObjectKey,     // after ',' in an object
    Colon,         // after a key
    AfterMember,   // after a member's value: ',' or '}'
    AfterElement,  // after an array element: ',' or ']'
    String,
    Escape,  // after a backslash
    Hex,     // inside the four digits of \u
    Utf8,    // inside a multi-byte sequence that a piece boundary cut
    Number,
    Literal,
    Done,
  };

  template <class... Args>
  explicit Parser(Args&&... args) : sink(std::forward<Args>(args)...) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Sink sink;
  Mode mode = Mode::Start;

  // The piece being fed, valid during feed().
  const unsigned char* in = nullptr;
  std::size_t end = 0;
  std::size_t pos = 0;

  std::vector<std::uint8_t> stack;  // open containers: 1 for an object
  std::string text;                 // the string being read
  bool stringIsKey = false;
  std::uint32_t pendingHigh = 0;  // a high surrogate waiting for its low half
  std::uint32_t hexValue = 0;
  std::uint8_t hexDigits = 0;
  std::array<unsigned char, 4> utf8Bytes{};
  std::uint8_t utf8Have = 0;

  number::Scanner numberScanner;
  std::size_t numberStart = 0;  // in the current piece
  std::string numberText;       // the part of a number that earlier pieces held

  std::string_view literal;
  std::size_t literalIndex = 0;

  sys::Error error;       // syntax or end of input: final
  sys::Error rangeError;  // the first number out of range

  std::size_t feed(std::string_view piece);
  void finish();
  // The first error by the rules of Reader::take.
  sys::Error takeError() {
    finish();
    if (error) return std::move(error);
    return std::move(rangeError);
  }

  void fail(sys::Error e) {
    error = std::move(e);
    mode = Mode::Done;
  }
  void failAt(std::string_view where) { fail(syntaxError(in[pos], where)); }

  bool skipBlanks() {
    if (pos < end && !isBlank(in[pos])) return true;  // tokens mostly follow each other
    // Line breaks and indentation: sixteen bytes at a time.
    pos += scan::blankRun(in + pos, end - pos);
    while (pos < end && isBlank(in[pos])) ++pos;
    return pos < end;
  }

  void beginValue();
  void open(bool isObject);
  void close();
  // A value is complete: what may follow depends on the container around it.
  void valueDone() {
    if (stack.empty()) {
      mode = Mode::Done;
    } else {
      mode = stack.back() ? Mode::AfterMember : Mode::AfterElement;
    }
  }
  void number(double value) {
    sink.number(value);
    valueDone();
  }

  void readString();
  // `plain`: the string holds nothing the writer escapes or checks.
  void endString(std::string_view done, bool plain = false);
  void readEscape();
  void readHex();
  void readCutUtf8();
  void takeCodeUnit(std::uint32_t unit);

  void readNumber();
  void endNumber(std::string_view text);

  void readLiteral();
};

// Returns the bytes taken. A byte that ends a top-level number, or that is a syntax
// error, is not taken.
template <class Sink>
std::size_t Parser<Sink>::feed(std::string_view piece) {
  if (mode == Mode::Done) return 0;
  in = reinterpret_cast<const unsigned char*>(piece.data());
  end = piece.size();
  pos = 0;
  numberStart = 0;
  while (pos < end && mode != Mode::Done) {
    switch (mode) {
      case Mode::Start:
      case Mode::Value:
        if (skipBlanks()) beginValue();
        break;
      case Mode::ArrayFirst:
        if (!skipBlanks()) break;
        if (in[pos] == ']') {
          ++pos;
          close();
        } else {
          beginValue();
        }
        break;
      case Mode::ObjectFirst:
      case Mode::ObjectKey:
        if (!skipBlanks()) break;
        if (in[pos] == '"') {
          ++pos;
          text.clear();
          stringIsKey = true;
          mode = Mode::String;
        } else if (in[pos] == '}' && mode == Mode::ObjectFirst) {
          ++pos;
          close();
        } else {
          failAt("looking for beginning of object key string");
        }
        break;
      case Mode::Colon:
        if (!skipBlanks()) break;
        if (in[pos] != ':') {
          failAt("after object key");
          break;
        }
        ++pos;
        mode = Mode::Value;
        break;
      case Mode::AfterMember:
        if (!skipBlanks()) break;
        if (in[pos] == ',') {
          ++pos;
          mode = Mode::ObjectKey;
        } else if (in[pos] == '}') {
          ++pos;
          close();
        } else {
          failAt("after object key:value pair");
        }
        break;
      case Mode::AfterElement:
        if (!skipBlanks()) break;
        if (in[pos] == ',') {
          ++pos;
          mode = Mode::Value;
        } else if (in[pos] == ']') {
          ++pos;
          close();
        } else {
          failAt("after array element");
        }
        break;
      case Mode::String:
        readString();
        break;
      case Mode::Escape:
        readEscape();
        break;
      case Mode::Hex:
        readHex();
        break;
      case Mode::Utf8:
        readCutUtf8();
        break;
      case Mode::Number:
        readNumber();
        break;
      case Mode::Literal:
        readLiteral();
        break;
      case Mode::Done:
        break;
    }
  }
  if (mode == Mode::Number) {
    numberText.append(reinterpret_cast<const char*>(in) + numberStart, end - numberStart);
  }
  if constexpr (Sink::kStringParts) {
    // A long string goes on in parts rather than staged whole. `text` holds only whole
    // UTF-8 sequences (a cut one waits in utf8Bytes, a high surrogate in pendingHigh).
    bool inString =
        mode == Mode::String || mode == Mode::Escape || mode == Mode::Hex || mode == Mode::Utf8;
    if (inString && text.size() >= kStringPart) {
      sink.stringPart(text, stringIsKey);
      text.clear();
    }
  }
  sink.staged(text.capacity() + numberText.capacity());
  return pos;
}

template <class Sink>
void Parser<Sink>::finish() {
  if (mode == Mode::Done) return;
  if (mode == Mode::Number && numberScanner.complete()) {
    // The end of the body ends a number; inside a container the body still ended
    // too early, which the check below reports.
    endNumber(numberText);
    numberText.clear();
  }
  if (mode == Mode::Done) return;
  fail(sys::Error(std::string(mode == Mode::Start ? kNoValue : kUnexpectedEnd)));
}

template <class Sink>
void Parser<Sink>::beginValue() {
  unsigned char c = in[pos];
  switch (c) {
    case '{':
      open(true);
      return;
    case '[':
      open(false);
      return;
    case '"':
      ++pos;
      text.clear();
      stringIsKey = false;
      mode = Mode::String;
      return;
    case 't':
      literal = "true";
      break;
    case 'f':
      literal = "false";
      break;
    case 'n':
      literal = "null";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      numberScanner.reset();
      numberStart = pos;
      mode = Mode::Number;
      readNumber();
      return;
    default:
      failAt("looking for beginning of value");
      return;
  }
  ++pos;
  literalIndex = 1;
  mode = Mode::Literal;
}

template <class Sink>
void Parser<Sink>::open(bool isObject) {
  if (stack.size() == Reader::kMaxDepth) {
    fail(sys::Error("exceeded max depth of " + std::to_string(Reader::kMaxDepth) +
                    " nested objects and arrays"));
    return;
  }
  ++pos;
  stack.push_back(isObject);
  sink.begin(isObject);
  mode = isObject ? Mode::ObjectFirst : Mode::ArrayFirst;
}

template <class Sink>
void Parser<Sink>::close() {
  bool isObject = stack.back() != 0;
  stack.pop_back();
  sink.end(isObject);
  valueDone();
}

template <class Sink>
void Parser<Sink>::readString() {
  if (pendingHigh != 0 && in[pos] != '\\') {
    text += kReplacement;
    pendingHigh = 0;
  }
  const unsigned char* bytes = in;
  std::size_t i = pos;
  std::size_t runStart = i;
  auto flushRun = [&] {
    text.append(reinterpret_cast<const char*>(bytes) + runStart, i - runStart);
  };
  // A sink that writes strings learns whether one needs the writer's look at all; for
  // it the sixteen-byte runs stop at the bytes the writer escapes too.
  constexpr bool kMarkup = Sink::kPlainStrings;
  bool plain = true;
  while (i < end) {
    if (end - i >= scan::kWidth) {
      i += scan::plainRun<kMarkup>(bytes + i, end - i);
      if (i == end) break;
    }
    unsigned char c = bytes[i];
    if (kPlainStringByte[c]) {
      if constexpr (kMarkup) plain = plain && c != '<' && c != '>' && c != '&';
      ++i;
      continue;
    }
    if (c < 0x80) break;
    plain = false;
    // A multi-byte sequence: kept in the run when whole and valid.
    Utf8Lead lead = utf8Lead(c);
    std::size_t k = 1;
    bool valid = lead.more != 0;
    while (valid && k <= lead.more && i + k < end) {
      valid = fitsContinuation(lead, k, bytes[i + k]);
      if (valid) ++k;
    }
    if (valid && k > lead.more) {
      i += k;
      continue;
    }
    flushRun();
    if (valid) {
      // A valid beginning that the piece cut: its end comes with the next piece.
      std::copy(bytes + i, bytes + end, utf8Bytes.begin());
      utf8Have = static_cast<std::uint8_t>(end - i);
      pos = end;
      mode = Mode::Utf8;
      return;
    }
    // No valid sequence begins here; the bytes after it get their own look.
    text += kReplacement;
    runStart = ++i;
  }
  if (i < end && bytes[i] == '"' && text.empty()) {
    // The whole string lay in this piece without escapes: no staging copy.
    pos = i + 1;
    endString(std::string_view(reinterpret_cast<const char*>(bytes) + runStart, i - runStart),
              kMarkup && plain);
    return;
  }
  flushRun();
  pos = i;
  if (i == end) return;
  unsigned char c = bytes[i];
  if (c == '"') {
    ++pos;
    endString(text);
  } else if (c == '\\') {
    ++pos;
    mode = Mode::Escape;
  } else {
    failAt("in string literal");
  }
}

// `done` is the string's text, in the piece or in `text`; `text` keeps its capacity
// for the strings to come.
template <class Sink>
void Parser<Sink>::endString(std::string_view done, bool plain) {
  if (stringIsKey) {
    sink.key(done, plain);
    mode = Mode::Colon;
  } else {
    sink.string(done, plain);
    valueDone();
  }
}

template <class Sink>
void Parser<Sink>::readCutUtf8() {
  Utf8Lead lead = utf8Lead(utf8Bytes[0]);
  while (pos < end) {
    unsigned char c = in[pos];
    if (!fitsContinuation(lead, utf8Have, c)) {
      // Neither the lead nor the continuation bytes after it begin a valid sequence;
      // the byte that broke it is read again as part of the string.
      for (std::uint8_t k = 0; k < utf8Have; ++k) text += kReplacement;
      mode = Mode::String;
      return;
    }
    utf8Bytes[utf8Have++] = c;
    ++pos;
    if (utf8Have == lead.more + 1) {
      text.append(reinterpret_cast<const char*>(utf8Bytes.data()), utf8Have);
      mode = Mode::String;
      return;
    }
  }
}

template <class Sink>
void Parser<Sink>::readEscape() {
  unsigned char c = in[pos];
  if (pendingHigh != 0 && c != 'u') {
    text += kReplacement;
    pendingHigh = 0;
  }
  char decoded;
  switch (c) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      ++pos;
      hexValue = 0;
      hexDigits = 0;
      mode = Mode::Hex;
      return;
    default:
      failAt("in string escape code");
      return;
  }
  ++pos;
  text += decoded;
  mode = Mode::String;
}

template <class Sink>
void Parser<Sink>::readHex() {
  while (pos < end) {
    int digit = text::hexDigitValue(in[pos]);
    if (digit < 0) {
      failAt("in \\u hexadecimal character escape");
      return;
    }
    ++pos;
    hexValue = hexValue * 16 + static_cast<std::uint32_t>(digit);
    if (++hexDigits == 4) {
      takeCodeUnit(hexValue);
      mode = Mode::String;
      return;
    }
  }
}

template <class Sink>
void Parser<Sink>::takeCodeUnit(std::uint32_t unit) {
  bool high = unit >= 0xD800 && unit <= 0xDBFF;
  bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (pendingHigh != 0) {
    if (low) {
      appendUtf8(text, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
      pendingHigh = 0;
      return;
    }
    // The high half had no partner; this escape stands on its own.
    text += kReplacement;
    pendingHigh = 0;
  }
  if (high) {
    pendingHigh = unit;
  } else if (low) {
    text += kReplacement;
  } else {
    appendUtf8(text, unit);
  }
}

// A number that ends inside the piece where it began (the common case) is converted
// from the piece itself; one cut by the piece's end waits in numberText.
template <class Sink>
void Parser<Sink>::readNumber() {
  const unsigned char* p = in + pos;
  number::Scanner::Stop stop = numberScanner.scan(p, in + end);
  pos = static_cast<std::size_t>(p - in);
  if (stop == number::Scanner::Stop::More) return;
  if (stop == number::Scanner::Stop::Invalid) {
    failAt(numberScanner.where());
    return;
  }
  const char* chars = reinterpret_cast<const char*>(in) + numberStart;
  std::size_t length = pos - numberStart;
  if (numberText.empty()) {
    endNumber(std::string_view(chars, length));
  } else {
    numberText.append(chars, length);
    endNumber(numberText);
    numberText.clear();
  }
}

template <class Sink>
void Parser<Sink>::endNumber(std::string_view text) {
  if constexpr (Sink::kNumberText) {
    // Already in the writer's form: kept as it is, without a conversion either way.
    if (numberScanner.canonical(text)) {
      sink.numberText(text);
      valueDone();
      return;
    }
  }
  std::optional<double> value = numberScanner.value(text);
  // Reported only if the rest of the value reads fine; the document is then dropped,
  // so the stand-in below will do.
  if (!value && !rangeError) rangeError = outOfRange(text);
  this->number(value.value_or(0.0));
}

template <class Sink>
void Parser<Sink>::readLiteral() {
  while (pos < end) {
    if (in[pos] != static_cast<unsigned char>(literal[literalIndex])) {
      std::string where = "in literal ";
      where += literal;
      where += " (expecting ";
      where += describeByte(static_cast<unsigned char>(literal[literalIndex]));
      where += ')';
      failAt(where);
      return;
    }
    ++pos;
    if (++literalIndex == literal.size()) {
      if (literal[0] == 'n') {
        sink.null();
      } else {
        sink.boolean(literal[0] == 't');
      }
      valueDone();
      return;
    }
  }
}

}  // namespace

struct Reader::State : Parser<ValueSink> {};

Reader::Reader() : state_(std::make_unique<State>()) {}
Reader::~Reader() = default;

std::size_t Reader::feed(std::string_view piece) { return state_->feed(piece); }
void Reader::finish() { state_->finish(); }
bool Reader::done() const { return state_->mode == State::Mode::Done; }

sys::Result<Value> Reader::take() {
  if (sys::Error e = state_->takeError()) return {Value(), std::move(e)};
  return {std::move(state_->sink.result()), sys::Error()};
}

struct CanonicalReader::State : Parser<detail::CanonicalSink> {
  State(Keep keep, Budget* budget) : Parser(keep, budget) {}
};

CanonicalReader::CanonicalReader(Keep keep, Budget* budget)
    : state_(std::make_unique<State>(keep, budget)) {}
CanonicalReader::~CanonicalReader() = default;

std::size_t CanonicalReader::feed(std::string_view piece) { return state_->feed(piece); }
void CanonicalReader::finish() { state_->finish(); }
bool CanonicalReader::done() const { return state_->mode == State::Mode::Done; }

sys::Result<CanonicalText> CanonicalReader::take() {
  if (sys::Error e = state_->takeError()) return {CanonicalText(), std::move(e)};
  return {state_->sink.take(), sys::Error()};
}

sys::Result<Value> read(std::string_view text) {
  Reader reader;
  reader.feed(text);
  return reader.take();
}

}  // namespace json
