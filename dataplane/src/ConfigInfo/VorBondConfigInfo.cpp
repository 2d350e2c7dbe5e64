/*
 * Describes the data plane's configuration, from single ranges up to the whole file, so that the
 * generic object code can read, check and print it. Field tables feed composite descriptors, and
 * these nest until g_type_VorBondConfigInfo covers everything. A range guards one value; a
 * *_fields_constraint function guards relations between values, returning false with the reason in
 * the caller's buffer. The lines_num checks also depend on a worker count stored beforehand. The
 * end of the code holds the device serial's own text format and the default records.
 */
#include "ConfigInfo/VorBondConfigInfo.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ConfigInfo/GlobalConfigInfo.h"
#include "common/Object.h"

namespace {

// Zero until the count is set. As lines_num is at least 1 by its range, a reading made before that
// fails the lines_num constraint.
std::atomic<uint32_t> g_worker_threads_num{0};

// Keeps a null pointer out of the %s of the messages when a value has no name in the table.
const char* enum_name(const Type* type, int32_t val) {
  const char* s = enum_val_to_str(val, type);
  return s ? s : "?";
}

uint32_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1; 4096 then stands in, so the result is never zero and can be
  // divided by.
  return p > 0 ? static_cast<uint32_t>(p) : 4096;
}

// Shared by the tunnel module and the endpoint. Equality passes: with 4 workers, 4 lines are
// accepted and 5 are refused.
bool lines_num_constraint(uint32_t lines_num, char* error_str, uint32_t n) {
  uint32_t workers = vor_bond_config_worker_threads_num_get();
  if (lines_num <= workers) return true;
  snprintf(error_str, n, "expected .lines_num %u <= worker_theads_num %u", lines_num, workers);
  return false;
}

}  // namespace

void vor_bond_config_worker_threads_num_set(uint32_t worker_threads_num) {
  // The number stands alone and guards no other data, so relaxed order is enough; what matters is
  // that the caller stores it before the configuration is read.
  g_worker_threads_num.store(worker_threads_num, std::memory_order_relaxed);
}

uint32_t vor_bond_config_worker_threads_num_get() { return g_worker_threads_num.load(std::memory_order_relaxed); }

// One millisecond is 10 ticks, so 250 ms gives 2500. The product is formed in 64 bits and capped
// at INT32_MAX, which keeps the result representable as a signed 32-bit value: 214748364 ms still
// gives 2147483640, one millisecond more gives 2147483647.
uint32_t config_ms_to_ticks(uint32_t ms) {
  uint64_t ticks = uint64_t{ms} * 10;
  return ticks > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(ticks);
}

// --- Enumerations ---------------------------------------------------------------------------

namespace {
// These tables pair each enumerator with its name. A new enumerator needs an entry here, or
// enum_name prints it as "?".
const TypeEnumVal k_net_dev_layer_vals[] = {{NET_DEV_LAYER_L2, "L2"}, {NET_DEV_LAYER_IP, "IP"}};
const TypeEnumVal k_net_dev_io_method_vals[] = {
    {NET_DEV_IO_PACKET, "PACKET"}, {NET_DEV_IO_XDP, "XDP"}, {NET_DEV_IO_PACKET_MMAP, "PACKET_MMAP"}, {NET_DEV_IO_TUN, "TUN"}};
const TypeEnumVal k_lan_type_vals[] = {{LAN_TUN, "TUN"}};
const TypeEnumVal k_firewall_direct_vals[] = {{TUNNEL_FIREWALL_IN, "IN"}};
const TypeEnumVal k_firewall_op_vals[] = {{TUNNEL_FIREWALL_ALLOW, "ALLOW"}, {TUNNEL_FIREWALL_DENY, "DENY"}};
const TypeEnumVal k_group_alg_vals[] = {{TUNNEL_GROUP_LINK_DIFF, "LINK_DIFF"},
                                        {TUNNEL_GROUP_TRANSIT_RANGE, "TRANSIT_RANGE"}};
const TypeEnumVal k_frag_alg_vals[] = {{FRAG_DIVIDE_BIG_CONCAT_SMALL, "DIVIDE_BIG_CONCAT_SMALL"},
                                       {FRAG_DIVIDE_BIG, "DIVIDE_BIG"}};
const TypeEnumVal k_tunnel_msg_ver_vals[] = {{TUNNEL_MSG_V0, "V0"}};
const TypeEnumVal k_group_send_msg_ver_vals[] = {{GROUP_SEND_MSG_V0, "V0"}, {GROUP_SEND_MSG_V1, "V1"}};
const TypeEnumVal k_group_recv_msg_ver_vals[] = {{GROUP_RECV_MSG_V0, "V0"}, {GROUP_RECV_MSG_V1, "V1"}};
}  // namespace

const Type g_type_NetDevLayer = TYPE_ENUMERATION_DEF("NET_DEV_LAYER_", k_net_dev_layer_vals);
const Type g_type_NetDevIOMethod = TYPE_ENUMERATION_DEF("NET_DEV_", k_net_dev_io_method_vals);
const Type g_type_LANType = TYPE_ENUMERATION_DEF("LAN_", k_lan_type_vals);
// Direction and operation share one prefix because the enumerators of both begin with it; the
// value tables keep the two apart.
const Type g_type_TunnelFirewallDirect = TYPE_ENUMERATION_DEF("TUNNEL_FIREWALL_", k_firewall_direct_vals);
const Type g_type_TunnelFirewallOp = TYPE_ENUMERATION_DEF("TUNNEL_FIREWALL_", k_firewall_op_vals);
const Type g_type_TunnelGroupAlg = TYPE_ENUMERATION_DEF("TUNNEL_GROUP_", k_group_alg_vals);
const Type g_type_FragAlg = TYPE_ENUMERATION_DEF("FRAG_", k_frag_alg_vals);
const Type g_type_TunnelMsgVer = TYPE_ENUMERATION_DEF("TUNNEL_MSG_", k_tunnel_msg_ver_vals);
const Type g_type_GroupSendMsgVer = TYPE_ENUMERATION_DEF("GROUP_SEND_MSG_", k_group_send_msg_ver_vals);
const Type g_type_GroupRecvMsgVer = TYPE_ENUMERATION_DEF("GROUP_RECV_MSG_", k_group_recv_msg_ver_vals);

// --- Packet I/O -------------------------------------------------------------------------------

NetDevIOMethodTrait net_dev_io_method_trait_from(NetDevIOMethod method) {
  // Every method except PACKET_MMAP allows several threads. A newly added method counts as
  // multi-threaded unless it is excluded here.
  return {method != NET_DEV_IO_PACKET_MMAP};
}

bool net_dev_topology_is_valid(NetDevTopology topology) {
  return topology == NET_DEV_WAN || topology == NET_DEV_TUN;
}

// Checks what the single ranges cannot: how the thread count and the buffer size fit the chosen
// method. The first violation ends the check, so the message names one problem even if there are
// several.
bool g_type_NetDevIOConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* io = static_cast<const NetDevIOConfigInfo*>(object);
  const char* method = enum_name(&g_type_NetDevIOMethod, io->method);
  // A method without thread support must have exactly one thread; a count of zero would be refused
  // here as well.
  if (!net_dev_io_method_trait_from(io->method).is_support_multi_threads && io->threads_num != 1) {
    snprintf(error_str, n, ".method %s not support multi threads", method);
    return false;
  }
  if (io->method == NET_DEV_IO_PACKET_MMAP) {
    uint32_t frame = page_size();
    // The buffer has to consist of whole frames of one page each. With 4096-byte pages, 10000
    // leaves 1808 over and is refused.
    if (io->buf_size % frame != 0) {
      snprintf(error_str, n, ".method %s, .buf_size %u %% frame_size %u != 0", method, io->buf_size, frame);
      return false;
    }
    uint32_t frames = io->buf_size / frame;
    // A power of two has a single bit set, so clearing its lowest bit leaves zero: 16384 bytes are
    // 4 frames and 4 & 3 is 0, while 12288 bytes are 3 frames and 3 & 2 is 2. The test against 1
    // is needed because a size of zero passes both the remainder and the bit test.
    if (frames < 1 || (frames & (frames - 1)) != 0) {
      snprintf(error_str, n, ".method %s, .buf_size %u / frame_size %u == %u is not power of 2", method, io->buf_size,
               frame, frames);
      return false;
    }
  }
  // Applies to XDP alone; the other multi-threaded methods are bounded only by the range of
  // threads_num, 1 to 64.
  if (io->method == NET_DEV_IO_XDP && io->threads_num > NETIF_QUEUE_NUM) {
    snprintf(error_str, n, ".method %s, .threads_num %u > NETIF_QUEUE_NUM %u", method, io->threads_num,
             NETIF_QUEUE_NUM);
    return false;
  }
  return true;
}

namespace {
const Type k_io_threads_num = TYPE_U32_DEF(1, 64);
// Excludes zero for every method; the stricter rule on page multiples is left to the constraint,
// as it holds for PACKET_MMAP only.
const Type k_io_buf_size = TYPE_U32_DEF(1, 4294967295u);
const TypeField k_net_dev_io_fields[] = {
    TYPE_FIELD_ITEM_DEF(NetDevIOConfigInfo, method, &g_type_NetDevIOMethod),
    TYPE_FIELD_ITEM_DEF(NetDevIOConfigInfo, threads_num, &k_io_threads_num),
    TYPE_FIELD_ITEM_DEF(NetDevIOConfigInfo, buf_size, &k_io_buf_size),
    TYPE_FIELD_ITEM_DEF(NetDevIOConfigInfo, enable_recv_l4_checksum, &g_type__Bool),
};
}  // namespace

const Type g_type_NetDevIOConfigInfo =
    TYPE_COMPOSITE_DEF(NetDevIOConfigInfo, k_net_dev_io_fields, g_type_NetDevIOConfigInfo_fields_constraint);

// --- LAN --------------------------------------------------------------------------------------

bool g_type_TunConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* tun = static_cast<const TunConfigInfo*>(object);
  // The two ends need different names. The comparison is bounded by the array size, so it does not
  // run past a name that fills its array, and two empty names count as equal and are refused.
  if (std::strncmp(tun->ifname, tun->peer_ifname, sizeof(IfName)) != 0) return true;
  snprintf(error_str, n, "expected .ifname != .peer_ifname ");
  return false;
}

// Exactly one LAN is accepted, although the record holds an array. The count is checked first, so
// that lans[0] is known to be a filled element when its type is examined.
bool g_type_LANModConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* mod = static_cast<const LANModConfigInfo*>(object);
  if (mod->lans_num != 1) {
    snprintf(error_str, n, "invalid .lans_num %u", mod->lans_num);
    return false;
  }
  // Code that takes lans[0].tun, such as the derivation of the broker address, reads that union
  // member without testing the tag and relies on this check.
  if (mod->lans[0].type != LAN_TUN) {
    snprintf(error_str, n, "invalid .lans[0].type %s != %s", enum_name(&g_type_LANType, mod->lans[0].type),
             enum_name(&g_type_LANType, LAN_TUN));
    return false;
  }
  return true;
}

namespace {
const Type k_str_1_15 = TYPE_STR_DEF(16, 2, 16);
const Type k_mtu = TYPE_U32_DEF(46, 1550);
const TypeField k_tun_fields[] = {
    TYPE_FIELD_ITEM_DEF(TunConfigInfo, ifname, &g_type_IfName),
    TYPE_FIELD_ITEM_DEF(TunConfigInfo, peer_ifname, &g_type_IfName),
    TYPE_FIELD_ITEM_DEF(TunConfigInfo, subnet, &g_type_SubNet),
    TYPE_FIELD_ITEM_DEF(TunConfigInfo, rt_table, &k_str_1_15),
    TYPE_FIELD_ITEM_DEF(TunConfigInfo, fwmark, &k_str_1_15),
    TYPE_FIELD_ITEM_DEF(TunConfigInfo, mtu, &k_mtu),
    TYPE_FIELD_ITEM_DEF(TunConfigInfo, is_hosted, &g_type__Bool),
    TYPE_FIELD_ITEM_DEF(TunConfigInfo, io, &g_type_NetDevIOConfigInfo),
};
}  // namespace

const Type g_type_TunConfigInfo = TYPE_COMPOSITE_DEF(TunConfigInfo, k_tun_fields, g_type_TunConfigInfo_fields_constraint);

namespace {
// The members that the tag `type` chooses between. TUN is the one LAN type so far; another type
// needs an entry here and in k_lan_type_vals.
const TypeField k_lan_payloads[] = {
    TYPE_FIELD_ITEM_DEF(LANConfigInfo, tun, &g_type_TunConfigInfo),
};
const TypeField k_lan_fields[] = {
    TYPE_FIELD_TAG_UNION_DEF(LANConfigInfo, type, &g_type_LANType, k_lan_payloads),
};
}  // namespace

const Type g_type_LANConfigInfo = TYPE_COMPOSITE_DEF(LANConfigInfo, k_lan_fields, type_fields_not_constraint);

namespace {
// An array field pairs the elements with a count, here lans_num, which the module's constraint
// then tests.
const TypeField k_lan_mod_fields[] = {
    TYPE_FIELD_ARRAY_DEF(LANModConfigInfo, lans, &g_type_LANConfigInfo),
};
}  // namespace

const Type g_type_LANModConfigInfo =
    TYPE_COMPOSITE_DEF(LANModConfigInfo, k_lan_mod_fields, g_type_LANModConfigInfo_fields_constraint);

// --- Links, flow control ------------------------------------------------------------------------

namespace {
const TypeField k_link_fields[] = {
    TYPE_FIELD_ITEM_DEF(LinkConfigInfo, ifname, &g_type_IfName),
    TYPE_FIELD_ITEM_DEF(LinkConfigInfo, layer, &g_type_NetDevLayer),
    TYPE_FIELD_ITEM_DEF(LinkConfigInfo, enable_tunnel, &g_type__Bool),
    TYPE_FIELD_ITEM_DEF(LinkConfigInfo, io, &g_type_NetDevIOConfigInfo),
};
// Zero is allowed here, unlike in k_ms_1_max, where the tunnel's timeouts start at 1.
const Type k_ms_0_max = TYPE_U32_DEF(0, CONFIG_MS_MAX);
const TypeField k_flow_controller_fields[] = {
    TYPE_FIELD_ITEM_DEF(FlowControllerConfigInfo, max_delay_ms, &k_ms_0_max),
};
}  // namespace

const Type g_type_LinkConfigInfo = TYPE_COMPOSITE_DEF(LinkConfigInfo, k_link_fields, type_fields_not_constraint);
const Type g_type_FlowControllerConfigInfo =
    TYPE_COMPOSITE_DEF(FlowControllerConfigInfo, k_flow_controller_fields, type_fields_not_constraint);

// --- Tunnel module --------------------------------------------------------------------------------

bool g_type_TunnelConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* t = static_cast<const TunnelConfigInfo*>(object);
  // Tests only the upper limit, since the value is unsigned; the lower one appears just in the
  // message. The field's descriptor has a range of its own, k_base_loss_pm, so a changed limit has
  // to be changed in both places.
  if (t->base_loss_pm > TUNNEL_BASE_LOSS_PM_MAX) {
    snprintf(error_str, n, ".base_loss_pm %u out of range [%u, %u]", t->base_loss_pm, TUNNEL_BASE_LOSS_PM_MIN,
             TUNNEL_BASE_LOSS_PM_MAX);
    return false;
  }
  // The two timeouts may be equal, which gives a fixed timeout. A pair of 10 and 100 passes, 200
  // and 100 is refused.
  if (t->msg_group_timeout_min_ms > t->msg_group_timeout_max_ms) {
    snprintf(error_str, n, "expected .msg_group_timeout_min_ms %u <= .msg_group_timeout_max_ms %u",
             t->msg_group_timeout_min_ms, t->msg_group_timeout_max_ms);
    return false;
  }
  return true;
}

// Each module compares its own lines_num with the worker count separately; the two numbers are not
// added up.
bool g_type_TunnelModConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n) {
  return lines_num_constraint(static_cast<const TunnelModConfigInfo*>(object)->lines_num, error_str, n);
}

// Builds the default firewall from the device's role: a server starts with DENY, a client with
// ALLOW. g_agg_role has to be set before the call, or a server gets the client's setting.
TunnelFirewallConfigInfo tunnel_firewall_config_info_from() {
  TunnelFirewallConfigInfo f;
  // Clears the whole record, union included, so that the device lists start out empty and only
  // apply_op needs setting.
  std::memset(&f, 0, sizeof f);
  f.access_control[TUNNEL_FIREWALL_IN].apply_op =
      g_agg_role == AGG_ROLE_SERVER ? TUNNEL_FIREWALL_DENY : TUNNEL_FIREWALL_ALLOW;
  return f;
}

namespace {
const Type k_base_loss_pm = TYPE_U32_DEF(0, 1000);
// Shared by both group timeouts. The lower bound keeps a timeout of zero out, so the constraint on
// the pair has only their order left to check.
const Type k_ms_1_max = TYPE_U32_DEF(1, CONFIG_MS_MAX);
const TypeField k_tunnel_fields[] = {
    TYPE_FIELD_ITEM_DEF(TunnelConfigInfo, base_loss_pm, &k_base_loss_pm),
    TYPE_FIELD_ITEM_DEF(TunnelConfigInfo, enable_bandwidth_probe, &g_type__Bool),
    TYPE_FIELD_ITEM_DEF(TunnelConfigInfo, enable_udp_checksum, &g_type__Bool),
    TYPE_FIELD_ITEM_DEF(TunnelConfigInfo, msg_group_timeout_min_ms, &k_ms_1_max),
    TYPE_FIELD_ITEM_DEF(TunnelConfigInfo, msg_group_timeout_max_ms, &k_ms_1_max),
};
const TypeField k_tunnel_io_fields[] = {
    TYPE_FIELD_ITEM_DEF(TunnelIOConfigInfo, port, &g_type_in_port_t),
    TYPE_FIELD_ITEM_DEF(TunnelIOConfigInfo, enable_client_multi_src_port, &g_type__Bool),
};
// The lists stand in the order of k_firewall_op_vals, ALLOW then DENY. They are members of one
// union, so a record carries the list of its apply_op and not both.
const TypeField k_access_control_payloads[] = {
    TYPE_FIELD_ARRAY_DEF(TunnelFirewallAccessControlInfo, allow_dev_ids, &g_type_dev_id_t),
    TYPE_FIELD_ARRAY_DEF(TunnelFirewallAccessControlInfo, deny_dev_ids, &g_type_dev_id_t),
};
const TypeField k_access_control_fields[] = {
    TYPE_FIELD_TAG_UNION_DEF(TunnelFirewallAccessControlInfo, apply_op, &g_type_TunnelFirewallOp,
                             k_access_control_payloads),
};
}  // namespace

const Type g_type_TunnelConfigInfo =
    TYPE_COMPOSITE_DEF(TunnelConfigInfo, k_tunnel_fields, g_type_TunnelConfigInfo_fields_constraint);
const Type g_type_TunnelIOConfigInfo = TYPE_COMPOSITE_DEF(TunnelIOConfigInfo, k_tunnel_io_fields, type_fields_not_constraint);
const Type g_type_TunnelFirewallAccessControlInfo =
    TYPE_COMPOSITE_DEF(TunnelFirewallAccessControlInfo, k_access_control_fields, type_fields_not_constraint);

namespace {
// The rules are keyed by direction, and IN is the only direction in the table, so the JSON object
// has that single key.
const TypeField k_firewall_fields[] = {
    TYPE_FIELD_ENUM_MAP_DEF(TunnelFirewallConfigInfo, access_control, &g_type_TunnelFirewallDirect,
                            &g_type_TunnelFirewallAccessControlInfo),
};
// The default of 1000 in g_tunnel_group_config_info_default sits on the upper edge of this range.
const Type k_is_sendable_timeout_ms = TYPE_U32_DEF(1, 1000);
const Type k_u32_any = TYPE_U32_DEF(0, 4294967295u);
const TypeField k_group_fields[] = {
    TYPE_FIELD_ITEM_DEF(TunnelGroupConfigInfo, alg, &g_type_TunnelGroupAlg),
    TYPE_FIELD_ITEM_DEF(TunnelGroupConfigInfo, is_sendable_timeout_ms, &k_is_sendable_timeout_ms),
    TYPE_FIELD_ITEM_DEF(TunnelGroupConfigInfo, adjust_by_transit_scale_m, &k_u32_any),
};
}  // namespace

const Type g_type_TunnelFirewallConfigInfo =
    TYPE_COMPOSITE_DEF(TunnelFirewallConfigInfo, k_firewall_fields, type_fields_not_constraint);
const Type g_type_TunnelGroupConfigInfo = TYPE_COMPOSITE_DEF(TunnelGroupConfigInfo, k_group_fields, type_fields_not_constraint);

namespace {
// Serves the tunnel module and the endpoint alike. The limit of 1024 equals the largest worker
// count the global settings accept; the actual worker count is compared in lines_num_constraint.
const Type k_lines_num = TYPE_U32_DEF(1, 1024);
const TypeField k_tunnel_mod_fields[] = {
    TYPE_FIELD_ITEM_DEF(TunnelModConfigInfo, tunnel, &g_type_TunnelConfigInfo),
    TYPE_FIELD_ITEM_DEF(TunnelModConfigInfo, io, &g_type_TunnelIOConfigInfo),
    TYPE_FIELD_ITEM_DEF(TunnelModConfigInfo, firewall, &g_type_TunnelFirewallConfigInfo),
    TYPE_FIELD_ITEM_DEF(TunnelModConfigInfo, group, &g_type_TunnelGroupConfigInfo),
    TYPE_FIELD_ITEM_DEF(TunnelModConfigInfo, lines_num, &k_lines_num),
};
// The number of addresses is not limited here by the links. That relation spans two parts of the
// file, so it is checked in g_type_VorBondConfigInfo_fields_constraint.
const TypeField k_tunnel_peer_fields[] = {
    TYPE_FIELD_ITEM_DEF(TunnelPeerConfigInfo, dev_id, &g_type_dev_id_t),
    TYPE_FIELD_ARRAY_DEF(TunnelPeerConfigInfo, sock_addrs, &g_type_SockAddr),
};
}  // namespace

const Type g_type_TunnelModConfigInfo =
    TYPE_COMPOSITE_DEF(TunnelModConfigInfo, k_tunnel_mod_fields, g_type_TunnelModConfigInfo_fields_constraint);
const Type g_type_TunnelPeerConfigInfo = TYPE_COMPOSITE_DEF(TunnelPeerConfigInfo, k_tunnel_peer_fields, type_fields_not_constraint);

// --- Endpoint, message versions, router ---------------------------------------------------------

bool g_type_VorEndpointConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n) {
  return lines_num_constraint(static_cast<const VorEndpointConfigInfo*>(object)->lines_num, error_str, n);
}

// The receive version is not a free choice: it must be the one group_recv_msg_ver_from_send gives
// for the send version. Setting just one of the two in the file can therefore make it invalid. The
// message shows the raw numbers, not the names.
bool g_type_MsgVerConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* v = static_cast<const MsgVerConfigInfo*>(object);
  if (v->group_recv == group_recv_msg_ver_from_send(v->group_send)) return true;
  snprintf(error_str, n, "incompatible group_send %u, group_recv %u", static_cast<unsigned>(v->group_send),
           static_cast<unsigned>(v->group_recv));
  return false;
}

namespace {
const TypeField k_frag_fields[] = {
    TYPE_FIELD_ITEM_DEF(FragConfigInfo, alg, &g_type_FragAlg),
    TYPE_FIELD_ITEM_DEF(FragConfigInfo, cache_us, &k_u32_any),
};
const Type k_u32_0_1000 = TYPE_U32_DEF(0, 1000);
// Both ends are open compared with k_u32_0_1000: neither 0 nor 1000 is accepted.
const Type k_back_scale_m = TYPE_U32_DEF(1, 999);
const TypeField k_sort_fields[] = {
    TYPE_FIELD_ITEM_DEF(SortModConfigInfo, back_ms, &k_u32_0_1000),
    TYPE_FIELD_ITEM_DEF(SortModConfigInfo, back_scale_m, &k_back_scale_m),
    TYPE_FIELD_ITEM_DEF(SortModConfigInfo, max_loss_delay_ms, &k_u32_0_1000),
    TYPE_FIELD_ITEM_DEF(SortModConfigInfo, reduce_ignore_transit_ms, &k_u32_0_1000),
};
}  // namespace

const Type g_type_FragConfigInfo = TYPE_COMPOSITE_DEF(FragConfigInfo, k_frag_fields, type_fields_not_constraint);
const Type g_type_SortModConfigInfo = TYPE_COMPOSITE_DEF(SortModConfigInfo, k_sort_fields, type_fields_not_constraint);

namespace {
const TypeField k_conn_fields[] = {
    TYPE_FIELD_ITEM_DEF(VorEndpointConnConfigInfo, frag, &g_type_FragConfigInfo),
    TYPE_FIELD_ITEM_DEF(VorEndpointConnConfigInfo, sort, &g_type_SortModConfigInfo),
};
}  // namespace

const Type g_type_VorEndpointConnConfigInfo =
    TYPE_COMPOSITE_DEF(VorEndpointConnConfigInfo, k_conn_fields, type_fields_not_constraint);

namespace {
const TypeField k_endpoint_fields[] = {
    TYPE_FIELD_ITEM_DEF(VorEndpointConfigInfo, conn, &g_type_VorEndpointConnConfigInfo),
    TYPE_FIELD_ITEM_DEF(VorEndpointConfigInfo, lines_num, &k_lines_num),
};
// The tunnel version has no partner and is checked only against its enumeration; the two group
// versions are also checked against each other.
const TypeField k_msg_ver_fields[] = {
    TYPE_FIELD_ITEM_DEF(MsgVerConfigInfo, tunnel, &g_type_TunnelMsgVer),
    TYPE_FIELD_ITEM_DEF(MsgVerConfigInfo, group_send, &g_type_GroupSendMsgVer),
    TYPE_FIELD_ITEM_DEF(MsgVerConfigInfo, group_recv, &g_type_GroupRecvMsgVer),
};
const TypeField k_router_fields[] = {
    TYPE_FIELD_ITEM_DEF(VorRouterConfigInfo, enable_down_l4_checksum, &g_type__Bool),
    TYPE_FIELD_ITEM_DEF(VorRouterConfigInfo, enable_conn_multi_thread, &g_type__Bool),
};
}  // namespace

const Type g_type_VorEndpointConfigInfo =
    TYPE_COMPOSITE_DEF(VorEndpointConfigInfo, k_endpoint_fields, g_type_VorEndpointConfigInfo_fields_constraint);
const Type g_type_MsgVerConfigInfo = TYPE_COMPOSITE_DEF(MsgVerConfigInfo, k_msg_ver_fields, g_type_MsgVerConfigInfo_fields_constraint);
const Type g_type_VorRouterConfigInfo = TYPE_COMPOSITE_DEF(VorRouterConfigInfo, k_router_fields, type_fields_not_constraint);

// --- The file -------------------------------------------------------------------------------------

bool g_type_VorBondConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* c = static_cast<const VorBondConfigInfo*>(object);
  if (c->links_num == 0) {
    snprintf(error_str, n, "expected .links_num > 0");
    return false;
  }
  for (uint32_t i = 0; i < c->links_num; ++i) {
    // Starting at i + 1 compares each pair once and no link with itself: three links need the
    // pairs 0-1, 0-2 and 1-2. The first duplicate found is the one reported.
    for (uint32_t j = i + 1; j < c->links_num; ++j) {
      if (std::strncmp(c->links[i].ifname, c->links[j].ifname, sizeof(IfName)) == 0) {
        snprintf(error_str, n, "expected .links[%u].ifname != .links[%u].ifname", i, j);
        return false;
      }
    }
  }
  // The first peer needs at least one address per link: with 3 links, 2 addresses are refused and
  // 4 are accepted. Having no peer is valid, and the count is tested first so that tunnel_peers[0]
  // is read only when it is filled. Further peers are not examined.
  if (c->tunnel_peers_num > 0 && c->tunnel_peers[0].sock_addrs_num < c->links_num) {
    snprintf(error_str, n, "expected .tunnel_peers[%u].sock_addrs_num %u >= .links_num %u", 0u,
             c->tunnel_peers[0].sock_addrs_num, c->links_num);
    return false;
  }
  return true;
}

namespace {
// The members of /etc/vorbond.json. Both flow controllers share one descriptor, so a change to its
// range affects the up and the down direction.
const TypeField k_vor_bond_fields[] = {
    TYPE_FIELD_ITEM_DEF(VorBondConfigInfo, dev_id, &g_type_dev_id_t),
    TYPE_FIELD_ITEM_DEF(VorBondConfigInfo, lan_mod, &g_type_LANModConfigInfo),
    TYPE_FIELD_ARRAY_DEF(VorBondConfigInfo, links, &g_type_LinkConfigInfo),
    TYPE_FIELD_ITEM_DEF(VorBondConfigInfo, up_flow_controller, &g_type_FlowControllerConfigInfo),
    TYPE_FIELD_ITEM_DEF(VorBondConfigInfo, down_flow_controller, &g_type_FlowControllerConfigInfo),
    TYPE_FIELD_ITEM_DEF(VorBondConfigInfo, tunnel_mod, &g_type_TunnelModConfigInfo),
    TYPE_FIELD_ARRAY_DEF(VorBondConfigInfo, tunnel_peers, &g_type_TunnelPeerConfigInfo),
    TYPE_FIELD_ITEM_DEF(VorBondConfigInfo, endpoint, &g_type_VorEndpointConfigInfo),
    TYPE_FIELD_ITEM_DEF(VorBondConfigInfo, msg_ver, &g_type_MsgVerConfigInfo),
    TYPE_FIELD_ITEM_DEF(VorBondConfigInfo, router, &g_type_VorRouterConfigInfo),
};
}  // namespace

const Type g_type_VorBondConfigInfo =
    TYPE_COMPOSITE_DEF(VorBondConfigInfo, k_vor_bond_fields, g_type_VorBondConfigInfo_fields_constraint);

// --- Device identity --------------------------------------------------------------------------------

int cpu_serial_from_str(cpu_serial_t* serial, const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (!*p) return -1;
  // The prefix is skipped only if a hexadecimal digit follows. In "0xg" it stays, so the leading 0
  // is read as the number and the x ends it: the result is 1 with a value of zero.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    char c = p[2];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) p += 2;
  }
  uint64_t v = 0;
  int digits = 0;
  // Sixteen digits fill the 64 bits; stopping there keeps the shift from pushing the leading ones
  // out. Whatever follows the last digit read is ignored.
  for (; digits < 16; ++digits, ++p) {
    char c = *p;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    // Each digit moves the earlier ones up by four bits: "1f" gives 1, then 16 | 15 = 31.
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (digits == 0) return 0;
  *serial = v;
  return 1;
}

// Handles the serial for the generic object code, one case per operation. `context` is untyped, so
// each case must cast it to the structure that belongs to its `op`. The descriptor below is what
// connects this function to the type.
void g_type_cpu_serial_t_reflect(ObjectOp op, void* context) {
  // Widens to unsigned long because the formats below use %lx.
  auto load = [](const void* p) { return static_cast<unsigned long>(object_value_load<cpu_serial_t>(p)); };
  switch (op) {
    case OBJECT_OP_SNPRINTF: {
      auto* c = static_cast<SnprintfContext*>(context);
      c->ret = snprintf(c->str, c->n, "0x%016lx", load(c->object));
      break;
    }
    case OBJECT_OP_IS_VALID: {
      auto* c = static_cast<IsValidWithErrorContext*>(context);
      // Zero is reserved as "no serial". The text parser accepts it, so this check is what refuses
      // it.
      c->s = load(c->object) != 0;
      if (!c->s) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " expected not zero");
      break;
    }
    case OBJECT_OP_IS_EQUAL: {
      auto* c = static_cast<IsEqualWithErrorContext*>(context);
      c->s = load(c->x) == load(c->y);
      if (!c->s)
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " 0x%016lx != 0x%016lx", load(c->x), load(c->y));
      break;
    }
    case OBJECT_OP_TO_JSON: {
      auto* c = static_cast<ToJSONContext*>(context);
      char buf[24];
      // Unlike the printed form, the JSON form has no 0x, and cpu_serial_from_str reads both.
      // Padding gives a fixed length: 31 becomes fourteen zeros followed by 1f. Sixteen digits and
      // the terminator fit the 24 bytes.
      snprintf(buf, sizeof buf, "%016lx", load(c->object));
      c->json = str_to_json(buf);
      break;
    }
    case OBJECT_OP_FROM_JSON: {
      auto* c = static_cast<FromJSONContext*>(context);
      const char* s = json_string_get(c->json);
      // Failure is assumed from the start, so the early exits below need only their message; the
      // last step alone sets 0.
      c->ret = -1;
      if (!s) {
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " expected JSON string");
        break;
      }
      // Parsed into a local first, so a text that is refused leaves the object as it was.
      cpu_serial_t v;
      int r = cpu_serial_from_str(&v, s);
      if (r != 1) {
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " sscanf failed: \"%s\", ret %d", s, r);
        break;
      }
      std::memcpy(c->object, &v, sizeof v);
      c->ret = 0;
      break;
    }
  }
}

const Type g_type_cpu_serial_t = TYPE_UNKNOWN_DEF(sizeof(cpu_serial_t), g_type_cpu_serial_t_reflect);

namespace {
// This dev_id is the 64-bit serial with its own text format, whereas the dev_id of
// VorBondConfigInfo uses g_type_dev_id_t. The two share a name, not a type.
const TypeField k_vor_bond_info_fields[] = {
    TYPE_FIELD_ITEM_DEF(VorBondInfo, dev_id, &g_type_cpu_serial_t),
};
}  // namespace

const Type g_type_VorBondInfo = TYPE_COMPOSITE_DEF(VorBondInfo, k_vor_bond_info_fields, type_fields_not_constraint);

// --- Defaults -----------------------------------------------------------------------------------------

const FragConfigInfo g_frag_config_info_default = {FRAG_DIVIDE_BIG_CONCAT_SMALL, 2000};
const SortModConfigInfo g_sort_mod_config_info_default = {512, 250, 100, 20};
// The last two values are the group timeouts, 10 and 100 ms, which satisfy the constraint that the
// smaller comes first.
const TunnelConfigInfo g_tunnel_config_info_default = {0, false, false, 10, 100};
const TunnelGroupConfigInfo g_tunnel_group_config_info_default = {TUNNEL_GROUP_LINK_DIFF, 1000, 500};
const VorRouterConfigInfo g_vor_router_config_info_default = {false, false};
// Change the two group versions together, since g_type_MsgVerConfigInfo_fields_constraint ties the
// receive version to the send version.
const MsgVerConfigInfo g_msg_ver_config_info_default = {TUNNEL_MSG_V0, GROUP_SEND_MSG_V1, GROUP_RECV_MSG_V1};
const FlowControllerConfigInfo g_flow_controller_config_info_default = {400};
