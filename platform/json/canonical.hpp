// What CanonicalReader builds as the reader hands it tokens: the compact text in the
// order the body gave it, with the writer's escapes and number forms, plus the sorted
// member ranges of each object that needs them. Only the reader includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/json/text.hpp"

namespace json {

struct CanonicalText::Data {
  // A member of a reordered object: from its key's opening quote to the last byte of
  // its value, one past.
  struct Range {
    std::uint32_t begin;
    std::uint32_t end;
  };
  // An object whose members are written from members[first..first+count), at the
  // offsets of its braces; `after` is the index of the first one past its end.
  struct Reorder {
    std::uint32_t open;
    std::uint32_t close;
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t after;
  };

  explicit Data(Budget* budget) : budget(budget) {}
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  ~Data() {
    if (budget != nullptr) budget->release(charged);
  }

  detail::TextBuffer text;
  std::vector<Range> members;
  std::vector<Reorder> reorders;  // ascending by `open` once reading is done
  Value::Kind kind = Value::Kind::Null;
  bool held = false;
  bool overBudget = false;
  Budget* budget;
  std::size_t charged = 0;  // the capacities of text, members and reorders
};

namespace detail {

// Order of two keys in `text`, each at its opening quote: their bytes as read (before
// escaping) compared; negative, zero or positive.
int compareKeys(const char* text, std::uint32_t a, std::uint32_t b);

class CanonicalSink {
 public:
  CanonicalSink(CanonicalReader::Keep keep, Budget* budget)
      : data_(std::make_unique<CanonicalText::Data>(budget)), keep_(keep), budget_(budget) {}
  CanonicalSink(const CanonicalSink&) = delete;
  CanonicalSink& operator=(const CanonicalSink&) = delete;
  ~CanonicalSink() { releaseScratch(); }

  void begin(bool isObject) {
    if (!value(isObject ? Value::Kind::Object : Value::Kind::Array, 1)) return;
    if (frames_.size() == frames_.capacity() && !growScratch(frames_)) return;
    frames_.push_back(
        Frame{position(), 0, 0, static_cast<std::uint32_t>(starts_.size()), isObject, true});
    text().put(isObject ? '{' : '[');
  }
  void end(bool isObject) {
    if (!holding_ || !reserve(1)) return;
    Frame frame = frames_.back();
    frames_.pop_back();
    std::uint32_t close = position();
    text().put(isObject ? '}' : ']');
    if (!isObject) return;
    if (!frame.ordered) reorder(frame, close);
    starts_.resize(frame.firstStart);
  }
  // `plain`: nothing in it that the writer escapes or checks, so it is copied as it is.
  void key(std::string_view key, bool plain) {
    if (!holding_ || !reserve(textBound(key) + 2)) return;
    if (starts_.size() == starts_.capacity() && !growScratch(starts_)) return;
    Frame& frame = frames_.back();
    std::uint32_t start;
    if (partStart_ != kNoPart) {  // the rest of a key begun in parts
      start = std::exchange(partStart_, kNoPart);
      escapeString(key, text(), false);
      text().put('"');
    } else {
      if (frame.count++ != 0) text().put(',');
      start = position();
      if (plain) {
        putPlain(key);
      } else {
        escapeString(key, text());
      }
    }
    text().put(':');
    if (frame.count > 1 && frame.ordered && compareKeys(text().data(), frame.lastKey, start) >= 0) {
      frame.ordered = false;
    }
    frame.lastKey = start;
    starts_.push_back(start);
  }
  void string(std::string_view value, bool plain) {
    if (partStart_ != kNoPart) {  // the rest of a string begun in parts
      partStart_ = kNoPart;
      if (!reserve(textBound(value))) return;
      escapeString(value, text(), false);
      text().put('"');
      return;
    }
    if (plain) {
      if (this->value(Value::Kind::String, value.size() + 2)) putPlain(value);
    } else if (this->value(Value::Kind::String, textBound(value))) {
      escapeString(value, text());
    }
  }
  static constexpr bool kPlainStrings = true;
  static constexpr bool kStringParts = true;
  // A part of a long string or key, written as it comes; the string or key event
  // brings the rest.
  void stringPart(std::string_view part, bool isKey) {
    if (partStart_ == kNoPart) {
      if (isKey) {
        if (!holding_ || !reserve(2)) return;
        Frame& frame = frames_.back();
        if (frame.count++ != 0) text().put(',');
      } else if (!value(Value::Kind::String, 1)) {
        return;
      }
      partStart_ = position();
      text().put('"');
    }
    if (reserve(textBound(part))) escapeString(part, text(), false);
  }
  void number(double value) {
    if (this->value(Value::Kind::Number, kNumberTextBound)) formatNumber(value, text());
  }
  static constexpr bool kNumberText = true;
  // A number whose text is the writer's own, copied as it is.
  void numberText(std::string_view text) {
    if (this->value(Value::Kind::Number, text.size())) this->text().put(text);
  }
  void boolean(bool value) {
    if (this->value(Value::Kind::Boolean, 5)) text().put(value ? "true" : "false");
  }
  void null() {
    if (value(Value::Kind::Null, 4)) text().put("null");
  }
  // The reader's staging for a string in progress counts as held.
  void staged(std::size_t bytes) {
    if (holding_ && bytes > staged_ && charge(bytes - staged_, scratchCharged_)) staged_ = bytes;
  }

  // The document, once the reader is done without error.
  CanonicalText take();

 private:
  struct Frame {
    std::uint32_t open;     // offset of the bracket
    std::uint32_t count;    // children so far
    std::uint32_t lastKey;  // offset of the last key's quote
    std::uint32_t firstStart;
    bool isObject;
    bool ordered;  // keys so far ascending, each once
  };

  // Strings longer than this are measured before they are written, so that what is
  // reserved (and charged) for them is exact rather than six times their length.
  static constexpr std::size_t kMeasuredString = 4096;
  static std::size_t textBound(std::string_view s) {
    // One more: escapeString asks for room for its closing quote and one byte more.
    return s.size() <= kMeasuredString ? stringTextBound(s.size()) : escapedSize(s) + 1;
  }

  TextBuffer& text() { return data_->text; }
  // A string between quotation marks, in room already reserved.
  void putPlain(std::string_view s) {
    char* at = text().room(s.size() + 2);
    at[0] = '"';
    std::memcpy(at + 1, s.data(), s.size());
    at[s.size() + 1] = '"';
    text().advance(s.size() + 2);
  }
  std::uint32_t position() const { return static_cast<std::uint32_t>(data_->text.size()); }

  // The start of a value: the first one decides whether anything is held; a value in
  // an array follows a comma unless it is the first.
  bool value(Value::Kind kind, std::size_t bytes) {
    if (!holding_ && (decided_ || !decide(kind))) return false;
    if (!reserve(bytes + 1)) return false;
    if (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (!frame.isObject && frame.count++ != 0) text().put(',');
    }
    return true;
  }
  bool decide(Value::Kind kind);
  bool reserve(std::size_t bytes) {
    return data_->text.capacity() - data_->text.size() >= bytes || growText(bytes);
  }
  bool growText(std::size_t bytes);
  template <class T>
  bool growScratch(std::vector<T>& stack);
  bool charge(std::size_t bytes, std::size_t& account);
  void reorder(const Frame& frame, std::uint32_t close);
  void moveMembers(const Frame& frame, std::uint32_t close, std::size_t count);
  // Everything held goes, the budget is given back, and the rest is read for errors only.
  void drop();
  void releaseScratch();

  static constexpr std::uint32_t kNoPart = std::numeric_limits<std::uint32_t>::max();

  std::unique_ptr<CanonicalText::Data> data_;
  CanonicalReader::Keep keep_;
  Budget* budget_;
  bool decided_ = false;
  bool holding_ = false;
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> starts_;  // the member offsets of the open objects
  // Scratch for moveMembers, a few hundred bytes at most.
  std::vector<CanonicalText::Data::Range> movedRanges_;
  std::string movedText_;
  std::uint32_t partStart_ = kNoPart;  // the quote of a string being written in parts
  std::size_t staged_ = 0;
  std::size_t scratchCharged_ = 0;  // frames_, starts_ and the reader's staging
};

}  // namespace detail
}  // namespace json
