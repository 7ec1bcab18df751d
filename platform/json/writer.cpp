#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/json/json.hpp"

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

void appendEscape(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  char text[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
  out.append(text, sizeof text);
}

void appendString(std::string_view text, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t runStart = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    ByteClass c = kByteClasses[s[i]];
    if (c == kPlain) {
      ++i;
      continue;
    }
    std::size_t length = c == kLead ? sequenceLength(s, i, n) : 0;
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    bool separator = length == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] & 0xFE) == 0xA8;
    if (length != 0 && !separator) {
      i += length;
      continue;
    }
    out.append(text.data() + runStart, i - runStart);
    if (separator) {
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else if (c == kEscape) {
      appendEscape(s[i], out);
      ++i;
    } else {
      out += kReplacement;
      ++i;
    }
    runStart = i;
  }
  out.append(text.data() + runStart, n - runStart);
  out += '"';
}

// Largest text std::to_chars makes for a double in scientific form: sign, 17 digits,
// point, "e-324".
constexpr std::size_t kScientificMax = 32;
// Plain notation spans 1e-6 <= |x| < 1e21, i.e. decimal exponents -6..20.
constexpr int kMinPlainExponent = -6;
constexpr int kMaxPlainExponent = 20;

void appendNumber(double x, std::string& out) {
  // Shortest round-trip digits come from to_chars; the layout is ours.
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

  if (negative) out += '-';
  if (exponent >= kMinPlainExponent && exponent <= kMaxPlainExponent) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, count);
      return;
    }
    std::size_t integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (count <= integerDigits) {
      out.append(digits, count);
      out.append(integerDigits - count, '0');
    } else {
      out.append(digits, integerDigits);
      out += '.';
      out.append(digits + integerDigits, count - integerDigits);
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits + 1, count - 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  char exponentDigits[8];
  auto exponentEnd = std::to_chars(exponentDigits, exponentDigits + sizeof exponentDigits,
                                   exponent < 0 ? -exponent : exponent)
                         .ptr;
  out.append(exponentDigits, exponentEnd);
}

void appendInteger(std::int64_t integer, std::string& out) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, integer).ptr;
  out.append(buffer, end);
}

sys::Error unsupported(double x) {
  const char* name = std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf";
  return sys::Error(std::string("json: unsupported value: ") + name);
}

// Line breaks of the indented layout: "\n", the prefix, then the unit once per level.
// The longest break so far is kept whole, so each break is one append.
class LineBreaks {
 public:
  LineBreaks(std::string_view prefix, std::string_view indent)
      : indent_(indent), text_("\n") {
    text_ += prefix;
    base_ = text_.size();
  }

  void append(std::size_t depth, std::string& out) {
    std::size_t length = base_ + depth * indent_.size();
    while (text_.size() < length) text_ += indent_;
    out.append(text_.data(), length);
  }

 private:
  std::string_view indent_;
  std::string text_;
  std::size_t base_;
};

// One open array or object: the container and the index of its next child.
struct Frame {
  const Value* container;
  std::size_t next;
};

class Writer {
 public:
  Writer(std::string& out, LineBreaks* breaks) : out_(out), breaks_(breaks) {}

  sys::Error write(const Value& root) {
    std::size_t originalSize = out_.size();
    sys::Error error = walk(root);
    if (error) out_.resize(originalSize);
    return error;
  }

 private:
  std::size_t childCount(const Value& v) const {
    return v.kind() == Value::Kind::Array ? v.asArray().size() : v.asObject().size();
  }

  void lineBreak() {
    if (breaks_ != nullptr) breaks_->append(stack_.size(), out_);
  }

  // Writes a scalar whole, or opens a container and pushes it.
  sys::Error begin(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: out_ += "null"; break;
      case Value::Kind::Boolean: out_ += v.asBoolean() ? "true" : "false"; break;
      case Value::Kind::Number:
        if (!std::isfinite(v.asNumber())) return unsupported(v.asNumber());
        appendNumber(v.asNumber(), out_);
        break;
      case Value::Kind::Integer: appendInteger(v.asInteger(), out_); break;
      case Value::Kind::String: appendString(v.asString(), out_); break;
      case Value::Kind::Array:
      case Value::Kind::Object: {
        bool isArray = v.kind() == Value::Kind::Array;
        out_ += isArray ? '[' : '{';
        if (childCount(v) == 0) {
          out_ += isArray ? ']' : '}';
          break;
        }
        stack_.push_back(Frame{&v, 0});
        lineBreak();
        break;
      }
    }
    return sys::Error();
  }

  sys::Error walk(const Value& root) {
    if (sys::Error error = begin(root)) return error;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const Value& container = *top.container;
      std::size_t index = top.next++;
      bool isArray = container.kind() == Value::Kind::Array;
      if (index == childCount(container)) {
        stack_.pop_back();
        lineBreak();
        out_ += isArray ? ']' : '}';
        continue;
      }
      if (index > 0) {
        out_ += ',';
        lineBreak();
      }
      if (isArray) {
        if (sys::Error error = begin(container.asArray()[index])) return error;
        continue;
      }
      const Member& member = container.asObject()[index];
      appendString(member.key, out_);
      out_ += breaks_ != nullptr ? ": " : ":";
      if (sys::Error error = begin(member.value)) return error;
    }
    return sys::Error();
  }

  std::string& out_;
  LineBreaks* breaks_;  // null for the compact layout
  std::vector<Frame> stack_;
};

}  // namespace

sys::Error writeCompact(const Value& value, std::string& out) {
  return Writer(out, nullptr).write(value);
}

sys::Error writeIndented(const Value& value, std::string& out, std::string_view prefix,
                         std::string_view indent) {
  LineBreaks breaks(prefix, indent);
  return Writer(out, &breaks).write(value);
}

}  // namespace json
