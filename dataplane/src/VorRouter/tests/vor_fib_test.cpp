// The forwarding table file: the three item forms and two table forms, the repair, the
// strict read, what is dropped, the effective copy, and the routes handed to the router,
// including the removal of items that left the file.
#include "VorRouter/VorFIB.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "VorRouter/VorRouter.h"
#include "VorRouter/tests/router_test_quiet.h"
#include "common/Object.h"
#include "tempfix/temp_fixture.h"

namespace {

// The same reader and table serve every pass within a test, which the removal test needs to tell
// what left the file; gtest builds a new fixture for each test.
struct Fib : ::testing::Test {
  vortest::TempRoot root;
  VorFIBReader reader;
  std::unique_ptr<VorFIB> fib = std::make_unique<VorFIB>();

  void SetUp() override {
    // Several expectations hang on this id: items for device 3 are dropped, and 3 leaves multicast
    // lists.
    reader.dev_id = 3;
    // Without a router a pass is judged by its table and effective file alone;
    // RemovedItemsLeaveTheRouter sets one.
    reader.router = nullptr;
    reader.path = root.Path("fib.json");
    reader.effective_path = root.Path("run/fib.json");
  }
  VorFIBPassResult Pass(const char* text) {
    // Null leaves the file as it stands, for tests that write it themselves.
    if (text != nullptr) root.Write("fib.json", text);
    return vor_fib_read_pass(&reader, fib.get());
  }
  std::string Subnet(uint32_t i) {
    char b[SUBNET_STR_SIZE];
    return subnet_to_str(&fib->items[i].subnet, b, sizeof b);
  }
};

}  // namespace

TEST_F(Fib, TableZeroFormIsUpgraded) {
  ASSERT_EQ(Pass(R"({"routes": [{"type": "DEV", "dev_id": 5, "subnet_ip": "10.5.0.0", "netmask_len": 16}]})"),
            VOR_FIB_PASS_OK);
  ASSERT_EQ(fib->items_num, 1u);
  EXPECT_EQ(fib->items[0].type, VOR_FIB_DEV);
  EXPECT_EQ(fib->items[0].dev_id, 5);
  EXPECT_EQ(Subnet(0), "10.5.0.0/16");
  std::string eff = root.Read("run/fib.json");
  // The quotes belong to the search, so only a whole JSON string matches; this shows that the
  // effective copy is written in the newer form too.
  EXPECT_NE(eff.find("\"items\""), std::string::npos) << eff;
  EXPECT_NE(eff.find("\"10.5.0.0/16\""), std::string::npos) << eff;
}

TEST_F(Fib, ItemFormsAndLowerCaseDev) {
  // Each item spells its subnet differently: address with "netmask", one string with a slash, and
  // "subnet_ip" with "netmask_len". All three may stand in one list.
  ASSERT_EQ(Pass(R"({"items": [
      {"type": "TUN", "subnet": "10.8.0.0", "netmask": 16},
      {"type": "dev", "dev_id": 6, "subnet": "10.6.0.0/16"},
      {"type": "MULTICAST", "dev_ids": [2, 3, 4], "subnet_ip": "239.1.1.1", "netmask_len": 32}]})"),
            VOR_FIB_PASS_OK);
  ASSERT_EQ(fib->items_num, 3u);
  EXPECT_EQ(fib->items[0].type, VOR_FIB_TUN);
  EXPECT_EQ(Subnet(0), "10.8.0.0/16");
  EXPECT_EQ(fib->items[1].type, VOR_FIB_DEV);
  EXPECT_EQ(fib->items[1].dev_id, 6);
  // The device itself (3) leaves the multicast list.
  ASSERT_EQ(fib->items[2].dev_ids_num, 2u);
  // The list [2, 3, 4] closes up over the removed 3 and keeps its order.
  EXPECT_EQ(fib->items[2].dev_ids[0], 2);
  EXPECT_EQ(fib->items[2].dev_ids[1], 4);
}

TEST_F(Fib, SelfAndConflictsAreDropped) {
  ASSERT_EQ(Pass(R"({"items": [
      {"type": "DEV", "dev_id": 3, "subnet": "10.3.0.0/16"},
      {"type": "DEV", "dev_id": 4, "subnet": "10.9.0.0/16"},
      {"type": "DEV", "dev_id": 5, "subnet": "10.9.0.0/16"},
      {"type": "DEV", "dev_id": 6, "subnet": "10.9.0.0/24"}]})"),
            VOR_FIB_PASS_OK);
  ASSERT_EQ(fib->items_num, 1u);
  EXPECT_EQ(Subnet(0), "10.9.0.0/24");
}

TEST_F(Fib, InvalidMissingAndEmpty) {
  EXPECT_EQ(Pass(R"({"items": [{"type": "MULTICAST", "dev_ids": [2], "subnet": "10.0.0.0/8"}]})"), VOR_FIB_PASS_INVALID);
  EXPECT_TRUE(root.Exists("run/fib.json"));  // the repaired file, for a look
  EXPECT_EQ(Pass(R"({"items": [{"type": "MULTICAST", "dev_ids": [2, 2], "subnet": "239.0.0.0/8"}]})"),
            VOR_FIB_PASS_INVALID);
  // An empty object is a valid table without routes, not a missing one.
  EXPECT_EQ(Pass("{}"), VOR_FIB_PASS_OK);
  EXPECT_EQ(fib->items_num, 0u);
  // Text that breaks off counts as missing rather than invalid, and the effective copy goes as
  // well, whereas an invalid table leaves one.
  root.Write("fib.json", "{half");
  EXPECT_EQ(Pass(nullptr), VOR_FIB_PASS_MISSING);
  EXPECT_FALSE(root.Exists("run/fib.json"));
  char error[128] = "";
  VorFIBItem item{};
  item.type = VOR_FIB_MULTICAST;
  item.subnet = {inet_addr("239.0.0.0"), 8};
  item.dev_ids_num = 3;
  // The equal ids are not neighbours, so the check has to compare every pair to find positions 0
  // and 2.
  item.dev_ids[0] = 1, item.dev_ids[1] = 2, item.dev_ids[2] = 1;
  EXPECT_FALSE(g_type_VorFIBItem_fields_constraint(&item, error, sizeof error));
  EXPECT_STREQ(error, "expected .dev_ids[0] != .dev_ids[2]");
}

TEST_F(Fib, DowngradeForTheSynchronisation) {
  JSONPtr json(json_parse(R"({"items": [{"type": "DEV", "dev_id": 5, "subnet": "10.5.0.0/16"}]})"));
  ASSERT_EQ(format_converter_convert(&g_format_converter_VorFIB, json.get(), 1, 0), 0);
  JSON* item = json_array_get(json_object_get(json.get(), "routes"), 0);
  EXPECT_STREQ(json_string_get(json_object_get(item, "subnet_ip")), "10.5.0.0");
  EXPECT_EQ(json_number_get(json_object_get(item, "netmask_len")), 16);
}

TEST_F(Fib, RemovedItemsLeaveTheRouter) {
  VorNATConfig nat{};
  nat.snat.port_range = {htons(12000), htons(50000)};
  VorRouter router;
  VorRouterConfig c = router_test::quiet_router_config(&nat, 3, 16);
  ASSERT_EQ(vor_router_construct(&router, &c, 0), 0);
  reader.router = &router;
  ASSERT_EQ(Pass(R"({"items": [{"type": "DEV", "dev_id": 5, "subnet": "10.5.0.0/16"},
                               {"type": "DEV", "dev_id": 6, "subnet": "10.6.0.0/16"}]})"),
            VOR_FIB_PASS_OK);
  // A pass only queues its changes at the router; the queries below see them once they are
  // applied.
  vor_router_apply_queued(&router);
  ASSERT_NE(vor_router_route_query(&router, inet_addr("10.5.1.1")), nullptr);
  ASSERT_NE(vor_router_route_query(&router, inet_addr("10.6.1.1")), nullptr);
  // A route of the same prefix from elsewhere (the device at start) is not the file's to
  // remove; a changed item replaces its older form.
  ASSERT_EQ(Pass(R"({"items": [{"type": "DEV", "dev_id": 7, "subnet": "10.5.0.0/16"}]})"), VOR_FIB_PASS_OK);
  vor_router_apply_queued(&router);
  const VorRoute* r = vor_router_route_query(&router, inet_addr("10.5.1.1"));
  ASSERT_NE(r, nullptr);
  // Old and new item share one prefix, so a removal of the old one that took effect after the new
  // one was filed would leave nothing here. Device 7 shows that the replacement survives.
  EXPECT_EQ(r->dev_id, 7);
  EXPECT_EQ(vor_router_route_query(&router, inet_addr("10.6.1.1")), nullptr);
  // A missing file leaves the routes in force.
  root.Write("fib.json", "");
  EXPECT_EQ(Pass(nullptr), VOR_FIB_PASS_MISSING);
  // Applied again so that a removal wrongly queued by the missing file would show in the query.
  vor_router_apply_queued(&router);
  EXPECT_NE(vor_router_route_query(&router, inet_addr("10.5.1.1")), nullptr);
  vor_router_destruct(&router);
}
