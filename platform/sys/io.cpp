/*
 * Moves bytes through descriptors past signals and short transfers, and makes random hexadecimal
 * names. The single-transfer readers retry only EINTR and leave errno for their caller; preadFull
 * repeats one of them until the size is met, and writeAll loops over write itself. randomHex turns
 * kernel bytes into digits, or mixed counter values when the kernel gives none.
 */
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/sys/sys.hpp"
#include "platform/text/text.hpp"

namespace sys {

ssize_t readSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t preadSome(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::size_t preadFull(int fd, char* buffer, std::size_t size, std::uint64_t offset, Error& error) {
  std::size_t got = 0;
  while (got < size) {
    // Buffer and offset advance together: for 10 bytes at offset 100, a first read of 4 leaves 6
    // to ask for at 104.
    ssize_t n = preadSome(fd, buffer + got, size - got, offset + got);
    if (n <= 0) {
      error = Error(n < 0 ? errnoText(errno) : "file ended early");
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errnoText(errno));
    // Without this, a write that takes nothing would leave the data as long as before and the loop
    // would never end.
    if (n == 0) return Error("short write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// SplitMix64's step: spreads a counter's few changing bits over the whole word.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
  return x ^ (x >> 31);
}

// Fills `buffer` from the kernel's pool; false while it is not ready yet.
bool kernelRandom(unsigned char* buffer, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(buffer, size, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string randomHex(std::size_t bytes) {
  std::string random(bytes, '\0');
  auto* data = reinterpret_cast<unsigned char*>(random.data());
  if (!kernelRandom(data, bytes)) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40);
    // Starts again at byte 0, overwriting whatever a partly successful kernelRandom left. Each
    // word serves up to 8 bytes: for 10 bytes, the second word fills only bytes 8 and 9.
    for (std::size_t i = 0; i < bytes; i += 8) {
      // The atomic increment gives concurrent callers different counter values; relaxed order is
      // enough, as no other data depends on it.
      std::uint64_t word = mix(seed ^ counter.fetch_add(1, std::memory_order_relaxed));
      for (std::size_t k = i; k < bytes && k < i + 8; ++k, word >>= 8) {
        data[k] = static_cast<unsigned char>(word);
      }
    }
  }
  std::string digits;
  digits.reserve(2 * bytes);
  for (unsigned char b : random) text::appendHex(digits, b, 2);
  return digits;
}

}  // namespace sys
