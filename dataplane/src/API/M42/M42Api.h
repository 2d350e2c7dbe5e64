// M42Api: the local UDP configuration API of a client (port 16677).  Fixed big-endian byte
// layouts: queries (tunnel status, own device id, the peer's addresses) are answered at
// once; a configuration request edits /etc/vorbond.json, and a valid result is saved, the
// network configuration's WAN flags are brought in line, a success reply goes out and a
// clean shutdown of the daemon is requested (the service manager starts it again).
//
// Who may talk: loopback senders, and senders inside the tunnel subnet that arrive on the
// tunnel interface; everything else is dropped and counted.  Configuration requests are
// accepted at most once per `config_min_interval_ms`.
//
// Threads: one listener thread handles one datagram at a time; m42_api_start/_stop from
// the daemon's main thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "common/id.h"

struct VorBondConfigInfo;

inline constexpr uint16_t M42_API_PORT = 16677;
inline constexpr uint32_t M42_API_RECV_SIZE = 128;
inline constexpr uint32_t M42_MSG_HEADER_SIZE = 4;
inline constexpr uint16_t M42_DEFAULT_PEER_PORT = 8821;

enum OperateType : uint8_t { OP_CONFIG = 1, OP_CONFIG_REPLY = 2, OP_QUERY = 3, OP_QUERY_REPLY = 4 };
enum ConfigMsgType : uint8_t { INTERFACE_CONFIG = 0, SERVER_PARA_CONFIG = 1, SERVER_MUTI_PARA_CONFIG = 2 };
enum QueryMsgType : uint8_t { CLIENT_STATUS_QUERY = 0, DEVICE_ID_QUERY = 1, SERVER_PARA_QUERY = 2 };
enum OperateResult : uint8_t { OP_SUCCESS = 0, OP_FAIL = 1 };

struct MsgHeader {
  uint16_t msg_len;  // host order here, big-endian on the wire
  uint8_t op_type;
  uint8_t msg_type;
};

struct M42ApiConfig {
  const char* config_path = "/etc/vorbond.json";
  const char* vorifcfg_path = "/etc/vorifcfg/vorifcfg.json";
  in_addr_t bind_ip = INADDR_ANY;  // network order
  uint16_t port = M42_API_PORT;    // host order
  // The tunnel interface (the LAN tun device's host side) and the tunnel subnet: a sender
  // of that subnet is accepted only when its datagram arrives on that interface.
  char tun_ifname[16] = "";
  in_addr_t tun_subnet_ip = 0;  // network order
  uint32_t tun_netmask_len = 32;
  dev_id_t local_dev_id = 0;
  dev_id_t remote_dev_id = 0;
  // The peer address given to links that INTERFACE_CONFIG adds (an IPv4 literal).
  char default_peer_address[16] = "10.0.0.1";
  uint32_t config_min_interval_ms = 10000;
  // Asks the daemon to shut down after an accepted configuration; null: SIGTERM to the
  // process, which the daemon's signal descriptor turns into its orderly stop (status 0).
  void (*shutdown_request)(void* object) = nullptr;
  void* shutdown_object = nullptr;
};

// One received request.
struct CommonBuf {
  int fd;
  struct sockaddr_in client_addr;
  MsgHeader hdr;
  const uint8_t* data;  // the body after the header
  uint32_t data_len;
};

struct M42ApiCounters {
  std::atomic<uint64_t> refused_sender{0};  // not loopback, not tunnel subnet on the tunnel interface
  std::atomic<uint64_t> invalid{0};         // shorter than the header or failing validation
  std::atomic<uint64_t> config_rate_limited{0};
  std::atomic<uint64_t> config_accepted{0};
  std::atomic<uint64_t> config_failed{0};
};
extern M42ApiCounters g_m42_api_counters;

// Daemon start: on a client, m42_api_start with the configuration's tunnel interface and
// subnet and g_info's device ids; a server logs and returns 0.  -1 when the port cannot be
// bound.
int m42_udp_socket(const VorBondConfigInfo* config);
// Opens the socket and starts the listener.  0, or -1 (logged).
int m42_api_start(const M42ApiConfig* config);
// Stops and joins the listener and closes the socket (daemon stop, tests).  Safe when not
// started.
void m42_api_stop();

// Handles one datagram from `from` that arrived on interface `ifindex` (replies through
// `fd`).  Exposed for the fuzzer and tests; m42_api_start must have set the configuration
// (or m42_api_config_set).  Returns 0 when handled, -1 when dropped.
int m42_api_handle_datagram(int fd, const uint8_t* buf, uint32_t len, const struct sockaddr_in* from, int ifindex);
void m42_api_config_set(const M42ApiConfig* config);

// Header reading, validation and dispatch of a datagram from an accepted sender.
int parse_udp_data(const uint8_t* buf, uint32_t len, CommonBuf* cb);
bool udp_packet_is_valid(const uint8_t* buf, uint32_t len, const MsgHeader* hdr);
// Interface code 10k + v -> name ("giEth1", "cell3", ...); null when not in the table.
const char* m42_if_name_from_code(uint32_t code);
// The reverse; 0 when the name is not in the table.
uint32_t m42_if_code_from_name(const char* name);
