// How many event loops an open-file limit leaves room for.
#include "config/server_options.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using config::DescriptorRoom;
using config::loopsWithin;

TEST(LoopsWithin, TheLimitLeavesRoomForConnectionsAndLaunches) {
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t wanted;
    DescriptorRoom room;
    std::size_t loops;
  } cases[] = {
      // Ample room: what was asked for.
      {15, {.limit = 1024, .open = 3}, 15},
      {64, {.limit = kUnlimited, .open = 0}, 64},
      // 32 less three open and the listener leave 28: half of them for five a loop.
      {16, {.limit = 32, .open = 3}, 2},
      {13, {.limit = 32, .open = 3}, 2},
      {2, {.limit = 32, .open = 3}, 2},
      {1, {.limit = 32, .open = 3}, 1},
      // What else is open counts: 28 open leave 3.
      {16, {.limit = 32, .open = 28}, 1},
      // At the edge: 84 - 3 - 1 = 80, of which 40 go to eight loops; one less is seven.
      {16, {.limit = 84, .open = 3}, 8},
      {16, {.limit = 83, .open = 3}, 7},
      // Many CPUs under the usual soft limit: connections keep half.
      {256, {.limit = 1024, .open = 3}, 102},
      // Never fewer than one, not even without any room or when nothing was asked.
      {16, {.limit = 8, .open = 3}, 1},
      {16, {.limit = 3, .open = 3}, 1},
      {16, {.limit = 2, .open = 3}, 1},
      {0, {.limit = 1024, .open = 3}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopsWithin(c.wanted, c.room), c.loops)
        << "wanted " << c.wanted << ", limit " << c.room.limit << ", open " << c.room.open;
  }
}

}  // namespace
