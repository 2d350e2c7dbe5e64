// The bounded queue: offers are dropped when full, control events never are.
#include <gtest/gtest.h>

#include "zucore/chan.h"

TEST(ZucoreChan, FullQueueDropsOffersButNotControlEvents) {
  zu::Chan<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));      // full: dropped
  EXPECT_TRUE(q.PushAlways(100));  // a connect event still goes in, after what is queued
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_EQ(*q.Pop(), 2);
  EXPECT_EQ(*q.Pop(), 100);
  q.Close();
  EXPECT_FALSE(q.PushAlways(101));
  EXPECT_FALSE(q.Pop());
}
