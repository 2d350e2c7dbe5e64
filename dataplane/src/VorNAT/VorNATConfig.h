// /var/vor/nat.json: the data plane's address translation settings (SNAT rules with the
// port range SNAT draws from, DNAT port forwardings with the outer ports they must not use,
// a DMZ host that is read and checked only), and the NAT globals `g_info` computed at start
// from the device configuration.  Read once at start; read-only afterwards.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "ConfigInfo/ConfigFile.h"
#include "ConfigInfo/VorBondConfigInfo.h"
#include "common/Type.h"
#include "common/id.h"

// The device's role (GlobalConfigInfo.h); declared here so that users of the NAT records
// need not see the global configuration's records.
enum AggRole : int32_t;

inline constexpr const char* VOR_NAT_CONFIG_PATH = "/var/vor/nat.json";
inline constexpr const char* VOR_NAT_CONFIG_EFFECTIVE_PATH = "/run/vorbond/nat.json";
inline constexpr uint32_t VOR_NAT_SNAT_RULES_MAX = 50;
inline constexpr uint32_t VOR_NAT_DNAT_RULES_MAX = 50;
inline constexpr uint32_t VOR_NAT_RESERVED_OUTER_PORTS_MAX = 100;
// Outer ports that a DNAT rule can use: the router's lookup table and the traffic-control
// program's bitmap hold ports below this.
inline constexpr uint32_t VOR_NAT_DNAT_PORTS_NUM = 12000;

// Addresses in network order.
struct Global_Info {
  in_addr_t tun_ip;         // the device's own tunnel-subnet address
  in_addr_t tun_remote_ip;  // the first tunnel peer's
  in_addr_t tun_subnet_ip;  // the tunnel subnet
  dev_id_t local_dev_id;
  dev_id_t remote_dev_id;
};
typedef Global_Info global_info;
extern Global_Info g_info;

struct SnatRules {
  bool enable;
  in_addr_t subnet_ip;
  uint32_t netmask_len;  // 0 to 32
};

struct PortRangeConfig {
  in_port_t start_port;  // network order
  in_port_t end_port;
};

struct VorSnatConfig {
  bool enable;
  SnatRules rules[VOR_NAT_SNAT_RULES_MAX];
  uint32_t rules_num;
  PortRangeConfig port_range;
};

struct InnerSockAddr {
  dev_id_t dev_id;
  in_addr_t address;
  in_port_t port;
};

struct DnatRules {
  in_port_t outer_port;
  InnerSockAddr inner_sock_addr;
};

struct DmzConfig {
  dev_id_t dmz_dev_id;
  in_addr_t dmz_ip;
};

struct VorDnatConfig {
  bool enable;
  in_port_t reserved_outer_ports[VOR_NAT_RESERVED_OUTER_PORTS_MAX];
  uint32_t reserved_outer_ports_num;
  DnatRules rules[VOR_NAT_DNAT_RULES_MAX];
  uint32_t rules_num;
  bool enable_dmz;
  DmzConfig dmz;  // only while enable_dmz
};

struct VorNATConfig {
  VorSnatConfig snat;
  VorDnatConfig dnat;
};

extern const Type g_type_SnatRules;
extern const Type g_type_PortRangeConfig;
extern const Type g_type_VorSnatConfig;
extern const Type g_type_InnerSockAddr;
extern const Type g_type_DnatRules;
extern const Type g_type_DmzConfig;
extern const Type g_type_VorDnatConfig;
extern const Type g_type_VorNATConfig;
bool g_type_VorNATConfig_fields_constraint(const void* object, char* error_str, uint32_t n);
bool g_type_VorDnatConfig_fields_constraint(const void* object, char* error_str, uint32_t n);
bool g_type_SnatRules_fields_constraint(const void* object, char* error_str, uint32_t n);
bool g_type_PortRangeConfig_fields_constraint(const void* object, char* error_str, uint32_t n);
bool g_type_DnatRules_fields_constraint(const void* object, char* error_str, uint32_t n);
bool g_type_InnerSockAddr_fields_constraint(const void* object, char* error_str, uint32_t n);
bool g_type_DmzConfig_fields_constraint(const void* object, char* error_str, uint32_t n);
bool g_type_VorDnatConfig_dmz_is_exist(const void* record);

extern VorNATConfig global_nat_config;
extern VorNATConfig g_vor_nat_config_default;

// Fills g_info from the device configuration.  The device's tunnel address is the subnet
// with the device id in its host part; a device id (own or peer's) that does not fit into
// the host part, or that overlaps address bits of the subnet, is refused: -1 with the reason
// in error_str ("tun subnet %s cannot hold dev_id %u").  0 otherwise.
int g_info_init(const VorBondConfigInfo* config, char* error_str, uint32_t n);
// vor_nat_config_default_set(g_agg_role, g_info.tun_subnet_ip).
void vor_nat_config_global_construct();
void vor_nat_config_default_set(AggRole role, in_addr_t tun_subnet_ip);
// Moves the older "dmz"."enable" to "dnat"."enable_dmz", then fills what is missing from
// g_vor_nat_config_default.
void vor_nat_config_json_try_fix(JSON* json);
// Reads the file into `config` in the four steps: an absent or unparsable file gives the
// default (CONFIG_READ_PARSE_FAILED, with `config` set); CONFIG_READ_INVALID ends the start.
ConfigReadStatus vor_nat_config_read_file(VorNATConfig* config, const char* path, const char* effective_path,
                                          ConfigReadResult* res);
