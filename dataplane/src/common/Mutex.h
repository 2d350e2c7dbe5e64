// A plain non-recursive mutex record.
#pragma once

#include <pthread.h>

struct Mutex {
  pthread_mutex_t lock;
};

static inline void mutex_construct(Mutex *m) { pthread_mutex_init(&m->lock, nullptr); }
static inline void mutex_destruct(Mutex *m) { pthread_mutex_destroy(&m->lock); }
static inline void mutex_lock(Mutex *m) { pthread_mutex_lock(&m->lock); }
// 0 when the lock was taken.
static inline int mutex_trylock(Mutex *m) { return pthread_mutex_trylock(&m->lock); }
static inline void mutex_unlock(Mutex *m) { pthread_mutex_unlock(&m->lock); }
