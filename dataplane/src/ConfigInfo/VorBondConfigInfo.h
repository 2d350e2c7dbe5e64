// The records of /etc/vorbond.json, the data plane's configuration: device id, LAN device,
// WAN links, flow controllers, tunnel module with its firewall, the tunnel peer of a
// client, endpoint, message versions and router.  Each record has its descriptor
// g_type_<name>; the strict reading (object_from_json_with_error) checks every bound and
// the constraints below, whose messages follow the path of the offending record.
//
// Reading the file: ConfigFile.h (vor_bond_config_info_read_file) parses it, repairs it,
// reads it strictly and writes the effective copy.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "Tunnel/TunnelMsg.h"
#include "common/Type.h"
#include "common/ethtool.h"  // NETIF_QUEUE_NUM
#include "common/json.h"
#include "common/net_utils.h"

inline constexpr uint32_t VOR_BOND_LINKS_MAX = 16;
inline constexpr uint32_t VOR_BOND_LANS_MAX = 16;
inline constexpr uint32_t VOR_BOND_TUNNEL_PEERS_MAX = 1;
inline constexpr uint32_t TUNNEL_PEER_SOCK_ADDRS_MAX = 16;
inline constexpr uint32_t TUNNEL_FIREWALL_DEV_IDS_MAX = 64;
// Millisecond settings become 32-bit counts of 100-microsecond ticks compared by the sign
// of their difference: a setting may hold at most this many milliseconds.
inline constexpr uint32_t CONFIG_MS_MAX = INT32_MAX / 10;

// --- Packet I/O of a device ---------------------------------------------------------------

enum NetDevLayer : int32_t {
  NET_DEV_LAYER_L2 = 0,
  NET_DEV_LAYER_IP = 1,
};

enum NetDevIOMethod : int32_t {
  NET_DEV_IO_PACKET = 0,
  NET_DEV_IO_XDP = 1,
  NET_DEV_IO_PACKET_MMAP = 2,
  NET_DEV_IO_TUN = 3,
};

enum NetDevTopology : int32_t {
  NET_DEV_WAN = 0,
  NET_DEV_TUN = 1,  // the LAN side
};

struct NetDevIOMethodTrait {
  bool is_support_multi_threads;
};

struct NetDevIOConfigInfo {
  NetDevIOMethod method;
  uint32_t threads_num;  // 1 to 64
  uint32_t buf_size;     // bytes
  bool enable_recv_l4_checksum;
};

NetDevIOMethodTrait net_dev_io_method_trait_from(NetDevIOMethod method);
bool net_dev_topology_is_valid(NetDevTopology topology);
bool g_type_NetDevIOConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n);

// --- LAN ----------------------------------------------------------------------------------

enum LANType : int32_t {
  LAN_TUN = 0,
};

// The LAN device.  Constraint: "expected .ifname != .peer_ifname " (blank at the end).
struct TunConfigInfo {
  IfName ifname;
  IfName peer_ifname;
  SubNet subnet;
  char rt_table[16];  // 1 to 15 characters
  char fwmark[16];    // 1 to 15 characters
  uint32_t mtu;       // 46 to 1550
  bool is_hosted;
  NetDevIOConfigInfo io;
};

// JSON {"type": "TUN", "tun": {...}}.
struct LANConfigInfo {
  LANType type;
  union {
    TunConfigInfo tun;
  };
};

// Constraint: exactly one LAN ("invalid .lans_num %u"), of type TUN
// ("invalid .lans[0].type %s != %s").
struct LANModConfigInfo {
  LANConfigInfo lans[VOR_BOND_LANS_MAX];
  uint32_t lans_num;
};

bool g_type_TunConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n);
bool g_type_LANModConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n);

// --- Links, flow control --------------------------------------------------------------------

struct LinkConfigInfo {
  IfName ifname;
  NetDevLayer layer;
  bool enable_tunnel;
  NetDevIOConfigInfo io;
};

struct FlowControllerConfigInfo {
  uint32_t max_delay_ms;  // 0 to CONFIG_MS_MAX
};

// --- Tunnel module --------------------------------------------------------------------------

// Constraint: ".base_loss_pm %u out of range [%u, %u]" (0 to 300), then
// "expected .msg_group_timeout_min_ms %u <= .msg_group_timeout_max_ms %u".
struct TunnelConfigInfo {
  uint32_t base_loss_pm;              // per mille, field bound 0 to 1000
  bool enable_bandwidth_probe;
  bool enable_udp_checksum;
  uint32_t msg_group_timeout_min_ms;  // 1 to CONFIG_MS_MAX
  uint32_t msg_group_timeout_max_ms;  // 1 to CONFIG_MS_MAX
};
// The FEC loss levels that bound base_loss_pm.
inline constexpr uint32_t TUNNEL_BASE_LOSS_PM_MIN = 0;
inline constexpr uint32_t TUNNEL_BASE_LOSS_PM_MAX = 300;

struct TunnelIOConfigInfo {
  in_port_t port;  // network order
  bool enable_client_multi_src_port;
};

enum TunnelFirewallDirect : int32_t {
  TUNNEL_FIREWALL_IN = 0,
};
inline constexpr uint32_t TUNNEL_FIREWALL_DIRECT_NUM = 1;

enum TunnelFirewallOp : int32_t {
  TUNNEL_FIREWALL_ALLOW = 0,
  TUNNEL_FIREWALL_DENY = 1,
};

// JSON {"apply_op": "ALLOW", "allow_dev_ids": [...]} or {"apply_op": "DENY", "deny_dev_ids": [...]};
// the two lists overlay each other.
struct TunnelFirewallAccessControlInfo {
  TunnelFirewallOp apply_op;
  union {
    struct {
      dev_id_t allow_dev_ids[TUNNEL_FIREWALL_DEV_IDS_MAX];
      uint32_t allow_dev_ids_num;
    };
    struct {
      dev_id_t deny_dev_ids[TUNNEL_FIREWALL_DEV_IDS_MAX];
      uint32_t deny_dev_ids_num;
    };
  };
};

// JSON {"access_control": {"IN": {...}}}.
struct TunnelFirewallConfigInfo {
  TunnelFirewallAccessControlInfo access_control[TUNNEL_FIREWALL_DIRECT_NUM];
};

enum TunnelGroupAlg : int32_t {
  TUNNEL_GROUP_LINK_DIFF = 0,
  TUNNEL_GROUP_TRANSIT_RANGE = 1,
};

struct TunnelGroupConfigInfo {
  TunnelGroupAlg alg;
  uint32_t is_sendable_timeout_ms;     // 1 to 1000
  uint32_t adjust_by_transit_scale_m;  // thousandths
};

// Constraint: "expected .lines_num %u <= worker_theads_num %u".
struct TunnelModConfigInfo {
  TunnelConfigInfo tunnel;
  TunnelIOConfigInfo io;
  TunnelFirewallConfigInfo firewall;
  TunnelGroupConfigInfo group;
  uint32_t lines_num;  // 1 to 1024, at most the worker count
};

// The peer a client connects to: its address over each link, by the links' positions.
struct TunnelPeerConfigInfo {
  dev_id_t dev_id;
  SockAddr sock_addrs[TUNNEL_PEER_SOCK_ADDRS_MAX];
  uint32_t sock_addrs_num;
};

bool g_type_TunnelConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n);
bool g_type_TunnelModConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n);

// The role-dependent default firewall (g_agg_role): a client allows, a server denies, both
// with an empty list.
TunnelFirewallConfigInfo tunnel_firewall_config_info_from();

// --- Endpoint, message versions, router -------------------------------------------------------

enum FragAlg : int32_t {
  FRAG_DIVIDE_BIG_CONCAT_SMALL = 0,
  FRAG_DIVIDE_BIG = 1,
};

struct FragConfigInfo {
  FragAlg alg;
  uint32_t cache_us;
};

struct SortModConfigInfo {
  uint32_t back_ms;                   // 0 to 1000
  uint32_t back_scale_m;              // 1 to 999
  uint32_t max_loss_delay_ms;         // 0 to 1000
  uint32_t reduce_ignore_transit_ms;  // 0 to 1000
};

struct VorEndpointConnConfigInfo {
  FragConfigInfo frag;
  SortModConfigInfo sort;
};

// Constraint: "expected .lines_num %u <= worker_theads_num %u".
struct VorEndpointConfigInfo {
  VorEndpointConnConfigInfo conn;
  uint32_t lines_num;  // 1 to 1024, at most the worker count
};

bool g_type_VorEndpointConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n);

// Constraint: "incompatible group_send %u, group_recv %u" unless group_recv answers
// group_send (group_recv_msg_ver_from_send, Tunnel/TunnelMsg.h).
struct MsgVerConfigInfo {
  TunnelMsgVer tunnel;
  GroupSendMsgVer group_send;
  GroupRecvMsgVer group_recv;
};
static_assert(sizeof(TunnelMsgVer) == 4 && sizeof(GroupSendMsgVer) == 4 && sizeof(GroupRecvMsgVer) == 4);

bool g_type_MsgVerConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n);

struct VorRouterConfigInfo {
  bool enable_down_l4_checksum;
  bool enable_conn_multi_thread;
};

// --- The file -------------------------------------------------------------------------------

// Constraint, in order: "expected .links_num > 0", "expected .links[%u].ifname !=
// .links[%u].ifname", "expected .tunnel_peers[%u].sock_addrs_num %u >= .links_num %u".
struct VorBondConfigInfo {
  dev_id_t dev_id;
  LANModConfigInfo lan_mod;
  LinkConfigInfo links[VOR_BOND_LINKS_MAX];
  uint32_t links_num;
  FlowControllerConfigInfo up_flow_controller;
  FlowControllerConfigInfo down_flow_controller;
  TunnelModConfigInfo tunnel_mod;
  TunnelPeerConfigInfo tunnel_peers[VOR_BOND_TUNNEL_PEERS_MAX];
  uint32_t tunnel_peers_num;
  VorEndpointConfigInfo endpoint;
  MsgVerConfigInfo msg_ver;
  VorRouterConfigInfo router;
};

bool g_type_VorBondConfigInfo_fields_constraint(const void* object, char* error_str, uint32_t n);

// The worker thread count that the lines_num constraints compare against.  The process
// sets it before the strict reading: vorbond from its running pool, the configuration
// checker from the global configuration.  0 until set (every lines_num is then refused).
// Any thread.
void vor_bond_config_worker_threads_num_set(uint32_t worker_threads_num);
uint32_t vor_bond_config_worker_threads_num_get();

// Tick count (100 microseconds) of a millisecond setting, computed in 64 bits; settings are
// bounded by CONFIG_MS_MAX, so the count always fits a signed 32-bit tick distance.
uint32_t config_ms_to_ticks(uint32_t ms);

// --- Device identity ------------------------------------------------------------------------

// A 64-bit device serial; JSON: a string of hexadecimal digits ("%016lx").
typedef uint64_t cpu_serial_t;
void g_type_cpu_serial_t_reflect(ObjectOp op, void* context);

// Reads "0x"-prefixed or plain hexadecimal (at most 16 digits, after optional white
// space) as the scan "%016lx" does.  Returns that scan's result: 1 when read, 0 when no
// digit starts the text, -1 for an empty text.
int cpu_serial_from_str(cpu_serial_t* serial, const char* text);

// What the data plane reads of /etc/vor.json: {"dev_id": "<16 hex digits>"}; the device id
// is the serial's low 16 bits.
struct VorBondInfo {
  cpu_serial_t dev_id;
};

// --- Descriptors ------------------------------------------------------------------------------

extern const Type g_type_NetDevLayer;
extern const Type g_type_NetDevIOMethod;
extern const Type g_type_NetDevIOConfigInfo;
extern const Type g_type_LANType;
extern const Type g_type_TunConfigInfo;
extern const Type g_type_LANConfigInfo;
extern const Type g_type_LANModConfigInfo;
extern const Type g_type_LinkConfigInfo;
extern const Type g_type_FlowControllerConfigInfo;
extern const Type g_type_TunnelConfigInfo;
extern const Type g_type_TunnelIOConfigInfo;
extern const Type g_type_TunnelFirewallDirect;
extern const Type g_type_TunnelFirewallOp;
extern const Type g_type_TunnelFirewallAccessControlInfo;
extern const Type g_type_TunnelFirewallConfigInfo;
extern const Type g_type_TunnelGroupAlg;
extern const Type g_type_TunnelGroupConfigInfo;
extern const Type g_type_TunnelModConfigInfo;
extern const Type g_type_TunnelPeerConfigInfo;
extern const Type g_type_FragAlg;
extern const Type g_type_FragConfigInfo;
extern const Type g_type_SortModConfigInfo;
extern const Type g_type_VorEndpointConnConfigInfo;
extern const Type g_type_VorEndpointConfigInfo;
extern const Type g_type_TunnelMsgVer;
extern const Type g_type_GroupSendMsgVer;
extern const Type g_type_GroupRecvMsgVer;
extern const Type g_type_MsgVerConfigInfo;
extern const Type g_type_VorRouterConfigInfo;
extern const Type g_type_VorBondConfigInfo;
extern const Type g_type_cpu_serial_t;
extern const Type g_type_VorBondInfo;

// --- Defaults (what the repair fills in) --------------------------------------------------------

extern const FragConfigInfo g_frag_config_info_default;                      // DIVIDE_BIG_CONCAT_SMALL, 2000
extern const SortModConfigInfo g_sort_mod_config_info_default;               // 512, 250, 100, 20
extern const TunnelConfigInfo g_tunnel_config_info_default;                  // 0, false, false, 10, 100
extern const TunnelGroupConfigInfo g_tunnel_group_config_info_default;       // LINK_DIFF, 1000, 500
extern const VorRouterConfigInfo g_vor_router_config_info_default;           // false, false
extern const MsgVerConfigInfo g_msg_ver_config_info_default;                 // V0, V1, V1
extern const FlowControllerConfigInfo g_flow_controller_config_info_default;  // 400
