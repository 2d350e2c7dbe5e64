// POSIX semaphore helpers that retry interrupted calls.
#pragma once

#include <semaphore.h>

#include <cerrno>

#include "common/Callback.h"

// Waits n times, retrying each interrupted wait.
static inline void sem_wait_wrap(sem_t *sem, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    while (sem_wait(sem) != 0) {
    }
  }
}
// Posts n times, retrying each failed post.
static inline void sem_post_wrap(sem_t *sem, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    while (sem_post(sem) != 0) {
    }
  }
}
static inline void sem_post_as_callback_func(void *sem) { sem_post_wrap((sem_t *)sem, 1); }
// A callback that posts sem once.
static inline Callback sem_post_as_callback(sem_t *sem) { return Callback{sem, sem_post_as_callback_func}; }
