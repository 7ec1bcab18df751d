// Slots for probes across loops, on their own: grants in the order of the queue, whatever
// the loop, expiry in the queue, and slots given back on every path.
#include "platform/probe/admission.hpp"

#include <gtest/gtest.h>

namespace {

using probe::detail::Admission;

// A loop: counts its wake-ups, as a real one would post a handler for each.
struct Loop final : Admission::Member {
  void wake() override { ++woken; }
  int woken = 0;
};

TEST(Admission, SlotsGoToTheOldestWaiterWhateverItsLoop) {
  Admission admission(2);
  Loop a, b;
  EXPECT_TRUE(admission.acquire(a));
  EXPECT_TRUE(admission.acquire(b));
  EXPECT_FALSE(admission.acquire(b));  // queued first
  EXPECT_FALSE(admission.acquire(a));
  EXPECT_FALSE(admission.acquire(b));
  EXPECT_EQ(admission.queued(), 3u);
  // a gives one back: it goes to b's first waiter, and b is woken.
  EXPECT_FALSE(admission.release(&a));
  EXPECT_EQ(b.woken, 1);
  EXPECT_EQ(admission.takeGranted(b, 5), 1u);
  EXPECT_EQ(admission.takeGranted(b, 5), 0u) << "a grant is taken once";
  // b gives one back: a's waiter is next; then b's own, which needs no wake-up.
  EXPECT_FALSE(admission.release(&b));
  EXPECT_EQ(a.woken, 1);
  EXPECT_TRUE(admission.release(&b));
  EXPECT_EQ(b.woken, 1);
  EXPECT_EQ(admission.takeGranted(a, 5), 1u);
  EXPECT_EQ(admission.takeGranted(b, 5), 1u);
  EXPECT_EQ(admission.inFlight(), 2u) << "granted slots stay taken";
  EXPECT_EQ(admission.queued(), 0u);
  EXPECT_FALSE(admission.release(&a));
  EXPECT_FALSE(admission.release(&b));
  EXPECT_EQ(admission.inFlight(), 0u);
  EXPECT_TRUE(admission.acquire(a));
}

TEST(Admission, NoNewcomerOvertakesTheQueue) {
  Admission admission(1);
  Loop a, b;
  ASSERT_TRUE(admission.acquire(a));
  ASSERT_FALSE(admission.acquire(b));
  EXPECT_FALSE(admission.release(&a));  // granted to b, not freed
  EXPECT_FALSE(admission.acquire(a)) << "the slot is b's";
  EXPECT_EQ(admission.takeGranted(b, 1), 1u);
}

TEST(Admission, AWaiterWhoseTimeRanOutLeavesTheQueueOrPassesItsGrantOn) {
  Admission admission(1);
  Loop a, b;
  ASSERT_TRUE(admission.acquire(a));
  ASSERT_FALSE(admission.acquire(b));
  ASSERT_FALSE(admission.acquire(b));
  // One of b's gives up while still queued.
  EXPECT_FALSE(admission.withdraw(b));
  EXPECT_EQ(admission.queued(), 1u);
  // The slot comes to b's other waiter, which gives up before it takes it: it goes on to
  // the next in the queue, a's.
  ASSERT_FALSE(admission.acquire(a));
  EXPECT_FALSE(admission.release(&a));
  EXPECT_EQ(b.woken, 1);
  EXPECT_FALSE(admission.withdraw(b));
  EXPECT_EQ(admission.takeGranted(b, 1), 0u);
  EXPECT_EQ(a.woken, 1) << "passed on by b's loop, so a is woken";
  EXPECT_EQ(admission.takeGranted(a, 1), 1u);
  // With nothing queued or granted, a withdrawal changes nothing.
  EXPECT_FALSE(admission.withdraw(b));
  EXPECT_EQ(admission.inFlight(), 1u);
  EXPECT_FALSE(admission.withdraw(a));
}

TEST(Admission, ALoopThatEndsGivesBackWhatItHeldAndWasGranted) {
  Admission admission(3);
  Loop a, b, c;
  ASSERT_TRUE(admission.acquire(a));
  ASSERT_TRUE(admission.acquire(a));
  ASSERT_TRUE(admission.acquire(b));
  ASSERT_FALSE(admission.acquire(a));
  ASSERT_FALSE(admission.acquire(c));
  ASSERT_FALSE(admission.acquire(c));
  EXPECT_FALSE(admission.release(&b));  // to a's waiter, not yet taken
  // a ends with two slots in use and one granted: all three go on, two to c's waiters
  // and one back to the count; a's queue entries are gone.
  admission.leave(a, 2);
  EXPECT_EQ(admission.queued(), 0u);
  EXPECT_EQ(admission.takeGranted(c, 5), 2u);
  EXPECT_EQ(admission.inFlight(), 2u);
  EXPECT_EQ(admission.takeGranted(a, 5), 0u);
  ASSERT_TRUE(admission.acquire(b));
  EXPECT_FALSE(admission.acquire(b));
}

}  // namespace
