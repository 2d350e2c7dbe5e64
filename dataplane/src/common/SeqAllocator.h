// Id allocator: ids 0, 1, 2, ... from any thread.
#pragma once

#include <atomic>
#include <cstdint>

struct SeqAllocator {
  std::atomic<uint32_t> seq;
};

static inline void seq_allocator_construct(SeqAllocator *a) { a->seq.store(0); }
static inline uint32_t seq_allocator_alloc(SeqAllocator *a) { return a->seq.fetch_add(1); }
