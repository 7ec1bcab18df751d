// The save budget is charged before a document's text grows, so a growth it refuses
// never reaches the allocator. Seen in a child process whose address space is capped
// just above what it uses: a growth the budget allows then fails for want of memory,
// one the budget refuses passes unnoticed and the document comes back over budget.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "config/document.hpp"
#include "platform/json/json.hpp"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The text held before the cap; its next growth asks for far more than the margin.
constexpr std::size_t kHeldBeforeCap = 4 * kMiB;
// Room left under the cap for the small allocations that reading goes on to make.
constexpr std::size_t kMargin = 1 * kMiB;
constexpr int kMaxPieces = 1000;

// How the child's reading ended.
constexpr int kRefusedByTheBudget = 0;
constexpr int kOutOfMemory = 3;
constexpr int kGrewUnderTheCap = 4;
constexpr int kNeverFilled = 5;

// 64 KiB of an array's zeros: each "0," adds two bytes to the text.
std::string zeros() {
  std::string piece;
  for (int i = 0; i < 32 * 1024; ++i) piece += "0,";
  return piece;
}

std::size_t addressSpaceInUse() {
  std::size_t pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// In the child: reads {"a":[0,0,...]} under a budget of `budgetBytes` until
// kHeldBeforeCap is held, caps the address space, and reads on until the text must grow.
// Ends the process with how that went.
[[noreturn]] void readUnderACap(std::size_t budgetBytes) {
  int outcome = kNeverFilled;
  try {
    json::Budget budget(budgetBytes);
    json::CanonicalReader reader(config::isConfigurationKind, &budget);
    const std::string piece = zeros();
    reader.feed("{\"a\":[");
    int fed = 0;
    for (; fed < kMaxPieces && budget.held() < kHeldBeforeCap; ++fed) reader.feed(piece);
    if (budget.held() >= kHeldBeforeCap) {
      rlimit cap{};
      if (::getrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(kNeverFilled);
      cap.rlim_cur = addressSpaceInUse() + kMargin;
      if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(kNeverFilled);
      std::size_t before = budget.held();
      for (; fed < kMaxPieces && budget.held() == before; ++fed) reader.feed(piece);
      if (budget.held() > before) outcome = kGrewUnderTheCap;
      reader.feed("0]}");
      reader.finish();
      sys::Result<json::CanonicalText> read = reader.take();
      bool refused = read.ok() && read.value.overBudget() && !read.value.held();
      if (refused && budget.held() == 0) outcome = kRefusedByTheBudget;
    }
  } catch (const std::bad_alloc&) {
    outcome = kOutOfMemory;
  }
  std::_Exit(outcome);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer ends the process on a failed allocation, with a report that itself
// needs memory the cap denies, and hangs. The children, fresh runs of this program, are
// told to let an allocation fail as malloc does.
class AllocationsMayFail {
 public:
  AllocationsMayFail() {
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options != nullptr) saved_ = options;
    std::string changed = saved_.value_or("");
    changed += (changed.empty() ? "" : ":");
    changed += "allocator_may_return_null=1";
    ::setenv("ASAN_OPTIONS", changed.c_str(), 1);
  }
  ~AllocationsMayFail() {
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  AllocationsMayFail(const AllocationsMayFail&) = delete;
  AllocationsMayFail& operator=(const AllocationsMayFail&) = delete;

 private:
  std::optional<std::string> saved_;
};
#endif

TEST(SaveBudget, AGrowthTheBudgetRefusesAllocatesNothing) {
  // Each child runs this program afresh, with none of the threads of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
  AllocationsMayFail allocationsMayFail;
#endif
  // Room for the text held before the cap and its scratch, not for the next growth.
  EXPECT_EXIT(readUnderACap(kHeldBeforeCap + kHeldBeforeCap / 2),
              ::testing::ExitedWithCode(kRefusedByTheBudget), "");
  // The premise: with room in the budget the same growth is asked of the allocator, and
  // the cap refuses it.
  EXPECT_EXIT(
      readUnderACap(64 * kMiB),
      [](int status) {
        return !WIFEXITED(status) ||
               (WEXITSTATUS(status) != kRefusedByTheBudget &&
                WEXITSTATUS(status) != kGrewUnderTheCap && WEXITSTATUS(status) != kNeverFilled);
      },
      "");
}

}  // namespace
