// Places for password checks: bounded, shared between clients so that one can't keep
// the others out, and given back however a check ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/auth/auth.hpp"

namespace {

using auth::CheckPlace;
using auth::CheckPlaces;
using Places = std::vector<std::shared_ptr<CheckPlace>>;

Places takeMany(CheckPlaces& places, const std::string& client, int count) {
  Places taken;
  for (int i = 0; i < count; ++i) {
    auto place = places.take(client);
    if (place) taken.push_back(std::move(place));
  }
  return taken;
}

int pushedOut(const CheckPlaces& places, const Places& taken) {
  int count = 0;
  for (const auto& place : taken) count += places.pushedOut(*place) ? 1 : 0;
  return count;
}

TEST(CheckPlaces, ALoneClientMayTakeThemAllAndNoMore) {
  CheckPlaces places(32);
  Places taken = takeMany(places, "192.0.2.1", 40);
  EXPECT_EQ(taken.size(), 32u);
  EXPECT_EQ(places.taken(), 32u);
  EXPECT_EQ(pushedOut(places, taken), 0);
  // Given back, a place is free for the next.
  places.giveBack(*taken.back());
  places.giveBack(*taken.back());  // twice: once counts
  EXPECT_EQ(places.taken(), 31u);
  EXPECT_TRUE(places.take("192.0.2.1"));
  EXPECT_FALSE(places.take("192.0.2.1"));
}

TEST(CheckPlaces, AnotherClientPushesOutTheLatestWaitingCheckOfTheGreediest) {
  CheckPlaces places(32);
  Places flood = takeMany(places, "192.0.2.1", 32);
  ASSERT_TRUE(places.start(*flood[0]));  // running: never pushed out
  auto newcomer = places.take("192.0.2.2");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(places.taken(), 32u);
  EXPECT_TRUE(places.pushedOut(*flood.back()));
  EXPECT_EQ(pushedOut(places, flood), 1);
  // A pushed-out check doesn't start, and giving its place back frees nothing more.
  EXPECT_FALSE(places.start(*flood.back()));
  places.giveBack(*flood.back());
  EXPECT_TRUE(places.pushedOut(*flood.back()));
  EXPECT_EQ(places.taken(), 32u);
  EXPECT_TRUE(places.start(*newcomer));
}

TEST(CheckPlaces, FairShares) {
  // Three clients flood in turn; then each further client still gets a place, and the
  // shares end up even, within one.
  CheckPlaces places(32);
  Places a = takeMany(places, "a", 32);
  Places b = takeMany(places, "b", 32);
  Places c = takeMany(places, "c", 32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(b.size(), 16u);  // b pushes a out until they hold 16 each
  EXPECT_EQ(c.size(), 10u);  // then 11, 11, 10
  EXPECT_EQ(32 - pushedOut(places, a), 11);
  EXPECT_EQ(16 - pushedOut(places, b), 11);
  EXPECT_EQ(places.taken(), 32u);
  for (const std::string client : {"d", "e", "f"}) EXPECT_TRUE(places.take(client)) << client;
  // No client holds two more than c now, so c gains nothing.
  EXPECT_FALSE(places.take("c"));
}

TEST(CheckPlaces, RunningChecksStayWhenNoneWaits) {
  CheckPlaces places(2);
  Places flood = takeMany(places, "a", 2);
  for (const auto& place : flood) ASSERT_TRUE(places.start(*place));
  EXPECT_FALSE(places.take("b"));
  places.giveBack(*flood[0]);
  EXPECT_TRUE(places.take("b"));
}

TEST(CheckPlaces, AGivenBackPlaceDoesNotStart) {
  // A check abandoned while it waits (its request gone) is not run later.
  CheckPlaces places(4);
  auto place = places.take("a");
  places.giveBack(*place);
  EXPECT_FALSE(places.start(*place));
  EXPECT_FALSE(places.pushedOut(*place));
  EXPECT_EQ(places.taken(), 0u);
}

}  // namespace
