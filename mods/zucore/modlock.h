// The module lock of a configuration module: one per module and process, taken by Load and
// released by Unload, so that a request reads, changes and saves its file under one lock.
//
//   // in the module (one per process):
//   zu::ModuleLock g_vorbond_lock("zucfgvorbond", zu::LockRank::Vorbond);
//   // in the record:
//   zu::Error Vorbond::Load(...) { hold_.Acquire(g_vorbond_lock); ... may fail ... }
//   void Vorbond::Unload() { hold_.Release(); }
//   zu::ModuleHold hold_;
//   // in the caller, exactly one Unload on every way out, also when Load failed:
//   auto rec = Vorbond::New();
//   auto done = zu::Defer([&] { rec.Unload(); });
//   if (auto e = rec.Load(role)) return e;
//
// Debug builds (NDEBUG unset) check on every Acquire that the thread does not hold the
// lock already and that ranked locks are taken in rising rank order (identity record,
// then data-plane editor, network record, forwarding table, NAT); Release without a held
// lock and a ModuleHold destroyed while still holding are reported too.  A report calls
// the violation handler, which by default prints it and aborts.
//
// Lock and unlock must happen on the same thread (the per-thread check relies on it).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace zu {

// Ranks of the locks that may be held together; a thread holding several takes them in
// this order.  Unranked locks (0) are only checked against being taken twice.
enum class LockRank : int {
  None = 0,
  Vor = 10,       // identity record (start-up holds it while loading the network record)
  Vorbond = 20,   // data-plane configuration editor
  Vorifcfg = 30,  // network configuration record
  Fib = 40,       // forwarding-table writer
  Nat = 50,       // NAT writer
};

class ModuleLock {
 public:
  ModuleLock(const char* name, LockRank rank = LockRank::None);
  ~ModuleLock();
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

  // Blocks until the lock is free, then takes it.
  void Lock();
  void Unlock();
  const char* name() const { return name_; }
  LockRank rank() const { return rank_; }
  // Threads blocked in Lock right now.
  size_t waiting();

 private:
  const char* name_;
  LockRank rank_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  size_t waiting_ = 0;
};

// Threads blocked in Lock on the module lock(s) named `name` (0 when there is none): lets a
// test see a second Load wait, without sleeping.
size_t ModuleLockWaiting(std::string_view name);

// A record's hold on its module lock: Acquire in Load, Release in Unload.
class ModuleHold {
 public:
  ModuleHold() = default;
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;
  ModuleHold(ModuleHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  // Takes over `o`'s hold; a hold this record still had is released first (and reported
  // in debug builds, as a missing Unload).
  ModuleHold& operator=(ModuleHold&& o) noexcept;
  ~ModuleHold();

  void Acquire(ModuleLock& l);
  // Releases the lock; a Release without a held lock is reported in debug builds and
  // otherwise ignored.
  void Release();
  bool held() const { return lock_ != nullptr; }

 private:
  ModuleLock* lock_ = nullptr;
};

// Runs `f` when the scope ends ("defer" of the Load/Unload pattern).
template <typename F>
class Deferred {
 public:
  explicit Deferred(F f) : f_(std::move(f)) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { f_(); }

 private:
  F f_;
};
template <typename F>
Deferred<F> Defer(F f) {
  return Deferred<F>(std::move(f));
}

// Debug check reports go here; tests replace it to observe them.  Returns the old one.
using LockViolationHandler = std::function<void(const std::string&)>;
LockViolationHandler SetLockViolationHandler(LockViolationHandler h);

}  // namespace zu
