// Forwarding-table synchronisation in-process: a server and a client node exchange their
// datagrams through the wire functions with explicit ticks; the written files are read back
// by the router's forwarding-table reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "Report/FibSync.h"
#include "Report/tests/fib_file_reader.h"
#include "VorRouter/VorFIB.h"
#include "tempfix/temp_fixture.h"

namespace {

// Two nodes that are never started here, a server and a client, are driven by hand: what one wants
// to send is cut into datagrams, passed to the other's receive function, and the answers go back
// the same way. A node must be given the tunnel interface's index first, since datagrams arriving
// on another index are refused. Results are checked as return codes, as answers to send, and as
// the forwarding table rendered to text, both from memory and from the written file. Separate
// tests pin the fragment bytes, the duplicate removal and the largest device id.
constexpr int kTun = 7;  // the tunnel interface's index in these tests

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value; a bad text is therefore reported and the test goes on.
SubNet sn(const char* text) {
  SubNet s{};
  EXPECT_EQ(subnet_from_str(&s, text), 0) << text;
  return s;
}
in_addr_t ip(const char* text) { return inet_addr(text); }

// Owns both nodes and the directory their files go to. `now` is the only clock the nodes see and
// stands still unless a test moves it, so timeouts can be checked to the tick.
struct FibSyncPair : ::testing::Test {
  vortest::TempDir tmp;
  FibSyncNode* server = nullptr;
  FibSyncNode* client = nullptr;
  tick32_t now = 1000000;

  FibSyncConfig Base(bool is_server, dev_id_t own, dev_id_t peer) {
    FibSyncConfig c;
    c.is_server = is_server;
    c.local_dev_id = own;
    c.remote_dev_id = peer;
    c.tun_subnet = sn("172.16.0.0/16");
    c.tun_ip = htonl(ntohl(ip("172.16.0.0")) + own);
    c.tun_remote_ip = htonl(ntohl(ip("172.16.0.0")) + peer);
    c.fib_path = tmp / (is_server ? "server_fib.json" : "client_fib.json");
    return c;
  }
  void SetUp() override {
    FibSyncConfig s = Base(true, 1, 0);
    s.lans.lans_num = 1;
    s.lans.subnets[0] = sn("192.168.1.0/24");
    server = fib_sync_node_new(s);
    fib_sync_node_set_ifindex_for_test(server, kTun);
    NewClient({"192.168.2.0/24", "10.1.0.0/16"});
  }
  // Replaces the client by a fresh node with the same id and address, so to the server it is the
  // same device with other LANs. The first call, from SetUp, passes a null client to the delete.
  void NewClient(const std::vector<const char*>& lans) {
    fib_sync_node_delete(client);
    FibSyncConfig c = Base(false, 2, 1);
    for (const char* l : lans) c.lans.subnets[c.lans.lans_num++] = sn(l);
    client = fib_sync_node_new(c);
    fib_sync_node_set_ifindex_for_test(client, kTun);
  }
  // Runs before the fixture's members are destroyed, so the nodes are gone before their directory.
  void TearDown() override {
    fib_sync_node_delete(server);
    fib_sync_node_delete(client);
  }
  // Delivers datagrams to `to` from `src`; returns what `to` wants to send.
  std::vector<FibSyncSend> Deliver(FibSyncNode* to, const std::vector<FibSyncSend>& sends, in_addr_t src,
                                   int* results = nullptr) {
    // Only the message type and body of each entry are used; the caller names the sender through
    // `src`, which is how tests forge one.
    std::vector<FibSyncSend> out;
    for (const FibSyncSend& s : sends) {
      for (const auto& d : fib_sync_frag(s.msg_type, 77, s.body.data(), static_cast<uint32_t>(s.body.size()))) {
        int r = fib_sync_node_recv(to, d.data(), static_cast<uint32_t>(d.size()), src, kTun, now, &out);
        // The codes are summed, one per datagram, so the caller must start from 0: one refusal
        // gives -1, two give -2.
        if (results) *results += r;
      }
    }
    return out;
  }
  // One client cycle: heartbeat (and LAN report), the server's answers delivered back.
  std::vector<FibSyncSend> Cycle() {
    // The client's messages go in the order it lists them, heartbeat before LAN report, so a table
    // in the answers does not yet hold that report's routes.
    std::vector<FibSyncSend> answers = Deliver(server, fib_sync_client_talk(client), ip("172.16.0.2"));
    Deliver(client, answers, ip("172.16.0.1"));
    return answers;
  }
  static std::vector<std::string> Items(const fib_table* t) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < t->item_num; i++) {
      char s[SUBNET_STR_SIZE];
      // A leading "x" marks a withdrawn item. Such items keep their place in the table but are
      // left out of the file.
      out.push_back(std::string(t->items[i].is_deprecated ? "x" : "") + std::to_string(t->items[i].dev_id) + ":" +
                    subnet_to_str(&t->items[i].subnet, s, sizeof s));
    }
    return out;
  }
  std::vector<std::string> Table(FibSyncNode* n) {
    // The copy belongs to the caller, and the texts are built before it is deleted.
    fib_table* t = fib_sync_node_table_copy(n);
    std::vector<std::string> out = Items(t);
    fib_table_delete(t);
    return out;
  }
  std::vector<std::string> File(const std::string& path) { return fib_file_items(path, tmp / "effective.json"); }
};

using Strings = std::vector<std::string>;

TEST(FibSyncWire, FragmentsCarryOneSeqAndTheirNumbers) {
  std::vector<uint8_t> body(1001, 0xab);
  auto one = fib_sync_frag(MSG_TYPE_FIB, 5, body.data(), 1000);
  // 1000 body bytes are the most one datagram carries; with the 10-byte header that makes 1010.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 1010u);
  auto two = fib_sync_frag(MSG_TYPE_FIB, 5, body.data(), 1001);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 1010u);
  EXPECT_EQ(two[1].size(), 11u);
  // Little-endian length including the header (0x03f2 = 1010, then 0x000b = 11), the message type,
  // four bytes of sequence number, the fragment count, and the fragment's number counted from 1.
  const std::vector<uint8_t> hdr1{0xf2, 0x03, 0x03, 0x00, 5, 0, 0, 0, 2, 1};
  const std::vector<uint8_t> hdr2{0x0b, 0x00, 0x03, 0x00, 5, 0, 0, 0, 2, 2};
  EXPECT_EQ(std::vector<uint8_t>(two[0].begin(), two[0].begin() + 10), hdr1);
  EXPECT_EQ(std::vector<uint8_t>(two[1].begin(), two[1].begin() + 10), hdr2);
  EXPECT_TRUE(fib_sync_frag(MSG_TYPE_FIB, 5, body.data(), 0).empty());
}

TEST(FibSyncWire, DeleteDuplicatesKeepsFirstOccurrences) {
  dev_id_t ids[] = {3, 1, 3, 2, 1, 5};
  uint32_t n = 6;
  // Works in place: `n` goes in as the length and comes back as the number kept, with the order of
  // first appearance preserved.
  delete_duplicates(ids, &n);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(std::vector<dev_id_t>(ids, ids + n), (std::vector<dev_id_t>{3, 1, 2, 5}));
}

TEST_F(FibSyncPair, ServerStartsWithItsDefaultRouteAndLans) {
  EXPECT_EQ(Table(server), (Strings{"1:0.0.0.0/0", "1:192.168.1.0/24"}));
}

TEST_F(FibSyncPair, ACycleBringsTheTableToTheClientAndItsFile) {
  // A new client's digest is zero: the first heartbeat gets the ACK and the table.
  std::vector<FibSyncSend> a = Cycle();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].msg_type, MSG_TYPE_HEARTBEAT_ACK);
  EXPECT_EQ(a[1].msg_type, MSG_TYPE_FIB);
  const Strings table{"1:0.0.0.0/0", "1:192.168.1.0/24", "2:192.168.2.0/24", "2:10.1.0.0/16"};
  EXPECT_EQ(Table(server), table);
  // The table went out before the LAN report changed it; the next cycle brings the new one.
  a = Cycle();
  EXPECT_EQ(Table(client), table);
  // Up to date: only the ACK, which carries the client's own LAN digest (no more pushing).
  a = Cycle();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(fib_sync_client_talk(client).size(), 1u);
  // The file has one item more than the table: a multicast route listing the devices that have
  // routes.
  const Strings file{"1:0.0.0.0/0", "1:192.168.1.0/24", "2:192.168.2.0/24", "2:10.1.0.0/16", "1,2:239.1.1.1/32"};
  EXPECT_EQ(File(tmp / "client_fib.json"), file);
  // The client wrote its file on receiving the table; the server's is written here by hand from a
  // copy, and must read back the same.
  fib_table* copy = fib_sync_node_table_copy(server);
  ASSERT_EQ(fib_table_to_file(copy, (tmp / "server_fib.json").c_str()), 0);
  fib_table_delete(copy);
  EXPECT_EQ(File(tmp / "server_fib.json"), file);
}

TEST_F(FibSyncPair, AChangedLanReportReplacesTheClientsItems) {
  Cycle();
  Cycle();
  NewClient({"192.168.3.0/24"});
  Cycle();
  Cycle();
  // The old LANs are marked and the new one is appended, so the table grows from four items to
  // five while the file shrinks to the live routes.
  const Strings table{"1:0.0.0.0/0", "1:192.168.1.0/24", "x2:192.168.2.0/24", "x2:10.1.0.0/16", "2:192.168.3.0/24"};
  EXPECT_EQ(Table(server), table);
  EXPECT_EQ(Table(client), table);
  EXPECT_EQ(File(tmp / "client_fib.json"), (Strings{"1:0.0.0.0/0", "1:192.168.1.0/24", "2:192.168.3.0/24", "1,2:239.1.1.1/32"}));
}

TEST_F(FibSyncPair, ASilentClientIsRemovedByTheTimer) {
  Cycle();
  // The limit is exclusive: silence of exactly the timeout still counts as alive, one tick more
  // does not.
  fib_sync_server_timer(server, now + FIB_SYNC_CLIENT_TIMEOUT_TICKS);  // not yet
  EXPECT_EQ(Table(server).size(), 4u);
  fib_sync_server_timer(server, now + FIB_SYNC_CLIENT_TIMEOUT_TICKS + 1);
  EXPECT_EQ(Table(server), (Strings{"1:0.0.0.0/0", "1:192.168.1.0/24", "x2:192.168.2.0/24", "x2:10.1.0.0/16"}));
  // It comes back with its LAN report.
  now += FIB_SYNC_CLIENT_TIMEOUT_TICKS + 2;
  Cycle();
  // The returning client's two routes are added anew beside its two withdrawn ones: 2 + 2 + 2.
  EXPECT_EQ(Table(server).size(), 6u);
}

// A table of more than 90 items needs several datagrams; many clients, each one subnet.
TEST_F(FibSyncPair, ALargeTableArrivesInFragmentsInAnyOrder) {
  for (uint32_t id = 3; id < 103; id++) {
    const in_addr_t src = htonl(ntohl(ip("172.16.0.0")) + id);
    std::vector<uint8_t> lan(18);
    lan[0] = id & 0xff;
    lan[1] = id >> 8;
    memcpy(&lan[2], &src, 4);
    lan[6] = 1;
    const in_addr_t net = htonl(0x0a000000u | id << 8);  // 10.0.<id>.0/24
    memcpy(&lan[10], &net, 4);
    lan[14] = 24;
    std::vector<FibSyncSend> none = Deliver(server, {{0, MSG_TYPE_LAN_INFO, lan}}, src);
    EXPECT_TRUE(none.empty());
  }
  const Strings sent = Table(server);
  // The server's own two items plus one for each of the ids 3 to 102.
  ASSERT_EQ(sent.size(), 102u);
  // The table is answered to the heartbeat, before client 2's own LANs are added, so it still
  // equals `sent`.
  std::vector<FibSyncSend> answers = Deliver(server, fib_sync_client_talk(client), ip("172.16.0.2"));
  ASSERT_EQ(answers.size(), 2u);
  auto frags = fib_sync_frag(MSG_TYPE_FIB, 9, answers[1].body.data(), static_cast<uint32_t>(answers[1].body.size()));
  ASSERT_EQ(frags.size(), 2u);
  std::vector<FibSyncSend> out;
  // The last fragment first, and a repeated one in between.
  EXPECT_EQ(fib_sync_node_recv(client, frags[1].data(), frags[1].size(), ip("172.16.0.1"), kTun, now, &out), 0);
  EXPECT_EQ(fib_sync_node_recv(client, frags[1].data(), frags[1].size(), ip("172.16.0.1"), kTun, now, &out), 0);
  // The repeated fragment must not count as the missing one; the table stays empty until fragment
  // 1 arrives.
  EXPECT_EQ(Table(client).size(), 0u);
  EXPECT_EQ(fib_sync_node_recv(client, frags[0].data(), frags[0].size(), ip("172.16.0.1"), kTun, now, &out), 0);
  EXPECT_EQ(Table(client), sent);
  EXPECT_EQ(fib_sync_node_counters(client).reassembled.load(), 1u);
  EXPECT_EQ(File(tmp / "client_fib.json").size(), 103u);
}

TEST_F(FibSyncPair, RefusedDatagrams) {
  // Builds a LAN report: id in two little-endian bytes, address at 2, subnet count at 6, then 8
  // bytes per subnet from offset 10. `extra` appends bytes so that the length no longer matches
  // the count.
  auto lan_report = [](dev_id_t id, const char* src, std::vector<const char*> subnets, int extra = 0) {
    std::vector<uint8_t> b(10 + 8 * subnets.size() + extra);
    b[0] = id & 0xff;
    b[1] = id >> 8;
    const in_addr_t s = inet_addr(src);
    memcpy(&b[2], &s, 4);
    b[6] = static_cast<uint8_t>(subnets.size());
    for (size_t k = 0; k < subnets.size(); k++) {
      SubNet n = sn(subnets[k]);
      memcpy(&b[10 + 8 * k], &n.ip, 4);
      b[14 + 8 * k] = static_cast<uint8_t>(n.netmask_len);
    }
    return FibSyncSend{0, MSG_TYPE_LAN_INFO, b};
  };
  struct Case {
    const char* what;
    FibSyncSend send;
    const char* src;
  } cases[] = {
      {"default route", lan_report(5, "172.16.0.5", {"0.0.0.0/0"}), "172.16.0.5"},
      {"tunnel subnet", lan_report(5, "172.16.0.5", {"172.16.0.0/16"}), "172.16.0.5"},
      {"inside the tunnel subnet", lan_report(5, "172.16.0.5", {"172.16.9.0/24"}), "172.16.0.5"},
      {"multicast", lan_report(5, "172.16.0.5", {"239.1.1.0/24"}), "172.16.0.5"},
      {"host bits", lan_report(5, "172.16.0.5", {"192.168.7.1/24"}), "172.16.0.5"},
      {"length", lan_report(5, "172.16.0.5", {"192.168.7.0/24"}, 3), "172.16.0.5"},
      {"other device's address", lan_report(5, "172.16.0.6", {"192.168.7.0/24"}), "172.16.0.6"},
      {"sender is not its address", lan_report(5, "172.16.0.5", {"192.168.7.0/24"}), "172.16.0.6"},
      {"outside the tunnel subnet", lan_report(5, "10.9.9.9", {"192.168.7.0/24"}), "10.9.9.9"},
  };
  // Each case is a single datagram, so exactly -1 is expected.
  for (const Case& c : cases) {
    int r = 0;
    Deliver(server, {c.send}, ip(c.src), &r);
    EXPECT_EQ(r, -1) << c.what;
  }
  std::vector<uint8_t> many(10 + 8 * 17);
  many[6] = 17;
  int r = 0;
  Deliver(server, {{0, MSG_TYPE_LAN_INFO, many}}, ip("172.16.0.5"), &r);
  EXPECT_EQ(r, -1);
  // Still the server's own two items: no refused report left a route behind.
  EXPECT_EQ(Table(server).size(), 2u);
  // The wrong interface, a short datagram, msg_len not the length.
  std::vector<FibSyncSend> out;
  // A valid heartbeat of 10 + 22 = 32 bytes; each call below spoils just one thing about it.
  auto hb = fib_sync_frag(MSG_TYPE_HEARTBEAT, 1, fib_sync_client_talk(client)[0].body.data(), 22)[0];
  EXPECT_EQ(fib_sync_node_recv(server, hb.data(), hb.size(), ip("172.16.0.2"), kTun + 1, now, &out), -1);
  EXPECT_EQ(fib_sync_node_recv(server, hb.data(), 10, ip("172.16.0.2"), kTun, now, &out), -1);
  EXPECT_EQ(fib_sync_node_recv(server, hb.data(), hb.size() - 1, ip("172.16.0.2"), kTun, now, &out), -1);
  EXPECT_TRUE(out.empty());
  // A client takes tables only from the server's address, and refuses multicast items.
  std::vector<FibSyncSend> a = Deliver(server, fib_sync_client_talk(client), ip("172.16.0.2"));
  r = 0;
  Deliver(client, a, ip("172.16.0.9"), &r);
  // Both the ACK and the table are refused, -1 each.
  EXPECT_EQ(r, -2);
  std::vector<uint8_t> bad{1, 0, 0, 0, 0, 1, 0};
  const in_addr_t mc = inet_addr("224.0.0.0");
  bad.insert(bad.end(), reinterpret_cast<const uint8_t*>(&mc), reinterpret_cast<const uint8_t*>(&mc) + 4);
  bad.insert(bad.end(), {4, 0, 0, 0});
  r = 0;
  Deliver(client, {{0, MSG_TYPE_FIB, bad}}, ip("172.16.0.1"), &r);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(Table(client).size(), 0u);
}

// Every valid device id has a client slot, 65535 included.
TEST(FibSyncIds, TheLargestDeviceIdHasASlot) {
  vortest::TempDir tmp;
  FibSyncConfig c;
  c.is_server = true;
  c.local_dev_id = 1;
  c.tun_subnet = sn("10.0.0.0/8");
  c.fib_path = tmp / "fib.json";
  FibSyncNode* server = fib_sync_node_new(c);
  fib_sync_node_set_ifindex_for_test(server, kTun);
  const in_addr_t src = inet_addr("10.0.255.255");
  std::vector<uint8_t> hb(22);
  hb[4] = hb[5] = 0xff;
  memcpy(hb.data(), &src, 4);
  std::vector<FibSyncSend> out;
  auto d = fib_sync_frag(MSG_TYPE_HEARTBEAT, 1, hb.data(), 22)[0];
  EXPECT_EQ(fib_sync_node_recv(server, d.data(), d.size(), src, kTun, 5, &out), 0);
  // The ACK and the table, as for any new client whose digest is zero.
  EXPECT_EQ(out.size(), 2u);
  fib_sync_node_delete(server);
}

}  // namespace
