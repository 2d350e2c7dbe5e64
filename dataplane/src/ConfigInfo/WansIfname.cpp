/*
 * Turns the service environment and the network configuration into one ordered list of WAN
 * interface names, and later carries tunnel state back into that configuration. Discovery collects
 * names in a local vector, copies as many as fit into the global list and then posts the
 * semaphore, so readers must wait on it first. The list stays empty when the main configuration
 * already names a link. The write-back looks up each interface among the given links, edits the
 * tree in place and saves it.
 */
#include "ConfigInfo/WansIfname.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/process.h"

VorNetDevNames g_vor_net_dev_names;
sem_t g_vor_net_dev_names_init_sem;

namespace {

// The value of the first member of an object, or null.
JSON* first_member_val(const JSON* obj) {
  if (!json_is_object(obj)) return nullptr;
  return json_object_iter_begin(obj).val;
}

// The object of the first access point of a Wi-Fi member, or null.
JSON* wifi_first_access_point(const JSON* wifi) {
  if (!json_is_object(wifi)) return nullptr;
  JSON* aps = json_object_get(wifi, "access-points");
  if (!json_is_object(aps)) return nullptr;
  // Only the first access point in iteration order matters. If it is not an object the result is
  // null, and later ones are not tried.
  JSON* ap = first_member_val(aps);
  return json_is_object(ap) ? ap : nullptr;
}

// Uses the same test as the link repair: one link object with an "ifname" of whatever type is
// enough. A file that is missing or does not parse counts as naming none, so discovery goes ahead.
bool vorbond_names_links(const std::string& path) {
  JSONPtr json(json_parse_from_file(path.c_str()));
  JSON* links = json_object_get(json.get(), "links");
  if (!json_is_object(json.get()) || !json_is_array(links)) return false;
  for (uint32_t i = 0; i < json_array_length(links); ++i) {
    JSON* link = json_array_get(links, i);
    if (json_is_object(link) && json_object_get(link, "ifname")) return true;
  }
  return false;
}

int sim_ifnames(std::vector<std::string>& out, char* error_str, size_t n) {
  const char* tot = std::getenv("SIMTOT");
  if (!tot) {
    std::snprintf(error_str, n, "missing env SIMTOT");
    return -1;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long count = std::strtoul(tot, &end, 10);
  // The first-digit test rejects input strtoul would accept, such as leading blanks or "-1", which
  // wraps to a huge value. Zero is valid and means no cellular interfaces.
  if (*tot < '0' || *tot > '9' || *end != '\0' || errno != 0 || count > VOR_NET_DEV_WANS_MAX) {
    std::snprintf(error_str, n, "invalid env SIMTOT \"%s\"", tot);
    return -1;
  }
  // The variables count from 1, while the failure messages below print i - 1. Any one failure
  // fails the whole discovery instead of skipping that interface.
  for (unsigned i = 1; i <= count; ++i) {
    char var[64];
    std::snprintf(var, sizeof var, "SIM%dFINDREALIFNAME", static_cast<int>(i));
    const char* cmd = std::getenv(var);
    if (!cmd) {
      std::snprintf(error_str, n, "missing env %s", var);
      return -1;
    }
    // A shell line the service environment supplies: trusted, run as it is.
    vor::ProcOptions opt;
    opt.max_output = sizeof(IfName) - 1;
    vor::ProcResult r = vor::proc_run_shell(cmd, opt);
    if (!r.ok()) {
      std::snprintf(error_str, n, "get sim ifname failed: i %u, cmd \"%s\"", i - 1, cmd);
      return -1;
    }
    std::string name = r.out.substr(0, sizeof(IfName) - 1);
    // Only the first line is kept, so "wwan0" followed by a newline becomes "wwan0"; without a
    // newline the text stays whole.
    name = name.substr(0, name.find('\n'));
    if (!ifname_str_is_valid(name.c_str())) {
      std::snprintf(error_str, n, "get sim ifname invalid: i %u, ifname \"%s\"", i - 1, name.c_str());
      return -1;
    }
    out.push_back(name);
  }
  return 0;
}

void network_ifnames(const std::string& path, std::vector<std::string>& out) {
  JSONPtr json(json_parse_from_file(path.c_str()));
  JSON* network = json_object_get(json.get(), "network");
  // An unusable network configuration adds no names and is not an error, unlike a broken cellular
  // environment.
  if (!json_is_object(json.get()) || !json_is_object(network)) return;
  JSON* eths = json_object_get(network, "ethernets");
  if (json_is_object(eths)) {
    for (JSONObjectIter it = json_object_iter_begin(eths); it.key; it = json_object_iter_next(it)) {
      JSON* is_wan = json_object_get(it.val, "is_wan");
      if (ifname_str_is_valid(it.key) && json_is_object(it.val) && json_is_bool(is_wan) && json_bool_get(is_wan)) out.push_back(it.key);
    }
  }
  JSON* wifis = json_object_get(network, "wifis");
  if (json_is_object(wifis)) {
    for (JSONObjectIter it = json_object_iter_begin(wifis); it.key; it = json_object_iter_next(it)) {
      JSON* ap = wifi_first_access_point(it.val);
      if (!ifname_str_is_valid(it.key) || !ap) continue;
      const char* mode = json_string_get(json_object_get(ap, "mode"));
      // A missing "mode" counts as not being an access point, which matches the write-back below,
      // where "mode" is removed for an interface with tunnels.
      if (!mode || std::strcmp(mode, "ap") != 0) out.push_back(it.key);
    }
  }
}

}  // namespace

bool ifname_str_is_valid(const char* name) {
  char err[64];
  return name && std::strlen(name) < sizeof(IfName) && ifname_is_valid_with_error(name, err, sizeof err);
}

int wans_ifname_get(VorNetDevNames* names, const WansIfnameSources& src, char* error_str, size_t n) {
  // Clearing first means that both early returns below leave a list with a count of zero.
  std::memset(names, 0, sizeof *names);
  if (vorbond_names_links(src.vorbond_path)) {
    LOG_NOTICE("vorbond.json is ifname");
    return 0;
  }
  std::vector<std::string> found;
  // Cellular names go in first, and this order matters: the link repair assigns names by position,
  // and names beyond the limit of 16 are cut from the end. With 2 cellular and 15 other names, the
  // last of the others is dropped.
  if (sim_ifnames(found, error_str, n) != 0) return -1;
  network_ifnames(src.vorifcfg_path, found);
  for (size_t i = 0; i < found.size() && i < VOR_NET_DEV_WANS_MAX; ++i) {
    LOG_NOTICE("wans_ifname_init: wans_netplan[%d] = %s\n", static_cast<int>(i), found[i].c_str());
    std::snprintf(names->wans[i], sizeof names->wans[i], "%s", found[i].c_str());
    LOG_NOTICE("g_vor_net_dev_names.wans[%d] = %s", static_cast<int>(i), names->wans[i]);
    names->wans_num = static_cast<uint32_t>(i + 1);
  }
  return 0;
}

void wans_ifname_init(const WansIfnameSources& src) {
  // The semaphore starts at 0, so a waiter blocks until the post below.
  if (sem_init(&g_vor_net_dev_names_init_sem, 0, 0) != 0) LOG_ERROR("wans_ifname_init: sem_init is error");
  char err[512] = "";
  if (wans_ifname_get(&g_vor_net_dev_names, src, err, sizeof err) != 0) {
    LOG_ERROR("%s", err);
    std::exit(1);
  }
  // The post must come after the last write to the list, so that a thread released by it sees the
  // final names. One post releases one wait.
  while (sem_post(&g_vor_net_dev_names_init_sem) != 0) {
  }
  LOG_NOTICE("wans_ifname_init: sem_post_warp");
}

// No thread may still be waiting on the semaphore at this point.
void wans_ifname_destroy() { sem_destroy(&g_vor_net_dev_names_init_sem); }

bool get_enable_tunnel(const JSON* links, const char* ifname) {
  for (uint32_t i = 0; i < json_array_length(links); ++i) {
    const JSON* link = json_array_get(links, i);
    const char* name = json_string_get(json_object_get(link, "ifname"));
    if (!name || std::strcmp(name, ifname) != 0) continue;
    const JSON* en = json_object_get(link, "enable_tunnel");
    return json_is_bool(en) ? json_bool_get(en) : true;
  }
  // An interface whose link is absent from `links` counts as having no tunnel, just like one that
  // is switched off.
  return false;
}

void update_vorifcfg_is_wan_by_enable_tunnel2(const JSON* links, JSON* network_config) {
  JSON* network = json_object_get(network_config, "network");
  if (!json_is_object(network_config) || !json_is_object(network)) return;
  JSON* eths = json_object_get(network, "ethernets");
  if (json_is_object(eths)) {
    for (JSONObjectIter it = json_object_iter_begin(eths); it.key; it = json_object_iter_next(it)) {
      JSON* is_wan = json_object_get(it.val, "is_wan");
      // The existing node is changed in place, so the object being iterated keeps its members.
      if (json_is_object(it.val) && json_is_bool(is_wan)) json_bool_set(is_wan, get_enable_tunnel(links, it.key));
    }
  }
  JSON* wifis = json_object_get(network, "wifis");
  if (json_is_object(wifis)) {
    for (JSONObjectIter it = json_object_iter_begin(wifis); it.key; it = json_object_iter_next(it)) {
      JSON* ap = wifi_first_access_point(it.val);
      if (!ap) continue;
      // The old "mode" goes first whatever its value, so adding "ap" cannot leave two such keys.
      // With tunnels the key stays absent, and any other mode it held is lost.
      json_delete(json_object_remove(ap, "mode"));
      if (!get_enable_tunnel(links, it.key)) json_object_add(ap, "mode", str_to_json("ap"));
    }
  }
}

void update_vorifcfg_is_wan_by_enable_tunnel(const JSON* links, const char* path) {
  JSONPtr json(json_parse_from_file(path));
  if (!json) return;
  update_vorifcfg_is_wan_by_enable_tunnel2(links, json.get());
  // A failed write is only logged; the caller gets no sign of it.
  if (json_dump_to_file(json.get(), path) != 0) LOG_ERROR("write %s failed", path);
}
