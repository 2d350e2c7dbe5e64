// tunnel_wan_peer: the server side of tunnel_wan_test, a process of its own started inside
// the server's namespace.  One tunnel module in the server role on the packet devices of
// its two links; its endpoint counts the messages by sequence number.  Its clock is set
// `--ticks-before-wrap` ticks below the 2^32 tick wrap, so its ticks differ from the
// client's and cross the wrap while the test runs.
//
//   tunnel_wan_peer --dev-id N --links s0,s1 --ips 10.81.0.2,10.81.1.2 --status FILE
//                   [--ticks-before-wrap T]
//
// Every 20 ms, and once more after SIGTERM, it replaces FILE (written beside it, then
// renamed) with its counters, one "key value" a line: ready, count (messages delivered),
// unique (distinct sequence numbers), dup (deliveries beyond the first), tick_first,
// tick_now, wrapped (its tick has crossed 2^32 since the start).  Exits 0 after SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Tunnel/tests/tunnel_test_util.h"
#include "Tunnel/tests/tunnel_lab.h"
#include "common/time_utils.h"

namespace {

volatile sig_atomic_t g_stop = 0;

bool split2(const std::string& s, std::string* a, std::string* b) {
  size_t comma = s.find(',');
  if (comma == std::string::npos) return false;
  *a = s.substr(0, comma);
  *b = s.substr(comma + 1);
  return !a->empty() && !b->empty();
}

struct Counters {
  uint64_t count = 0, unique = 0, dup = 0;
};

bool write_status(const std::string& path, const Counters& c, bool ready, tick32_t first, tick32_t now,
                  bool wrapped) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f, "ready %d\ncount %llu\nunique %llu\ndup %llu\ntick_first %u\ntick_now %u\nwrapped %d\n", ready ? 1 : 0,
          static_cast<unsigned long long>(c.count), static_cast<unsigned long long>(c.unique),
          static_cast<unsigned long long>(c.dup), first, now, wrapped ? 1 : 0);
  bool ok = fclose(f) == 0;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t dev_id = 0;
  std::string links, ips, status;
  uint32_t ticks_before_wrap = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dev-id") dev_id = static_cast<uint16_t>(strtoul(v.c_str(), nullptr, 10));
    else if (k == "--links") links = v;
    else if (k == "--ips") ips = v;
    else if (k == "--status") status = v;
    else if (k == "--ticks-before-wrap") ticks_before_wrap = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
  }
  std::string if0, if1, ip0, ip1;
  if (dev_id == 0 || status.empty() || !split2(links, &if0, &if1) || !split2(ips, &ip0, &ip1)) {
    fprintf(stderr, "usage: tunnel_wan_peer --dev-id N --links A,B --ips X,Y --status FILE [--ticks-before-wrap T]\n");
    return 1;
  }
  // Before any thread exists: every tick of this process carries the offset.
  if (ticks_before_wrap != 0) time_utils_set_tick_offset_for_test(time_utils_offset_for_ticks_before_wrap(ticks_before_wrap));
  struct sigaction sa{};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  tunnel_lab::process_construct();
  static TunnelNetInfoLink link_list[tunnel_lab::kLinks] = {};
  struct ether_addr macs[tunnel_lab::kLinks] = {};
  in_addr_t addrs[tunnel_lab::kLinks] = {inet_addr(ip0.c_str()), inet_addr(ip1.c_str())};
  const std::string names[tunnel_lab::kLinks] = {if0, if1};
  for (uint32_t i = 0; i < tunnel_lab::kLinks; i++) {
    snprintf(link_list[i].ifname, sizeof(link_list[i].ifname), "%s", names[i].c_str());
    link_list[i].layer = NET_DEV_LAYER_L2;
    if (!tunnel_lab::iface_of(names[i].c_str(), &link_list[i].ifindex, &macs[i])) {
      fprintf(stderr, "tunnel_wan_peer: no interface %s\n", names[i].c_str());
      return 1;
    }
  }
  tunnel_test::SeqEndpoint endpoint;
  TunnelModConfig c = tunnel_lab::wan_mod_config(dev_id, link_list, true, 0);
  c.endpoint = &endpoint;
  c.endpoint_in_down = tunnel_test::seq_endpoint_in_down;
  c.endpoint_peer_add = tunnel_test::seq_endpoint_peer_add;
  if (!tunnel_mod_config_is_valid(&c)) return 1;
  static TunnelMod mod;
  tunnel_mod_construct(&mod, &c);
  tunnel_mod_run(&mod);
  for (uint32_t i = 0; i < tunnel_lab::kLinks; i++) {
    tunnel_mod_update_dev_mac(&mod, i, &macs[i]);
    tunnel_mod_update_dev_ips(&mod, i, &addrs[i], 1);
  }

  const tick32_t first = update_get_now_tick();
  bool wrapped = false;
  Counters counters;
  auto take = [&] {
    std::lock_guard<std::mutex> g(endpoint.mu);
    counters.count = endpoint.count.load();
    counters.unique = endpoint.seqs.size();
    counters.dup = counters.count - counters.unique;
  };
  while (!g_stop) {
    tick32_t now = update_get_now_tick();
    // A tick ahead of the first by the elapsed time but smaller as a number: the wrap.
    if (static_cast<int32_t>(now - first) > 0 && now < first) wrapped = true;
    take();
    write_status(status, counters, true, first, now, wrapped);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  tunnel_mod_destruct(&mod);
  take();
  write_status(status, counters, false, first, update_get_now_tick(), wrapped);
  tunnel_lab::process_destruct();
  return 0;
}
