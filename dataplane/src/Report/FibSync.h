// FibSync: forwarding-table synchronisation between an aggregation server and its clients
// over UDP between their tunnel addresses (server port 8896, client port 8897).  Each client
// reports the subnets of its LAN interfaces; the server keeps one table of (device id,
// subnet) items (its own default route and LAN subnets first), sends it to every client
// whose copy differs (MD5 of the live items), and both sides write it as /var/vor/fib.json.
//
// Wire: every datagram is a 10-byte header (little-endian msg_len, msg_type in bits 0-3,
// seq, frag_total, frag_seq) and at most 1000 payload bytes; longer messages are sent in
// fragments with one seq and reassembled by the receiver.
//
// Trust: a datagram is taken only when it arrived on the tunnel interface; the server takes
// a client's message only from the tunnel address of the device id it names, a client only
// from the server's tunnel address.  Every length and item is checked; LAN reports may not
// name 0.0.0.0/0, a subnet overlapping the tunnel subnet, or a multicast subnet.
//
// Threads: the server's listener alone changes the table and the client records (datagrams
// and the 5 s timer); its talker and file writer work on copies handed over through their
// queues.  A client's listener and talker share the heartbeat under the node's mutex.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/id.h"
#include "common/net_utils.h"
#include "common/time_utils.h"

struct VorBondConfigInfo;

inline constexpr uint16_t FIB_SYNC_SERVER_PORT = 8896;
inline constexpr uint16_t FIB_SYNC_CLIENT_PORT = 8897;
inline constexpr uint32_t FIB_SYNC_HDR_LEN = 10;
inline constexpr uint32_t FIB_SYNC_FRAG_PAYLOAD = 1000;
inline constexpr uint32_t FIB_SYNC_LANS_MAX = 16;
inline constexpr uint32_t FIB_SYNC_ITEMS_MAX = 3000;
inline constexpr uint32_t FIB_SYNC_ITEM_LEN = 11;
inline constexpr uint32_t FIB_SYNC_MSG_MAX = 4 + FIB_SYNC_ITEM_LEN * FIB_SYNC_ITEMS_MAX;  // the largest FIB body
inline constexpr uint32_t FIB_SYNC_FRAGS_MAX = (FIB_SYNC_MSG_MAX + FIB_SYNC_FRAG_PAYLOAD - 1) / FIB_SYNC_FRAG_PAYLOAD;
inline constexpr uint32_t FIB_SYNC_REASM_SLOTS = 4;
inline constexpr uint32_t FIB_SYNC_REASM_TIMEOUT_TICKS = 50000;     // 5 s
inline constexpr uint32_t FIB_SYNC_CLIENT_TIMEOUT_TICKS = 100000;   // 10 s without a heartbeat
inline constexpr uint32_t FIB_SYNC_CLIENT_SLOTS = 65536;            // every dev_id_t value
inline constexpr const char* FIB_SYNC_CONFIG_PATH = "/var/vor/fib_sync.json";

enum Message_type : uint8_t {
  MSG_TYPE_HEARTBEAT = 1,
  MSG_TYPE_HEARTBEAT_ACK = 2,
  MSG_TYPE_FIB = 3,
  MSG_TYPE_LAN_INFO = 4,
};

struct fib_item {
  bool is_deprecated;
  dev_id_t dev_id;
  SubNet subnet;
};

struct fib_table {
  uint32_t item_num;
  fib_item items[FIB_SYNC_ITEMS_MAX];
};

struct InfoLans {
  dev_id_t dev_id;
  in_addr_t tun_ip;
  uint32_t lans_num;
  SubNet subnets[FIB_SYNC_LANS_MAX];
};

struct FibSyncConfig {
  bool is_server = false;
  dev_id_t local_dev_id = 0;
  dev_id_t remote_dev_id = 0;  // client: the server's device id
  in_addr_t tun_ip = 0;         // own tunnel address, network order
  in_addr_t tun_remote_ip = 0;  // client: the server's tunnel address
  SubNet tun_subnet{};          // the tunnel subnet
  char tun_ifname[16] = "";     // the tunnel interface: datagrams arrive only there
  InfoLans lans{};              // own LAN subnets (dev_id and tun_ip are filled at start)
  std::string fib_path = "/var/vor/fib.json";
  in_addr_t bind_ip = INADDR_ANY;
  uint16_t server_port = FIB_SYNC_SERVER_PORT;
  uint16_t client_port = FIB_SYNC_CLIENT_PORT;
  uint32_t client_talk_first_ms = 6000;     // plus a random 0-999 ms
  uint32_t client_talk_interval_ms = 3000;  // plus a random 0-999 ms
  uint32_t client_talk_jitter_ms = 1000;    // range of those random additions
  uint32_t client_timeout_ticks = FIB_SYNC_CLIENT_TIMEOUT_TICKS;
  uint32_t server_timer_ms = 5000;
  uint32_t dump_pause_ms = 3000;
};

struct FibSyncCounters {
  std::atomic<uint64_t> wrong_interface{0};
  std::atomic<uint64_t> wrong_sender{0};
  std::atomic<uint64_t> bad_length{0};
  std::atomic<uint64_t> bad_item{0};
  std::atomic<uint64_t> table_full{0};
  std::atomic<uint64_t> reassembled{0};
  std::atomic<uint64_t> files_written{0};
};

// One side's state.  Made by fib_sync_node_new, started by fib_sync_node_start.
struct FibSyncNode;

struct FibSyncSend {
  in_addr_t ip;  // network order
  uint8_t msg_type;
  std::vector<uint8_t> body;
};

FibSyncNode* fib_sync_node_new(const FibSyncConfig& config);
// Opens the sockets (in the calling thread's network namespace) and starts the threads.
// 0, or -1 (logged; nothing started).
int fib_sync_node_start(FibSyncNode* node);
// Stops and joins the threads and closes the sockets; then frees.  Safe on a node never started.
void fib_sync_node_delete(FibSyncNode* node);
const FibSyncCounters& fib_sync_node_counters(const FibSyncNode* node);
// A copy of the node's table (server: the table it keeps; client: the last one adopted).
fib_table* fib_sync_node_table_copy(FibSyncNode* node);
void fib_table_delete(fib_table* table);

// Daemon start: reads /var/vor/fib_sync.json (`path`); when "full_auto_sync" is true, the
// LAN subnets of "lans_name" are read and the node for g_agg_role and g_info starts on the
// configuration's tunnel interface and subnet.  0 when it runs, -1 when disabled or
// unusable.  fib_sync_stop stops it (daemon shutdown).
int fib_sync_init(const VorBondConfigInfo* config, const char* path = FIB_SYNC_CONFIG_PATH);
void fib_sync_stop();
// Reads the configuration file into `config` (is_server, lans); 0, or -1 (disabled or unusable).
int fib_sync_config_read(const char* path, FibSyncConfig* config);

// --- Pieces exposed for tests and the fuzzer ---------------------------------------------

// Splits one message into datagrams ("seq" given).
std::vector<std::vector<uint8_t>> fib_sync_frag(uint8_t msg_type, uint32_t seq, const uint8_t* data, uint32_t len);
// Handles one datagram from `src` (network order) that arrived on interface `ifindex`, at
// tick `now`; what the node must send is appended to `out` (server replies go through the
// talker in the running node; here they are returned).  0 handled, -1 dropped.
int fib_sync_node_recv(FibSyncNode* node, const uint8_t* buf, uint32_t len, in_addr_t src, int ifindex, tick32_t now,
                       std::vector<FibSyncSend>* out);
// The server's timer: clients silent for more than 10 s are removed and their items deprecated.
void fib_sync_server_timer(FibSyncNode* node, tick32_t now);
// What a client sends at one talk cycle (HEARTBEAT, and LAN_INFO while needed).
std::vector<FibSyncSend> fib_sync_client_talk(FibSyncNode* node);
// The tunnel interface index the node accepts (0: looked up from tun_ifname each time).
void fib_sync_node_set_ifindex_for_test(FibSyncNode* node, int ifindex);
// Writes `table` as a forwarding-table file at `path` ("routes" form); 0 or -1.
int fib_table_to_file(const fib_table* table, const char* path);
// Removes repeated ids in place keeping first occurrences; *num updated.
void delete_duplicates(dev_id_t* ids, uint32_t* num);
// MD5 of the live items as 11-byte records.
void fib_table_md5(const fib_table* table, uint8_t out[16]);
