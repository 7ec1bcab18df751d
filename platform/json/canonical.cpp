// The canonical text without a tree: holding it while reading (canonical.hpp), and
// writing it out following the recorded member orders, in either layout, in pieces.

#include "platform/json/canonical.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

// Copies compact text to the sink in pieces, laying it out on the way when given a
// unit: the indented layout is the compact one with line breaks after an opening
// bracket (unless the container is empty), after a comma and before a closing
// bracket, and a blank after a colon. The text is looked at 64 bytes at a time: the
// punctuation outside strings marks the only places where the layout adds bytes, and
// the runs between them are copied whole.
class Layout {
 public:
  Layout(const CanonicalText::PieceSink& sink, std::string_view prefix, std::string_view indent,
         bool indented)
      : sink_(sink), indent_(indent), indented_(indented), out_(new char[kPieceSize + kShort]) {
    breaks_.push_back('\n');
    breaks_.append(prefix.data(), prefix.size());
    prefixLength_ = breakLength_ = breaks_.size();
    breaks_.append(kShort, ' ');
  }

  // `n` bytes of text at p, of which `readable` (at least n) may be read: short runs
  // are copied a whole word at a time when the bytes past them may be read too.
  void feed(const char* p, std::size_t n, std::size_t readable) {
    if (!indented_) {
      emit(p, n);
      return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    auto emitRun = [&](std::size_t from, std::size_t length) {
      if (readable - from >= kShort) {
        emitShort(p + from, length);
      } else {
        emit(p + from, length);
      }
    };
    std::size_t at = 0;  // the bytes before it are written
    if (opened_ && n > 0) at = afterOpening(p, 0);
    for (std::size_t base = 0; base < n; base += scan::kBlock) {
      std::uint64_t marks = punctuation(bytes + base, n - base);
      // The closer of an empty container, already written, is not looked at again.
      if (at > base) marks &= ~std::uint64_t{0} << (at - base);
      while (marks != 0) {
        std::size_t pos = base + static_cast<std::size_t>(std::countr_zero(marks));
        marks &= marks - 1;
        char c = p[pos];
        if (c == ':') {
          emitRun(at, pos + 1 - at);
          emit(' ');
          at = pos + 1;
        } else if (c == ',') {
          emitRun(at, pos + 1 - at);
          at = pos + 1;
          lineBreak();
        } else if (c == '{' || c == '[') {
          emitRun(at, pos + 1 - at);
          opened_ = true;
          at = pos + 1;
          if (at < n) {
            at = afterOpening(p, at);
            if (at == pos + 2 && at - 1 - base < scan::kBlock) {
              marks &= ~(std::uint64_t{1} << (at - 1 - base));
            }
          }
        } else {  // '}' or ']'
          emitRun(at, pos - at);
          --depth_;
          lineBreak();
          emit(c);
          at = pos + 1;
        }
      }
    }
    emitRun(at, n - at);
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
  // After an opening bracket, at p[at]: an empty container closes on its line (the
  // closer is written and skipped), any other content starts on the next line.
  std::size_t afterOpening(const char* p, std::size_t at) {
    if (p[at] == '}' || p[at] == ']') {
      opened_ = false;
      emit(p[at]);
      return at + 1;
    }
    pending();
    return at;
  }

  // Punctuation outside strings in the block at p (n bytes there, fewer than 64 at the
  // end of a run), one bit per byte. The string and escape state carries from block to
  // block: each backslash in a string escapes the byte after it, a backslash too.
  std::uint64_t punctuation(const unsigned char* p, std::size_t n) {
    scan::Block block;
    if (n >= scan::kBlock) {
      block = scan::classify(p);
    } else {
      std::array<unsigned char, scan::kBlock> tail{};
      std::memcpy(tail.data(), p, n);
      block = scan::classify(tail.data());
    }
    std::uint64_t escaped = escaped_ ? 1 : 0;
    escaped_ = false;
    std::uint64_t backslashes = block.backslashes & ~escaped;
    while (backslashes != 0) {
      int at = std::countr_zero(backslashes);
      if (at == static_cast<int>(scan::kBlock) - 1) {
        escaped_ = true;  // the first byte of the next block
        break;
      }
      std::uint64_t next = std::uint64_t{2} << at;
      escaped |= next;
      backslashes &= ~(next | (next - 1));
    }
    if (n < scan::kBlock && (escaped >> n & 1) != 0) escaped_ = true;
    // Bit k: byte k lies in a string, its opening quote included, its closing one not.
    std::uint64_t inside = block.quotes & ~escaped;
    for (int shift = 1; shift < static_cast<int>(scan::kBlock); shift *= 2)
      inside ^= inside << shift;
    if (inString_) inside = ~inside;
    inString_ = (inside >> (scan::kBlock - 1)) != 0;
    return block.punctuation & ~inside;
  }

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
  // `n` bytes at p, past which kShort bytes may be read: a short run is one copy of
  // fixed size (out_ has room for it past a full piece), without a call.
  void emitShort(const char* p, std::size_t n) {
    if (n <= kShort && kPieceSize - used_ >= n) {
      std::memcpy(out_.get() + used_, p, kShort);
      used_ += n;
      return;
    }
    emit(p, n);
  }
  // The longest break so far is kept whole, and kShort bytes more, so each break is
  // one copy.
  void lineBreak() {
    std::size_t length = prefixLength_ + depth_ * indent_.size();
    if (breakLength_ < length) {
      breaks_.resize(breakLength_);
      while (breaks_.size() < length) breaks_ += indent_;
      breakLength_ = breaks_.size();
      breaks_.append(kShort, ' ');
    }
    emitShort(breaks_.data(), length);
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
  static constexpr std::size_t kShort = 16;
  std::string breaks_;  // "\n", the prefix, then units, then kShort blanks
  std::size_t breakLength_;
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
  const std::size_t readable = data.text.capacity();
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
      layout.feed(text + top.at, stop - top.at, readable - top.at);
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
