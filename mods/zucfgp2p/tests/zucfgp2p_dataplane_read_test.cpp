// What the management side writes to fib.json, the data plane reads: a table saved by
// zucfgp2p ("routes" with "subnet_ip" and "netmask_len") passes the data plane's repair and
// strict read with the same routes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "VorRouter/VorFIB.h"
#include "tempfix/temp_fixture.h"
#include "zucfgp2p/p2p.h"

namespace {

TEST(Zucfgp2pDataPlaneRead, SavedTableIsReadBack) {
  vortest::TempRoot root;
  root.Write("var/vor/fib.json", R"({"routes": [
    {"type": "DEV", "dev_id": 3, "subnet_ip": "0.0.0.0", "netmask_len": 0},
    {"type": "MULTICAST", "dev_ids": [2, 4], "subnet_ip": "239.1.1.1", "netmask_len": 32},
    {"type": "DEV", "dev_id": 5, "alias": "office", "subnet_ip": "192.168.10.0", "netmask_len": 24}]})");
  zucfgp2p::P2PConfig c = zucfgp2p::P2PConfig::New();
  c.fib_path = root.Path("var/vor/fib.json");
  c.sync_path = root.Path("var/vor/fib_sync.json");
  ASSERT_FALSE(c.Load());
  ASSERT_FALSE(c.Save());
  c.Unload();

  VorFIBReader reader;
  reader.dev_id = 9;
  reader.router = nullptr;
  reader.path = c.fib_path;
  reader.effective_path = root.Path("run/fib.json");
  auto fib = std::make_unique<VorFIB>();
  ASSERT_EQ(vor_fib_read_pass(&reader, fib.get()), VOR_FIB_PASS_OK) << root.Read("run/fib.json");
  ASSERT_EQ(fib->items_num, 3u) << root.Read("var/vor/fib.json");
  EXPECT_EQ(fib->items[0].type, VOR_FIB_DEV);
  EXPECT_EQ(fib->items[0].dev_id, 3);
  EXPECT_EQ(fib->items[0].subnet.netmask_len, 0u);
  EXPECT_EQ(fib->items[1].type, VOR_FIB_MULTICAST);
  EXPECT_EQ(fib->items[1].dev_ids_num, 2u);
  EXPECT_EQ(fib->items[2].dev_id, 5);
  EXPECT_EQ(fib->items[2].subnet.ip, inet_addr("192.168.10.0"));
  EXPECT_EQ(fib->items[2].subnet.netmask_len, 24u);
}

}  // namespace
