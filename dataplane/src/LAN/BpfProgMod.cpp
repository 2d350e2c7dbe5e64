/*
 * Turns reports of WAN link addresses into an attached filter and a current map value for it.
 * tc_subscribe_info_handle copies a report into bpf_prog_mod_update_ips, which under the mutex
 * stores the addresses, runs open_and_attach if the link is not attached yet, and then writes a
 * value built by bpf_prog_mod_net_info. The is_attach flag in bpf_net_infos ties these steps
 * together: it decides whether to attach, and the kernel program reads it from the map.
 * bpf_prog_mod_construct must come before bpf_prog_mod_run, whose subscriptions hand out the
 * module's address.
 */
#include "LAN/BpfProgMod.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <net/if.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NetDev/NetDev.h"
#include "NetInfo/NetInfoMod.h"
#include "common/log.h"

// The loader and the kernel program are compiled separately and share only these bytes, so a
// shifted field would be misread without an error. The bitmap starts at 156 and has 12000 / 8 =
// 1500 bytes, which gives 1656.
static_assert(sizeof(bpf_net_info) == 1656, "the map value layout is fixed");
static_assert(offsetof(bpf_net_info, tun_index) == 144 && offsetof(bpf_net_info, dport_array) == 156);

namespace {

std::string ips_text(const BpfProgModIPs& ips) {
  // With two-digit prefix lengths an entry takes at most 19 characters (comma, 15 for the address,
  // slash, 2), so 16 entries need 304 of the 387 bytes.
  char text[16 * 24 + 3] = "[";
  size_t n = 1;
  for (uint32_t i = 0; i < ips.ips_num && i < BPF_NET_INFO_IPS_MAX; i++) {
    char b[INET_ADDRSTRLEN];
    struct in_addr a{ips.ips[i]};
    inet_ntop(AF_INET, &a, b, sizeof b);
    n += static_cast<size_t>(snprintf(text + n, sizeof text - n, "%s%s/%u", i ? "," : "", b, ips.netmask_lens[i]));
  }
  snprintf(text + n, sizeof text - n, "]");
  return text;
}

// Compares by position: the same addresses in another order count as a change, which costs only a
// log line and a copy.
bool ips_equal(const BpfProgModIPs& a, const BpfProgModIPs& b) {
  if (a.ips_num != b.ips_num) return false;
  for (uint32_t i = 0; i < a.ips_num && i < BPF_NET_INFO_IPS_MAX; i++)
    if (a.ips[i] != b.ips[i] || a.netmask_lens[i] != b.netmask_lens[i]) return false;
  return true;
}

bpf_tc_hook ingress_hook(const char* ifname) {
  bpf_tc_hook hook;
  // Fields left unset must be zero for libbpf, which uses sz to tell how much of the struct the
  // caller knows.
  std::memset(&hook, 0, sizeof hook);
  hook.sz = sizeof hook;
  hook.ifindex = static_cast<int>(if_nametoindex(ifname));
  hook.attach_point = BPF_TC_INGRESS;
  return hook;
}

int open_and_attach(BpfProgMod* mod, uint32_t i) {
  // Kernels that charge BPF maps to the locked-memory limit refuse the load under a small limit.
  // If raising it fails, the load below decides.
  struct rlimit r = {RLIM_INFINITY, RLIM_INFINITY};
  (void)setrlimit(RLIMIT_MEMLOCK, &r);
  const char* ifname = mod->config.links[i];
  bpf_object* obj = bpf_object__open_file(mod->config.object_path.c_str(), nullptr);
  if (obj == nullptr) {
    LOG_NOTICE("Failed to open BPF object file %s", mod->config.object_path.c_str());
    return -1;
  }
  if (bpf_object__load(obj) != 0) {
    LOG_NOTICE("Failed to load BPF object");
    bpf_object__close(obj);
    return -1;
  }
  bpf_tc_hook hook = ingress_hook(ifname);
  int ret = bpf_tc_hook_create(&hook);
  // -EEXIST means that an earlier attach or another program already created the hook, which serves
  // as well.
  if (ret != 0 && ret != -EEXIST) {
    LOG_NOTICE("Failed to create hook1: %d", ret);
    bpf_object__close(obj);
    return -1;
  }
  LOG_INFO("hook info: if:%u attach_point:%u", hook.ifindex, hook.attach_point);
  bpf_program* prog = bpf_object__find_program_by_name(obj, "bpf_wan_to_tun");
  if (prog == nullptr) {
    LOG_INFO("Failed to find BPF program");
    bpf_object__close(obj);
    return -1;
  }
  bpf_tc_opts opts;
  std::memset(&opts, 0, sizeof opts);
  opts.sz = sizeof opts;
  // bpf_detach_prog finds the filter by this same handle and priority, so the two places must
  // change together. The replace flag overwrites a filter already in this slot instead of failing.
  opts.handle = 1;
  opts.priority = 1;
  opts.flags = BPF_TC_F_REPLACE;
  opts.prog_fd = bpf_program__fd(prog);
  ret = bpf_tc_attach(&hook, &opts);
  if (ret != 0) {
    LOG_NOTICE("Failed to attach: %d %s", -ret, strerror(-ret));
    bpf_object__close(obj);
    return -1;
  }
  LOG_NOTICE("BPF attach success!");
  // Stored only on success: the failure paths above close the object, so a retry starts afresh. It
  // stays open because update_share_map takes the map descriptor from it.
  mod->objs[i] = obj;
  return 0;
}

int update_share_map(BpfProgMod* mod, uint32_t i) {
  int fd = bpf_object__find_map_fd_by_name(mod->objs[i], "tun_info_map");
  if (fd < 1) {
    LOG_NOTICE("map_fd err!");
    return -1;
  }
  mod->map_fd[i] = fd;
  LOG_INFO("map_fd %d, link_id %u", fd, i);
  // The builder copies is_attach from the entry overwritten here, so the caller must set the flag
  // first, or the program would keep leaving every packet with the host.
  mod->bpf_net_infos[i] = bpf_prog_mod_net_info(mod, i);
  uint32_t key = 0;
  if (bpf_map_update_elem(fd, &key, &mod->bpf_net_infos[i], 0) != 0) {
    LOG_NOTICE("bpf_map update err");
    return -1;
  }
  return 0;
}

}  // namespace

bool bpf_prog_mod_config_is_valid(const BpfProgModConfig* config) {
  return config != nullptr && config->links_num >= 1 && config->links_num <= BPF_PROG_MOD_LINKS_MAX &&
         config->nat_config != nullptr;
}

int bpf_prog_mod_construct(BpfProgMod* mod, const BpfProgModConfig* config) {
  if (!bpf_prog_mod_config_is_valid(config)) return -1;
  // The copy still shares nat_config, which is read again at each refresh and so must outlive the
  // module.
  mod->config = *config;
  std::memset(mod->dev_subscriber_ids, 0, sizeof mod->dev_subscriber_ids);
  if (mod->config.object_path.empty())
    mod->config.object_path = std::string(net_dev_bpf_dir()) + "/" + BPF_TC_OBJECT_NAME;
  snprintf(mod->name, sizeof mod->name, "bpf_prog_mod");
  std::memset(mod->bpf_net_infos, 0, sizeof mod->bpf_net_infos);
  std::memset(mod->ips, 0, sizeof mod->ips);
  for (uint32_t i = 0; i < BPF_PROG_MOD_LINKS_MAX; i++) {
    mod->objs[i] = nullptr;
    mod->map_fd[i] = -1;
  }
  mod->attach_failures = 0;
  for (uint32_t i = 0; i < mod->config.links_num; i++)
    LOG_NOTICE("%s set link_info: link_id %u, ifname %s", mod->name, i, mod->config.links[i]);
  return 0;
}

bpf_net_info bpf_prog_mod_net_info(const BpfProgMod* mod, uint32_t i) {
  bpf_net_info v;
  std::memset(&v, 0, sizeof v);
  v.is_attach = mod->bpf_net_infos[i].is_attach;
  const BpfProgModIPs& ips = mod->ips[i];
  v.ips_num = ips.ips_num < BPF_NET_INFO_IPS_MAX ? ips.ips_num : BPF_NET_INFO_IPS_MAX;
  for (uint32_t k = 0; k < v.ips_num; k++) {
    v.ips[k] = ips.ips[k];
    v.netmask_lens[k] = ips.netmask_lens[k];
  }
  // Looked up at each call, so a LAN interface created later gets its index into the map with the
  // next report.
  v.tun_index = if_nametoindex(mod->config.lan_ifname);  // 0 when absent: never redirects
  v.tun_ingress = mod->config.lan_ingress ? 1 : 0;
  LOG_INFO("tun_index %d", static_cast<int>(v.tun_index));
  const VorNATConfig* nat = mod->config.nat_config;
  v.snat_port_range_min = ntohs(nat->snat.port_range.start_port);
  v.snat_port_range_max = ntohs(nat->snat.port_range.end_port);
  for (uint32_t k = 0; k < nat->dnat.rules_num; k++) {
    uint32_t p = ntohs(nat->dnat.rules[k].outer_port);
    // Port 443 sets bit 3 of byte 55 (55 * 8 + 3). A port from 12000 up gets no bit, and the
    // program then recognises it only inside the SNAT range.
    if (p < BPF_NET_INFO_DPORTS_NUM) v.dport_array[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  }
  return v;
}

int bpf_prog_mod_update_ips(BpfProgMod* mod, uint32_t i, const BpfProgModIPs* ips) {
  if (i >= mod->config.links_num) return -1;
  std::lock_guard<std::mutex> lock(mod->mutex);
  LOG_NOTICE("ifname %s, type %u", mod->config.links[i], 1u);
  if (!ips_equal(mod->ips[i], *ips)) {
    LOG_NOTICE("%s update link_info: link_id %u, ifname %s, ips %s->%s", mod->name, i, mod->config.links[i],
               ips_text(mod->ips[i]).c_str(), ips_text(*ips).c_str());
    mod->ips[i] = *ips;
  }
  // Attaching before the map is written is harmless: a new array map is all zero, so the program
  // sees is_attach 0 and redirects nothing yet. If the write then fails, the flag stays 1 and the
  // next report only repeats the write.
  if (!mod->bpf_net_infos[i].is_attach) {
    if (open_and_attach(mod, i) != 0) {
      mod->attach_failures++;
      return -1;
    }
    mod->bpf_net_infos[i].is_attach = 1;
  }
  return update_share_map(mod, i);
}

void bpf_detach_prog(BpfProgMod* mod) {
  std::lock_guard<std::mutex> lock(mod->mutex);
  for (uint32_t i = 0; i < mod->config.links_num; i++) {
    if (mod->bpf_net_infos[i].is_attach) {
      // Clearing the flag in the map ends the redirects before the filter itself is removed.
      mod->bpf_net_infos[i].is_attach = 0;
      uint32_t key = 0;
      int ret = bpf_map_update_elem(mod->map_fd[i], &key, &mod->bpf_net_infos[i], 0);
      LOG_NOTICE("tc detach ret %d", ret);
    }
    bpf_tc_hook hook = ingress_hook(mod->config.links[i]);
    bpf_tc_opts opts;
    // For a detach, libbpf wants the flags and program descriptor zero; handle and priority alone
    // select the filter.
    std::memset(&opts, 0, sizeof opts);
    opts.sz = sizeof opts;
    opts.handle = 1;
    opts.priority = 1;
    if (hook.ifindex != 0) (void)bpf_tc_detach(&hook, &opts);
    // Closing the object also closes its map descriptor, hence the reset of map_fd below.
    if (mod->objs[i] != nullptr) bpf_object__close(mod->objs[i]);
    mod->objs[i] = nullptr;
    mod->map_fd[i] = -1;
  }
}

void tc_subscribe_info_handle(void* object, const NetInfoMsgs* msgs) {
  auto* mod = static_cast<BpfProgMod*>(object);
  if (msgs->topic.type != NET_INFO_DEV) return;
  for (uint32_t i = 0; i < mod->config.links_num; i++) {
    if (std::strcmp(mod->config.links[i], msgs->topic.dev.ifname) != 0) continue;
    for (uint32_t k = 0; k < msgs->msgs_num; k++) {
      const NetInfoMsg& m = msgs->msgs[k];
      if (m.type != NET_INFO_DEV || m.dev.event != NET_INFO_DEV_IPS) continue;
      BpfProgModIPs ips{};
      // Of 20 reported addresses the first 16 are kept; packets to the other four stay with the
      // host.
      ips.ips_num = m.dev.ips.ips_num < BPF_NET_INFO_IPS_MAX ? m.dev.ips.ips_num : BPF_NET_INFO_IPS_MAX;
      for (uint32_t j = 0; j < ips.ips_num; j++) {
        ips.ips[j] = m.dev.ips.ips[j];
        ips.netmask_lens[j] = m.dev.ips.netmask_lens[j];
      }
      (void)bpf_prog_mod_update_ips(mod, i, &ips);  // failures are logged; the next report retries
    }
  }
}

void bpf_prog_mod_run(BpfProgMod* mod, NetInfoMod* net_info) {
  for (uint32_t i = 0; i < mod->config.links_num; i++) {
    NetInfoSubscriberConfig c{tc_subscribe_info_handle, nullptr, mod, {}, NET_INFO_DEV_IPS};
    c.topic.type = NET_INFO_DEV;
    snprintf(c.topic.dev.ifname, sizeof c.topic.dev.ifname, "%s", mod->config.links[i]);
    mod->dev_subscriber_ids[i] = net_info_mod_subscribe(net_info, &c);
  }
}
