// Shared by the tunnel engine's tests: a worker pool with the packet and decoder pools,
// a way to run code on a worker, and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "ThreadPool/ThreadPool.h"
#include "Tunnel/FECDecoder.h"
#include "Tunnel/TunnelClock.h"
#include "Tunnel/TunnelModStatus.h"
#include "VorMsgBus/VorMsgBus.h"
#include "common/FlowController2.h"
#include "common/Packet.h"

namespace tunnel_test {

inline void run_trampoline(void* object) { (*static_cast<std::function<void()>*>(object))(); }

// Runs fn on worker 0 and waits for it.
inline void on_worker(std::function<void()> fn) {
  Callback cb{&fn, run_trampoline};
  thread_pool_add_at_sync(&g_thread_pool, 0, cb);
}

// Sets the calling thread's tick (the tunnel clock is manual in these tests).
inline void set_now(tick32_t now) { tls_now_tick = now; }

class PoolEnv : public ::testing::Environment {
 public:
  explicit PoolEnv(bool with_bus) : with_bus_(with_bus) {}
  void SetUp() override {
    g_tunnel_clock_is_manual = true;
    ThreadPoolConfig config{2};
    thread_pool_global_construct(&config);
    flow_controller2_global_construct();
    packet_global_construct();
    fec_decoder_global_construct();
    if (with_bus_) {
      vor_msg_bus_global_construct();
      tunnel_mod_status_global_construct();
    }
  }
  void TearDown() override {
    if (with_bus_) {
      vor_msg_bus_global_destruct();
      tunnel_mod_status_global_destruct();
    }
    fec_decoder_global_destruct();
    flow_controller2_global_destruct();
    packet_global_destruct();
    thread_pool_global_destruct();
  }

 private:
  bool with_bus_;
};

}  // namespace tunnel_test
