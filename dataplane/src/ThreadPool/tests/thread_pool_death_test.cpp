// thread_pool_add_sync from a pool thread would wait on itself: it is refused.
#include <gtest/gtest.h>

#include "ThreadPool/ThreadPool.h"

TEST(ThreadPoolDeathTest, AddSyncFromAPoolThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadPoolConfig c{2};
        thread_pool_global_construct(&c);
        thread_pool_add_sync_fn(&g_thread_pool, [] { thread_pool_add_sync_fn(&g_thread_pool, [] {}); });
      },
      "thread_pool_add_sync called from pool thread");
}
