// Fuzzes the receivers of the forwarding-table synchronisation: one server and one client
// node take a stream of datagrams (fragments, reassembly, every message kind), from their
// accepted senders on the tunnel interface, with the ticks moving on.  What the server
// answers is fed to the client, so the client's table check sees the server's own output.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Report/FibSync.h"

namespace {

constexpr int kTun = 3;
FibSyncNode* g_server;
FibSyncNode* g_client;

void setup() {
  char tmpl[] = "/tmp/fib-sync-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  FibSyncConfig c;
  subnet_from_str(&c.tun_subnet, "172.16.0.0/16");
  c.tun_remote_ip = inet_addr("172.16.0.1");
  c.remote_dev_id = 1;
  c.local_dev_id = 2;
  c.tun_ip = inet_addr("172.16.0.2");
  c.fib_path = std::string(tmpl) + "/client.json";
  g_client = fib_sync_node_new(c);
  c.is_server = true;
  c.local_dev_id = 1;
  c.tun_ip = c.tun_remote_ip;
  c.fib_path = std::string(tmpl) + "/server.json";
  g_server = fib_sync_node_new(c);
  fib_sync_node_set_ifindex_for_test(g_server, kTun);
  fib_sync_node_set_ifindex_for_test(g_client, kTun);
}

}  // namespace

// Input: records of [1 byte: bits 0-6 sender host id for the server (0: the client node
// gets it from the server), bit 7 wrong interface][2 bytes length][datagram].
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (setup(), true);
  (void)once;
  static tick32_t now = 1000000;
  size_t off = 0;
  while (off + 3 <= size) {
    const uint8_t who = data[off];
    const uint32_t len = static_cast<uint32_t>(data[off + 1] | data[off + 2] << 8);
    off += 3;
    if (len > 1024 || off + len > size) break;
    // An exact-size copy, so that any read past the datagram is caught.
    std::vector<uint8_t> d(data + off, data + off + len);
    off += len;
    const int ifindex = (who & 0x80) ? kTun + 1 : kTun;
    const uint32_t host = who & 0x7f;
    std::vector<FibSyncSend> out;
    if (host == 0) {
      fib_sync_node_recv(g_client, d.data(), len, inet_addr("172.16.0.1"), ifindex, now, &out);
    } else {
      fib_sync_node_recv(g_server, d.data(), len, htonl(0xac100000u | host), ifindex, now, &out);
      for (const FibSyncSend& s : out) {
        for (const auto& f : fib_sync_frag(s.msg_type, 1, s.body.data(), static_cast<uint32_t>(s.body.size()))) {
          std::vector<FibSyncSend> none;
          fib_sync_node_recv(g_client, f.data(), static_cast<uint32_t>(f.size()), inet_addr("172.16.0.1"), kTun, now, &none);
        }
      }
    }
    now += 20000;
    if ((now / 20000) % 8 == 0) fib_sync_server_timer(g_server, now);
  }
  return 0;
}
