// Reference counts: a strong and a weak count, each with a semaphore that is held while
// its count is above zero, so an owner can wait until the last reference is gone.
#pragma once

#include <atomic>
#include <cstddef>

#include "common/sem.h"

struct RC {
  std::atomic<size_t> ref_count;
  sem_t ref_count_sem;
  std::atomic<size_t> weak_ref_count;
  sem_t weak_ref_count_sem;
};

static inline void rc_construct(RC *rc) {
  rc->ref_count.store(0);
  rc->weak_ref_count.store(0);
  sem_init(&rc->ref_count_sem, 0, 0);
  sem_init(&rc->weak_ref_count_sem, 0, 0);
  sem_post_wrap(&rc->ref_count_sem, 1);
  sem_post_wrap(&rc->weak_ref_count_sem, 1);
}
static inline void rc_destruct(RC *rc) {
  sem_destroy(&rc->ref_count_sem);
  sem_destroy(&rc->weak_ref_count_sem);
}
static inline void rc_add_ref(RC *rc) {
  if (rc->ref_count.fetch_add(1) == 0) sem_wait_wrap(&rc->ref_count_sem, 1);
}
static inline void rc_remove_ref(RC *rc) {
  if (rc->ref_count.fetch_sub(1) == 1) sem_post_wrap(&rc->ref_count_sem, 1);
}
static inline void rc_add_weak_ref(RC *rc) {
  if (rc->weak_ref_count.fetch_add(1) == 0) sem_wait_wrap(&rc->weak_ref_count_sem, 1);
}
static inline void rc_remove_weak_ref(RC *rc) {
  if (rc->weak_ref_count.fetch_sub(1) == 1) sem_post_wrap(&rc->weak_ref_count_sem, 1);
}
