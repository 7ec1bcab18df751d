#include <algorithm>
#include <cstddef>
#include <new>

#include "platform/json/json.hpp"

namespace json::detail {

namespace {

// A small document (a report, a short configuration) takes one small chunk; chunks
// then double up to the largest, so a large one takes a few hundred mallocs at most.
constexpr std::size_t kFirstChunk = 1024;
constexpr std::size_t kLargestChunk = 64 * 1024;
// References taken at once; the unused ones are returned by finishAllocating().
constexpr std::size_t kCreditBatch = 1024;

}  // namespace

struct Arena::Chunk {
  Chunk* next;
  std::size_t size;  // of the storage that follows
};

Arena* Arena::create() {
  auto* arena = new Arena();
  arena->chunkSize_ = kFirstChunk;
  return arena;
}

void Arena::takeCredit() {
  refs_.fetch_add(kCreditBatch, std::memory_order_relaxed);
  credit_ = kCreditBatch;
}

void* Arena::allocateChunk(std::size_t bytes) {
  // A request too large for the current chunk size gets a chunk of its own, and the
  // current chunk stays open for the requests after it.
  static_assert(sizeof(Chunk) % kAlign == 0, "storage after the header stays aligned");
  bool own = bytes > chunkSize_ / 2;
  std::size_t size = own ? bytes : chunkSize_;
  auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + size));
  chunk->next = chunks_;
  chunk->size = size;
  chunks_ = chunk;
  char* storage = reinterpret_cast<char*>(chunk + 1);
  if (own) return storage;
  chunkSize_ = std::min(chunkSize_ * 2, kLargestChunk);
  next_ = storage + bytes;
  end_ = storage + size;
  return storage;
}

void Arena::destroy() noexcept {
  for (Chunk* chunk = chunks_; chunk != nullptr;) {
    Chunk* next = chunk->next;
    ::operator delete(chunk);
    chunk = next;
  }
  delete this;
}

}  // namespace json::detail
