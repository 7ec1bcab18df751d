#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/json/scan.hpp"
#include "platform/json/text.hpp"

namespace json {
namespace {

// What a byte asks of the string writer.
enum ByteClass : std::uint8_t {
  kPlain,    // copied as it is
  kEscape,   // an ASCII character written as an escape
  kLead,     // may begin a multi-byte UTF-8 sequence; checked
  kInvalid,  // can't begin a valid sequence (continuation, C0, C1, F5..FF)
};

constexpr std::array<ByteClass, 256> makeByteClasses() {
  std::array<ByteClass, 256> table{};
  for (int b = 0; b < 256; ++b) {
    ByteClass c = kPlain;
    if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      c = kEscape;
    } else if (b >= 0x80) {
      c = (b >= 0xC2 && b <= 0xF4) ? kLead : kInvalid;
    }
    table[static_cast<std::size_t>(b)] = c;
  }
  return table;
}

constexpr std::array<ByteClass, 256> kByteClasses = makeByteClasses();
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i] (a kLead byte), or 0 when none begins
// there: cut off, overlong, a surrogate, or above U+10FFFF.
std::size_t sequenceLength(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char lead = s[i];
  std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (n - i < length) return 0;
  unsigned char second = s[i + 1];
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and
  // code points past U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!isContinuation(s[i + k])) return 0;
  }
  return length;
}

// The text being written, appended to the caller's string once at the end.
class Output : public detail::TextBuffer {
 public:
  explicit Output(std::string& out) : out_(out) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void finish() { out_.append(data(), size()); }
  void discard() {}  // the caller's string was never touched

 private:
  std::string& out_;
};

void appendEscape(unsigned char c, detail::TextBuffer& out) {
  switch (c) {
    case '"':
      out.put("\\\"");
      return;
    case '\\':
      out.put("\\\\");
      return;
    case '\b':
      out.put("\\b");
      return;
    case '\t':
      out.put("\\t");
      return;
    case '\n':
      out.put("\\n");
      return;
    case '\f':
      out.put("\\f");
      return;
    case '\r':
      out.put("\\r");
      return;
    default:
      break;
  }
  char text[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
  out.put(std::string_view(text, sizeof text));
}

// Plain bytes are copied one by one while they are classified, into room taken for
// the whole string up front; only escapes and checked sequences leave that loop.
// Without `quoted`, the quotation marks are left out: a part of a longer string.
void appendString(std::string_view text, detail::TextBuffer& out, bool quoted = true) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  char* base = out.room(n + 2);
  char* at = base;
  if (quoted) *at++ = '"';
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= scan::kWidth) {
      std::size_t run = scan::plainRun<true>(s + i, n - i);
      std::memcpy(at, s + i, run);
      at += run;
      i += run;
      if (i == n) break;
    }
    ByteClass c = kByteClasses[s[i]];
    if (c == kPlain) {
      *at++ = static_cast<char>(s[i++]);
      continue;
    }
    std::size_t length = c == kLead ? sequenceLength(s, i, n) : 0;
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    bool separator = length == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] & 0xFE) == 0xA8;
    if (length != 0 && !separator) {
      std::memcpy(at, s + i, length);
      at += length;
      i += length;
      continue;
    }
    out.advance(static_cast<std::size_t>(at - base));
    if (separator) {
      out.put(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else if (c == kEscape) {
      appendEscape(s[i], out);
      ++i;
    } else {
      out.put(kReplacement);
      ++i;
    }
    base = at = out.room(n - i + 2);
  }
  if (quoted) *at++ = '"';
  out.advance(static_cast<std::size_t>(at - base));
}

// The length appendString gives `text`, quotation marks included.
std::size_t stringLength(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t length = 2;
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= scan::kWidth) {
      std::size_t run = scan::plainRun<true>(s + i, n - i);
      length += run;
      i += run;
      if (i == n) break;
    }
    ByteClass c = kByteClasses[s[i]];
    if (c == kPlain) {
      ++length;
      ++i;
    } else if (c == kEscape) {
      bool shortForm = s[i] == '"' || s[i] == '\\' || s[i] == '\b' || s[i] == '\t' ||
                       s[i] == '\n' || s[i] == '\f' || s[i] == '\r';
      length += shortForm ? 2 : 6;
      ++i;
    } else {
      std::size_t sequence = c == kLead ? sequenceLength(s, i, n) : 0;
      bool separator =
          sequence == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] & 0xFE) == 0xA8;
      if (sequence != 0 && !separator) {
        length += sequence;
        i += sequence;
      } else {
        length += 6;
        i += separator ? 3 : 1;
      }
    }
  }
  return length;
}

// Largest text std::to_chars makes for a double in scientific form: sign, 17 digits,
// point, "e-324".
constexpr std::size_t kScientificMax = 32;
// Plain notation spans 1e-6 <= |x| < 1e21, i.e. decimal exponents -6..20.
constexpr int kMinPlainExponent = -6;
constexpr int kMaxPlainExponent = 20;
constexpr double kMinPlain = 1e-6;
// Below this magnitude every integer is a double and every double's shortest digits
// are those of the integer part when it has no fraction.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// The general case: shortest digits in scientific form from to_chars, laid out by the
// plain/exponent rule.
void appendNumberSlow(double x, detail::TextBuffer& out) {
  char buffer[kScientificMax];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  (void)ec;  // cannot fail for a finite double in this buffer
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  std::string_view exponentText = text.substr(e + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  char digits[kScientificMax];
  std::size_t count = 0;
  for (char ch : mantissa) {
    if (ch != '.') digits[count++] = ch;
  }

  if (negative) out.put('-');
  if (exponent >= kMinPlainExponent && exponent <= kMaxPlainExponent) {
    if (exponent < 0) {
      out.put("0.");
      for (int k = -exponent - 1; k > 0; --k) out.put('0');
      out.put(std::string_view(digits, count));
      return;
    }
    std::size_t integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (count <= integerDigits) {
      out.put(std::string_view(digits, count));
      for (std::size_t k = count; k < integerDigits; ++k) out.put('0');
    } else {
      out.put(std::string_view(digits, integerDigits));
      out.put('.');
      out.put(std::string_view(digits + integerDigits, count - integerDigits));
    }
    return;
  }
  out.put(digits[0]);
  if (count > 1) {
    out.put('.');
    out.put(std::string_view(digits + 1, count - 1));
  }
  out.put(exponent < 0 ? "e-" : "e+");
  char exponentDigits[8];
  auto exponentEnd = std::to_chars(exponentDigits, exponentDigits + sizeof exponentDigits,
                                   exponent < 0 ? -exponent : exponent)
                         .ptr;
  out.put(std::string_view(exponentDigits, static_cast<std::size_t>(exponentEnd - exponentDigits)));
}

void appendInteger(std::int64_t integer, detail::TextBuffer& out) {
  constexpr std::size_t kMaxDigits = 24;
  char* at = out.room(kMaxDigits);
  out.advance(static_cast<std::size_t>(std::to_chars(at, at + kMaxDigits, integer).ptr - at));
}

// Short decimals (prices, ratios, timeouts in seconds) without to_chars: the digits of
// x * 10^k for the smallest k that gives a whole number which reads back as x. That
// whole number must stay below 2^51: then the decimals with k fraction digits are
// spaced wider than the doubles around x, so at most one of them reads back as x, and
// every shorter one that does is that one with zeros dropped, so it is the shortest.
constexpr double kUniqueBelow = 2251799813685248.0;  // 2^51
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3,  1e4,  1e5, 1e6,
                                   1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
constexpr int kMaxFractionDigits = 12;

bool appendShortDecimal(double magnitude, bool negative, detail::TextBuffer& out) {
  for (int k = 1; k <= kMaxFractionDigits; ++k) {
    double scaled = magnitude * kPowersOfTen[k];
    if (scaled >= kUniqueBelow) return false;
    if (scaled != std::trunc(scaled) || scaled / kPowersOfTen[k] != magnitude) continue;
    auto whole = static_cast<std::uint64_t>(scaled);
    int fraction = k;
    while (whole % 10 == 0) {  // k was not the smallest after all
      whole /= 10;
      --fraction;
    }
    char digits[24];
    auto length =
        static_cast<int>(std::to_chars(digits, digits + sizeof digits, whole).ptr - digits);
    char* at = out.room(static_cast<std::size_t>(fraction) + static_cast<std::size_t>(length) + 3);
    char* start = at;
    if (negative) *at++ = '-';
    if (length <= fraction) {  // 0.000ddd
      *at++ = '0';
      *at++ = '.';
      for (int z = length; z < fraction; ++z) *at++ = '0';
      std::memcpy(at, digits, static_cast<std::size_t>(length));
      at += length;
    } else {
      std::memcpy(at, digits, static_cast<std::size_t>(length - fraction));
      at += length - fraction;
      *at++ = '.';
      std::memcpy(at, digits + length - fraction, static_cast<std::size_t>(fraction));
      at += fraction;
    }
    out.advance(static_cast<std::size_t>(at - start));
    return true;
  }
  return false;
}

void appendNumber(double x, detail::TextBuffer& out) {
  double magnitude = std::fabs(x);
  if (magnitude < kExactIntegers && x == std::trunc(x)) {
    // Whole numbers: the digits of the integer, which are already the shortest.
    if (x == 0 && std::signbit(x)) {
      out.put("-0");
    } else {
      appendInteger(static_cast<std::int64_t>(x), out);
    }
    return;
  }
  if (magnitude >= kMinPlain && appendShortDecimal(magnitude, x < 0, out)) return;
  appendNumberSlow(x, out);
}

sys::Error unsupported(double x) {
  const char* name = std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf";
  return sys::Error(std::string("json: unsupported value: ") + name);
}

// Line breaks of the indented layout: "\n", the prefix, then the unit once per level.
// The longest break so far is kept whole, so each break is one copy.
class LineBreaks {
 public:
  LineBreaks(std::string_view prefix, std::string_view indent) : indent_(indent), text_("\n") {
    text_ += prefix;
    base_ = text_.size();
  }

  void append(std::size_t depth, Output& out) {
    std::size_t length = base_ + depth * indent_.size();
    while (text_.size() < length) text_ += indent_;
    out.put(std::string_view(text_.data(), length));
  }

 private:
  std::string_view indent_;
  std::string text_;
  std::size_t base_;
};

// One open array or object: its children and the index of the next one.
struct Frame {
  const Value* elements;  // null for an object
  const Member* members;
  std::size_t size;
  std::size_t next;
};

class Writer {
 public:
  Writer(std::string& out, LineBreaks* breaks) : out_(out), breaks_(breaks) {}

  sys::Error write(const Value& root) {
    if (!walk(root)) {
      out_.discard();
      return unsupported(failed_);
    }
    out_.finish();
    return sys::Error();
  }

 private:
  void lineBreak() {
    if (breaks_ != nullptr) breaks_->append(stack_.size(), out_);
  }

  void open(char bracket, Frame frame) {
    out_.put(bracket);
    if (frame.size == 0) {
      out_.put(bracket == '[' ? ']' : '}');
      return;
    }
    stack_.push_back(frame);
    lineBreak();
  }

  // Writes a scalar whole, or opens a container and pushes it. False for a number
  // that JSON can't hold, kept in failed_.
  bool begin(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
        out_.put("null");
        break;
      case Value::Kind::Boolean:
        out_.put(v.asBoolean() ? "true" : "false");
        break;
      case Value::Kind::Number:
        if (!std::isfinite(v.asNumber())) {
          failed_ = v.asNumber();
          return false;
        }
        appendNumber(v.asNumber(), out_);
        break;
      case Value::Kind::Integer:
        appendInteger(v.asInteger(), out_);
        break;
      case Value::Kind::String:
        appendString(v.asString(), out_);
        break;
      case Value::Kind::Array: {
        std::span<const Value> elements = v.asArray();
        open('[', Frame{elements.data(), nullptr, elements.size(), 0});
        break;
      }
      case Value::Kind::Object: {
        std::span<const Member> members = v.asObject();
        open('{', Frame{nullptr, members.data(), members.size(), 0});
        break;
      }
    }
    return true;
  }

  bool walk(const Value& root) {
    if (!begin(root)) return false;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      std::size_t index = top.next++;
      bool isArray = top.members == nullptr;
      if (index == top.size) {
        stack_.pop_back();
        lineBreak();
        out_.put(isArray ? ']' : '}');
        continue;
      }
      if (index > 0) {
        out_.put(',');
        lineBreak();
      }
      if (isArray) {
        if (!begin(top.elements[index])) return false;
        continue;
      }
      const Member& member = top.members[index];
      appendString(member.key.view(), out_);
      out_.put(breaks_ != nullptr ? std::string_view(": ") : std::string_view(":"));
      if (!begin(member.value)) return false;
    }
    return true;
  }

  Output out_;
  LineBreaks* breaks_;  // null for the compact layout
  std::vector<Frame> stack_;
  double failed_ = 0;  // the number that ended the write
};

}  // namespace

namespace detail {

void escapeString(std::string_view text, TextBuffer& out, bool quoted) {
  appendString(text, out, quoted);
}
void formatNumber(double x, TextBuffer& out) { appendNumber(x, out); }
std::size_t escapedSize(std::string_view text) { return stringLength(text); }

}  // namespace detail

StreamWriter::StreamWriter(std::string& out)
    : out_(out), scratch_(std::make_unique<detail::TextBuffer>()) {}

StreamWriter::~StreamWriter() = default;

void StreamWriter::separate() {
  if (afterValue_) out_ += ',';
}

template <class Write>
void StreamWriter::append(Write write) {
  scratch_->truncate(0);
  write(*scratch_);
  out_.append(scratch_->data(), scratch_->size());
}

StreamWriter& StreamWriter::open(char bracket) {
  separate();
  out_ += bracket;
  afterValue_ = false;
  return *this;
}

StreamWriter& StreamWriter::close(char bracket) {
  out_ += bracket;
  afterValue_ = true;
  return *this;
}

StreamWriter& StreamWriter::beginObject() { return open('{'); }
StreamWriter& StreamWriter::endObject() { return close('}'); }
StreamWriter& StreamWriter::beginArray() { return open('['); }
StreamWriter& StreamWriter::endArray() { return close(']'); }

StreamWriter& StreamWriter::key(std::string_view name) {
  separate();
  append([name](detail::TextBuffer& text) { appendString(name, text); });
  out_ += ':';
  afterValue_ = false;
  return *this;
}

StreamWriter& StreamWriter::string(std::string_view text) {
  separate();
  append([text](detail::TextBuffer& scratch) { appendString(text, scratch); });
  afterValue_ = true;
  return *this;
}

StreamWriter& StreamWriter::integer(std::int64_t number) {
  separate();
  append([number](detail::TextBuffer& text) { appendInteger(number, text); });
  afterValue_ = true;
  return *this;
}

StreamWriter& StreamWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  afterValue_ = true;
  return *this;
}

StreamWriter& StreamWriter::null() {
  separate();
  out_ += "null";
  afterValue_ = true;
  return *this;
}

sys::Error writeCompact(const Value& value, std::string& out) {
  return Writer(out, nullptr).write(value);
}

sys::Error writeIndented(const Value& value, std::string& out, std::string_view prefix,
                         std::string_view indent) {
  LineBreaks breaks(prefix, indent);
  return Writer(out, &breaks).write(value);
}

}  // namespace json
