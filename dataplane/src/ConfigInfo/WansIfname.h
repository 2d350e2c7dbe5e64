// WAN interface discovery, and the rewrite of the network configuration after the links.
//
// When /etc/vorbond.json does not name its links, the WAN links are the cellular
// interfaces that the service environment says how to find (SIMTOT, SIM<n>FINDREALIFNAME),
// then the Ethernet ports that /etc/vorifcfg/vorifcfg.json marks as WAN, then its Wi-Fi
// interfaces that do not run as an access point.  In the M42 run environment the network
// configuration is brought in line with the accepted links: an Ethernet port is WAN when
// its link carries tunnels, a Wi-Fi interface without tunnels becomes an access point.
// Only the members named here are read or changed; the file belongs to the management side.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Type.h"
#include "common/json.h"

inline constexpr uint32_t VOR_NET_DEV_WANS_MAX = 16;

struct VorNetDevNames {
  IfName wans[VOR_NET_DEV_WANS_MAX];
  uint32_t wans_num;
};

// The discovered list: written once by wans_ifname_init, read after the semaphore.
extern VorNetDevNames g_vor_net_dev_names;
// Posted once when g_vor_net_dev_names is final.
extern sem_t g_vor_net_dev_names_init_sem;

// A NUL-terminated text that is a valid IfName (interface-name rules, at most 15
// characters); null is not.
bool ifname_str_is_valid(const char* name);

// Where discovery reads; tests point these elsewhere.
struct WansIfnameSources {
  std::string vorbond_path = "/etc/vorbond.json";
  std::string vorifcfg_path = "/etc/vorifcfg/vorifcfg.json";
};

// Builds the list into `names`.  -1 with the message in `error_str` (cut to `n`) when the
// cellular environment is broken (see wans_ifname_init); 0 otherwise.
int wans_ifname_get(VorNetDevNames* names, const WansIfnameSources& src, char* error_str, size_t n);

// Fills g_vor_net_dev_names and posts the semaphore; a broken cellular environment is
// logged and ends the process with status 1.
void wans_ifname_init(const WansIfnameSources& src = {});
// Destroys the semaphore (end of main).
void wans_ifname_destroy();

// The first link whose "ifname" is the string `ifname` decides: its "enable_tunnel" when
// that is a bool, else true.  No such link: false.
bool get_enable_tunnel(const JSON* links, const char* ifname);

// Sets "is_wan" of every Ethernet member that has a bool "is_wan" to get_enable_tunnel, and
// makes the first access point of every Wi-Fi member "mode": "ap" exactly when its
// interface carries no tunnel.  Nothing unless `network_config` has an object "network".
void update_vorifcfg_is_wan_by_enable_tunnel2(const JSON* links, JSON* network_config);

// Reads the network configuration file, applies the above and writes it back (atomically,
// keeping its mode and owner); nothing when the file does not parse.
void update_vorifcfg_is_wan_by_enable_tunnel(const JSON* links,
                                             const char* path = "/etc/vorifcfg/vorifcfg.json");
