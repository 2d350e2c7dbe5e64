// The local UDP configuration API (see M42Api.h).
#include "API/M42/M42Api.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "ConfigInfo/ConfigFile.h"
#include "ConfigInfo/GlobalConfigInfo.h"
#include "ConfigInfo/VorBondConfigInfo.h"
#include "ConfigInfo/VorBondConfigInfoFix.h"
#include "ConfigInfo/WansIfname.h"
#include "Tunnel/TunnelModStatus.h"
#include "VorNAT/VorNATConfig.h"
#include "common/json.h"
#include "common/log.h"
#include "common/net_utils.h"
#include "common/socket_utils.h"

// Datagrams are read by one listener thread and go through a sender check, header validation and
// dispatch; each handler then answers with a reply built byte by byte, or with none. Configuration
// requests edit a JSON tree parsed afresh from the file, and that tree is written back only if a
// repaired copy passes the strict reader, so a failure at any earlier step leaves the file as it
// was. The settings and the time of the last configuration request are globals set before the
// listener starts and then used without a lock, which relies on datagrams being handled one at a
// time. Starting and stopping are serialized by a mutex.
M42ApiCounters g_m42_api_counters;

namespace {

// Written by m42_api_config_set before the thread is created, so the listener reads it without a
// lock. Changing it while the listener runs would be a data race.
M42ApiConfig g_config;
// Guards g_thread, g_fd and g_stop_fd across start and stop. The listener doesn't take it, so
// m42_api_stop can hold it while joining.
std::mutex g_start_mutex;
std::thread g_thread;
// Doubles as the "started" flag: -1 means no listener is running, and both start and stop test it
// first.
int g_fd = -1;
// An eventfd that wakes the listener out of its endless poll. It is never read, so once written it
// stays readable.
int g_stop_fd = -1;
// Boot-time milliseconds of the last configuration request that was let through; 0: none.
uint64_t g_last_config_ms = 0;

// Uses the boot clock, which doesn't jump when the wall clock is set and keeps counting during
// suspend, so the interval between configurations can't be shortened or stretched by a time
// change.
uint64_t boot_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The shift binds tighter than the or: bytes 0x22 0xB8 give 0x2200 | 0xB8 = 0x22B8 = 8888.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Interface codes: 11 giEth1; 21..28 giEth2..giEth9; 31..39 cell1..cell9; 41..49 wlan0..wlan8.
struct IfCode {
  uint32_t code;
  // Holds six characters and the terminating null for every name in the table; a longer name would
  // be cut by snprintf.
  char name[8];
};
// Must equal the entries written below, 1 + 8 + 9 + 9 = 27, because the filling code doesn't check
// its index against the table size.
constexpr uint32_t kIfCodesNum = 27;
const IfCode* if_codes() {
  static IfCode table[kIfCodesNum];
  static std::once_flag once;
  // The table is filled on first use, by whichever thread gets here first; others wait until it is
  // complete.
  std::call_once(once, [] {
    uint32_t i = 0;
    table[i++] = {11, "giEth1"};
    for (uint32_t v = 1; v <= 8; v++) {
      table[i] = {20 + v, ""};
      // The interface number is one above the digit: v = 1 is code 21 and giEth2, v = 8 is code 28
      // and giEth9.
      snprintf(table[i++].name, sizeof table[0].name, "giEth%u", v + 1);
    }
    for (uint32_t v = 1; v <= 9; v++) {
      table[i] = {30 + v, ""};
      snprintf(table[i++].name, sizeof table[0].name, "cell%u", v);
    }
    for (uint32_t v = 1; v <= 9; v++) {
      table[i] = {40 + v, ""};
      // Here the number is one below the digit, since wlan counts from zero: code 41 is wlan0 and
      // code 49 is wlan8.
      snprintf(table[i++].name, sizeof table[0].name, "wlan%u", v - 1);
    }
  });
  return table;
}

// A range check on the two digits only. Pairs such as 1,2 or 2,9 pass although codes 12 and 29 are
// not in the table, so callers still have to handle a null name.
bool digits_are_valid(uint8_t k, uint8_t v) { return k >= 1 && k <= 4 && v >= 1 && v <= 9; }

// Replies go to the address the request came from. A failed send is only logged, so a saved
// configuration stays saved and the shutdown still follows even if the client hears nothing.
void send_reply(const CommonBuf* cb, const uint8_t* buf, uint32_t len) {
  ssize_t r = sendto(cb->fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&cb->client_addr), sizeof cb->client_addr);
  if (r < 0) LOG_NOTICE("UDPS: sendto failed: errno %u:%s", errno, strerror(errno));
}

// The reply repeats the request's msg_type so that the client can match it: a successful
// SERVER_PARA_CONFIG gives 00 05 02 01 00, where the last byte is the result.
void op_config_reply(const CommonBuf* cb, OperateResult result) {
  uint8_t out[5];
  put_be16(out, 5);
  out[2] = OP_CONFIG_REPLY;
  out[3] = cb->hdr.msg_type;
  out[4] = result;
  send_reply(cb, out, sizeof out);
}

JSON* first_peer(JSON* root) {
  JSON* peers = json_object_get(root, "tunnel_peers");
  return json_is_array(peers) ? json_array_get(peers, 0) : nullptr;
}

// The links array and the first peer of an edited configuration; null (logged) when either is
// missing.
JSON* links_and_first_peer(JSON* json, JSON** links) {
  *links = json_object_get(json, "links");
  if (!json_is_array(*links)) {
    LOG_NOTICE("UDPS:lack of links seg1!");
    return nullptr;
  }
  JSON* peer = first_peer(json);
  if (peer == nullptr) LOG_NOTICE("UDPS:lack of tunnel_peer seg!");
  return peer;
}

// The peer's address list, or null (logged) when it has none.
JSON* peer_sock_addrs(JSON* peer) {
  JSON* sock_addrs = json_object_get(peer, "sock_addrs");
  if (json_is_array(sock_addrs)) return sock_addrs;
  LOG_NOTICE("UDPS:lack of sock_addrs_json");
  return nullptr;
}

// Validation and saving of an edited configuration: repaired and read strictly on a copy,
// the edited tree itself is written.
int vor_json_dump(JSON* json) {
  JSON* copy = json_copy_new(json);
  // Filled only to prove that the configuration can be read, then deleted whatever the outcome. It
  // is on the heap, which keeps it off the listener's stack.
  auto* info = new VorBondConfigInfo{};
  ConfigReadArg arg{g_config.config_path, vor_bond_config_info_json_try_fix, nullptr, 0};
  ConfigReadResult res;
  ConfigReadStatus st = config_info_read_json(&g_type_VorBondConfigInfo, info, copy, &arg, &res);
  delete info;
  json_delete(copy);
  // The check comes before the write, so a tree that the strict reader refuses never reaches the
  // file.
  if (st != CONFIG_READ_OK) {
    LOG_NOTICE("UDPS vorbond.json invalid: error %s", res.error);
    return -1;
  }
  if (json_dump_to_file(json, g_config.config_path) != 0) {
    LOG_ERROR("UDPS: %s write failed", g_config.config_path);
    return -1;
  }
  // Runs only after the write succeeded, so the WAN flags follow the links that were actually
  // stored.
  update_vorifcfg_is_wan_by_enable_tunnel(json_object_get(json, "links"), g_config.vorifcfg_path);
  return 0;
}

// Takes a para byte followed by digit pairs and sets or adds one link per pair. Any error returns
// at once; edits made for earlier pairs exist only in the caller's tree and are discarded with it.
int handle_interface_config(JSON* json, const uint8_t* body, uint32_t pairs) {
  JSON* links;
  JSON* peer = links_and_first_peer(json, &links);
  if (peer == nullptr) return -1;
  // May be null without failing the request: links can still be switched or added, but no address
  // is then appended.
  JSON* sock_addrs = peer_sock_addrs(peer);
  const uint8_t para = body[0];
  // Only the links the file held when the message arrived are searched.
  const uint32_t links_num = json_array_length(links);
  for (uint32_t i = 0; i < pairs; i++) {
    // The digits form the code: bytes 3 and 2 give 32, which is cell2.
    const uint32_t code = 10u * body[1 + 2 * i] + body[2 + 2 * i];
    const char* name = m42_if_name_from_code(code);
    if (name == nullptr) {
      LOG_NOTICE("UDPS:INTERFACE_CONFIG no key %u", code);
      return -1;
    }
    JSON* found = nullptr;
    for (uint32_t j = 0; j < links_num; j++) {
      JSON* link = json_array_get(links, j);
      JSON* ifname = json_object_get(link, "ifname");
      if (!json_is_string(ifname)) {
        LOG_NOTICE("UDPS:json is not string1!!");
        return -1;
      }
      if (strcmp(json_string_get(ifname), name) == 0) {
        found = link;
        break;
      }
    }
    if (found != nullptr) {
      JSON* en = json_object_get(found, "enable_tunnel");
      if (!json_is_bool(en)) {
        LOG_NOTICE("UDPS:json is not bool");
        return -1;
      }
      // The para is inverted: 0 switches the tunnel on, 1 switches it off.
      json_bool_set(en, para == 0);
      continue;
    }
    // A new link is enabled whatever the para.
    if (links_num == 0) {
      LOG_NOTICE("UDPS: new first ifname %s", name);
    } else {
      LOG_NOTICE("UDPS: add ifname %s, i:%u !!!", name, i);
    }
    JSON* link = json_object_new();
    json_object_add(link, "ifname", str_to_json(name));
    json_object_add(link, "enable_tunnel", json_bool_new(true));
    json_array_add(links, link);
    // One address is appended per added link, which keeps the two lists equally long if they were
    // before. handle_server_para_config refuses the request when their lengths differ.
    if (sock_addrs != nullptr) {
      JSON* a = json_object_new();
      json_object_add(a, "address", str_to_json(g_config.default_peer_address));
      json_object_add(a, "port", u32_to_json(M42_DEFAULT_PEER_PORT));
      json_array_add(sock_addrs, a);
    }
  }
  return vor_json_dump(json);
}

void dotted(const uint8_t* a, char* out, size_t n) { snprintf(out, n, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]); }

int handle_server_para_config(JSON* json, const uint8_t* body) {
  JSON* links;
  JSON* peer = links_and_first_peer(json, &links);
  if (peer == nullptr) return -1;
  JSON* dev_id = json_object_get(peer, "dev_id");
  if (!json_is_number(dev_id)) {
    LOG_NOTICE("UDPS:dev_id is not number!");
    return -1;
  }
  // Changed before the remaining checks, which is harmless because a later failure returns without
  // writing the tree.
  json_number_set(dev_id, be16(body));
  JSON* sock_addrs = peer_sock_addrs(peer);
  // A missing address list counts as length 0, so the request then passes the next check only if
  // there are no links either.
  const uint32_t n = sock_addrs ? json_array_length(sock_addrs) : 0;
  if (n != json_array_length(links)) {
    LOG_NOTICE("links_num != sock_addrs_len");
    return -1;
  }
  char addr[16];
  dotted(body + 2, addr, sizeof addr);
  for (uint32_t i = 0; i < n; i++) {
    JSON* e = json_array_get(sock_addrs, i);
    JSON* a = json_object_get(e, "address");
    if (!json_is_string(a)) {
      LOG_NOTICE("UDPS:addres is not string");
      return -1;
    }
    json_string_set(a, addr);
    JSON* p = json_object_get(e, "port");
    if (!json_is_number(p)) {
      LOG_NOTICE("UDPS:port is not number");
      return -1;
    }
    json_number_set(p, be16(body + 6));
  }
  return vor_json_dump(json);
}

// Sets the peer's device id and then one address entry per eight-byte record: two interface
// digits, four address bytes, two port bytes. The interface only has to be an existing link; which
// address is changed depends on the record's position in the message, so a single record for
// giEth2 changes address 0.
int handle_server_muti_para_config(JSON* json, const uint8_t* body, uint32_t entries) {
  JSON* peers = json_object_get(json, "tunnel_peers");
  if (!json_is_array(peers)) {
    LOG_NOTICE("UDPS:tunnel peer is not a json");
    return -1;
  }
  JSON* peer = json_array_get(peers, 0);
  if (peer == nullptr) {
    LOG_NOTICE("UDPS:lack of tunnel_peer seg!");
    return -1;
  }
  JSON* sock_addrs = json_object_get(peer, "sock_addrs");
  if (!json_is_array(sock_addrs)) {
    LOG_NOTICE("UDPS:sock addrs is not a json");
    return -1;
  }
  JSON* links = json_object_get(json, "links");
  if (!json_is_array(links)) {
    LOG_NOTICE("UDPS:lack of links seg2!");
    return -1;
  }
  const uint32_t links_num = json_array_length(links);
  // Fewer records than links are fine, and the address entries beyond them keep their values.
  if (entries > links_num) {
    LOG_NOTICE("UDPS: add_num > links_num");
    return -1;
  }
  JSON* dev_id = json_object_get(peer, "dev_id");
  if (!json_is_number(dev_id)) {
    LOG_NOTICE("UDPS:json is not number");
    return -1;
  }
  json_number_set(dev_id, be16(body));
  for (uint32_t i = 0; i < entries; i++) {
    // Records start after the two device id bytes, so record 1 begins at body offset 10. The
    // caller derives the count from msg_len, which keeps the last record inside the message.
    const uint8_t* e = body + 2 + 8 * i;
    const uint32_t code = 10u * e[0] + e[1];
    if (!digits_are_valid(e[0], e[1])) {
      LOG_NOTICE("UDPS:INTERFACE_CONFIG no key %u", code);
      return -1;
    }
    const char* name = m42_if_name_from_code(code);
    if (name == nullptr) {
      LOG_NOTICE("UDPS:if name get fail2!");
      return -1;
    }
    bool found = false;
    for (uint32_t j = 0; j < links_num && !found; j++) {
      JSON* ifname = json_object_get(json_array_get(links, j), "ifname");
      if (!json_is_string(ifname)) {
        LOG_NOTICE("UDPS:json is not string2!!");
        return -1;
      }
      found = strcmp(json_string_get(ifname), name) == 0;
    }
    if (!found) {
      LOG_NOTICE("UDPS: ifname not found!");
      return -1;
    }
    // The address entry at the entry's own index (a missing entry counts as not a string).
    JSON* sa = json_array_get(sock_addrs, i);
    JSON* a = json_object_get(sa, "address");
    if (!json_is_string(a)) {
      LOG_NOTICE("UDPS:address json is not string");
      return -1;
    }
    char addr[16];
    dotted(e + 2, addr, sizeof addr);
    json_string_set(a, addr);
    JSON* p = json_object_get(sa, "port");
    if (!json_is_number(p)) {
      LOG_NOTICE("UDPS:port json is not number");
      return -1;
    }
    json_number_set(p, be16(e + 6));
  }
  return vor_json_dump(json);
}

// Each failure returns without a reply, so the client sees silence, for example while no status is
// known for the peer.
void handle_client_status_query(const CommonBuf* cb) {
  // The returned object belongs to this function and is deleted on each path after the null check.
  TunnelPeerStatus2* st = tunnel_peer_status2_new_from_query(TunnelPeerKey{g_config.local_dev_id, g_config.remote_dev_id});
  if (st == nullptr) {
    LOG_NOTICE("UDPS:tunnel_peer_status null!");
    return;
  }
  // Protects the reply buffer below, which has room for 36 records of three bytes after the five
  // leading ones.
  if (st->tunnels_num > 36) {
    LOG_NOTICE("tunnels_num must <= 36!!");
    tunnel_peer_status2_delete(st);
    return;
  }
  uint8_t out[5 + 3 * 36];
  uint32_t len = 5;
  out[2] = OP_QUERY_REPLY;
  out[3] = CLIENT_STATUS_QUERY;
  out[4] = st->is_sendable ? 1 : 0;
  for (uint32_t i = 0; i < st->tunnels_num; i++) {
    const uint32_t code = m42_if_code_from_name(st->tunnels[i].ifname);
    // Reports only codes 21 to 28 and 31 to 39. giEth1 (11), the wlan interfaces (41 and up) and
    // names outside the table (0) are skipped, so the reply can hold fewer records than there are
    // tunnels.
    if (code < 20 || code > 39) continue;
    out[len++] = static_cast<uint8_t>(code / 10);
    out[len++] = static_cast<uint8_t>(code % 10);
    out[len++] = st->tunnels[i].is_sendable ? 1 : 0;
  }
  // Written last because the length depends on how many tunnels were skipped: two reported tunnels
  // give 5 + 3 * 2 = 11.
  put_be16(out, static_cast<uint16_t>(len));
  send_reply(cb, out, len);
  tunnel_peer_status2_delete(st);
}

void handle_device_id_query(const CommonBuf* cb) {
  uint8_t out[6];
  put_be16(out, 6);
  out[2] = OP_QUERY_REPLY;
  out[3] = DEVICE_ID_QUERY;
  put_be16(out + 4, g_config.local_dev_id);
  send_reply(cb, out, sizeof out);
}

// Builds the whole reply before sending, so a malformed entry means no reply at all and never a
// partial one.
void handle_server_para_query(JSON* json, const CommonBuf* cb) {
  JSON* peers = json_object_get(json, "tunnel_peers");
  if (!json_is_array(peers)) {
    LOG_NOTICE("UDPS:tunnel peer is not a json");
    return;
  }
  JSON* peer = json_array_get(peers, 0);
  if (peer == nullptr) {
    LOG_NOTICE("UDPS:lack of tunnel_peer seg!");
    return;
  }
  JSON* sock_addrs = json_object_get(peer, "sock_addrs");
  if (!json_is_array(sock_addrs)) {
    LOG_NOTICE("UDPS:sock addrs is not a json");
    return;
  }
  JSON* dev_id = json_object_get(peer, "dev_id");
  if (!json_is_number(dev_id)) {
    LOG_NOTICE("UDPS:json is not number");
    return;
  }
  uint8_t out[6 + 6 * 16];
  uint32_t n = json_array_length(sock_addrs);
  // Further addresses are left out of the reply; the cap matches the buffer, 6 + 6 * 16 = 102
  // bytes.
  if (n > 16) n = 16;
  out[2] = OP_QUERY_REPLY;
  out[3] = SERVER_PARA_QUERY;
  const double d = json_number_get(dev_id);
  // The range is tested on the double first, since converting an out-of-range double to uint16_t
  // is undefined behaviour. Values outside it are sent as 0.
  put_be16(out + 4, d >= 0 && d <= 65535 ? static_cast<uint16_t>(d) : 0);
  for (uint32_t i = 0; i < n; i++) {
    JSON* e = json_array_get(sock_addrs, i);
    JSON* a = json_object_get(e, "address");
    if (!json_is_string(a)) {
      LOG_NOTICE("UDPS:address json is not string");
      return;
    }
    JSON* p = json_object_get(e, "port");
    if (!json_is_number(p)) {
      LOG_NOTICE("UDPS:port json is not number");
      return;
    }
    // An address that is not an IPv4 literal (a host name) is sent as 0.0.0.0.
    in_addr_t ip = 0;
    if (ip_from_str(&ip, json_string_get(a)) != 0) ip = 0;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
    uint8_t* o = out + 6 + 6 * i;
    o[0] = b[3];
    o[1] = b[2];
    o[2] = b[1];
    o[3] = b[0];
    const double port = json_number_get(p);
    put_be16(o + 4, port >= 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0);
  }
  put_be16(out, static_cast<uint16_t>(6 + 6 * n));
  send_reply(cb, out, 6 + 6 * n);
}

// Loopback, or the tunnel subnet arriving on the tunnel interface.
bool sender_is_allowed(const struct sockaddr_in* from, int ifindex) {
  const uint32_t src = ntohl(from->sin_addr.s_addr);
  if ((src >> 24) == 127) return true;
  // Without an interface name or a subnet there is no tunnel to accept from, and only loopback
  // senders get through.
  if (g_config.tun_ifname[0] == '\0' || g_config.tun_subnet_ip == 0) return false;
  const in_addr_t mask = netmask_from_len(g_config.tun_netmask_len);
  if ((from->sin_addr.s_addr & mask) != (g_config.tun_subnet_ip & mask)) return false;
  // Looked up for each such datagram, so an interface that is created or recreated after the start
  // is recognized by its current index. Index 0 means it doesn't exist, and the sender is refused.
  const unsigned idx = if_nametoindex(g_config.tun_ifname);
  return idx != 0 && static_cast<int>(idx) == ifindex;
}

void request_shutdown() {
  if (g_config.shutdown_request != nullptr) {
    g_config.shutdown_request(g_config.shutdown_object);
    return;
  }
  // Process-directed: the daemon's main thread reads it from its signal descriptor.
  kill(getpid(), SIGTERM);
}

// The listener's loop. It works on descriptors passed by value rather than on g_fd and g_stop_fd,
// which m42_api_start assigns only after the thread has been created.
void handle_udp_msg(int fd, int stop_fd) {
  uint8_t buf[M42_API_RECV_SIZE];
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("UDPS: poll failed: errno %u:%s", errno, strerror(errno));
      return;
    }
    // Tested before the socket, so a stop takes effect even while datagrams are still queued;
    // those are left unread.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    memset(buf, 0, sizeof buf);
    struct sockaddr_in from {};
    int ifindex = 0;
    const long r = recv_with_ifindex(fd, buf, sizeof buf, &from, &ifindex);
    if (r < 0) {
      if (errno != EAGAIN && errno != EINTR) LOG_NOTICE("UDPS: recvfrom failed: fd %d, errno %u:%s\n", fd, errno, strerror(errno));
      continue;
    }
    // A datagram longer than the buffer is cut by the kernel (MSG_TRUNC): treated as its
    // first 128 bytes, so its msg_len (> 128) makes it invalid.
    m42_api_handle_datagram(fd, buf, static_cast<uint32_t>(r), &from, ifindex);
  }
}

}  // namespace

// Returns a pointer into the static table, which stays valid for the life of the process.
const char* m42_if_name_from_code(uint32_t code) {
  const IfCode* t = if_codes();
  for (uint32_t i = 0; i < kIfCodesNum; i++) {
    if (t[i].code == code) return t[i].name;
  }
  return nullptr;
}

uint32_t m42_if_code_from_name(const char* name) {
  const IfCode* t = if_codes();
  for (uint32_t i = 0; i < kIfCodesNum; i++) {
    if (strcmp(t[i].name, name) == 0) return t[i].code;
  }
  return 0;
}

// Checks lengths and digits before a handler touches the body. The handlers index the body by
// counts derived from msg_len, so these checks keep their reads within the datagram. A datagram
// may be longer than its msg_len; the extra bytes are ignored.
bool udp_packet_is_valid(const uint8_t* buf, uint32_t len, const MsgHeader* hdr) {
  if (len < M42_MSG_HEADER_SIZE || hdr->msg_len > len) return false;
  const uint32_t n = hdr->msg_len;
  if (hdr->op_type == OP_CONFIG) {
    switch (hdr->msg_type) {
      case INTERFACE_CONFIG:
        // Four header bytes and one para byte, then pairs, so the length is odd: 5 + 2 * pairs. A
        // length of 5 carries no pairs and is valid.
        if (n < 5 || n % 2 == 0) {
          LOG_NOTICE("UDPS:INTERFACE_CONFIG len wrong");
          return false;
        }
        if (buf[4] > 1) {
          LOG_NOTICE("UDPS:INTERFACE_CONFIG para must be 0/1");
          return false;
        }
        for (uint32_t i = 5; i + 1 < n; i += 2) {
          if (!digits_are_valid(buf[i], buf[i + 1])) {
            LOG_NOTICE("UDPS:INTERFACE_CONFIG no key %u", 10u * buf[i] + buf[i + 1]);
            return false;
          }
        }
        return true;
      case SERVER_PARA_CONFIG:
        if (n != 12) {
          LOG_NOTICE("UDPS:SERVER_PARA_CONFIG len wrong");
          return false;
        }
        return true;
      case SERVER_MUTI_PARA_CONFIG:
        if (n < 6) return false;
        // Only whole records are checked; a tail shorter than eight bytes is ignored here and also
        // by the (n - 6) / 8 in parse_udp_data.
        for (uint32_t i = 6; i + 8 <= n; i += 8) {
          if (!digits_are_valid(buf[i], buf[i + 1])) {
            LOG_NOTICE("UDPS:INTERFACE_CONFIG no key %u", 10u * buf[i] + buf[i + 1]);
            return false;
          }
        }
        return true;
      default:
        return true;
    }
  }
  if (hdr->op_type == OP_QUERY) {
    if (hdr->msg_type == CLIENT_STATUS_QUERY && n != 4) {
      LOG_NOTICE("UDPS:CLIENT_STATUS_QUERY len wrong");
      return false;
    }
    if (hdr->msg_type == DEVICE_ID_QUERY && n != 4) {
      LOG_NOTICE("UDPS:DEVICE_ID_QUERY len wrong");
      return false;
    }
  }
  return true;
}

// Returns 0 for every well-formed request, including one answered with OP_FAIL or not answered at
// all; -1 means only that the datagram was invalid.
int parse_udp_data(const uint8_t* buf, uint32_t len, CommonBuf* cb) {
  if (len < M42_MSG_HEADER_SIZE) {
    g_m42_api_counters.invalid++;
    LOG_NOTICE("UDPS:udp data unvalid!!!");
    return -1;
  }
  // Filled before validation because the validator reads the header from here.
  cb->hdr = {be16(buf), buf[2], buf[3]};
  cb->data = buf + M42_MSG_HEADER_SIZE;
  cb->data_len = len - M42_MSG_HEADER_SIZE;
  if (!udp_packet_is_valid(buf, len, &cb->hdr)) {
    g_m42_api_counters.invalid++;
    LOG_NOTICE("UDPS:udp data unvalid!!!");
    return -1;
  }
  const uint32_t n = cb->hdr.msg_len;
  const bool is_config = cb->hdr.op_type == OP_CONFIG && cb->hdr.msg_type <= SERVER_MUTI_PARA_CONFIG;
  const bool is_query = cb->hdr.op_type == OP_QUERY && cb->hdr.msg_type <= SERVER_PARA_QUERY;
  // Unknown operations and types pass validation but end here, without a reply and without
  // touching the file or the rate limit.
  if (!is_config && !is_query) return 0;
  if (is_query && cb->hdr.msg_type == CLIENT_STATUS_QUERY) {
    handle_client_status_query(cb);
    return 0;
  }
  if (is_query && cb->hdr.msg_type == DEVICE_ID_QUERY) {
    handle_device_id_query(cb);
    return 0;
  }
  if (is_config) {
    const uint64_t now = boot_ms();
    // An interval of 0 turns the limit off, since an unsigned difference is never below 0.
    if (g_last_config_ms != 0 && now - g_last_config_ms < g_config.config_min_interval_ms) {
      g_m42_api_counters.config_rate_limited++;
      LOG_NOTICE("UDPS: configuration refused, the last one came %llu ms ago",
                 static_cast<unsigned long long>(now - g_last_config_ms));
      op_config_reply(cb, OP_FAIL);
      return 0;
    }
    // Noted before the request is carried out, so one that later fails also uses up the interval,
    // while a refused one doesn't extend it. A clock reading of 0 is stored as 1 because 0 means
    // "none yet".
    g_last_config_ms = now != 0 ? now : 1;
  }
  // The file in its stored form, without repair.
  JSON* json = json_parse_from_file(g_config.config_path);
  JSON* empty = nullptr;
  // An absent or unparsable file becomes an empty object. The handlers then miss the sections they
  // need, so a configuration is answered with OP_FAIL and the query gets no reply.
  if (json == nullptr) json = empty = json_object_new();
  if (is_query) {
    handle_server_para_query(json, cb);
    json_delete(json);
    return 0;
  }
  int ret = -1;
  switch (cb->hdr.msg_type) {
    case INTERFACE_CONFIG:
      // The validator guarantees n >= 5, so the subtraction can't wrap: a msg_len of 9 gives two
      // pairs.
      ret = handle_interface_config(json, cb->data, (n - 5) / 2);
      break;
    case SERVER_PARA_CONFIG:
      ret = handle_server_para_config(json, cb->data);
      break;
    case SERVER_MUTI_PARA_CONFIG:
      ret = handle_server_muti_para_config(json, cb->data, (n - 6) / 8);
      break;
  }
  json_delete(json);
  (void)empty;
  if (ret == 0) {
    g_m42_api_counters.config_accepted++;
    LOG_NOTICE("UDPS:op_reply success, op_type %u, msg_type %u", cb->hdr.op_type, cb->hdr.msg_type);
    // The reply has to go out before the shutdown request, which ends the process that would send
    // it.
    op_config_reply(cb, OP_SUCCESS);
    request_shutdown();
  } else {
    g_m42_api_counters.config_failed++;
    LOG_NOTICE("UDPS:op_reply fail, op_type %u, msg_type %u", cb->hdr.op_type, cb->hdr.msg_type);
    op_config_reply(cb, OP_FAIL);
  }
  return 0;
}

int m42_api_handle_datagram(int fd, const uint8_t* buf, uint32_t len, const struct sockaddr_in* from, int ifindex) {
  // Comes before any parsing, so bytes from a refused sender are never interpreted and don't count
  // as invalid.
  if (!sender_is_allowed(from, ifindex)) {
    g_m42_api_counters.refused_sender++;
    char text[INET_ADDRSTRLEN];
    LOG_NOTICE("UDPS: refused sender %s (ifindex %d)", inet_ntop(AF_INET, &from->sin_addr, text, sizeof text), ifindex);
    return -1;
  }
  CommonBuf cb{};
  cb.fd = fd;
  cb.client_addr = *from;
  return parse_udp_data(buf, len, &cb);
}

void m42_api_config_set(const M42ApiConfig* config) {
  // A shallow copy: the path strings and the shutdown object are kept as pointers and must outlive
  // the use of the API.
  g_config = *config;
  // Forgets the last configuration request, so the first one after a new start is not rate
  // limited.
  g_last_config_ms = 0;
}

int m42_api_start(const M42ApiConfig* config) {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  // A second start while running returns success and ignores the new configuration; call
  // m42_api_stop first to change it.
  if (g_fd >= 0) return 0;
  m42_api_config_set(config);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERROR("UDPS: socket failed: errno %u:%s", errno, strerror(errno));
    return -1;
  }
  int on = 1;
  // Makes the kernel report the arrival interface with each datagram, which the tunnel check in
  // sender_is_allowed depends on.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = config->bind_ip;
  addr.sin_port = htons(config->port);
  int ret = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (ret != 0) {
    LOG_ERROR("UDPS:bind ret:%d!!!", ret);
    close(fd);
    return -1;
  }
  int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    close(fd);
    return -1;
  }
  try {
    g_thread = std::thread(handle_udp_msg, fd, stop_fd);
  } catch (...) {
    LOG_ERROR("UDPS:thread create fail!!!");
    close(fd);
    close(stop_fd);
    return 0;
  }
  g_fd = fd;
  g_stop_fd = stop_fd;
  return 0;
}

void m42_api_stop() {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  if (g_fd < 0) return;
  uint64_t one = 1;
  // An eventfd takes writes of exactly eight bytes, hence the 64-bit value.
  if (write(g_stop_fd, &one, sizeof one) != sizeof one) LOG_ERROR("UDPS: stop write failed");
  // The join comes before the closes, so the listener can't poll or read a descriptor number that
  // has since been reused.
  if (g_thread.joinable()) g_thread.join();
  close(g_fd);
  close(g_stop_fd);
  g_fd = g_stop_fd = -1;
}

int m42_udp_socket(const VorBondConfigInfo* config) {
  if (g_agg_role == AGG_ROLE_SERVER) {
    LOG_NOTICE("UDPS: is server, do not init udp socket!");
    return 0;
  }
  M42ApiConfig c;
  // Only the first LAN is considered. If it is not a tun device, the interface name stays empty
  // and only loopback senders are accepted.
  if (config->lan_mod.lans_num > 0 && config->lan_mod.lans[0].type == LAN_TUN) {
    snprintf(c.tun_ifname, sizeof c.tun_ifname, "%s", config->lan_mod.lans[0].tun.ifname);
    c.tun_subnet_ip = config->lan_mod.lans[0].tun.subnet.ip;
    c.tun_netmask_len = config->lan_mod.lans[0].tun.subnet.netmask_len;
  }
  // Copied once at the start, so g_info must be filled in before this call.
  c.local_dev_id = g_info.local_dev_id;
  c.remote_dev_id = g_info.remote_dev_id;
  return m42_api_start(&c);
}
