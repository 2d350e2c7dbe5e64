// vorbond: the data plane's daemon.  No arguments.  It blocks the termination signals,
// reads its configuration files (/etc/vorbond/log.json, /etc/vorbond.json,
// /etc/vorbond/global.json), writes their effective copies under /run/vorbond/, builds the
// process-wide services, has the device constructed, the host prepared and the device
// started on a worker, adds the configured tunnel peer and sleeps on a signal descriptor.
// SIGTERM, SIGINT or SIGQUIT (also sent by the UDP API after an accepted configuration)
// stop the side services (UDP API, MQTT status report, forwarding-table synchronisation),
// undo the host changes and end it with status 0; a start-up failure ends it with status 1.
//
// The workers and the other side threads are never stopped: the process ends with _exit after the
// log is flushed, so no static destructor runs while they may still touch what it frees.
#include <semaphore.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "ConfigInfo/APIModConfigInfo.h"
#include "ConfigInfo/ConfigFile.h"
#include "ConfigInfo/GlobalConfigInfo.h"
#include "ConfigInfo/VorBondConfigInfo.h"
#include "ConfigInfo/VorBondConfigInfoFix.h"
#include "ConfigInfo/WansIfname.h"
#include "API/M42/M42Api.h"
#include "NetDev/NetDev.h"
#include "NetDev/NetDevXDP.h"
#include "NetInfo/NetInfoMod.h"
#include "Report/FibSync.h"
#include "Report/PubConnectionStatus.h"
#include "ThreadPool/ThreadPool.h"
#include "Tunnel/TunnelMod.h"
#include "Tunnel/TunnelModStatus.h"
#include "VorBond/VorBond.h"
#include "VorMsgBus/VorMsgBus.h"
#include "VorNAT/VorNATConfig.h"
#include "common/FlowController2.h"
#include "common/Object.h"
#include "common/Packet.h"
#include "common/json.h"
#include "common/log.h"
#include "common/signalfd_utils.h"
#include "common/system_info.h"

namespace {

constexpr const char* kRunDir = "/run/vorbond";
constexpr const char* kAPIModEffectivePath = "/run/vorbond/api_mod.json";

// Written once before the device is built, only read afterwards.
VorBondConfigInfo vorbond_config_info;
// Built on a worker; read by the clean-up.
VorBond dev;
// Set once the host preparation has begun; whoever takes it back first (the exit signal, or
// an exit() of a module) undoes the host changes.
std::atomic<bool> g_host_changed{false};

void host_changes_undo() {
  if (!g_host_changed.exchange(false)) return;
  vor_bond_net_cleanup(&dev);
  // The traffic-control programs are detached here once they exist.
}

// Ends the process without running static destructors: workers, the watcher and the
// receive poller still run and use the process-wide objects.
[[noreturn]] void vorbond_exit(int status, bool log_started) {
  if (log_started) log_global_destruct();
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

// Modules that end the process from any thread call exit() (a broken device environment,
// a packet device that cannot open, an accepted configuration).  Registered in main, after
// every static object was built, this runs before their destructors: it undoes the host
// changes made so far and ends the process there with the same status.
void vorbond_on_exit(int status, void*) {
  host_changes_undo();
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

void vorbond_construct_run(void*) {
  vor_bond_construct(&dev, &vorbond_config_info);
  g_host_changed = true;
  vor_bond_net_init(&dev);
  vor_bond_run(&dev);
}

// Empties the run-time directory, so it holds only what this run writes.
void run_dir_reset() {
  std::error_code ec;
  std::filesystem::remove_all(kRunDir, ec);
  if (ec) LOG_NOTICE("rm -r %s failed: %s", kRunDir, ec.message().c_str());
  std::filesystem::create_directories(kRunDir, ec);
  if (ec) LOG_NOTICE("mkdir -p %s failed: %s", kRunDir, ec.message().c_str());
}

void effective_copy_write(const void* record, const Type* type, const char* path) {
  JSONPtr json(object_to_json(record, type));
  if (json_dump_to_file(json.get(), path) != 0) LOG_NOTICE("%s write failed: %s", path, strerror(errno));
}

}  // namespace

int main() {
  // 1. Signals, before any thread exists so every later thread inherits the mask.
  const int sfd = signalfd_alloc();
  if (sfd < 0) vorbond_exit(1, false);
  on_exit(vorbond_on_exit, nullptr);

  // 2. The machine.
  system_info_global_construct();

  // 3, 4. Log settings, then the logger.
  LogConfigInfo log_config{};
  ConfigReadResult res;
  bool parse_failed = false;
  if (log_config_info_read_file(&log_config, LOG_CONFIG_PATH, nullptr, &res, &parse_failed) != CONFIG_READ_OK) {
    fprintf(stderr, "%s\n", res.message.c_str());
    vorbond_exit(1, false);
  }
  if (parse_failed) {
    printf("%s parse failed, use null JSON object\n", LOG_CONFIG_PATH);
    fflush(stdout);
  }
  if (log_global_construct(&log_config) != 0) vorbond_exit(1, false);

  // 5. The run-time directory and the effective log settings.
  run_dir_reset();
  effective_copy_write(&log_config, &g_type_LogConfigInfo, LOG_CONFIG_EFFECTIVE_PATH);

  // 6. The device file, kept parsed until its strict reading.
  JSONPtr vorbond_json(json_parse_from_file(VOR_BOND_CONFIG_PATH));
  if (!vorbond_json) {
    LOG_NOTICE("%s parse failed", VOR_BOND_CONFIG_PATH);
    vorbond_exit(1, true);
  }

  // 7. Global settings (may take values from the device file).
  GlobalConfigInfo global{};
  parse_failed = false;
  const ConfigReadStatus global_status = global_config_info_read_file(
      &global, GLOBAL_CONFIG_PATH, vorbond_json.get(), GLOBAL_CONFIG_EFFECTIVE_PATH, &res, &parse_failed);
  if (parse_failed) LOG_NOTICE("%s parse failed, use null JSON object", GLOBAL_CONFIG_PATH);
  if (global_status != CONFIG_READ_OK) {
    LOG_NOTICE("%s", res.message.c_str());
    vorbond_exit(1, true);
  }

  // 8. The workers.
  thread_pool_global_construct(&global.thread_pool);
  g_agg_role = global.role;
  g_agg_run_env = global.run_env;
  vor_bond_config_worker_threads_num_set(g_thread_pool.threads_num[THREAD_TYPE_WORKER]);

  // 9. Process-wide services, in this order.
  flow_controller2_global_construct();
  net_dev_global_construct();
  if (net_info_mod_global_construct() != 0) LOG_ERROR("net_info_mod_global_construct failed");
  packet_global_construct();
  vor_msg_bus_global_construct();
  tunnel_mod_global_construct();
  xdp_para_set();
  tunnel_mod_status_global_construct();
  wans_ifname_init();

  // 10. The WAN interface names.
  while (sem_wait(&g_vor_net_dev_names_init_sem) != 0 && errno == EINTR) {
  }

  // 11. The device configuration.
  ConfigReadArg arg{VOR_BOND_CONFIG_PATH, vor_bond_config_info_json_try_fix, nullptr, 0};
  if (config_info_read_json(&g_type_VorBondConfigInfo, &vorbond_config_info, vorbond_json.get(), &arg, &res) !=
      CONFIG_READ_OK) {
    LOG_NOTICE("%s", res.message.c_str());
    vorbond_exit(1, true);
  }
  // The LAN address is the subnet address plus the device id: it must stay in the subnet.
  char error[CONFIG_READ_ERROR_SIZE];
  in_addr_t lan_ip;
  if (vor_bond_lan_ip_from(&vorbond_config_info.lan_mod.lans[0].tun.subnet, vorbond_config_info.dev_id, &lan_ip,
                           error, sizeof error) != 0) {
    LOG_NOTICE("%s to VorBondConfigInfo failed: error %s", VOR_BOND_CONFIG_PATH, error);
    vorbond_exit(1, true);
  }

  // 12. M42: the network configuration follows the accepted links.
  if (g_agg_run_env == AGG_RUN_ENV_M42) {
    update_vorifcfg_is_wan_by_enable_tunnel(json_object_get(vorbond_json.get(), "links"));
  }

  // 13. The effective device configuration.
  effective_copy_write(&vorbond_config_info, &g_type_VorBondConfigInfo, VOR_BOND_CONFIG_EFFECTIVE_PATH);
  vorbond_json.reset();

  // 14. The NAT globals from the device configuration.
  if (g_info_init(&vorbond_config_info, error, sizeof error) != 0) {
    LOG_NOTICE("%s to VorBondConfigInfo failed: error %s", VOR_BOND_CONFIG_PATH, error);
    vorbond_exit(1, true);
  }
  // 15. /var/vor/nat.json; absent or not JSON: the default (logged by the reader).
  vor_nat_config_global_construct();
  if (vor_nat_config_read_file(&global_nat_config, VOR_NAT_CONFIG_PATH, VOR_NAT_CONFIG_EFFECTIVE_PATH, &res) ==
      CONFIG_READ_INVALID) {
    LOG_NOTICE("%s", res.message.c_str());
    vorbond_exit(1, true);
  }

  // 16. The API module's settings; with them the local UDP configuration API (client only;
  // a port that cannot be bound is logged there) and the MQTT status publisher.  Side
  // services: their results do not stop the start.
  const APIModConfigInfo api = api_mod_config_info_from_vorbond(&vorbond_config_info);
  (void)m42_udp_socket(&vorbond_config_info);
  (void)mqtt_publish_init(&api);
  effective_copy_write(&api, &g_type_APIModConfigInfo, kAPIModEffectivePath);

  // 17. Forwarding-table synchronisation (-1 when /var/vor/fib_sync.json does not enable it).
  (void)fib_sync_init(&vorbond_config_info);

  // 18. The device: built, host prepared and started on a worker.
  thread_pool_add_sync(&g_thread_pool, Callback{&dev, vorbond_construct_run});

  // 19. The forwarding-table reader ("fib"), never stopped.
  std::thread([] { vor_bond_fib_proc(&dev); }).detach();
  // 20. Each configured tunnel peer.
  for (uint32_t i = 0; i < vorbond_config_info.tunnel_peers_num; i++) {
    vor_bond_peer_add(&dev, &vorbond_config_info.tunnel_peers[i]);
  }
  LOG_NOTICE("vorbond %s started: %u links, role %s", dev.name, dev.links_num,
             g_agg_role == AGG_ROLE_SERVER ? "SERVER" : "CLIENT");

  signalfd_wait_exit(sfd);
  close(sfd);

  LOG_NOTICE("vorbond %s stopping", dev.name);
  // The side services first, so none acts on the host while its changes are undone.
  m42_api_stop();
  fib_sync_stop();
  mqtt_publish_stop();
  host_changes_undo();
  wans_ifname_destroy();
  vorbond_exit(0, true);
}
