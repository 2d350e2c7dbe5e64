/*
 * Describes the NAT settings to the generic configuration reader as field tables with constraint
 * functions, builds the default settings, and computes the device's tunnel addresses. When a file
 * is read, its JSON is repaired from the default and checked against the tables; a file that
 * cannot be parsed is replaced by the default alone. The calls have an order: g_info_init comes
 * first, because the default takes the tunnel subnet from g_info and two constraints compare
 * against its local device id. The default is built next, and the file is read last.
 */
#include "VorNAT/VorNATConfig.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "ConfigInfo/GlobalConfigInfo.h"
#include "common/Object.h"
#include "common/log.h"
#include "common/net_utils.h"

Global_Info g_info;
VorNATConfig global_nat_config;
// Zero until vor_nat_config_default_set fills it; a file read before that would be repaired from
// zeros.
VorNATConfig g_vor_nat_config_default;

namespace {

const Type k_netmask_len = TYPE_U32_DEF(0, 32);

const TypeField k_snat_rules_fields[] = {
    TYPE_FIELD_ITEM_DEF(SnatRules, enable, &g_type__Bool),
    TYPE_FIELD_ITEM_DEF(SnatRules, subnet_ip, &g_type_in_addr_t),
    TYPE_FIELD_ITEM_DEF(SnatRules, netmask_len, &k_netmask_len),
};
const TypeField k_port_range_fields[] = {
    TYPE_FIELD_ITEM_DEF(PortRangeConfig, start_port, &g_type_in_port_t),
    TYPE_FIELD_ITEM_DEF(PortRangeConfig, end_port, &g_type_in_port_t),
};
const TypeField k_inner_sock_addr_fields[] = {
    TYPE_FIELD_ITEM_DEF(InnerSockAddr, dev_id, &g_type_dev_id_t),
    TYPE_FIELD_ITEM_DEF(InnerSockAddr, address, &g_type_in_addr_t),
    TYPE_FIELD_ITEM_DEF(InnerSockAddr, port, &g_type_in_port_t),
};
const TypeField k_dmz_fields[] = {
    TYPE_FIELD_ITEM_DEF(DmzConfig, dmz_dev_id, &g_type_dev_id_t),
    TYPE_FIELD_ITEM_DEF(DmzConfig, dmz_ip, &g_type_in_addr_t),
};

// Formats into the caller's buffer, which must hold INET_ADDRSTRLEN bytes, and returns it, so the
// call can stand directly among snprintf's arguments.
const char* ip_str(in_addr_t ip, char* buf) {
  struct in_addr a;
  a.s_addr = ip;
  return inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN);
}

}  // namespace

const Type g_type_SnatRules = TYPE_COMPOSITE_DEF(SnatRules, k_snat_rules_fields, g_type_SnatRules_fields_constraint);
const Type g_type_PortRangeConfig =
    TYPE_COMPOSITE_DEF(PortRangeConfig, k_port_range_fields, g_type_PortRangeConfig_fields_constraint);
const Type g_type_InnerSockAddr =
    TYPE_COMPOSITE_DEF(InnerSockAddr, k_inner_sock_addr_fields, g_type_InnerSockAddr_fields_constraint);
const Type g_type_DmzConfig = TYPE_COMPOSITE_DEF(DmzConfig, k_dmz_fields, g_type_DmzConfig_fields_constraint);

namespace {
const TypeField k_snat_fields[] = {
    TYPE_FIELD_ITEM_DEF(VorSnatConfig, enable, &g_type__Bool),
    TYPE_FIELD_ARRAY_DEF(VorSnatConfig, rules, &g_type_SnatRules),
    TYPE_FIELD_ITEM_DEF(VorSnatConfig, port_range, &g_type_PortRangeConfig),
};
const TypeField k_dnat_rules_fields[] = {
    TYPE_FIELD_ITEM_DEF(DnatRules, outer_port, &g_type_in_port_t),
    TYPE_FIELD_ITEM_DEF(DnatRules, inner_sock_addr, &g_type_InnerSockAddr),
};
}  // namespace

// Has no constraint of its own: the port range checks itself, and its relation to the DNAT ports
// is checked in g_type_VorNATConfig_fields_constraint, which sees both halves.
const Type g_type_VorSnatConfig = TYPE_COMPOSITE_DEF(VorSnatConfig, k_snat_fields, type_fields_not_constraint);
const Type g_type_DnatRules = TYPE_COMPOSITE_DEF(DnatRules, k_dnat_rules_fields, g_type_DnatRules_fields_constraint);

namespace {
const TypeField k_dnat_fields[] = {
    TYPE_FIELD_ITEM_DEF(VorDnatConfig, enable, &g_type__Bool),
    TYPE_FIELD_ARRAY_DEF(VorDnatConfig, reserved_outer_ports, &g_type_in_port_t),
    TYPE_FIELD_ARRAY_DEF(VorDnatConfig, rules, &g_type_DnatRules),
    TYPE_FIELD_ITEM_DEF(VorDnatConfig, enable_dmz, &g_type__Bool),
    TYPE_FIELD_CONDITION_DEF(VorDnatConfig, dmz, g_type_VorDnatConfig_dmz_is_exist, &g_type_DmzConfig),
};
}  // namespace

const Type g_type_VorDnatConfig = TYPE_COMPOSITE_DEF(VorDnatConfig, k_dnat_fields, g_type_VorDnatConfig_fields_constraint);

namespace {
const TypeField k_nat_fields[] = {
    TYPE_FIELD_ITEM_DEF(VorNATConfig, snat, &g_type_VorSnatConfig),
    TYPE_FIELD_ITEM_DEF(VorNATConfig, dnat, &g_type_VorDnatConfig),
};
}  // namespace

const Type g_type_VorNATConfig = TYPE_COMPOSITE_DEF(VorNATConfig, k_nat_fields, g_type_VorNATConfig_fields_constraint);

// Condition of the dmz field: the switch sits beside the record, not inside it, so it can be
// tested before dmz has any content.
bool g_type_VorDnatConfig_dmz_is_exist(const void* record) {
  return static_cast<const VorDnatConfig*>(record)->enable_dmz;
}

// Compares in host order because the stored bytes would order wrongly on a little-endian machine:
// 12000 (0x2EE0) would read as 0xE02E and 50000 (0xC350) as 0x50C3, refusing the default range.
// Equal ports are accepted.
bool g_type_PortRangeConfig_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* r = static_cast<const PortRangeConfig*>(object);
  if (ntohs(r->end_port) >= ntohs(r->start_port)) return true;
  snprintf(error_str, n, "port range error!!! %u,%u", ntohs(r->start_port), ntohs(r->end_port));
  return false;
}

bool g_type_SnatRules_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* r = static_cast<const SnatRules*>(object);
  if ((r->subnet_ip & ~netmask_from_len(r->netmask_len)) == 0) return true;
  char buf[INET_ADDRSTRLEN];
  snprintf(error_str, n, "invalid subnet %s/%u", ip_str(r->subnet_ip, buf), r->netmask_len);
  return false;
}

bool g_type_InnerSockAddr_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* a = static_cast<const InnerSockAddr*>(object);
  char buf[INET_ADDRSTRLEN];
  if (a->address == 0) {
    snprintf(error_str, n, ".address %s expected not any", ip_str(a->address, buf));
    return false;
  }
  if (a->port == 0) {
    snprintf(error_str, n, ".port %u expected not zero", ntohs(a->port));
    return false;
  }
  return true;
}

// Depends on g_info.local_dev_id, so g_info must be filled before a configuration is checked. The
// inner host has to be behind another device; the address and port are left to the InnerSockAddr
// constraint.
bool g_type_DnatRules_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* r = static_cast<const DnatRules*>(object);
  if (r->inner_sock_addr.dev_id == g_info.local_dev_id) {
    snprintf(error_str, n, "expected .inner_sock_addr.dev_id not equal local_dev_id");
    return false;
  }
  if (r->outer_port == 0) {
    snprintf(error_str, n, "expected .outer_port not zero");
    return false;
  }
  return true;
}

bool g_type_DmzConfig_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* d = static_cast<const DmzConfig*>(object);
  if (d->dmz_dev_id != g_info.local_dev_id) return true;
  snprintf(error_str, n, "expected .dmz_dev_id not equal local_dev_id");
  return false;
}

bool g_type_VorDnatConfig_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* d = static_cast<const VorDnatConfig*>(object);
  // Each pair is compared once, and the first clash is reported with both indices. Ports stay in
  // network order here, since equality does not depend on byte order.
  for (uint32_t i = 0; i < d->rules_num; i++) {
    for (uint32_t j = i + 1; j < d->rules_num; j++) {
      if (d->rules[i].outer_port == d->rules[j].outer_port) {
        snprintf(error_str, n, "port conflicting: .items[%u], .items[%u], outer_port %u", i, j,
                 ntohs(d->rules[i].outer_port));
        return false;
      }
    }
  }
  for (uint32_t i = 0; i < d->rules_num; i++) {
    // In this message the second index counts in reserved_outer_ports, not in rules.
    for (uint32_t j = 0; j < d->reserved_outer_ports_num; j++) {
      if (d->rules[i].outer_port == d->reserved_outer_ports[j]) {
        snprintf(error_str, n, "port must be reserved: .items[%u], .items[%u], outer_port %u", i, j,
                 ntohs(d->rules[i].outer_port));
        return false;
      }
    }
  }
  return true;
}

// Keeps DNAT's outer ports below the SNAT range, so that a port forwarded inwards is not also
// handed to an outgoing flow. With a start of 12000, port 11999 passes and 12000 is refused. Rules
// are checked even while DNAT is disabled.
bool g_type_VorNATConfig_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* c = static_cast<const VorNATConfig*>(object);
  uint32_t start = ntohs(c->snat.port_range.start_port);
  for (uint32_t i = 0; i < c->dnat.rules_num; i++) {
    uint32_t p = ntohs(c->dnat.rules[i].outer_port);
    if (p == 0 || p >= start) {
      snprintf(error_str, n, "expected .outer_port %u in [%u %u]", p, 1u, start);
      return false;
    }
  }
  return true;
}

int g_info_init(const VorBondConfigInfo* config, char* error_str, uint32_t n) {
  Global_Info info{};
  SubNet subnet{};
  if (config->lan_mod.lans_num > 0) subnet = config->lan_mod.lans[0].tun.subnet;
  // Only the first LAN and the first peer count. Without a peer the id is 0, which passes the
  // check below and makes tun_remote_ip the subnet address itself.
  dev_id_t peer = config->tunnel_peers_num > 0 ? config->tunnel_peers[0].dev_id : 0;
  uint32_t s = ntohl(subnet.ip);
  uint32_t host_mask = ~ntohl(netmask_from_len(subnet.netmask_len));
  // Both the OR of the subnet with a device id and their sum name the device's address in
  // different places: they agree only when the id fits into the host part unchanged.
  for (dev_id_t id : {config->dev_id, peer}) {
    if ((id & ~host_mask) != 0 || (s & id) != 0) {
      char text[SUBNET_STR_SIZE];
      snprintf(error_str, n, "tun subnet %s cannot hold dev_id %u", subnet_to_str(&subnet, text, sizeof text), id);
      return -1;
    }
  }
  info.tun_subnet_ip = subnet.ip;
  info.local_dev_id = config->dev_id;
  info.remote_dev_id = peer;
  info.tun_ip = subnet.ip | htonl(config->dev_id);
  info.tun_remote_ip = htonl(s + peer);
  // Published only after both ids passed, so a refused configuration leaves the earlier g_info
  // untouched.
  g_info = info;
  LOG_DEBUG("tun_ip %x, tun_remote_ip %x", g_info.tun_ip, g_info.tun_remote_ip);
  return 0;
}

void vor_nat_config_default_set(AggRole role, in_addr_t tun_subnet_ip) {
  VorNATConfig& d = g_vor_nat_config_default;
  // Clearing everything first leaves no DNAT rules, no reserved ports and the DMZ off.
  std::memset(&d, 0, sizeof d);
  d.snat.enable = true;
  // Length 0 matches every destination, so this one switch decides whether a device translates all
  // traffic; only a server has it on.
  d.snat.rules[0] = {role == AGG_ROLE_SERVER, 0, 0};
  d.snat.rules[1] = {false, tun_subnet_ip & netmask_from_len(16), 16};
  d.snat.rules[2] = {false, htonl(0xE0000000u), 4};
  d.snat.rules_num = 3;
  d.snat.port_range.start_port = htons(12000);
  d.snat.port_range.end_port = htons(50000);
  d.dnat.enable = true;
}

void vor_nat_config_global_construct() { vor_nat_config_default_set(g_agg_role, g_info.tun_subnet_ip); }

void vor_nat_config_json_try_fix(JSON* json) {
  if (!json_is_object(json)) return;
  JSON* dnat = json_object_get(json, "dnat");
  // Must run before the defaults are filled in: they would supply enable_dmz as false and hide the
  // older switch. When the file already has enable_dmz, that value wins and the older one is not
  // moved.
  if (json_is_object(dnat) && json_object_get(dnat, "dmz") && !json_object_get(dnat, "enable_dmz")) {
    JSON* dmz = json_object_get(dnat, "dmz");
    if (json_is_object(dmz)) {
      if (JSON* enable = json_object_remove(dmz, "enable")) json_object_add(dnat, "enable_dmz", enable);
    }
  }
  static const char* const names[] = {"snat", "dnat"};
  object_json_try_fix_from_fields_default(json, &g_vor_nat_config_default, &g_type_VorNATConfig, names, 2);
}

ConfigReadStatus vor_nat_config_read_file(VorNATConfig* config, const char* path, const char* effective_path,
                                          ConfigReadResult* res) {
  ConfigReadArg arg{path, vor_nat_config_json_try_fix, effective_path, 0};
  ConfigReadStatus st = config_info_read_file(&g_type_VorNATConfig, config, &arg, res);
  // Only a parse failure falls back to the default; a file that parses but breaks a constraint is
  // returned as invalid, not silently replaced.
  if (st != CONFIG_READ_PARSE_FAILED) return st;
  LOG_NOTICE("%s parse failed, use default", path);
  // The default, repaired from an empty object and written as the effective copy.
  JSONPtr empty(json_object_new());
  ConfigReadResult def;
  // The result goes to a separate record, so on success the caller's res still tells why the file
  // failed. It is overwritten only when the default itself is invalid.
  if (config_info_read_json(&g_type_VorNATConfig, config, empty.get(), &arg, &def) == CONFIG_READ_INVALID) {
    *res = def;
    return CONFIG_READ_INVALID;
  }
  // Still reported as a parse failure although config is now usable; callers must not treat this
  // status as fatal.
  return CONFIG_READ_PARSE_FAILED;
}
