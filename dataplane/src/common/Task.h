// The unit of work a worker runs: immediately from its run list, or at a due tick from
// its timing wheel.
#pragma once

#include "common/Wrap32Wheel2.h"

typedef void (*TaskFunc)(void *object);

struct Task {
  Wrap32Wheel2Node node;  // run-list / inbox / wheel link and, in the wheel, the due tick
  bool is_in_thread_tick_wheel;
  TaskFunc func;
  void *object;
};

static inline void task_run(Task *task) { task->func(task->object); }
