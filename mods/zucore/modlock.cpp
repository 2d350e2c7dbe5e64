/*
 * A module lock here is a flag guarded by a mutex and a condition variable, so waiting threads can
 * be counted and ModuleLockWaiting can sum them by name over a process-wide registry. Debug builds
 * also keep a per-thread list of held locks, which Lock checks before it blocks and Unlock
 * updates. ModuleHold ties one lock to one record, and misuse goes through report, which calls the
 * installed handler or prints and aborts.
 */
#include "zucore/modlock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zu {
namespace {

std::mutex g_handler_mu;
LockViolationHandler g_handler;

[[maybe_unused]] void report(const std::string& what) {
  LockViolationHandler h;
  {
    // Copied out under the mutex and called after it is released, so a handler may itself call
    // SetLockViolationHandler without deadlocking.
    std::lock_guard<std::mutex> g(g_handler_mu);
    h = g_handler;
  }
  if (h) {
    h(what);
    return;
  }
  std::fprintf(stderr, "module lock violation: %s\n", what.c_str());
  std::abort();
}

#ifndef NDEBUG
thread_local std::vector<const ModuleLock*> t_held;
#endif

// Every lock alive, for ModuleLockWaiting.
std::mutex& registry_mu() {
  // Built on first use, so a namespace-scope ModuleLock in another source file can register during
  // static initialisation, whatever the order.
  static std::mutex mu;
  return mu;
}
std::vector<ModuleLock*>& registry() {
  static std::vector<ModuleLock*> all;
  return all;
}

}  // namespace

ModuleLock::ModuleLock(const char* name, LockRank rank) : name_(name), rank_(rank) {
  std::lock_guard<std::mutex> g(registry_mu());
  registry().push_back(this);
}

ModuleLock::~ModuleLock() {
  std::lock_guard<std::mutex> g(registry_mu());
  auto& all = registry();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

size_t ModuleLock::waiting() {
  std::lock_guard<std::mutex> g(mu_);
  return waiting_;
}

size_t ModuleLockWaiting(std::string_view name) {
  std::lock_guard<std::mutex> g(registry_mu());
  size_t n = 0;
  for (ModuleLock* l : registry()) {
    // Takes each lock's own mutex while holding the registry's; Lock and Unlock never take the
    // registry mutex, so the two cannot deadlock.
    if (name == l->name()) n += l->waiting();
  }
  return n;
}

LockViolationHandler SetLockViolationHandler(LockViolationHandler h) {
  std::lock_guard<std::mutex> g(g_handler_mu);
  std::swap(h, g_handler);
  return h;
}

void ModuleLock::Lock() {
#ifndef NDEBUG
  for (const ModuleLock* l : t_held) {
    if (l == this) {
      report(std::string("lock ") + name_ + " taken twice by one thread");
      return;  // a handler that returns: do not deadlock on ourselves
    }
    // Equal ranks count as wrong order too. Holding Vorifcfg (30) while taking Vorbond (20) is
    // reported; if the handler returns, the lock is still taken.
    if (rank_ != LockRank::None && l->rank_ != LockRank::None && l->rank_ >= rank_) {
      report(std::string("lock ") + name_ + " taken while holding " + l->name_ + " (wrong order)");
    }
  }
#endif
  std::unique_lock<std::mutex> g(mu_);
  // Counted even when the lock is free, but then undone before mu_ is released, so waiting() sees
  // only threads that really block.
  ++waiting_;
  cv_.wait(g, [&] { return !held_; });
  --waiting_;
  held_ = true;
#ifndef NDEBUG
  t_held.push_back(this);
#endif
}

void ModuleLock::Unlock() {
#ifndef NDEBUG
  auto it = std::find(t_held.begin(), t_held.end(), this);
  if (it == t_held.end()) {
    report(std::string("lock ") + name_ + " released by a thread that does not hold it");
  } else {
    t_held.erase(it);
  }
#endif
  {
    std::lock_guard<std::mutex> g(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

ModuleHold::~ModuleHold() {
  if (lock_) {
#ifndef NDEBUG
    report(std::string("lock ") + lock_->name() + " still held when its record ended (Unload missing)");
#endif
    lock_->Unlock();
  }
}

ModuleHold& ModuleHold::operator=(ModuleHold&& o) noexcept {
  if (this != &o) {
    if (lock_) {
#ifndef NDEBUG
      report(std::string("lock ") + lock_->name() + " still held when its record was replaced (Unload missing)");
#endif
      lock_->Unlock();
    }
    lock_ = std::exchange(o.lock_, nullptr);
  }
  return *this;
}

void ModuleHold::Acquire(ModuleLock& l) {
  if (lock_) {
#ifndef NDEBUG
    report(std::string("lock ") + l.name() + " loaded twice by one record");
#endif
    return;
  }
  l.Lock();
  lock_ = &l;
}

void ModuleHold::Release() {
  if (!lock_) {
#ifndef NDEBUG
    report("Unload without a held lock");
#endif
    return;
  }
  // Cleared before unlocking, so the destructor does not release the lock a second time.
  ModuleLock* l = std::exchange(lock_, nullptr);
  l->Unlock();
}

}  // namespace zu
