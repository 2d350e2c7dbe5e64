// Identity of pool threads: the workers (ids 0 to N - 1) and the registered poll thread
// (id N). Every other thread reads "not a pool thread".
#pragma once

#include <cstdint>

enum ThreadType : uint32_t {
  THREAD_TYPE_WORKER = 0,
  THREAD_TYPE_POLL = 1,
  THREAD_TYPE_NUM = 2,
};

inline thread_local bool tls_is_pool_thread = false;
inline thread_local ThreadType tls_thread_type = THREAD_TYPE_WORKER;
inline thread_local uint32_t tls_pool_thread_id = 0;

static inline bool is_pool_thread() { return tls_is_pool_thread; }
static inline uint32_t get_pool_thread_id() { return tls_pool_thread_id; }
static inline bool thread_type_is_valid(uint32_t type) { return type < THREAD_TYPE_NUM; }
