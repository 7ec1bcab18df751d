// The process-wide index of idle connections, on its own: bounds, choice and expiry.
#include "platform/probe/idle_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using probe::detail::IdlePool;
using namespace std::chrono_literals;

const int kLoopA = 0;
const int kLoopB = 1;
const IdlePool::Holder a = &kLoopA;
const IdlePool::Holder b = &kLoopB;
const IdlePool::Clock::time_point t0{};

IdlePool pool(std::size_t total = 100, std::size_t perDestination = 2) {
  return IdlePool(IdlePool::Limits{total, perDestination, 90s});
}

IdlePool::Connection connection(const std::string& destination, IdlePool::Holder holder, int fd,
                                IdlePool::Clock::time_point since = t0) {
  return {destination, holder, fd, static_cast<std::uint64_t>(fd), since};
}

TEST(IdlePool, ReservationsHoldThePerDestinationAndTotalBounds) {
  IdlePool idle = pool(3, 2);
  // Two transfers to one destination that end at the same moment take the two places.
  EXPECT_TRUE(idle.reserve("http://x:80"));
  EXPECT_TRUE(idle.reserve("http://x:80"));
  EXPECT_FALSE(idle.reserve("http://x:80"));
  EXPECT_TRUE(idle.put(connection("http://x:80", a, 5), true));
  EXPECT_FALSE(idle.reserve("http://x:80")) << "an idle connection holds its place";
  idle.release("http://x:80");  // the second one closed after all
  EXPECT_TRUE(idle.reserve("http://x:80"));
  idle.release("http://x:80");
  // The total: one idle to x, so two more anywhere, and then none.
  EXPECT_TRUE(idle.put(connection("http://y:80", b, 6), false));
  EXPECT_TRUE(idle.reserve("http://z:80"));
  EXPECT_FALSE(idle.reserve("http://w:80"));
  EXPECT_FALSE(idle.put(connection("http://w:80", b, 7), false));
  EXPECT_EQ(idle.idleCount(), 2u);
  EXPECT_EQ(idle.idleCount("http://x:80"), 1u);
}

TEST(IdlePool, TakesTheCallersOwnConnectionElseTheNewest) {
  IdlePool idle = pool();
  ASSERT_TRUE(idle.put(connection("d", a, 1, t0), false));
  ASSERT_TRUE(idle.put(connection("d", b, 2, t0 + 1s), false));
  ASSERT_TRUE(idle.put(connection("other", b, 3, t0 + 2s), false));
  auto own = idle.take("d", a, t0 + 3s);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->fd, 1) << "no hand-over when the caller's loop holds one";
  ASSERT_TRUE(idle.put(connection("d", a, 1, t0 + 4s), false));
  auto newest = idle.take("d", &idle, t0 + 5s);  // a loop that holds none
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->fd, 1);
  EXPECT_EQ(newest->holder, a);
  EXPECT_EQ(idle.idleCount("d"), 1u) << "a taken connection is not idle";
  EXPECT_FALSE(idle.take("nowhere", a, t0 + 5s));
}

TEST(IdlePool, ConnectionsPastTheirTimeAreNeitherTakenNorKept) {
  IdlePool idle = pool();
  ASSERT_TRUE(idle.put(connection("d", a, 1, t0), false));
  ASSERT_TRUE(idle.put(connection("d", a, 2, t0 + 30s), false));
  ASSERT_TRUE(idle.put(connection("d", b, 3, t0), false) == false) << "two per destination";
  EXPECT_EQ(idle.nextExpiry(a), t0 + 90s);
  EXPECT_FALSE(idle.nextExpiry(b));
  EXPECT_TRUE(idle.expire(a, t0 + 89s).empty());
  auto taken = idle.take("d", a, t0 + 91s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->fd, 2) << "the expired one is never handed out";
  auto expired = idle.expire(a, t0 + 91s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].fd, 1);
  EXPECT_EQ(idle.idleCount(), 0u);
  EXPECT_FALSE(idle.nextExpiry(a));
}

TEST(IdlePool, AConnectionUsedWithoutTakeIsKeptOnceWithItsNewTime) {
  IdlePool idle = pool();
  ASSERT_TRUE(idle.put(connection("d", a, 1, t0), false));
  ASSERT_TRUE(idle.put(connection("d", a, 2, t0), false));
  // curl chose connection 2 by itself; its request reserved nothing, as the place is its own.
  EXPECT_TRUE(idle.put(connection("d", a, 2, t0 + 50s), false));
  EXPECT_EQ(idle.idleCount("d"), 2u);
  EXPECT_EQ(idle.nextExpiry(a), t0 + 90s);
  idle.forget(a, 1);
  EXPECT_EQ(idle.nextExpiry(a), t0 + 140s);
  idle.forget(b, 2);  // another loop's socket of the same number is another connection
  EXPECT_EQ(idle.idleCount("d"), 1u);
}

TEST(IdlePool, AnEndingLoopTakesItsConnectionsAlong) {
  IdlePool idle = pool();
  ASSERT_TRUE(idle.put(connection("d", a, 1), false));
  ASSERT_TRUE(idle.put(connection("e", b, 2), false));
  ASSERT_TRUE(idle.put(connection("e", a, 3), false));
  auto all = idle.takeAll(a);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(idle.take("d", b, t0));
  EXPECT_EQ(idle.idleCount(), 1u);
}

}  // namespace
