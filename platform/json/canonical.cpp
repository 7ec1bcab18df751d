// The canonical text without a tree: holding it while reading (canonical.hpp), and
// writing it out following the recorded member orders, in either layout, in pieces.

#include "platform/json/canonical.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/json/scan.hpp"
#include "platform/text/text.hpp"

namespace json {
namespace detail {
namespace {

// The text starts at this capacity and doubles up to kDoublingLimit, then grows by an
// eighth: a large buffer is remapped rather than copied, and what a document is charged
// stays within an eighth of what it holds.
constexpr std::size_t kFirstTextSize = 64 * 1024;
constexpr std::size_t kDoublingLimit = 8 * 1024 * 1024;
// A reordered object this small is put in order where it lies rather than recorded:
// copying it costs less than following records when writing. A byte is copied once for
// each such object around it, and they nest at most kMovedObject / 12 deep (a level
// takes at least {"b":...,"a":0}), so this costs at most that many copies of the text.
constexpr std::size_t kMovedObject = 512;
// Offsets are 32 bits, which halves the member ranges; no document held near the body
// limit comes close.
constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max();

// The bytes of a key as read, from its text as written: the writer's escapes undone.
class KeyBytes {
 public:
  explicit KeyBytes(const unsigned char* at) : at_(at) {}

  // The next byte, or -1 at the closing quote.
  int next() {
    if (have_ != taken_) return decoded_[taken_++];
    unsigned char c = *at_;
    if (c == '"') return -1;
    ++at_;
    if (c != '\\') return c;
    c = *at_++;
    switch (c) {
      case 'b':
        return '\b';
      case 't':
        return '\t';
      case 'n':
        return '\n';
      case 'f':
        return '\f';
      case 'r':
        return '\r';
      case 'u':
        break;
      default:  // '"' and '\'
        return c;
    }
    std::uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      cp = cp * 16 + static_cast<std::uint32_t>(text::hexDigitValue(*at_++));
    }
    have_ = taken_ = 0;
    if (cp < 0x80) return static_cast<int>(cp);
    if (cp < 0x800) {
      decoded_[have_++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      return static_cast<int>(0xC0 | (cp >> 6));
    }
    decoded_[have_++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    decoded_[have_++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return static_cast<int>(0xE0 | (cp >> 12));
  }

 private:
  const unsigned char* at_;
  unsigned char decoded_[2];
  std::uint8_t have_ = 0;
  std::uint8_t taken_ = 0;
};

}  // namespace

int compareKeys(const char* text, std::uint32_t a, std::uint32_t b) {
  const auto* p = reinterpret_cast<const unsigned char*>(text) + a + 1;
  const auto* q = reinterpret_cast<const unsigned char*>(text) + b + 1;
  // Plain bytes stand for themselves; only an escape needs decoding.
  while (*p == *q && *p != '"' && *p != '\\') ++p, ++q;
  if (*p == '"' && *q == '"') return 0;
  if (*p != '\\' && *q != '\\') {
    if (*p == '"') return -1;
    if (*q == '"') return 1;
    return *p < *q ? -1 : 1;
  }
  KeyBytes left(p);
  KeyBytes right(q);
  for (;;) {
    int x = left.next();
    int y = right.next();
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) return 0;
  }
}

bool CanonicalSink::charge(std::size_t bytes, std::size_t& account) {
  if (budget_ != nullptr && !budget_->tryCharge(bytes)) {
    drop();
    return false;
  }
  account += bytes;
  return true;
}

bool CanonicalSink::decide(Value::Kind kind) {
  decided_ = true;
  data_->kind = kind;
  holding_ = keep_ == nullptr || keep_(kind);
  data_->held = holding_;
  return holding_;
}

bool CanonicalSink::growText(std::size_t bytes) {
  TextBuffer& buffer = data_->text;
  std::size_t capacity = buffer.capacity();
  std::size_t wanted =
      std::max({buffer.size() + bytes, kFirstTextSize,
                capacity < kDoublingLimit ? capacity * 2 : capacity + capacity / 8});
  if (wanted > kMaxText) wanted = std::max(buffer.size() + bytes, kMaxText);
  if (wanted > kMaxText) {
    // Counted as running out of the budget: no budget could hold it.
    drop();
    data_->overBudget = true;
    return false;
  }
  if (!charge(wanted - capacity, data_->charged)) return false;
  buffer.reallocate(wanted);
  return true;
}

template <class T>
bool CanonicalSink::growScratch(std::vector<T>& stack) {
  std::size_t capacity = std::max<std::size_t>(16, stack.capacity() * 2);
  if (!charge((capacity - stack.capacity()) * sizeof(T), scratchCharged_)) return false;
  stack.reserve(capacity);
  return true;
}

template bool CanonicalSink::growScratch(std::vector<Frame>&);
template bool CanonicalSink::growScratch(std::vector<std::uint32_t>&);

void CanonicalSink::reorder(const Frame& frame, std::uint32_t close) {
  using Range = CanonicalText::Data::Range;
  std::size_t count = starts_.size() - frame.firstStart;
  if (close + 1 - frame.open <= kMovedObject) {
    moveMembers(frame, close, count);
    return;
  }
  std::vector<Range>& members = data_->members;
  std::size_t first = members.size();
  if (members.capacity() - first < count) {
    std::size_t capacity = std::max(first + count, members.capacity() + members.capacity() / 2);
    if (!charge((capacity - members.capacity()) * sizeof(Range), data_->charged)) return;
    members.reserve(capacity);
  }
  std::vector<CanonicalText::Data::Reorder>& reorders = data_->reorders;
  if (reorders.size() == reorders.capacity()) {
    std::size_t capacity = std::max<std::size_t>(16, reorders.capacity() * 2);
    if (!charge((capacity - reorders.capacity()) * sizeof(reorders[0]), data_->charged)) return;
    reorders.reserve(capacity);
  }
  const std::uint32_t* starts = starts_.data() + frame.firstStart;
  for (std::size_t i = 0; i < count; ++i) {
    // A member ends at the comma before the next one, the last at the brace.
    members.push_back(Range{starts[i], i + 1 < count ? starts[i + 1] - 1 : close});
  }
  const char* text = data_->text.data();
  auto begin = members.begin() + static_cast<std::ptrdiff_t>(first);
  // Stable, so that of equal keys the last one read comes last in its run.
  std::stable_sort(begin, members.end(), [text](const Range& a, const Range& b) {
    return compareKeys(text, a.begin, b.begin) < 0;
  });
  Range* run = members.data() + first;  // the sorted members, indexed without conversions
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count && compareKeys(text, run[i].begin, run[i + 1].begin) == 0) continue;
    run[kept++] = run[i];
  }
  members.resize(first + kept);
  reorders.push_back(
      {frame.open, close, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(kept), 0});
}

void CanonicalSink::moveMembers(const Frame& frame, std::uint32_t close, std::size_t count) {
  using Range = CanonicalText::Data::Range;
  char* text = data_->text.data();
  const std::uint32_t* starts = starts_.data() + frame.firstStart;
  std::vector<Range>& ranges = movedRanges_;
  ranges.clear();
  for (std::size_t i = 0; i < count; ++i) {
    ranges.push_back(Range{starts[i], i + 1 < count ? starts[i + 1] - 1 : close});
  }
  // Insertion sort: stable, few members, and nothing allocated.
  for (std::size_t i = 1; i < count; ++i) {
    Range moving = ranges[i];
    std::size_t j = i;
    for (; j > 0 && compareKeys(text, moving.begin, ranges[j - 1].begin) < 0; --j) {
      ranges[j] = ranges[j - 1];
    }
    ranges[j] = moving;
  }
  std::string& ordered = movedText_;
  ordered.assign(1, '{');
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count && compareKeys(text, ranges[i].begin, ranges[i + 1].begin) == 0) continue;
    if (ordered.size() > 1) ordered += ',';
    ordered.append(text + ranges[i].begin, ranges[i].end - ranges[i].begin);
  }
  ordered += '}';
  // Dropped duplicates make it shorter; nothing follows it yet.
  std::memcpy(text + frame.open, ordered.data(), ordered.size());
  data_->text.truncate(frame.open + ordered.size());
}

void CanonicalSink::drop() {
  holding_ = false;
  partStart_ = kNoPart;
  decided_ = true;
  CanonicalText::Data& data = *data_;
  data.held = false;
  data.overBudget = true;
  data.text.clear();
  std::vector<CanonicalText::Data::Range>().swap(data.members);
  std::vector<CanonicalText::Data::Reorder>().swap(data.reorders);
  if (budget_ != nullptr) budget_->release(data.charged);
  data.charged = 0;
  releaseScratch();
}

void CanonicalSink::releaseScratch() {
  std::vector<Frame>().swap(frames_);
  std::vector<std::uint32_t>().swap(starts_);
  if (budget_ != nullptr) budget_->release(scratchCharged_);
  scratchCharged_ = 0;
  staged_ = 0;
}

CanonicalText CanonicalSink::take() {
  releaseScratch();
  CanonicalText::Data& data = *data_;
  if (data.held) {
    // What is held until the write is only what the text takes.
    std::size_t spare = data.text.capacity() - data.text.size();
    if (spare > 0 && data.text.size() > 0) {
      data.text.reallocate(data.text.size());
      if (budget_ != nullptr) budget_->release(spare);
      data.charged -= spare;
    }
    std::sort(data.reorders.begin(), data.reorders.end(),
              [](const auto& a, const auto& b) { return a.open < b.open; });
    // Each one's `after`: the first that begins past its end.
    std::vector<std::uint32_t> open;
    auto& reorders = data.reorders;
    for (std::uint32_t i = 0; i <= reorders.size(); ++i) {
      while (!open.empty() &&
             (i == reorders.size() || reorders[open.back()].close < reorders[i].open)) {
        reorders[open.back()].after = i;
        open.pop_back();
      }
      if (i < reorders.size()) open.push_back(i);
    }
  }
  return CanonicalText(std::move(data_));
}

}  // namespace detail

namespace {

// Pieces handed to the sink are this large, but for longer runs handed on whole.
constexpr std::size_t kPieceSize = 64 * 1024;

// The bytes of compact text outside strings that the indented layout looks at.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'"', '{', '}', '[', ']', ',', ':'}) table[c] = true;
  return table;
}();

// Copies compact text to the sink in pieces, laying it out on the way when given a
// unit: the indented layout is the compact one with line breaks after an opening
// bracket (unless the container is empty), after a comma and before a closing
// bracket, and a blank after a colon.
class Layout {
 public:
  Layout(const CanonicalText::PieceSink& sink, std::string_view prefix, std::string_view indent,
         bool indented)
      : sink_(sink), indent_(indent), indented_(indented), out_(new char[kPieceSize]) {
    breaks_.push_back('\n');
    breaks_.append(prefix.data(), prefix.size());
    prefixLength_ = breaks_.size();
  }

  void feed(const char* p, std::size_t n) {
    if (!indented_) {
      emit(p, n);
      return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    std::size_t i = 0;
    while (i < n) {
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
          emit(p[i++]);
          continue;
        }
        // Strings are copied as they are up to their closing quote; sixteen bytes at a
        // time where they hold nothing but plain ASCII.
        std::size_t j = i;
        while (j < n) {
          if (n - j >= scan::kWidth) {
            j += scan::plainRun<false>(bytes + j, n - j);
            if (j >= n) break;
          }
          if (p[j] == '"' || p[j] == '\\') break;
          ++j;
        }
        emit(p + i, j - i);
        i = j;
        if (i == n) break;
        if (p[i] == '\\') {
          escaped_ = true;
        } else {
          inString_ = false;
        }
        emit(p[i++]);
        continue;
      }
      if (!opened_ && !kStructural[bytes[i]]) {  // the rest of a number or literal
        std::size_t j = i + 1;
        while (j < n && !kStructural[bytes[j]]) ++j;
        emit(p + i, j - i);
        i = j;
        continue;
      }
      char c = p[i++];
      if (opened_) {
        opened_ = false;
        if (c == '}' || c == ']') {  // an empty container stays on its line
          emit(c);
          continue;
        }
        ++depth_;
        lineBreak();
      }
      switch (c) {
        case '"':
          inString_ = true;
          emit(c);
          break;
        case '{':
        case '[':
          emit(c);
          opened_ = true;
          break;
        case ',':
          emit(c);
          lineBreak();
          break;
        case ':':
          emit(": ", 2);
          break;
        case '}':
        case ']':
          --depth_;
          lineBreak();
          emit(c);
          break;
        default:
          emit(c);
          break;
      }
    }
  }
  // The punctuation of a reordered object, between its members (never inside a string).
  void open() {
    if (!indented_) return emit('{');
    pending();
    emit('{');
    opened_ = true;
  }
  void comma() {
    if (!indented_) return emit(',');
    pending();
    emit(',');
    lineBreak();
  }
  void close() {
    if (!indented_) return emit('}');
    if (opened_) {
      opened_ = false;
      return emit('}');
    }
    --depth_;
    lineBreak();
    emit('}');
  }

  sys::Error finish() {
    flush();
    return std::move(error_);
  }

 private:
  // The line break owed after an opening bracket, now that the container has content.
  void pending() {
    if (!opened_) return;
    opened_ = false;
    ++depth_;
    lineBreak();
  }
  void emit(char c) {
    if (used_ == kPieceSize) flush();
    out_[used_++] = c;
  }
  void emit(const char* p, std::size_t n) {
    if (kPieceSize - used_ < n) {
      flush();
      if (n >= kPieceSize) {
        send(std::string_view(p, n));
        return;
      }
    }
    std::memcpy(out_.get() + used_, p, n);
    used_ += n;
  }
  // The longest break so far is kept whole, so each break is one copy.
  void lineBreak() {
    std::size_t length = prefixLength_ + depth_ * indent_.size();
    while (breaks_.size() < length) breaks_ += indent_;
    emit(breaks_.data(), length);
  }
  void flush() {
    if (used_ == 0) return;
    send(std::string_view(out_.get(), used_));
    used_ = 0;
  }
  void send(std::string_view piece) {
    if (!error_) error_ = sink_(piece);
  }

  const CanonicalText::PieceSink& sink_;
  std::string_view indent_;
  bool indented_;
  bool inString_ = false;
  bool escaped_ = false;
  bool opened_ = false;  // just after an opening bracket
  std::size_t depth_ = 0;
  std::string breaks_;  // "\n", the prefix, then units
  std::size_t prefixLength_;
  std::unique_ptr<char[]> out_;
  std::size_t used_ = 0;
  sys::Error error_;
};

// The text in its written order: runs of the held text, with each reordered object's
// members taken from its recorded ranges instead. An explicit stack, as objects nest
// 10,000 deep. The reordered objects inside a run are those from `next` on that begin
// before its end, outermost first; each one's `after` skips those nested in it.
void walk(const CanonicalText::Data& data, Layout& layout) {
  using Reorder = CanonicalText::Data::Reorder;
  const char* text = data.text.data();
  const Reorder* reorders = data.reorders.data();
  const auto count = static_cast<std::uint32_t>(data.reorders.size());
  struct Step {
    std::uint32_t at;  // a run: [at, end), or a reordered object's next member
    std::uint32_t end;
    std::uint32_t next;  // a run: the first reordered object not yet passed
    const Reorder* object;
  };
  std::vector<Step> stack;
  stack.push_back(Step{0, static_cast<std::uint32_t>(data.text.size()), 0, nullptr});
  while (!stack.empty()) {
    Step& top = stack.back();
    if (top.object == nullptr) {
      std::uint32_t stop = top.end;
      if (top.next < count && reorders[top.next].open < top.end) stop = reorders[top.next].open;
      layout.feed(text + top.at, stop - top.at);
      if (stop == top.end) {
        stack.pop_back();
        continue;
      }
      const Reorder& object = reorders[top.next];
      top.at = object.close + 1;
      top.next = object.after;
      layout.open();
      stack.push_back(Step{0, 0, 0, &object});
      continue;
    }
    const Reorder& object = *top.object;
    if (top.at == object.count) {
      layout.close();
      stack.pop_back();
      continue;
    }
    if (top.at != 0) layout.comma();
    const CanonicalText::Data::Range& member = data.members[object.first + top.at++];
    // The objects nested in this one lie between it and `after`.
    const Reorder* first =
        std::lower_bound(&object + 1, reorders + object.after, member.begin,
                         [](const Reorder& r, std::uint32_t at) { return r.open < at; });
    stack.push_back(
        Step{member.begin, member.end, static_cast<std::uint32_t>(first - reorders), nullptr});
  }
}

sys::Error write(const CanonicalText::Data* data, Layout& layout) {
  if (data == nullptr || !data->held) return sys::Error("json: the document was not held");
  walk(*data, layout);
  return layout.finish();
}

}  // namespace

CanonicalText::CanonicalText() = default;
CanonicalText::CanonicalText(std::unique_ptr<Data> data) : data_(std::move(data)) {}
CanonicalText::CanonicalText(CanonicalText&&) noexcept = default;
CanonicalText& CanonicalText::operator=(CanonicalText&&) noexcept = default;
CanonicalText::~CanonicalText() = default;

Value::Kind CanonicalText::kind() const { return data_ ? data_->kind : Value::Kind::Null; }
bool CanonicalText::held() const { return data_ && data_->held; }
bool CanonicalText::overBudget() const { return data_ && data_->overBudget; }
std::size_t CanonicalText::heldBytes() const { return data_ ? data_->charged : 0; }

sys::Error CanonicalText::writeCompact(const PieceSink& sink) const {
  Layout layout(sink, {}, {}, false);
  return write(data_.get(), layout);
}

sys::Error CanonicalText::writeIndented(std::string_view prefix, std::string_view indent,
                                        const PieceSink& sink) const {
  Layout layout(sink, prefix, indent, true);
  return write(data_.get(), layout);
}

}  // namespace json
