#include <algorithm>
#include <chrono>

#include "platform/auth/auth.hpp"

namespace auth {
namespace {

// Any text does: only the time taken counts.
constexpr std::string_view kTimedPassword = "only the time this takes counts";
// Longer than any hiccup of a busy machine.
constexpr std::chrono::milliseconds kLongCheck{100};

}  // namespace

std::chrono::nanoseconds timeOfCheck(const std::string& hash) {
  auto started = std::chrono::steady_clock::now();
  (void)passwordMatches(kTimedPassword, hash);
  return std::chrono::steady_clock::now() - started;
}

std::string_view hashSetting(std::string_view hash) {
  std::size_t end = std::string_view::npos;
  if (hash.starts_with("$y$")) {
    end = hash.find('$', 3);  // after the parameters
  } else if (hash.starts_with("$6$")) {
    end = hash.substr(3).starts_with("rounds=") ? hash.find('$', 3) : 2;
  } else if (hash.starts_with("$2b$") || hash.starts_with("$2y$")) {
    end = hash.find('$', 4);  // after the cost
  }
  return end == std::string_view::npos ? hash : hash.substr(0, end + 1);
}

HashCost costliestHash(const std::vector<UserEntry>& users,
                       const std::function<std::chrono::nanoseconds(const std::string&)>& time) {
  std::vector<const std::string*> samples;  // one hash of each setting
  for (const UserEntry& user : users) {
    bool seen = std::any_of(samples.begin(), samples.end(), [&](const std::string* sample) {
      return hashSetting(*sample) == hashSetting(user.hash);
    });
    if (!seen) samples.push_back(&user.hash);
  }
  HashCost costliest;
  std::chrono::nanoseconds longest{-1};
  for (const std::string* sample : samples) {
    // The faster of two runs: a run slowed by the machine's other work would count a
    // cheap kind as dear. A check that takes long already needs no second run.
    std::chrono::nanoseconds taken = time(*sample);
    if (taken < kLongCheck) taken = std::min(taken, time(*sample));
    if (taken > longest) {
      longest = taken;
      costliest = {*sample, taken};
    }
  }
  return costliest;
}

}  // namespace auth
