/*
 * Exercises the forwarding table editor on files under a temporary root, with systemctl calls
 * recorded instead of carried out. The tests load a table, change it through the saving methods
 * and compare the written text, then check which calls restart the service and which do not.
 * Others cover refused and failing input, and one runs a reader thread against repeated saves to
 * show that a replacement is seen whole or not at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tempfix/editor_fixture.h"
#include "tempfix/temp_fixture.h"
#include "zucfgp2p/p2p.h"

namespace zucfgp2p {
namespace {


// The user route stands between the two system routes, so the reordering done by Save is visible.
const char kTable[] = R"({"routes": [
  {"type": "DEV", "dev_id": 3, "subnet_ip": "0.0.0.0", "netmask_len": 0},
  {"type": "DEV", "dev_id": 5, "alias": "office", "subnet_ip": "192.168.10.0", "netmask_len": 24},
  {"type": "MULTICAST", "dev_ids": [2, 4], "subnet_ip": "239.1.1.1", "netmask_len": 32}
]})";

class P2PTest : public vortest::EditorTest {
 protected:
  P2PConfig Make() {
    return NewEditor<P2PConfig>(File(&P2PConfig::fib_path, "var/vor/fib.json"),
                                File(&P2PConfig::sync_path, "var/vor/fib_sync.json"));
  }
};

TEST_F(P2PTest, SystemRoutesFirstThenUserRoutes) {
  root.Write("var/vor/fib.json", kTable);
  P2PConfig c = Make();
  ASSERT_FALSE(c.Load());
  // After Load only the user route is listed; the other two are held back as system routes.
  ASSERT_EQ(c.Routes.size(), 1u);
  EXPECT_EQ(c.Routes[0].alias, "office");
  EXPECT_FALSE(c.sync.full_auto_sync);
  ASSERT_FALSE(c.Save());
  c.Unload();
  // "office" has moved to the end. The multicast route has no dev_id because 0 is not written,
  // while empty dev_ids and alias are written out.
  EXPECT_EQ(root.Read("var/vor/fib.json"), R"({
  "routes": [
    {
      "type": "DEV",
      "dev_id": 3,
      "dev_ids": [],
      "alias": "",
      "subnet_ip": "0.0.0.0",
      "netmask_len": 0
    },
    {
      "type": "MULTICAST",
      "dev_ids": [
        2,
        4
      ],
      "alias": "",
      "subnet_ip": "239.1.1.1",
      "netmask_len": 32
    },
    {
      "type": "DEV",
      "dev_id": 5,
      "dev_ids": [],
      "alias": "office",
      "subnet_ip": "192.168.10.0",
      "netmask_len": 24
    }
  ]
})");
  // fib_sync.json did not exist; the save creates it.
  EXPECT_EQ(root.Read("var/vor/fib_sync.json"), "{\n  \"full_auto_sync\": false,\n  \"lans_name\": []\n}");
  EXPECT_EQ(root.Mode("var/vor/fib_sync.json"), 0644u);
  EXPECT_EQ(root.Mode("var/vor/fib.json"), 0644u);
  // Save alone does not touch the service.
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(P2PTest, MulticastRouteAddedLowerCaseDevKeptUnknownMembersKept) {
  // The route's type is in lower case, and version and metric are members the editor does not
  // know.
  root.Write("var/vor/fib.json",
             R"({"version": 2, "routes": [{"type": "dev", "dev_id": 9, "subnet_ip": "10.1.0.0", "netmask_len": 16, "metric": 1.50}]})");
  P2PConfig c = Make();
  ASSERT_FALSE(c.Load());
  EXPECT_TRUE(c.Routes.empty());  // "dev" is not a user route
  // The table had no multicast route, so this one was added in memory by Load; it reaches the file
  // with the Save below.
  Route m = c.VxlanMulticastRoute();
  EXPECT_TRUE(isVxlanRoute(m));
  EXPECT_TRUE(m.dev_ids.empty());
  ASSERT_FALSE(c.Save());
  c.Unload();
  // Unknown members come after the known ones at their own level. Numbers are kept by value and
  // not by spelling: 1.50 is written as 1.5.
  EXPECT_EQ(root.Read("var/vor/fib.json"), R"({
  "routes": [
    {
      "type": "dev",
      "dev_id": 9,
      "dev_ids": [],
      "alias": "",
      "subnet_ip": "10.1.0.0",
      "netmask_len": 16,
      "metric": 1.5
    },
    {
      "type": "MULTICAST",
      "dev_ids": [],
      "alias": "",
      "subnet_ip": "239.1.1.1",
      "netmask_len": 32
    }
  ],
  "version": 2
})");
}

TEST_F(P2PTest, HostRouteAndMulticastDevicesWithoutRestart) {
  root.Write("var/vor/fib.json", kTable);
  P2PConfig c = Make();
  ASSERT_FALSE(c.Load());
  ASSERT_FALSE(c.SaveDevIDToHostRoute(7));
  EXPECT_NE(root.Read("var/vor/fib.json").find("\"dev_id\": 7,\n      \"dev_ids\": [],\n      \"alias\": \"\",\n      \"subnet_ip\": \"0.0.0.0\""),
            std::string::npos);
  // Passing 0 takes the member out of the file altogether.
  ASSERT_FALSE(c.SaveDevIDToHostRoute(0));
  EXPECT_EQ(root.Read("var/vor/fib.json").find("\"dev_id\": 7"), std::string::npos);
  // Each save rebuilds Routes with the system routes first, so index 0 is now the default route
  // and no longer "office".
  EXPECT_EQ(c.Routes[0].dev_id, 0u);
  ASSERT_FALSE(c.SaveDevIDsToMulticastRoute({3, 5, 9}));
  EXPECT_EQ(c.VxlanMulticastRoute().dev_ids, (std::vector<uint32_t>{3, 5, 9}));
  // An empty list clears the devices but keeps the route.
  ASSERT_FALSE(c.SaveDevIDsToMulticastRoute({}));
  EXPECT_TRUE(c.VxlanMulticastRoute().dev_ids.empty());
  c.Unload();
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(P2PTest, SaveConfigReplacesUserRoutesAndSyncAndRestarts) {
  root.Write("var/vor/fib.json", kTable);
  root.Write("var/vor/fib_sync.json", R"({"full_auto_sync": true, "lans_name": [{"ifname": "br-lan0"}]})");
  P2PConfig c = Make();
  ASSERT_FALSE(c.Load());
  EXPECT_TRUE(c.sync.full_auto_sync);
  // Only carries values: it is never loaded, so it takes no lock and needs no file.
  P2PConfig given = P2PConfig::New();
  Route r;
  r.type = "DEV";
  r.dev_id = 171;
  // Has host bits under its /24 and must come back unchanged, as the editor does not mask subnets.
  r.subnet_ip = "192.168.20.7";
  r.netmask_len = 24;
  given.Routes = {r};
  given.sync.full_auto_sync = false;
  ASSERT_FALSE(c.SaveConfig(given));
  c.Unload();
  // Works only because c was unloaded first: both objects load under the same module lock.
  P2PConfig back = Make();
  ASSERT_FALSE(back.Load());
  back.Unload();
  EXPECT_EQ(back.Routes, std::vector<Route>{r});
  // Equality with the defaults shows that the stored br-lan0 entry is gone as well as the switch.
  EXPECT_EQ(back.sync, Sync{});
  // The system routes survive the replacement of the user routes.
  EXPECT_EQ(back.VxlanMulticastRoute().dev_ids, (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(systemctl.Calls().back(), "restart vorbond.service");
}

TEST_F(P2PTest, NewerItemsFormIsNeverOverwritten) {
  const std::string items = R"({"items": [{"type": "DEV", "dev_id": 5, "subnet": "10.2.0.0/16"}]})";
  root.Write("var/vor/fib.json", items);
  P2PConfig c = Make();
  // Loading this form succeeds and shows no routes; the refusal comes with the first save.
  ASSERT_FALSE(c.Load());
  EXPECT_TRUE(c.Routes.empty());
  auto e = c.SaveDevIDToHostRoute(3);
  EXPECT_EQ(e.text(), "write " + c.fib_path +
                          ": the table is in the \"items\" form, which this writer would lose; not overwritten");
  // SaveConfig goes through the same Save, and its failure also keeps the restart from running.
  EXPECT_TRUE(c.SaveConfig(P2PConfig::New()));
  c.Unload();
  EXPECT_EQ(root.Read("var/vor/fib.json"), items);
  EXPECT_FALSE(root.Exists("var/vor/fib_sync.json"));
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(P2PTest, LoadFailures) {
  P2PConfig c = Make();
  // The path appears twice because Load puts its own "load" prefix before the message of the file
  // read.
  EXPECT_EQ(c.Load().text(), "load " + c.fib_path + ": open " + c.fib_path + ": no such file or directory");
  // Needed after a failed Load too, since the lock is still held and the next Load wants it.
  c.Unload();
  root.Write("var/vor/fib.json", R"({"routes": [{"netmask_len": "24"}]})");
  // A number in quotes is not converted; the message names the field and the type it expects.
  EXPECT_EQ(c.Load().text(), "unmarshal: json: cannot unmarshal string into field routes.netmask_len of type uint8");
  c.Unload();
  // A malformed fib_sync.json is no error.
  root.Write("var/vor/fib.json", kTable);
  root.Write("var/vor/fib_sync.json", "{");
  EXPECT_FALSE(c.Load());
  c.Unload();
}

TEST_F(P2PTest, ApplyFailureNamesTheCommandAndItsOutput) {
  systemctl.SetRestartStatus(1);
  P2PConfig c = Make();
  // No Load is needed, as Apply works from the command environment alone.
  auto e = c.Apply();
  std::string text = e.text();
  // rfind with position 0 tests for a prefix. Only the leading slash is fixed, so the directory of
  // the shell may vary.
  EXPECT_EQ(text.rfind("exec '/", 0), 0u) << text;
  // When grep finds "disabled" or "masked" it succeeds and the || skips the restart; otherwise the
  // restart runs, and here it fails. The error gives the command, then its output "restarting",
  // then the cause.
  EXPECT_NE(text.find("bash -c systemctl is-enabled vorbond.service | grep -E 'disabled|masked' || systemctl "
                      "restart vorbond.service': restarting :exit status 1"),
            std::string::npos)
      << text;
}

// The data plane re-reads fib.json every 3 s: a reader never sees a partial table.
TEST_F(P2PTest, ReaderNeverSeesHalfATable) {
  root.Write("var/vor/fib.json", kTable);
  P2PConfig c = Make();
  ASSERT_FALSE(c.Load());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!stop) {
      std::ifstream f(c.fib_path, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      // With exceptions switched off, broken or empty text gives a discarded value, which the next
      // line counts as bad.
      auto v = zu::ojson::parse(ss.str(), nullptr, false);
      if (v.is_discarded() || !v.contains("routes")) ++bad;
      ++reads;
    }
  });
  for (uint32_t i = 1; i <= 300; ++i) {
    // The list holds i % 50 + 1 entries: 2 for i = 1, 50 for i = 49, then 1 for i = 50. The file
    // both grows and shrinks, so a write in place would show up as cut-off or leftover text.
    std::vector<uint32_t> ids(i % 50 + 1, i);  // tables of changing size
    ASSERT_FALSE(c.SaveDevIDsToMulticastRoute(ids));
  }
  // Set before join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  c.Unload();
  // Without at least one read, a count of zero bad ones would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zucfgp2p
