// The two operations behind an object pool.
#pragma once

struct PoolVTable {
  void *(*alloc)();
  void (*release)(void *object);
};

static inline bool pool_vtable_is_valid(const PoolVTable *vt) { return vt && vt->alloc && vt->release; }
