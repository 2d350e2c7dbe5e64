// Object pools: foreign frees travel back to their owner worker, releases from threads
// outside the pool are safe, per-thread free lists are last in, first out.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ThreadPool/ThreadPool.h"
#include "common/Pool.h"
#include "common/sem.h"

namespace {

// Runs pool operations on chosen workers, then looks into the per-slot free lists to see where
// each object ended up. Obj carries the links of both pool kinds, and obj_alloc and obj_release
// count real allocations, which tells reuse from a fresh object. Since a foreign free reaches its
// owner later, the Pool2 tests poll the owner's list for a limited time, doing each look on the
// owning worker.
struct Obj {
  int payload;
  Pool2Node node;
  struct list_head list;  // Pool3 link
};

std::atomic<int> g_allocs{0};
std::atomic<int> g_releases{0};
void *obj_alloc() {
  g_allocs++;
  return new Obj();
}
void obj_release(void *o) {
  g_releases++;
  delete (Obj *)o;
}

// Returns only after f has run, so callers may capture locals by reference and read the results
// right away.
template <typename F>
void run_on(uint32_t worker, F &&f) {
  thread_pool_add_at_sync_fn(&g_thread_pool, worker, f);
}

bool in_free_list(Pool2 *pool, uint32_t slot, Obj *o) {
  bool found = false;
  // Walks the list on its own worker, so that no other task of that worker changes it meanwhile.
  // Only the link's address is compared.
  run_on(slot, [&] {
    struct list_head *p;
    list_for_each(p, &pool->slots[slot].free_objects) found = found || p == &o->node.list;
  });
  return found;
}

// Gives up after 1000 looks with 2 ms between them, about 2 seconds plus the looks themselves.
bool wait_in_free_list(Pool2 *pool, uint32_t slot, Obj *o) {
  for (int i = 0; i < 1000; i++) {
    if (in_free_list(pool, slot, o)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class Pool2Test : public testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    // The largest pool needs more timer descriptors than a soft limit of 1024 leaves:
    // the pool makes room for them itself.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // Only lowers the soft limit. rlim_max stays as read, so the soft limit can be raised again.
    if (rl.rlim_cur > 1024) {
      rl.rlim_cur = 1024;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    ThreadPoolConfig c{GetParam()};
    thread_pool_global_construct(&c);
    // The counters are shared by all tests of the process, so they restart before the pool can
    // allocate.
    g_allocs = 0;
    g_releases = 0;
    Pool2Config pc{{obj_alloc, obj_release}, offsetof(Obj, node)};
    ASSERT_TRUE(pool2_config_is_valid(&pc));
    pool2_construct(&pool, &pc);
    pool2_run(&pool);
  }
  void TearDown() override {
    pool2_destruct(&pool);
    thread_pool_global_destruct();
    EXPECT_EQ(g_allocs.load(), g_releases.load());
  }
  Pool2 pool;
};

}  // namespace

TEST_P(Pool2Test, ForeignFreeComesBackToItsOwner) {
  uint32_t n = GetParam();
  // With 8 workers, 7 owns the object and 5 frees it. The fallback to 0 keeps the index in range
  // for five workers or fewer.
  uint32_t owner = n - 1, other = n > 5 ? 5 : 0;
  Obj *o = nullptr;
  run_on(owner, [&] { o = (Obj *)pool2_alloc(&pool); });
  EXPECT_EQ(pool2_object_id_slot(o->node.object_id), owner);
  run_on(other, [&] { pool2_release(&pool, o); });
  ASSERT_TRUE(wait_in_free_list(&pool, owner, o));
  // Taken once the object is back, so an unchanged count after the next allocation proves reuse.
  int allocs = g_allocs.load();
  Obj *again = nullptr;
  run_on(owner, [&] { again = (Obj *)pool2_alloc(&pool); });
  EXPECT_EQ(again, o);
  EXPECT_EQ(g_allocs.load(), allocs);
  run_on(owner, [&] { pool2_release(&pool, again); });
}

INSTANTIATE_TEST_SUITE_P(Workers, Pool2Test, testing::Values(8u, 300u, 1024u));

// A suite of its own, so that these tests run with 8 workers only and not with 300 or 1024.
class Pool2Small : public Pool2Test {};

TEST_P(Pool2Small, OwnReleaseIsLastInFirstOutAndIdsKeepTheSlot) {
  run_on(3, [&] {
    std::vector<Obj *> v;
    for (int i = 0; i < 257; i++) v.push_back((Obj *)pool2_alloc(&pool));
    EXPECT_EQ(pool2_object_id_slot(v[256]->node.object_id), 3u);
    // The bits above the slot number count the slot's objects from 0, so the 257th has 256.
    EXPECT_EQ(v[256]->node.object_id >> POOL2_SLOT_BITS, 256u);
    for (Obj *o : v) pool2_release(&pool, o);
    EXPECT_EQ(pool2_alloc(&pool), v[256]);
    // The check above took this object out again; it must go back or the teardown counts differ.
    pool2_release(&pool, v[256]);
  });
}

TEST_P(Pool2Small, ReleaseFromThreadsOutsideThePool) {
  std::vector<Obj *> v(64);
  run_on(2, [&] {
    for (auto &o : v) o = (Obj *)pool2_alloc(&pool);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      if (t == 0) thread_pool_register(&g_thread_pool, THREAD_TYPE_POLL);  // the packet receive poller
      // Thread t frees t, t + 4, t + 8 and so on: 16 objects each, none freed twice.
      for (int i = t; i < 64; i += 4) pool2_release(&pool, v[i]);
    });
  }
  for (auto &t : ts) t.join();
  for (Obj *o : v) ASSERT_TRUE(wait_in_free_list(&pool, 2, o));
  // A list released by a side thread, and objects allocated there.
  Obj *side = nullptr;
  std::thread([&] {
    side = (Obj *)pool2_alloc(&pool);
    struct list_head l;
    INIT_LIST_HEAD(&l);
    list_add_tail(&side->node.list, &l);
    pool2_release_list(&pool, &l);
    EXPECT_TRUE(list_empty(&l));
  }).join();
  // An object allocated outside the pool's threads is expected back in slot 0.
  ASSERT_TRUE(wait_in_free_list(&pool, 0, side));
}

TEST_P(Pool2Small, ManyWorkersTradeObjects) {
  // Every worker frees objects of every other worker, repeatedly; at the end every object
  // is back in its owner's free list.
  uint32_t n = GetParam();
  const int kPer = 200;
  std::vector<std::vector<Obj *>> objs(n);
  for (uint32_t w = 0; w < n; w++)
    run_on(w, [&] {
      for (int i = 0; i < kPer; i++) objs[w].push_back((Obj *)pool2_alloc(&pool));
    });
  sem_t done;
  sem_init(&done, 0, 0);
  // Sized once and never grown, because the workers hold pointers to these elements until they
  // post.
  std::vector<Task> tasks(n);
  struct Ctx {
    Pool2 *pool;
    std::vector<std::vector<Obj *>> *objs;
    uint32_t w, n;
    sem_t *done;
  };
  std::vector<Ctx> ctx(n);
  for (uint32_t w = 0; w < n; w++) {
    ctx[w] = Ctx{&pool, &objs, w, n, &done};
    tasks[w].func = [](void *o) {
      Ctx *c = (Ctx *)o;
      // With 8 workers, worker 7 frees the objects of worker 0. Each row has exactly one freeing
      // worker.
      uint32_t from = (c->w + 1) % c->n;  // frees the objects of the next worker
      struct list_head l;
      INIT_LIST_HEAD(&l);
      for (size_t i = 0; i < (*c->objs)[from].size(); i++) {
        Obj *ob = (*c->objs)[from][i];
        // The 100 odd entries go back singly, the 100 even ones as one list, so both release paths
        // run at once.
        if (i % 2) pool2_release(c->pool, ob);
        else list_add_tail(&ob->node.list, &l);
      }
      pool2_release_list(c->pool, &l);
      sem_post_wrap(c->done, 1);
    };
    tasks[w].object = &ctx[w];
    thread_pool_add_at(&g_thread_pool, &tasks[w], w);
  }
  // All n posts must arrive before the semaphore, the contexts and the tasks go away.
  sem_wait_wrap(&done, n);
  sem_destroy(&done);
  for (uint32_t w = 0; w < n; w++) {
    size_t count = 0;
    for (int i = 0; i < 2000; i++) {
      run_on(w, [&] { count = list_count(&pool.slots[w].free_objects); });
      if (count == (size_t)kPer) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(count, (size_t)kPer) << "worker " << w;
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, Pool2Small, testing::Values(8u));

TEST(Pool3, PerThreadListsAndAllocWhenEmpty) {
  ThreadPoolConfig c{2};
  thread_pool_global_construct(&c);
  g_allocs = 0;
  g_releases = 0;
  Pool3 pool;
  Pool3Config pc{{obj_alloc, obj_release}, offsetof(Obj, list)};
  ASSERT_TRUE(pool3_config_is_valid(&pc));
  pool3_construct(&pool, &pc);
  Obj *a = nullptr, *b = nullptr;
  run_on(0, [&] {
    a = (Obj *)pool3_alloc(&pool);
    b = (Obj *)pool3_alloc(&pool);
  });
  EXPECT_EQ(g_allocs.load(), 2);
  run_on(1, [&] {
    pool3_release(&pool, a);
    pool3_release(&pool, b);
    EXPECT_EQ(pool3_alloc(&pool), b);  // last in, first out
    pool3_release(&pool, b);
  });
  // Both earlier objects now sit in worker 1's list, as Pool3 does not send them home, so this
  // makes a third.
  run_on(0, [&] { pool3_release(&pool, pool3_alloc(&pool)); });  // worker 0's list was empty
  EXPECT_EQ(g_allocs.load(), 3);
  std::thread([&] {
    Obj *o = (Obj *)pool3_alloc(&pool);
    pool3_release(&pool, o);
    EXPECT_EQ(pool3_alloc(&pool), o);
    pool3_release(&pool, o);
  }).join();
  // Four objects: a, b, worker 0's third and the one made by the outside thread.
  EXPECT_EQ(pool3_destruct(&pool), 4u);
  thread_pool_global_destruct();
  EXPECT_EQ(g_allocs.load(), g_releases.load());
}
