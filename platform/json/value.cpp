/*
 * Builds, replaces, searches and frees the storage behind long strings, arrays, objects and long
 * keys. Text and child blocks come from an arena when one is given and from the heap otherwise,
 * and each records which, so that freeing can take the matching path. Containers take their
 * children by moving them into one block. Freeing walks nested containers with an explicit list
 * and gathers arena references as it goes.
 */
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace json {

namespace detail {

// The characters follow the header in the same allocation, so one release covers both.
LongText* newLongText(std::string_view text, Arena* arena) {
  std::size_t bytes = sizeof(LongText) + text.size();
  void* storage = arena != nullptr ? arena->allocate(bytes) : ::operator new(bytes);
  auto* block = new (storage) LongText{text.size(), arena};
  std::memcpy(block->bytes(), text.data(), text.size());
  return block;
}

}  // namespace detail

// Up to kInline bytes sit in raw_ itself with their length in the tag byte; a longer text leaves
// only a pointer there, marked by kLong.
Key::Key(std::string_view text, detail::Arena* arena) {
  clear();
  if (text.size() <= kInline) {
    std::memcpy(raw_, text.data(), text.size());
    raw_[kTag] = static_cast<char>(text.size());
    return;
  }
  detail::LongText* block = detail::newLongText(text, arena);
  // NOLINTNEXTLINE(bugprone-sizeof-expression): copies the pointer's own bytes
  std::memcpy(raw_, &block, sizeof block);
  raw_[kTag] = kLong;
}

// Overwrites the payload without freeing what it held.
void Value::setLongString(std::string_view text, detail::Arena* arena) {
  setWide(Kind::String);
  repr_.wide.payload.text = detail::newLongText(text, arena);
}

Value::Value(Array elements) : Value(takeArray(elements)) {}
Value::Value(Object members) : Value(takeObject(members)) {}

template <class T>
Value::Block* Value::newBlock(std::size_t size, detail::Arena* arena) {
  // Children start right at block + 1, which is aligned for T only if T needs no more than Block
  // does.
  static_assert(alignof(T) <= alignof(Block));
  std::size_t bytes = sizeof(Block) + size * sizeof(T);
  void* storage = arena != nullptr ? arena->allocate(bytes) : ::operator new(bytes);
  return new (storage) Block{size, arena};
}

// Leaves the elements moved from. The allocation comes before the first move, so if it throws they
// are untouched.
Value Value::takeArray(std::span<Value> elements, detail::Arena* arena) {
  Value array;
  array.setWide(Kind::Array);
  if (elements.empty()) return array;
  Block* block = newBlock<Value>(elements.size(), arena);
  Value* into = reinterpret_cast<Value*>(block + 1);
  for (std::size_t i = 0; i < elements.size(); ++i) new (into + i) Value(std::move(elements[i]));
  array.repr_.wide.payload.block = block;
  return array;
}

// Keeps the members in the order given; find() searches by halves, so they must arrive sorted by
// key.
Value Value::takeObject(std::span<Member> members, detail::Arena* arena) {
  Value object;
  object.setWide(Kind::Object);
  if (members.empty()) return object;
  Block* block = newBlock<Member>(members.size(), arena);
  Member* into = reinterpret_cast<Member*>(block + 1);
  for (std::size_t i = 0; i < members.size(); ++i) new (into + i) Member(std::move(members[i]));
  object.repr_.wide.payload.block = block;
  return object;
}

Value& Value::assignOwned(Value&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this value (a child assigned to its parent): detach it
  // before the old contents go.
  Value taken(std::move(other));
  // A string here must be a long one, since its text pointer is freed unchecked; any other kind
  // must be a container, as destroy() reads a block pointer.
  if (kind() == Kind::String) {
    detail::freeLongText(repr_.wide.payload.text);
  } else {
    destroy();
  }
  repr_ = taken.repr_;
  // Ownership has passed to this value; without the reset both would hold the same storage.
  taken.setWide(Kind::Null);
  return *this;
}

// Block records only its size and arena, so whether it holds members or elements has to travel
// beside it.
struct Value::Pending {
  Block* block;
  bool isObject;
};

namespace detail {

// Releases arena references in batches: the blocks of one document mostly share one
// arena, so freeing it costs one atomic operation per run rather than per block.
class Releases {
 public:
  Releases() = default;
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;
  ~Releases() { flush(); }

  // Blocks from arenas A, A, B, A give three releases: A by 2, B by 1, A by 1. The last run goes
  // out in the destructor. `arena` must not be null.
  void add(detail::Arena* arena) noexcept {
    if (arena != arena_) {
      flush();
      arena_ = arena;
    }
    ++count_;
  }

 private:
  void flush() noexcept {
    if (count_ != 0) arena_->release(count_);
    count_ = 0;
  }

  detail::Arena* arena_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace detail

namespace {

void freeText(detail::LongText* text, detail::Releases& releases) noexcept {
  if (text->arena != nullptr) {
    releases.add(text->arena);
  } else {
    ::operator delete(text);
  }
}

}  // namespace

// Frees one container's storage. Its nested containers are not freed here but handed
// to `pending` (their blocks change owner), so freeing never recurses.
void Value::freeBlock(Block* block, bool isObject, std::vector<Pending>& pending,
                      detail::Releases& releases) noexcept {
  // Children's destructors don't run when the block goes, so whatever a child holds must be
  // collected here.
  auto release = [&](Value& child) {
    Kind kind = child.kind();
    if (kind == Kind::Array || kind == Kind::Object) {
      if (Block* nested = child.repr_.wide.payload.block) {
        pending.push_back(Pending{nested, kind == Kind::Object});
      }
    } else if (kind == Kind::String && child.isLongString()) {
      freeText(child.repr_.wide.payload.text, releases);
    }
  };
  if (isObject) {
    Member* members = reinterpret_cast<Member*>(block + 1);
    for (std::size_t i = 0; i < block->size; ++i) {
      if (detail::LongText* key = members[i].key.heldText()) freeText(key, releases);
      release(members[i].value);
    }
  } else {
    Value* elements = reinterpret_cast<Value*>(block + 1);
    for (std::size_t i = 0; i < block->size; ++i) release(elements[i]);
  }
  // Comes last because the loops above still read the block's size and children.
  if (block->arena != nullptr) {
    releases.add(block->arena);
  } else {
    ::operator delete(block);
  }
}

// For [[1],[2]] the outer block goes first and queues both inner ones, then [2] is freed, then
// [1]. Depth costs list entries, not stack frames.
void Value::destroy() noexcept {
  Block* block = repr_.wide.payload.block;
  bool isObject = kind() == Kind::Object;
  setWide(Kind::Null);
  if (block == nullptr) return;
  std::vector<Pending> pending;
  detail::Releases releases;
  for (;;) {
    freeBlock(block, isObject, pending, releases);
    if (pending.empty()) return;
    block = pending.back().block;
    isObject = pending.back().isObject;
    pending.pop_back();
  }
}

// Null for a missing key as well as for a non-object. With keys "a" and "c", looking up "b" lands
// on "c", hence the equality test after the search.
const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  std::span<const Member> members = asObject();
  auto it = std::lower_bound(
      members.begin(), members.end(), key,
      [](const Member& member, std::string_view k) { return member.key.view() < k; });
  if (it == members.end() || it->key.view() != key) return nullptr;
  return &it->value;
}

}  // namespace json
