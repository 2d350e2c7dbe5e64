// Forwarding-table synchronisation (see FibSync.h).
#include "Report/FibSync.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "ConfigInfo/GlobalConfigInfo.h"
#include "ConfigInfo/VorBondConfigInfo.h"
#include "NetInfo/NetDevInfo.h"
#include "VorNAT/VorNATConfig.h"
#include "VorRouter/VorFIB.h"
#include "common/Object.h"
#include "common/json.h"
#include "common/log.h"
#include "common/socket_utils.h"

namespace {

// --- Little-endian wire helpers ----------------------------------------------------------
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  // The low byte goes first whatever the host's byte order: 0x01020304 is sent as 04 03 02 01.
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// Addresses travel in network order: the bytes as they lie in memory.
void put_ip(uint8_t* p, in_addr_t ip) { memcpy(p, &ip, 4); }
in_addr_t get_ip(const uint8_t* p) {
  in_addr_t ip;
  // Copying the bytes allows an address at an odd offset, such as byte 3 of a table item, and
  // keeps network order, so the result compares directly with a socket's sin_addr.
  memcpy(&ip, p, 4);
  return ip;
}

// 4 bytes of tunnel address, 2 of device id and 16 of table digest.
constexpr uint32_t kHeartbeatLen = 22;
constexpr uint32_t kAckLen = 16;

void md5(const uint8_t* data, size_t len, uint8_t out[16]) {
  unsigned int n = 16;
  EVP_Digest(data, len, out, &n, EVP_md5(), nullptr);
}

// Builds the LAN report: device id at byte 0, tunnel address at 2, subnet count at 6, then 8 bytes
// per subnet, so two subnets give 10 + 16 = 26 bytes. The client hashes this body and the server
// hashes the bytes it receives, which is what makes the two digests comparable.
std::vector<uint8_t> lans_body(const InfoLans& l) {
  std::vector<uint8_t> b(10 + 8 * l.lans_num);
  put16(b.data(), l.dev_id);
  put_ip(b.data() + 2, l.tun_ip);
  put32(b.data() + 6, l.lans_num);
  for (uint32_t k = 0; k < l.lans_num; k++) {
    put_ip(b.data() + 10 + 8 * k, l.subnets[k].ip);
    put32(b.data() + 14 + 8 * k, l.subnets[k].netmask_len);
  }
  return b;
}

// Fills 11 bytes: the flag, the id at 1, the address at 3 and the prefix length at 7. The table
// message and fib_table_md5 both use this form and client_fib reads the same offsets, so the three
// must stay in step.
void item_put(uint8_t* p, const fib_item& it) {
  p[0] = it.is_deprecated ? 1 : 0;
  put16(p + 1, it.dev_id);
  put_ip(p + 3, it.subnet.ip);
  put32(p + 7, it.subnet.netmask_len);
}

std::vector<uint8_t> table_body(const fib_table& t) {
  std::vector<uint8_t> b(4 + FIB_SYNC_ITEM_LEN * t.item_num);
  put32(b.data(), t.item_num);
  for (uint32_t k = 0; k < t.item_num; k++) item_put(b.data() + 4 + FIB_SYNC_ITEM_LEN * k, t.items[k]);
  return b;
}

bool subnets_overlap(const SubNet& a, const SubNet& b) {
  const uint32_t len = a.netmask_len < b.netmask_len ? a.netmask_len : b.netmask_len;
  const in_addr_t m = netmask_from_len(len);
  return (a.ip & m) == (b.ip & m);
}

// The server's record of one client, created by whichever comes first, a heartbeat or a LAN
// report. client_dev_id stays 0 until a heartbeat arrives, and is_lan_init stays false until a LAN
// report is accepted.
struct ClientInfo {
  dev_id_t client_dev_id = 0;
  in_addr_t client_ip = 0;
  tick32_t last_tick = 0;
  bool is_lan_init = false;
  bool is_fib_latest = false;
  InfoLans lans{};
  // Digest of the last accepted LAN report. Each heartbeat's acknowledgement carries it back, and
  // from it the client decides whether to send its subnets again.
  uint8_t lans_info_md5[16] = {};
};

// A message being put together from fragments, recognised by sender, sequence number, type and
// fragment total. Fragments may come in any order, so the length can be known before the message
// is complete.
struct Reasm {
  bool used = false;
  in_addr_t src = 0;
  uint32_t seq = 0;
  uint8_t msg_type = 0;
  uint32_t total = 0;
  uint64_t got = 0;  // bit k: fragment k + 1
  uint32_t len = 0;  // message length once the last fragment is known
  tick32_t started = 0;
  std::vector<uint8_t> buf;
};

// The reply to one heartbeat. Acknowledgement and table share a job so that the talk thread sends
// them together, the acknowledgement first.
struct TalkJob {
  in_addr_t ip;
  uint8_t md5[16];
  std::vector<uint8_t> fib;  // empty when the client's copy is the latest
};

}  // namespace

// State of one node in either role. `mutex` guards what the messages change; `queue_mutex` guards
// what is handed to the talk and dump threads. Where both are held, `mutex` is taken first
// (server_lan_info calling queue_dump); taking them in the opposite order elsewhere could
// deadlock.
struct FibSyncNode {
  FibSyncConfig config;
  FibSyncCounters counters;
  std::mutex mutex;  // the table, the records and the client's report
  std::unique_ptr<fib_table> fib{new fib_table{}};
  tick32_t last_tick = 0;
  // Server's digest of the live items. Call table_digest after a change to them, or heartbeats are
  // compared with a stale digest and clients keep their old table.
  uint8_t fibs_md5[16] = {};
  // Server.
  std::vector<std::unique_ptr<ClientInfo>> clients2{FIB_SYNC_CLIENT_SLOTS};
  // An id is in this list exactly while clients2 holds its record. The timer walks the list and
  // uses the record without a null check, so both must change together.
  std::vector<dev_id_t> list;  // device ids in order of arrival
  uint32_t clients_num = 0;
  // Client.
  InfoLans lans{};
  uint8_t lans_info_md5[16] = {};
  // Digest the client reports in its heartbeats; client_fib updates it when it adopts a table with
  // a live item.
  uint8_t heartbeat_md5[16] = {};
  bool is_lans_need_push = true;
  Reasm reasm[FIB_SYNC_REASM_SLOTS];
  int ifindex_for_test = 0;
  // Used without a lock: in either role the one talk thread is the sole user once the node runs.
  std::mt19937 rng{std::random_device{}()};
  // Running parts.
  int fd = -1;       // bound listener
  int send_fd = -1;  // unbound sender
  int stop_fd = -1;
  bool stopping = false;  // under queue_mutex
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<TalkJob> talk_queue;
  std::unique_ptr<fib_table> dump_job;  // newest table to write
  std::vector<std::thread> threads;
};

namespace {

void table_digest(FibSyncNode* n) { fib_table_md5(n->fib.get(), n->fibs_md5); }

// Room for `need` more items, dropping deprecated ones when the table is full: the
// digest covers live items only, so clients see no difference.
bool table_make_room(FibSyncNode* n, uint32_t need) {
  fib_table* t = n->fib.get();
  if (t->item_num + need <= FIB_SYNC_ITEMS_MAX) return true;
  // Compacts in place and keeps the order of the live items. The order matters because
  // fib_table_md5 hashes items as they stand in the table; a reshuffle would change the digest and
  // make clients fetch the table again.
  uint32_t j = 0;
  for (uint32_t i = 0; i < t->item_num; i++) {
    if (!t->items[i].is_deprecated) t->items[j++] = t->items[i];
  }
  t->item_num = j;
  return t->item_num + need <= FIB_SYNC_ITEMS_MAX;
}

// Marks the items instead of erasing them: they drop out of the digest and the file at once, and
// table_make_room reclaims their places later. The caller has to refresh the digest.
void deprecate(FibSyncNode* n, dev_id_t id) {
  for (uint32_t i = 0; i < n->fib->item_num; i++) {
    if (n->fib->items[i].dev_id == id) n->fib->items[i].is_deprecated = true;
  }
}

// Hands the dump thread a snapshot, so the file is written without holding the table's lock; the
// caller holds `mutex`. A snapshot not yet picked up is replaced by the newer one. All waiters are
// woken because the talk thread waits on the same condition variable, and waking just one could
// pick the wrong thread.
void queue_dump(FibSyncNode* n) {
  std::unique_ptr<fib_table> copy(new fib_table);
  copy->item_num = n->fib->item_num;
  memcpy(copy->items, n->fib->items, sizeof(fib_item) * n->fib->item_num);
  std::lock_guard<std::mutex> lock(n->queue_mutex);
  n->dump_job = std::move(copy);
  n->queue_cv.notify_all();
}

in_addr_t expected_tun_ip(const FibSyncNode* n, dev_id_t id) {
  const uint32_t host = ~ntohl(netmask_from_len(n->config.tun_subnet.netmask_len));
  if (id == 0 || (id & ~host) != 0) return 0;
  return n->config.tun_subnet.ip | htonl(id);
}

bool lan_subnet_is_allowed(const FibSyncNode* n, const SubNet& s) {
  if (s.netmask_len == 0 || s.netmask_len > 32) return false;
  if ((s.ip & ~netmask_from_len(s.netmask_len)) != 0) return false;
  if (subnets_overlap(s, n->config.tun_subnet)) return false;
  const SubNet multicast{htonl(0xE0000000u), 4};
  return !subnets_overlap(s, multicast);
}

// Server, HEARTBEAT.
int server_heartbeat(FibSyncNode* n, const uint8_t* b, uint32_t len, in_addr_t src, tick32_t now,
                     std::vector<FibSyncSend>* out) {
  if (len != kHeartbeatLen) {
    n->counters.bad_length++;
    LOG_NOTICE("heartbeat of %u bytes dropped", len);
    return -1;
  }
  const in_addr_t tun_ip = get_ip(b);
  const dev_id_t id = get16(b + 4);
  // Runs before the id picks a record, so a refused heartbeat creates none. The source address,
  // the address in the body and the one derived from the id must all agree.
  if (src != expected_tun_ip(n, id) || tun_ip != src) {
    n->counters.wrong_sender++;
    LOG_NOTICE("heartbeat of dev_id %u from a wrong address dropped", id);
    return -1;
  }
  std::unique_ptr<ClientInfo>& slot = n->clients2[id];
  if (!slot) {
    slot.reset(new ClientInfo);
    n->list.push_back(id);
  }
  ClientInfo* c = slot.get();
  // Counts a client at its first heartbeat; a record made by a LAN report alone is not counted
  // yet. The timer applies the same test before it counts down.
  if (c->client_dev_id == 0) n->clients_num++;
  c->client_dev_id = id;
  c->client_ip = tun_ip;
  c->is_fib_latest = memcmp(b + 6, n->fibs_md5, 16) == 0 && b[6] != 0;
  c->last_tick = now;
  LOG_DEBUG("client_tot: %u, client[%u]_fib_latest: %u, fib_md5: %x %x %x %x, fib_item_num %u", n->clients_num, id,
            c->is_fib_latest, n->fibs_md5[0], n->fibs_md5[1], n->fibs_md5[14], n->fibs_md5[15], n->fib->item_num);
  // The acknowledgement must be pushed before the table: listen_thread opens a job for it and
  // attaches a following table to that job.
  FibSyncSend ack{c->client_ip, MSG_TYPE_HEARTBEAT_ACK, std::vector<uint8_t>(c->lans_info_md5, c->lans_info_md5 + 16)};
  out->push_back(std::move(ack));
  if (!c->is_fib_latest) out->push_back({c->client_ip, MSG_TYPE_FIB, table_body(*n->fib)});
  return 0;
}

// Server, LAN_INFO.
int server_lan_info(FibSyncNode* n, const uint8_t* b, uint32_t len, in_addr_t src, tick32_t now) {
  // The order of the tests matters: the count is read once the fixed 10 bytes are known to be
  // there, and is bounded before it is multiplied, so the expected length cannot wrap.
  if (len < 10 || get32(b + 6) > FIB_SYNC_LANS_MAX || len != 10 + 8 * get32(b + 6)) {
    n->counters.bad_length++;
    LOG_NOTICE("LAN report of %u bytes dropped", len);
    return -1;
  }
  InfoLans l{};
  l.dev_id = get16(b);
  l.tun_ip = get_ip(b + 2);
  l.lans_num = get32(b + 6);
  if (src != expected_tun_ip(n, l.dev_id) || l.tun_ip != src) {
    n->counters.wrong_sender++;
    LOG_NOTICE("LAN report of dev_id %u from a wrong address dropped", l.dev_id);
    return -1;
  }
  for (uint32_t k = 0; k < l.lans_num; k++) {
    l.subnets[k] = {get_ip(b + 10 + 8 * k), get32(b + 14 + 8 * k)};
    if (!lan_subnet_is_allowed(n, l.subnets[k])) {
      n->counters.bad_item++;
      char text[SUBNET_STR_SIZE] = "";
      if (l.subnets[k].netmask_len <= 32) subnet_to_str(&l.subnets[k], text, sizeof text);
      LOG_NOTICE("LAN report of dev_id %u: subnet %s refused", l.dev_id, text);
      return -1;
    }
  }
  std::unique_ptr<ClientInfo>& slot = n->clients2[l.dev_id];
  if (!slot) {
    slot.reset(new ClientInfo);
    n->list.push_back(l.dev_id);
  }
  ClientInfo* c = slot.get();
  uint8_t digest[16];
  md5(b, len, digest);
  // The client repeats its report until an acknowledgement matches, so the same report may arrive
  // several times. A repeat leaves the table, its digest and the file alone.
  if (c->is_lan_init && memcmp(digest, c->lans_info_md5, 16) == 0) return 0;
  // Room is secured before the client's old items are deprecated, so a report that does not fit
  // leaves its previous routes in force. Those old items are still live here and are not reclaimed
  // for this report.
  if (!table_make_room(n, l.lans_num)) {
    n->counters.table_full++;
    LOG_ERROR("fib table full: LAN report of dev_id %u dropped", l.dev_id);
    return -1;
  }
  if (c->is_lan_init) deprecate(n, l.dev_id);
  c->lans = l;
  memcpy(c->lans_info_md5, digest, 16);
  c->is_lan_init = true;
  for (uint32_t k = 0; k < l.lans_num; k++) n->fib->items[n->fib->item_num++] = {false, l.dev_id, l.subnets[k]};
  // The new digest is what spreads the change: the next heartbeat of each client no longer matches
  // it and is answered with the whole table.
  table_digest(n);
  LOG_DEBUG("fib item num %u", n->fib->item_num);
  n->last_tick = now;
  queue_dump(n);
  return 0;
}

// Client, FIB.
int client_fib(FibSyncNode* n, const uint8_t* b, uint32_t len) {
  if (len < 4 || get32(b) > FIB_SYNC_ITEMS_MAX || len != 4 + FIB_SYNC_ITEM_LEN * get32(b)) {
    n->counters.bad_length++;
    LOG_NOTICE("fib table of %u bytes dropped", len);
    return -1;
  }
  // The table is built aside and adopted after the last item has passed, so one refused item
  // leaves the current table and file as they were.
  std::unique_ptr<fib_table> t(new fib_table);
  t->item_num = get32(b);
  for (uint32_t k = 0; k < t->item_num; k++) {
    const uint8_t* p = b + 4 + FIB_SYNC_ITEM_LEN * k;
    fib_item it{p[0] == 1, get16(p + 1), {get_ip(p + 3), get32(p + 7)}};
    // The server's own default route is the one 0.0.0.0/0 a table may hold.
    const bool ok = p[0] <= 1 && it.dev_id != 0 &&
                    ((it.subnet.netmask_len == 0 && it.subnet.ip == 0 && it.dev_id == n->config.remote_dev_id) ||
                     lan_subnet_is_allowed(n, it.subnet));
    if (!ok) {
      n->counters.bad_item++;
      LOG_NOTICE("fib table item %u refused", k);
      return -1;
    }
    t->items[k] = it;
  }
  uint8_t digest[16];
  fib_table_md5(t.get(), digest);
  bool any_live = false;
  for (uint32_t k = 0; k < t->item_num && !any_live; k++) any_live = !t->items[k].is_deprecated;
  {
    std::lock_guard<std::mutex> lock(n->mutex);
    // A table without live items is adopted all the same, but the heartbeat goes on reporting the
    // previous digest.
    if (any_live) memcpy(n->heartbeat_md5, digest, 16);
    n->fib = std::move(t);
  }
  LOG_DEBUG("fib md5 %x %x %x %x", digest[0], digest[1], digest[14], digest[15]);
  std::unique_ptr<fib_table> copy;
  {
    std::lock_guard<std::mutex> lock(n->mutex);
    // Works on a copy so that the slow file write happens without the node's lock.
    copy.reset(new fib_table);
    copy->item_num = n->fib->item_num;
    memcpy(copy->items, n->fib->items, sizeof(fib_item) * n->fib->item_num);
  }
  if (fib_table_to_file(copy.get(), n->config.fib_path.c_str()) == 0) n->counters.files_written++;
  return 0;
}

// Reassembles fragments; true with the whole message in `msg`.
bool reassemble(FibSyncNode* n, uint8_t type, uint32_t seq, uint32_t total, uint32_t fseq, const uint8_t* p,
                uint32_t plen, in_addr_t src, tick32_t now, std::vector<uint8_t>* msg) {
  if (total == 0 || total > FIB_SYNC_FRAGS_MAX || fseq == 0 || fseq > total || plen == 0 ||
      (fseq < total && plen != FIB_SYNC_FRAG_PAYLOAD)) {
    n->counters.bad_length++;
    return false;
  }
  // A message in one fragment needs no slot and cannot push out an unfinished one.
  if (total == 1) {
    msg->assign(p, p + plen);
    return true;
  }
  Reasm* r = nullptr;
  Reasm* victim = &n->reasm[0];
  // One pass frees expired slots, looks for the message's own slot and picks a slot to take over:
  // a free one if there is one, otherwise the one started longest ago. The signed tick differences
  // stay right when the 32-bit tick wraps.
  for (Reasm& s : n->reasm) {
    if (s.used && static_cast<int32_t>(now - s.started) > static_cast<int32_t>(FIB_SYNC_REASM_TIMEOUT_TICKS)) s.used = false;
    if (s.used && s.src == src && s.seq == seq && s.msg_type == type && s.total == total) r = &s;
    if (!s.used || (victim->used && static_cast<int32_t>(s.started - victim->started) < 0)) victim = &s;
  }
  // Taking over a slot in use abandons its unfinished message. Fragments are not requested again;
  // a lost table is sent anew after a later heartbeat that still reports the old digest.
  if (r == nullptr) {
    r = victim;
    r->used = true;
    r->src = src;
    r->seq = seq;
    r->msg_type = type;
    r->total = total;
    r->got = 0;
    r->len = 0;
    r->started = now;
    r->buf.assign(total * FIB_SYNC_FRAG_PAYLOAD, 0);
  }
  const uint64_t bit = 1ull << (fseq - 1);
  // A repeated fragment is ignored, and the first copy stays.
  if (r->got & bit) return false;
  r->got |= bit;
  memcpy(r->buf.data() + (fseq - 1) * FIB_SYNC_FRAG_PAYLOAD, p, plen);
  if (fseq == total) r->len = (total - 1) * FIB_SYNC_FRAG_PAYLOAD + plen;
  // Complete when the low `total` bits are set: three fragments need 0b111 = 7. A total of 64 has
  // its own case because shifting a 64-bit value by 64 is undefined.
  if (r->got != (total == 64 ? ~0ull : (1ull << total) - 1)) return false;
  msg->assign(r->buf.begin(), r->buf.begin() + r->len);
  r->used = false;
  n->counters.reassembled++;
  return true;
}

// Looks the name up on each call, so an interface created again under a new index is followed. 0
// means there is no such interface, and fib_sync_node_recv then refuses the datagram.
int tun_ifindex(const FibSyncNode* n) {
  if (n->ifindex_for_test != 0) return n->ifindex_for_test;
  return n->config.tun_ifname[0] ? static_cast<int>(if_nametoindex(n->config.tun_ifname)) : 0;
}

void send_all(FibSyncNode* n, const std::vector<FibSyncSend>& sends) {
  for (const FibSyncSend& s : sends) {
    // One number from 1 to 65535 per message, shared by its fragments; the receiver uses it to
    // tell messages of the same type and sender apart. A failed send is just logged, as the
    // periodic heartbeat starts the exchange again.
    const uint32_t seq = n->rng() % 65535 + 1;
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = s.ip;
    to.sin_port = htons(n->config.is_server ? n->config.client_port : n->config.server_port);
    for (const auto& d : fib_sync_frag(s.msg_type, seq, s.body.data(), static_cast<uint32_t>(s.body.size()))) {
      ssize_t r = sendto(n->send_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      LOG_DEBUG("ret %zd, send to:%s, msg_len: %zu", r, inet_ntoa(to.sin_addr), d.size());
    }
  }
}

int timer_fd(uint32_t first_ms, uint32_t interval_ms) {
  int fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return -1;
  struct itimerspec its {};
  its.it_value.tv_sec = first_ms / 1000;
  its.it_value.tv_nsec = (first_ms % 1000) * 1000000L;
  // A zero first expiry would disarm the timer, so "at once" is expressed as 1 ns. For other
  // values, 1500 ms becomes 1 s and 500000000 ns.
  if (first_ms == 0) its.it_value.tv_nsec = 1;
  its.it_interval.tv_sec = interval_ms / 1000;
  its.it_interval.tv_nsec = (interval_ms % 1000) * 1000000L;
  timerfd_settime(fd, 0, &its, nullptr);
  return fd;
}

void listen_thread(FibSyncNode* n) {
  const bool server = n->config.is_server;
  int tfd = server ? timer_fd(n->config.server_timer_ms, n->config.server_timer_ms) : -1;
  uint8_t buf[1024];
  for (;;) {
    struct pollfd fds[3] = {{n->fd, POLLIN, 0}, {n->stop_fd, POLLIN, 0}, {tfd, POLLIN, 0}};
    // The timer is polled on the server alone; a client has no timer here, so its third entry is
    // left out.
    if (poll(fds, tfd >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("fib sync poll failed: %s", strerror(errno));
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents) {
      struct sockaddr_in from {};
      int ifindex = 0;
      const long r = recv_with_ifindex(n->fd, buf, sizeof buf, &from, &ifindex);
      if (r > 0) {
        // A datagram longer than the buffer is cut (MSG_TRUNC) and then fails the length check.
        std::vector<FibSyncSend> out;
        fib_sync_node_recv(n, buf, static_cast<uint32_t>(r), from.sin_addr.s_addr, ifindex, update_get_now_tick(), &out);
        if (!out.empty()) {
          std::lock_guard<std::mutex> lock(n->queue_mutex);
          for (FibSyncSend& s : out) {
            // Sending is left to the talk thread, so a large table does not hold up reception. A
            // table goes to the job at the back, which is the acknowledgement pushed just before
            // it under the same lock.
            if (s.msg_type == MSG_TYPE_HEARTBEAT_ACK) {
              TalkJob j{s.ip, {}, {}};
              memcpy(j.md5, s.body.data(), 16);
              n->talk_queue.push_back(std::move(j));
            } else if (!n->talk_queue.empty()) {
              n->talk_queue.back().fib = std::move(s.body);
            }
          }
          n->queue_cv.notify_all();
        }
      } else if (r < 0 && errno != EAGAIN && errno != EINTR) {
        LOG_NOTICE("recvfrom failed");
      }
    }
    if (tfd >= 0 && fds[2].revents) {
      uint64_t count;
      if (read(tfd, &count, sizeof count) != sizeof count) LOG_NOTICE("read timer fail");
      fib_sync_server_timer(n, update_get_now_tick());
    }
  }
  if (tfd >= 0) close(tfd);
}

void server_talk_thread(FibSyncNode* n) {
  for (;;) {
    std::deque<TalkJob> jobs;
    {
      std::unique_lock<std::mutex> lock(n->queue_mutex);
      n->queue_cv.wait(lock, [n] { return n->stopping || !n->talk_queue.empty(); });
      if (n->stopping) return;
      // Takes the whole queue at once, so that sending happens without queue_mutex and the
      // listener can go on queueing. Jobs still waiting when the node stops are dropped.
      jobs.swap(n->talk_queue);
    }
    for (TalkJob& j : jobs) {
      std::vector<FibSyncSend> s;
      s.push_back({j.ip, MSG_TYPE_HEARTBEAT_ACK, std::vector<uint8_t>(j.md5, j.md5 + 16)});
      if (!j.fib.empty()) s.push_back({j.ip, MSG_TYPE_FIB, std::move(j.fib)});
      send_all(n, s);
    }
  }
}

void dump_thread(FibSyncNode* n) {
  for (;;) {
    std::unique_ptr<fib_table> t;
    {
      std::unique_lock<std::mutex> lock(n->queue_mutex);
      n->queue_cv.wait(lock, [n] { return n->stopping || n->dump_job; });
      if (n->stopping) return;
      t = std::move(n->dump_job);
    }
    if (fib_table_to_file(t.get(), n->config.fib_path.c_str()) == 0) n->counters.files_written++;
    // At most one write per pause, always of the newest table.
    std::unique_lock<std::mutex> lock(n->queue_mutex);
    // Waits for the stop flag alone: a table queued during the pause does not end it, and newer
    // ones replace it meanwhile. The wait releases queue_mutex, so queue_dump is not blocked.
    n->queue_cv.wait_for(lock, std::chrono::milliseconds(n->config.dump_pause_ms), [n] { return n->stopping; });
    if (n->stopping) return;
  }
}

void client_talk_thread(FibSyncNode* n) {
  const uint32_t jitter = n->config.client_talk_jitter_ms;
  // Random delays keep clients that start together from reporting in step: a jitter of 500 adds 0
  // to 499 ms to the first report, and another draw lengthens the interval. The test for zero
  // avoids a division by zero.
  const uint32_t r1 = jitter ? n->rng() % jitter : 0;
  const uint32_t r2 = jitter ? n->rng() % jitter : 0;
  int tfd = timer_fd(n->config.client_talk_first_ms + r1, n->config.client_talk_interval_ms + r2);
  for (;;) {
    struct pollfd fds[2] = {{tfd, POLLIN, 0}, {n->stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    uint64_t count;
    if (read(tfd, &count, sizeof count) != sizeof count) LOG_NOTICE("read failed");
    send_all(n, fib_sync_client_talk(n));
  }
  close(tfd);
}

int udp_socket(in_addr_t ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_ERROR("udp socket failed");
    return -1;
  }
  // Port 0 asks for a plain sending socket, left unbound.
  if (port == 0) return fd;
  int on = 1;
  // Makes the kernel report the arrival interface of each datagram, on which fib_sync_node_recv
  // bases its first check.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    LOG_ERROR("udp socket bind fail");
    close(fd);
    return -1;
  }
  return fd;
}

FibSyncNode* g_node = nullptr;

}  // namespace

// Splits a message into datagrams with a header of length (header included), type, sequence
// number, fragment total and fragment number counted from 1. All but the last carry a full
// payload, since the receiver derives a fragment's offset from its number.
std::vector<std::vector<uint8_t>> fib_sync_frag(uint8_t msg_type, uint32_t seq, const uint8_t* data, uint32_t len) {
  std::vector<std::vector<uint8_t>> out;
  // Rounds up: one byte more than a full payload gives two fragments, and an empty message gives
  // none.
  const uint32_t total = (len + FIB_SYNC_FRAG_PAYLOAD - 1) / FIB_SYNC_FRAG_PAYLOAD;
  for (uint32_t k = 1, off = 0; k <= total; k++) {
    const uint32_t n = len - off < FIB_SYNC_FRAG_PAYLOAD ? len - off : FIB_SYNC_FRAG_PAYLOAD;
    std::vector<uint8_t> d(FIB_SYNC_HDR_LEN + n);
    put16(d.data(), static_cast<uint16_t>(n + FIB_SYNC_HDR_LEN));
    put16(d.data() + 2, msg_type & 0x0f);
    put32(d.data() + 4, seq);
    d[8] = static_cast<uint8_t>(total);
    d[9] = static_cast<uint8_t>(k);
    memcpy(d.data() + FIB_SYNC_HDR_LEN, data + off, n);
    LOG_DEBUG("msg_type:%x, seq:%x, frag_total:%u, frag_seq:%u", msg_type, seq, total, k);
    out.push_back(std::move(d));
    off += n;
  }
  return out;
}

// Hashes the live items in table order. The server also sends deprecated items, and both ends skip
// them here, so their digests agree even after the server has compacted its table.
void fib_table_md5(const fib_table* t, uint8_t out[16]) {
  std::vector<uint8_t> b;
  b.reserve(FIB_SYNC_ITEM_LEN * t->item_num);
  for (uint32_t k = 0; k < t->item_num; k++) {
    if (t->items[k].is_deprecated) continue;
    uint8_t r[FIB_SYNC_ITEM_LEN];
    item_put(r, t->items[k]);
    b.insert(b.end(), r, r + FIB_SYNC_ITEM_LEN);
  }
  md5(b.data(), b.size(), out);
}

// Keeps the first occurrence of each id, in order: 3 5 3 7 5 becomes 3 5 7 and *num becomes 3. The
// kept part never overtakes the read position, so it works in place.
void delete_duplicates(dev_id_t* ids, uint32_t* num) {
  if (*num < 2) return;
  uint32_t j = 0;
  for (uint32_t i = 0; i < *num; i++) {
    bool seen = false;
    for (uint32_t k = 0; k < j && !seen; k++) seen = ids[k] == ids[i];
    if (!seen) ids[j++] = ids[i];
  }
  *num = j;
}

int fib_table_to_file(const fib_table* table, const char* path) {
  std::unique_ptr<VorFIB> fib(new VorFIB{});
  dev_id_t ids[VOR_FIB_DEV_IDS_MAX];
  uint32_t ids_num = 0;
  uint32_t skipped = 0;
  for (uint32_t k = 0; k < table->item_num; k++) {
    const fib_item& it = table->items[k];
    if (it.is_deprecated) continue;
    // One place stays for the multicast item.
    if (fib->items_num >= VOR_FIB_ITEMS_MAX - 1) {
      skipped++;
      continue;
    }
    VorFIBItem& f = fib->items[fib->items_num++];
    f.type = VOR_FIB_DEV;
    f.dev_id = it.dev_id;
    f.subnet = it.subnet;
    if (ids_num < VOR_FIB_DEV_IDS_MAX) ids[ids_num++] = it.dev_id;
  }
  if (skipped) LOG_ERROR("fib file holds %u items: %u left out", VOR_FIB_ITEMS_MAX - 1, skipped);
  delete_duplicates(ids, &ids_num);
  VorFIBItem& m = fib->items[fib->items_num++];
  m.type = VOR_FIB_MULTICAST;
  memcpy(m.dev_ids, ids, sizeof(dev_id_t) * ids_num);
  m.dev_ids_num = ids_num;
  m.subnet = {htonl(0xEF010101u), 32};
  JSON* json = object_to_json(fib.get(), &g_type_VorFIB);
  if (json == nullptr) return -1;
  format_converter_convert(&g_format_converter_VorFIB, json, g_format_converter_VorFIB.ver_max, 0);
  const int ret = json_dump_to_file(json, path);
  json_delete(json);
  return ret;
}

FibSyncNode* fib_sync_node_new(const FibSyncConfig& config) {
  auto* n = new FibSyncNode;
  n->config = config;
  n->last_tick = update_get_now_tick();
  if (config.is_server) {
    fib_table* t = n->fib.get();
    t->items[t->item_num++] = {false, config.local_dev_id, {0, 0}};
    for (uint32_t k = 0; k < config.lans.lans_num && k < FIB_SYNC_LANS_MAX; k++) {
      t->items[t->item_num++] = {false, config.local_dev_id, config.lans.subnets[k]};
    }
    LOG_DEBUG("fib.item_num %u", t->item_num);
    table_digest(n);
  } else {
    n->lans = config.lans;
    n->lans.dev_id = config.local_dev_id;
    n->lans.tun_ip = config.tun_ip;
    std::vector<uint8_t> b = lans_body(n->lans);
    // Computed once, as the subnets stay fixed for the node's life; each acknowledgement is
    // compared with it.
    md5(b.data(), b.size(), n->lans_info_md5);
    n->fib->item_num = 0;
  }
  return n;
}

// Checks and handles one datagram. -1 means refused; 0 also covers a message that is incomplete or
// not meant for this role, so it does not prove that something was handled. Replies are appended
// to `out` for the caller to send.
int fib_sync_node_recv(FibSyncNode* n, const uint8_t* buf, uint32_t len, in_addr_t src, int ifindex, tick32_t now,
                       std::vector<FibSyncSend>* out) {
  const int want = tun_ifindex(n);
  if (want == 0 || ifindex != want) {
    n->counters.wrong_interface++;
    return -1;
  }
  if (!n->config.is_server && src != n->config.tun_remote_ip) {
    n->counters.wrong_sender++;
    return -1;
  }
  if (len < FIB_SYNC_HDR_LEN || get16(buf) != len) {
    n->counters.bad_length++;
    LOG_NOTICE("receive len != msg length!!!");
    return -1;
  }
  if (len <= FIB_SYNC_HDR_LEN) {
    n->counters.bad_length++;
    LOG_NOTICE("receive len <= 10!!!");
    return -1;
  }
  const uint16_t word = get16(buf + 2);
  const uint8_t type = word & 0x0f;
  const bool for_server = type == MSG_TYPE_HEARTBEAT || type == MSG_TYPE_LAN_INFO;
  const bool for_client = type == MSG_TYPE_HEARTBEAT_ACK || type == MSG_TYPE_FIB;
  // The low 4 bits hold the type and the other 12 must be zero: 0x0012 has type 2 but is ignored.
  // A server takes heartbeats and LAN reports, a client acknowledgements and tables.
  if ((word >> 4) != 0 || (n->config.is_server ? !for_server : !for_client)) return 0;
  std::vector<uint8_t> msg;
  // A unique_lock, because the table case has to release it early; client_fib locks the same
  // non-recursive mutex and would otherwise block on itself.
  std::unique_lock<std::mutex> lock(n->mutex);
  if (!reassemble(n, type, get32(buf + 4), buf[8], buf[9], buf + FIB_SYNC_HDR_LEN, len - FIB_SYNC_HDR_LEN, src, now,
                  &msg)) {
    return 0;
  }
  const uint32_t mlen = static_cast<uint32_t>(msg.size());
  switch (type) {
    case MSG_TYPE_HEARTBEAT:
      return server_heartbeat(n, msg.data(), mlen, src, now, out);
    case MSG_TYPE_LAN_INFO:
      return server_lan_info(n, msg.data(), mlen, src, now);
    case MSG_TYPE_HEARTBEAT_ACK:
      if (mlen != kAckLen) {
        n->counters.bad_length++;
        return -1;
      }
      // Also turns pushing on again: when the server has dropped this client's record, its next
      // acknowledgement no longer matches and the subnets are reported anew.
      n->is_lans_need_push = memcmp(msg.data(), n->lans_info_md5, 16) != 0;
      LOG_DEBUG(n->is_lans_need_push ? "lans_md5 not same!, need push" : "lans_md5 same!, don't need push");
      return 0;
    default:
      // The table is checked and written without the node's lock (client_fib takes it to adopt).
      lock.unlock();
      return client_fib(n, msg.data(), mlen);
  }
}

void fib_sync_server_timer(FibSyncNode* n, tick32_t now) {
  std::lock_guard<std::mutex> lock(n->mutex);
  bool changed = false;
  for (size_t i = 0; i < n->list.size();) {
    const dev_id_t id = n->list[i];
    ClientInfo* c = n->clients2[id].get();
    // The signed difference survives a wrap of the tick: now 5 and last_tick 0xFFFFFFFB give 10
    // ticks.
    if (static_cast<int32_t>(now - c->last_tick) > static_cast<int32_t>(n->config.client_timeout_ticks)) {
      LOG_DEBUG("client[%u] offline, delete fib!", id);
      deprecate(n, id);
      if (c->client_dev_id != 0 && n->clients_num > 0) n->clients_num--;
      n->clients2[id].reset();
      // The next id moves into position i, hence no increment on this path.
      n->list.erase(n->list.begin() + static_cast<long>(i));
      changed = true;
      continue;
    }
    i++;
  }
  if (changed) table_digest(n);
  // Queued on each tick, even without a change, so the file is rewritten regularly.
  queue_dump(n);
}

// Builds what the client sends on each tick: a heartbeat, then the LAN report for as long as the
// server has not acknowledged these subnets. With the heartbeat first, the server normally has a
// record with a current tick when the report comes.
std::vector<FibSyncSend> fib_sync_client_talk(FibSyncNode* n) {
  std::vector<FibSyncSend> out;
  std::lock_guard<std::mutex> lock(n->mutex);
  std::vector<uint8_t> hb(kHeartbeatLen);
  put_ip(hb.data(), n->config.tun_ip);
  put16(hb.data() + 4, n->config.local_dev_id);
  memcpy(hb.data() + 6, n->heartbeat_md5, 16);
  out.push_back({n->config.tun_remote_ip, MSG_TYPE_HEARTBEAT, std::move(hb)});
  if (n->is_lans_need_push) out.push_back({n->config.tun_remote_ip, MSG_TYPE_LAN_INFO, lans_body(n->lans)});
  return out;
}

void fib_sync_node_set_ifindex_for_test(FibSyncNode* n, int ifindex) { n->ifindex_for_test = ifindex; }

const FibSyncCounters& fib_sync_node_counters(const FibSyncNode* n) { return n->counters; }

// The caller owns the copy and frees it with fib_table_delete.
fib_table* fib_sync_node_table_copy(FibSyncNode* n) {
  std::lock_guard<std::mutex> lock(n->mutex);
  auto* t = new fib_table;
  t->item_num = n->fib->item_num;
  memcpy(t->items, n->fib->items, sizeof(fib_item) * n->fib->item_num);
  return t;
}
void fib_table_delete(fib_table* t) { delete t; }

int fib_sync_node_start(FibSyncNode* n) {
  n->fd = udp_socket(n->config.bind_ip, n->config.is_server ? n->config.server_port : n->config.client_port);
  n->send_fd = udp_socket(INADDR_ANY, 0);
  n->stop_fd = eventfd(0, EFD_CLOEXEC);
  if (n->fd < 0 || n->send_fd < 0 || n->stop_fd < 0) {
    // Resetting the descriptors to -1 matters because the caller still deletes the node, which
    // would otherwise close them a second time.
    for (int* fd : {&n->fd, &n->send_fd, &n->stop_fd}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    return -1;
  }
  n->threads.emplace_back(listen_thread, n);
  if (n->config.is_server) {
    n->threads.emplace_back(server_talk_thread, n);
    n->threads.emplace_back(dump_thread, n);
  } else {
    n->threads.emplace_back(client_talk_thread, n);
  }
  return 0;
}

// Stops the threads, joins them, and then closes the descriptors and frees the node, which the
// threads use until they end. A node that was not started has no threads and can be deleted the
// same way.
void fib_sync_node_delete(FibSyncNode* n) {
  if (n == nullptr) return;
  if (n->stop_fd >= 0) {
    // The event is not read back, so it stays readable and wakes each thread that polls it; on a
    // client these are two. Threads waiting on the condition variable are stopped by the flag
    // below.
    uint64_t one = 1;
    if (write(n->stop_fd, &one, sizeof one) != sizeof one) LOG_ERROR("fib sync stop failed");
  }
  {
    std::lock_guard<std::mutex> lock(n->queue_mutex);
    n->stopping = true;
    n->queue_cv.notify_all();
  }
  for (std::thread& t : n->threads) t.join();
  for (int fd : {n->fd, n->send_fd, n->stop_fd}) {
    if (fd >= 0) close(fd);
  }
  delete n;
}

int fib_sync_config_read(const char* path, FibSyncConfig* config) {
  JSONPtr json(json_parse_from_file(path));
  if (!json) {
    LOG_NOTICE("fib_sync.json not found!");
    return -1;
  }
  JSON* full = json_object_get(json.get(), "full_auto_sync");
  if (full == nullptr) {
    LOG_ERROR("fib_sync_json is not a json");
    return -1;
  }
  LOG_NOTICE("full_auto_sync %u", json_is_bool(full) && json_bool_get(full) ? 1u : 0u);
  // A disabled feature returns -1 like an unreadable file, so fib_sync_init creates no node.
  if (!json_is_bool(full) || !json_bool_get(full)) return -1;
  JSON* names = json_object_get(json.get(), "lans_name");
  if (!json_is_array(names)) {
    LOG_ERROR("lans_name_json is not a json");
    return -1;
  }
  config->lans.lans_num = 0;
  for (uint32_t i = 0; i < json_array_length(names); i++) {
    JSON* ifname = json_object_get(json_array_get(names, i), "ifname");
    if (!json_is_string(ifname)) {
      LOG_ERROR("ifname is not string");
      return -1;
    }
    NetDevInfo info{};
    // An interface that cannot be read or has no address is left out and the rest are kept,
    // whereas a malformed entry above ends the whole read.
    if (net_dev_info_from(&info, json_string_get(ifname)) != 0 || info.ips.ips_num == 0) {
      LOG_ERROR("fib_sync get lan_info fail!!!");
      continue;
    }
    if (config->lans.lans_num >= FIB_SYNC_LANS_MAX) {
      LOG_ERROR("fib_sync: more than %u LAN subnets, %s left out", FIB_SYNC_LANS_MAX, json_string_get(ifname));
      continue;
    }
    const uint32_t len = info.ips.netmask_lens[0];
    config->lans.subnets[config->lans.lans_num++] = {info.ips.ips[0] & netmask_from_len(len), len};
  }
  return 0;
}

int fib_sync_init(const VorBondConfigInfo* vorbond, const char* path) {
  FibSyncConfig c;
  c.is_server = g_agg_role == AGG_ROLE_SERVER;
  LOG_NOTICE(c.is_server ? "node is: server" : "node is: client");
  if (fib_sync_config_read(path, &c) != 0) return -1;
  c.local_dev_id = g_info.local_dev_id;
  c.remote_dev_id = g_info.remote_dev_id;
  c.tun_ip = g_info.tun_ip;
  c.tun_remote_ip = g_info.tun_remote_ip;
  if (vorbond->lan_mod.lans_num > 0) {
    c.tun_subnet = vorbond->lan_mod.lans[0].tun.subnet;
    snprintf(c.tun_ifname, sizeof c.tun_ifname, "%s", vorbond->lan_mod.lans[0].tun.ifname);
  }
  FibSyncNode* n = fib_sync_node_new(c);
  if (fib_sync_node_start(n) != 0) {
    fib_sync_node_delete(n);
    return -1;
  }
  g_node = n;
  return 0;
}

// Does nothing when no node is running, since fib_sync_node_delete accepts null; clearing the
// pointer makes a second call harmless.
void fib_sync_stop() {
  fib_sync_node_delete(g_node);
  g_node = nullptr;
}
