// The router at the interface and route watcher, in a private namespace: the kernel's main
// table reaches SNAT's source-address routes, and destructing the router ends its
// subscription and waits for the watcher's hook, whether the watcher still runs or went
// first.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ConfigInfo/GlobalConfigInfo.h"
#include "NetInfo/NetInfoMod.h"
#include "VorRouter/VorRouter.h"
#include "VorRouter/tests/router_test_quiet.h"
#include "common/process.h"
#include "common/tests/private_ns.h"

namespace {

const bool g_sandbox = [] {
  vor_test_private_ns();
  vor_test_tools_prefix();
  return true;
}();

void Sh(const std::string& line) {
  auto r = vor::proc_run_shell(line);
  ASSERT_TRUE(r.ok()) << line << ": " << r.describe() << " " << r.out << r.err;
}

struct RouterWatch : ::testing::Test {
  VorNATConfig nat{};
  VorRouter router;
  std::unique_ptr<NetInfoMod> watcher;

  void SetUp() override {
    Sh("ip route replace 198.51.100.0/24 dev lo src 127.0.0.1");
    g_info = {};
    g_info.local_dev_id = 1;
    vor_nat_config_default_set(AGG_ROLE_SERVER, inet_addr("10.0.0.0"));
    nat = g_vor_nat_config_default;
    VorRouterConfig c = router_test::quiet_router_config(&nat, 1, 64);
    ASSERT_EQ(vor_router_construct(&router, &c, 0), 0);
    watcher = std::make_unique<NetInfoMod>();
    watcher->update_interval_ms = 50;
    ASSERT_EQ(net_info_mod_construct(watcher.get()), 0);
  }
  void TearDown() override {
    vor_router_destruct(&router);
    if (watcher) net_info_mod_destruct(watcher.get());
  }

  // Waits (bounded) for the watcher's first table and applies it as the router's worker does.
  void ApplyFirstTable() {
    for (int i = 0; i < 10000; i++) {
      {
        std::lock_guard<std::mutex> lock(router.queue_mutex);
        if (!router.route_queue.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    vor_router_apply_queued(&router);
  }
  in_addr_t SnatSource(const char* dst) {
    in_addr_t src = 0;
    vor_line_query_route(router.lines[0]->mt_nat_info, inet_addr(dst), &src);
    return src;
  }
};

TEST_F(RouterWatch, DestructEndsTheSubscriptionOfARunningWatcher) {
  vor_router_subscribe_routes(&router, watcher.get());
  ApplyFirstTable();
  EXPECT_EQ(SnatSource("198.51.100.7"), inet_addr("127.0.0.1"));
  EXPECT_EQ(router.rc.weak_ref_count.load(), 1u);
  vor_router_destruct(&router);  // returns only once the hook has run
  EXPECT_EQ(router.rc.weak_ref_count.load(), 0u);  // after the hook the watcher never calls again
}

TEST_F(RouterWatch, DestructAfterTheWatcherWentFirst) {
  vor_router_subscribe_routes(&router, watcher.get());
  ApplyFirstTable();
  net_info_mod_destruct(watcher.get());  // runs the hook
  watcher.reset();
  EXPECT_EQ(router.rc.weak_ref_count.load(), 0u);
}

}  // namespace
