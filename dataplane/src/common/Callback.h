// A function with the object it runs on.
#pragma once

typedef void (*CallbackFunc)(void *object);

struct Callback {
  void *object;
  CallbackFunc func;
};

static inline bool callback_is_null(const Callback *cb) { return cb->object == nullptr && cb->func == nullptr; }
// object and func are either both set or both null.
static inline bool callback_is_valid(const Callback *cb) {
  return (cb->object == nullptr) == (cb->func == nullptr);
}
// Calls func(object) without checking.
static inline void callback_run(const Callback *cb) { cb->func(cb->object); }
