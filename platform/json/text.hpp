// The writer's pieces that the canonical reader shares: the growing text buffer, and
// the escaping of strings and the shortest form of numbers, so that both produce the
// same bytes by one set of rules.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace json::detail {

// Text in a buffer of its own that grows with realloc (large buffers are remapped
// rather than copied, and nothing is zero-filled). Each piece is one bounds check and
// a copy rather than a string append.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(TextBuffer&& other) noexcept
      : buffer_(std::exchange(other.buffer_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        used_(std::exchange(other.used_, 0)) {}
  TextBuffer& operator=(TextBuffer&& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(capacity_, other.capacity_);
    std::swap(used_, other.used_);
    return *this;
  }
  ~TextBuffer() { std::free(buffer_); }

  // Room for `n` more bytes at the returned position; advance() takes them.
  char* room(std::size_t n) {
    if (capacity_ - used_ < n) grow(n);
    return buffer_ + used_;
  }
  void advance(std::size_t n) { used_ += n; }

  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }

  // Sets the capacity to exactly `capacity` (at least the bytes in use).
  void reallocate(std::size_t capacity) {
    void* grown = std::realloc(buffer_, capacity);
    if (grown == nullptr && capacity != 0) throw std::bad_alloc();  // as any allocation
    buffer_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  // Drops the text and its storage.
  void clear() {
    std::free(std::exchange(buffer_, nullptr));
    capacity_ = used_ = 0;
  }

  // Drops the bytes from `size` on.
  void truncate(std::size_t size) { used_ = size; }

  char* data() { return buffer_; }
  const char* data() const { return buffer_; }
  std::size_t size() const { return used_; }
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::size_t kFirstSize = 256;

  void grow(std::size_t n) { reallocate(std::max({used_ + n, capacity_ * 2, kFirstSize})); }

  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// The most that escapeString writes for a string of `n` bytes: each byte can become a
// six-byte escape; the quotation marks and the room asked for at the end fit in 8.
constexpr std::size_t stringTextBound(std::size_t n) { return 6 * n + 8; }
// The most that formatNumber writes: sign, 17 digits, point and zeros of the plain form
// ("-0.00000" before 17 digits, or 21 integer digits), or the exponent form.
inline constexpr std::size_t kNumberTextBound = 32;

// A string between quotation marks, escaped; a finite number in its shortest form.
// Without `quoted`, the bytes between the marks only: a part of a string cut where a
// UTF-8 sequence ends gives the same bytes as the whole.
void escapeString(std::string_view text, TextBuffer& out, bool quoted = true);
void formatNumber(double x, TextBuffer& out);
// Exactly what escapeString writes for `text`: one more pass over it, worth it for
// long strings, where the bound would reserve six times the bytes.
std::size_t escapedSize(std::string_view text);

}  // namespace json::detail
