// The running pool of the router and LAN tests: workers, packet pool and (when asked) the
// packet devices' receive poller, and a way to run code on worker 0 and wait.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "NetDev/NetDev.h"
#include "ThreadPool/ThreadPool.h"
#include "common/FlowController2.h"
#include "common/Packet.h"

namespace router_test {

inline void run_sync_trampoline(void* object) { (*static_cast<std::function<void()>*>(object))(); }

// Runs fn on worker 0 (where the tests keep the router) and waits.
inline void on_worker(std::function<void()> fn) {
  Callback cb{&fn, run_sync_trampoline};
  thread_pool_add_at_sync(&g_thread_pool, 0, cb);
}

class PoolEnv : public ::testing::Environment {
 public:
  PoolEnv(uint32_t workers, bool net_dev) : workers_(workers), net_dev_(net_dev) {}
  void SetUp() override {
    ThreadPoolConfig config{workers_};
    thread_pool_global_construct(&config);
    flow_controller2_global_construct();
    packet_global_construct();
    if (net_dev_) net_dev_global_construct();
  }
  void TearDown() override {
    if (net_dev_) net_dev_global_destruct();
    flow_controller2_global_destruct();
    packet_global_destruct();
    thread_pool_global_destruct();
  }

 private:
  uint32_t workers_;
  bool net_dev_;
};

}  // namespace router_test
