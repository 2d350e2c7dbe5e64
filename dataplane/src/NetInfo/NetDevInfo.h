// What the data plane knows about one host interface, and the readers that learn it from
// the system's `ip` tool with JSON output (the one under the tool prefix, see
// common/system_cmd.h): interface facts, neighbour entries, the route to an address through
// an interface.  The hardware address of a local interface comes from an ioctl.
//
// Every reader runs `ip` from an argument vector through the process runner, reads its
// whole output, keeps no state and may run on any thread (blocking: keep them off packet
// paths).  They return -1 on any failure and leave their output incomplete; callers treat
// the facts as absent.
#pragma once

#include <net/ethernet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "ConfigInfo/VorBondConfigInfo.h"  // NetDevLayer
#include "common/Type.h"
#include "common/json.h"
#include "common/system_cmd.h"

// --- IPv4 addresses of an interface -------------------------------------------------------

inline constexpr uint32_t NET_DEV_IPS_MAX = 16;

// An interface's IPv4 addresses (network order) with their prefix lengths, index-aligned.
struct NetDevIPs {
  in_addr_t ips[NET_DEV_IPS_MAX];
  uint32_t netmask_lens[NET_DEV_IPS_MAX];
  uint32_t ips_num;
};

// At most 16 addresses, none 0.0.0.0, no address twice.
bool net_dev_ips_is_valid(const NetDevIPs* ips);
// Same count and the same addresses in the same order (prefix lengths are not compared).
bool net_dev_ips_is_equal(const NetDevIPs* x, const NetDevIPs* y);
// "[a.b.c.d,e.f.g.h]" cut short to fit `n` bytes (fewer than 2 bytes: an empty text).
// Returns `str`.
char* net_dev_ips_to_str(const NetDevIPs* ips, char* str, size_t n);

// --- MAC addresses ------------------------------------------------------------------------

// struct ether_addr in JSON: "xx:xx:xx:xx:xx:xx" (exactly 17 characters when read).
extern const Type g_type_MacAddr;
void g_type_MacAddr_reflect(ObjectOp op, void* context);
// Reads "xx:xx:xx:xx:xx:xx" (17 characters, hexadecimal pairs); 0, or -1 with `mac` unchanged.
int mac_from_str(struct ether_addr* mac, const char* text);
bool mac_is_zero(const struct ether_addr* mac);
// Size of mac_to_str's text with its NUL.
inline constexpr size_t MAC_STR_SIZE = 18;
// "%02x:%02x:%02x:%02x:%02x:%02x"; returns `str`.
char* mac_to_str(const struct ether_addr* mac, char* str, size_t n);

// --- Interface facts ----------------------------------------------------------------------

// One interface as "ip -j addr show <name>" reports it.
struct NetDevInfo {
  IfName ifname;
  uint32_t ifindex;       // at least 1
  struct ether_addr mac;  // read only for Ethernet interfaces (layer L2)
  bool is_running;        // operational state "UP" or "UNKNOWN"
  NetDevIPs ips;          // the first 16 IPv4 addresses
  NetDevLayer layer;      // L2 for link type "ether", IP for every other
};

// Fills `info` from "ip -j addr show <ifname>"; 0, or -1 when the command fails, its output
// is not one interface of that name, a member is missing or malformed, or the result is not
// valid.  IPv6 and malformed address entries are skipped.
int net_dev_info_from(NetDevInfo* info, const char* ifname);
// The name passes the interface-name rules, ifindex is not 0 and the addresses are valid.
bool net_dev_info_is_valid(const NetDevInfo* info);

// The neighbour entry of `ip` (network order) on `ifname` ("ip -j neighbour show"): 0 with
// its MAC, or -1 when there is none, it has no link-layer address (FAILED, INCOMPLETE) or
// the address is all zero.
int ifname_ip_to_mac(const char* ifname, in_addr_t ip, struct ether_addr* mac);

// The route to `dst` through `oif` ("ip -j route get to <dst> oif <oif>"): the next hop
// (the gateway, else `dst` itself) and the preferred source, both non-zero.  0 or -1.
int route_get_nexthop_ip_by_oif_and_dst(in_addr_t* nexthop, in_addr_t* pref_src, const char* oif, in_addr_t dst);

// The hardware address of a local interface (SIOCGIFHWADDR).  0 or -1.
int netdevice_ifname_to_mac(const char* ifname, struct ether_addr* mac);

// Runs "<prefix>/bin/ip -j <args...>" and parses its whole output as JSON.  Null (logged at
// NOTICE) when the command cannot start, fails, or prints something that is not JSON.
// Shared by the readers here and the route-table reader.
JSON* ip_json_run(const CmdArgs& args);
