// The records of /etc/vorbond.json: strict reading of a table of malformed documents
// against their exact messages, round trips of every record, and the file entry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConfigInfo/ConfigFile.h"
#include "ConfigInfo/GlobalConfigInfo.h"
#include "ConfigInfo/VorBondConfigInfo.h"
#include "common/Object.h"
#include "common/json.h"
#include "dpconf/complete_vorbond.h"
#include "tempfix/temp_fixture.h"

namespace fs = std::filesystem;

namespace {

// Sets (or, with a null value, removes) the member at a path such as "links[1].ifname".
void json_edit(JSON* doc, const std::string& path, const char* value) {
  // Walks down one path segment at a time. For "links[1].ifname" the first round takes the key
  // "links" and stops at '[', the inner loop steps to element 1 and leaves pos after the '.', and
  // the second round finds no further separator, so "ifname" is the last key and gets edited.
  JSON* cur = doc;
  size_t pos = 0;
  while (true) {
    size_t end = path.find_first_of(".[", pos);
    std::string key = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    bool last = end == std::string::npos;
    if (last) {
      // The old member is unlinked and freed before the new one is added, so the object doesn't
      // end up with two members of one name. The same step serves a member that isn't there yet,
      // as when a row adds pid to a peer that has none.
      json_delete(json_object_remove(cur, key.c_str()));
      if (value) json_object_add(cur, key.c_str(), json_parse(value));
      return;
    }
    cur = json_object_get(cur, key.c_str());
    pos = end + 1;
    while (path[end] == '[') {
      size_t close = path.find(']', end);
      // The index text lies between '[' and ']'. std::stoul throws on anything that is not a
      // number, so a mistyped path in a table stops the test instead of editing the wrong element.
      uint32_t i = static_cast<uint32_t>(std::stoul(path.substr(end + 1, close - end - 1)));
      if (close + 1 == path.size()) {
        // After this removal the later elements have moved down by one, so the old element i + 1
        // is now at i. That is why the tail is collected by removing at i again and again, which
        // also keeps its order.
        json_delete(json_array_remove(cur, i));
        if (value) {
          // Re-insert at the same place: rebuild the tail.
          std::vector<JSON*> tail;
          while (json_array_length(cur) > i) tail.push_back(json_array_remove(cur, i));
          // For [a, b, c] and index 1, the array is now [a] and the tail [c]; appending the value
          // and then the tail gives [a, new, c]. When i equals the length the tail is empty and
          // the value is simply appended.
          json_array_add(cur, json_parse(value));
          for (JSON* t : tail) json_array_add(cur, t);
        }
        return;
      }
      cur = json_array_get(cur, i);
      // Moves end to the character after ']'. If that is another '[', the inner loop takes the
      // next index of a nested array; if it is '.', the loop ends and pos already points at the
      // next key.
      end = close + 1;
      pos = end + 1;
    }
  }
}

// The shared complete configuration with two changes these tests build on: a second link
// (eth1, IP layer over PACKET) and a peer without pid and name that has one address per link.
const std::string k_base_text = [] {
  // Runs once while the program's globals are set up, before a test starts. JSONPtr owns the tree,
  // so only the printed text outlives the lambda.
  JSONPtr doc(json_parse(vortest::kCompleteVorbond));
  json_edit(doc.get(), "links[1]", R"({"ifname": "eth1", "layer": "IP", "enable_tunnel": true,
     "io": {"method": "PACKET", "threads_num": 1, "buf_size": 8388608, "enable_recv_l4_checksum": true}})");
  json_edit(doc.get(), "tunnel_peers[0]", R"({"dev_id": 1, "sock_addrs": [{"address": "vpn.example", "port": 8888},
                                                 {"address": "10.0.0.1", "port": 8888}]})");
  char text[65536];
  return json_print(doc.get(), text, sizeof text) == 0 ? std::string(text) : std::string();
}();
// Has to be defined after k_base_text, since globals of one source file are initialized in the
// order of their definitions. The pointer stays good because the string is const.
const char* k_base = k_base_text.c_str();

// The worker count is process-wide state that the lines_num constraints compare against. Setting
// it before every test lets CheckerBufferCutsAt63 lower it to 2 and 0 without spoiling the tests
// after it. It must be at least 4, the lines_num of tunnel_mod in the base document.
struct VorBondConfigTest : ::testing::Test {
  void SetUp() override { vor_bond_config_worker_threads_num_set(4); }
};

// Returns "ok" or the message of the strict reading, so one string comparison covers both
// outcomes. error_size is the full buffer including the terminator: a caller that passes 64 sees
// at most 63 characters.
std::string read_error(JSON* doc, uint32_t error_size = 256) {
  VorBondConfigInfo info;
  std::memset(&info, 0, sizeof info);
  std::vector<char> err(error_size);
  if (object_from_json_with_error(&info, &g_type_VorBondConfigInfo, doc, err.data(), error_size) == 0) return "ok";
  return err.data();
}

TEST_F(VorBondConfigTest, EveryDescriptorIsWellFormed) {
  const Type* types[] = {
      &g_type_NetDevLayer, &g_type_NetDevIOMethod, &g_type_NetDevIOConfigInfo, &g_type_LANType,
      &g_type_TunConfigInfo, &g_type_LANConfigInfo, &g_type_LANModConfigInfo, &g_type_LinkConfigInfo,
      &g_type_FlowControllerConfigInfo, &g_type_TunnelConfigInfo, &g_type_TunnelIOConfigInfo,
      &g_type_TunnelFirewallDirect, &g_type_TunnelFirewallOp, &g_type_TunnelFirewallAccessControlInfo,
      &g_type_TunnelFirewallConfigInfo, &g_type_TunnelGroupAlg, &g_type_TunnelGroupConfigInfo,
      &g_type_TunnelModConfigInfo, &g_type_TunnelPeerConfigInfo, &g_type_FragAlg, &g_type_FragConfigInfo,
      &g_type_SortModConfigInfo, &g_type_VorEndpointConnConfigInfo, &g_type_VorEndpointConfigInfo,
      &g_type_TunnelMsgVer, &g_type_GroupSendMsgVer, &g_type_GroupRecvMsgVer, &g_type_MsgVerConfigInfo,
      &g_type_VorRouterConfigInfo, &g_type_VorBondConfigInfo, &g_type_cpu_serial_t, &g_type_VorBondInfo,
      &g_type_SockAddr, &g_type_SubNet,
  };
  // composite.name is read only under the composite tag; for another kind of descriptor the
  // failure shows no name. EXPECT rather than ASSERT lets one run report every bad descriptor.
  for (const Type* t : types) EXPECT_TRUE(type_is_valid(t)) << (t->tag == TYPE_COMPOSITE ? t->composite.name : "");
}

// The tables below depend on this: only when the unedited document is accepted does a refusal
// there come from the row's own edit.
TEST_F(VorBondConfigTest, BaseDocumentIsValid) {
  JSONPtr doc(json_parse(k_base));
  ASSERT_TRUE(doc);
  EXPECT_EQ(read_error(doc.get()), "ok");
}

// One table of malformed documents: each row edits the valid base document and names the
// exact message of the strict reading (path, then text; constraint texts cut at 63).
TEST_F(VorBondConfigTest, MalformedDocuments) {
  // "overflow" means the number does not fit the field's integer type, "out of range" that it fits
  // but breaks the declared bounds. So dev_id 65536 overflows while 0 is out of [1, 65535], and
  // 4294967295 for max_delay_ms still fits and fails on its range. Bounds on text count the
  // terminator: the 16 characters of the fwmark row need a buf_size of 17, one over the limit of
  // 16.
  struct {
    // Written in the grammar of json_edit and applied to a fresh copy of k_base. Some rows depend
    // on the base having two links: a peer with a single address fails because 1 >= 2 does not
    // hold.
    const char* path;
    const char* value;  // null: remove the member
    // A fault of one field puts its name in the path, as in ".tunnel_mod.tunnel.base_loss_pm out
    // of range 1001". A constraint of the enclosing record ends the path at the record and puts a
    // space before the field, as in ".tunnel_mod.tunnel .base_loss_pm 301". For the whole document
    // the path is empty, which leaves the lone dot in ". expected .links_num > 0". The text that
    // ends in "== 3 is " is exactly 63 characters long after the path and its space.
    const char* msg;
  } cases[] = {
      {"dev_id", nullptr, ".dev_id missing"},
      {"dev_id", "0", ".dev_id out of range 0, [1, 65535]"},
      {"dev_id", "65536", ".dev_id overflow 65536"},
      {"router", nullptr, ".router missing"},
      {"links[1].ifname", "\"eth0:1\"", ".links[1].ifname invalid char ':', id 4"},
      {"links[1].ifname", "\"eth0\"", ". expected .links[0].ifname != .links[1].ifname"},
      {"links", "[]", ". expected .links_num > 0"},
      {"links[1].layer", "\"l2\"", ".links[1].layer invalid val short name \"l2\""},
      {"links[0].enable_tunnel", "1", ".links[0].enable_tunnel expected JSON bool"},
      {"tunnel_peers[0].sock_addrs", R"([{"address": "vpn.example", "port": 8888}])",
       ". expected .tunnel_peers[0].sock_addrs_num 1 >= .links_num 2"},
      {"tunnel_peers", R"([{"dev_id": 1, "sock_addrs": []}, {"dev_id": 2, "sock_addrs": []}])",
       ".tunnel_peers out of range items_num 2 > 1"},
      {"tunnel_peers[0].dev_id", "70000", ".tunnel_peers[0].dev_id overflow 70000"},
      {"tunnel_peers[0].sock_addrs[0]", R"({"address": "-vpn", "port": 8888})",
       ".tunnel_peers[0].sock_addrs[0] invalid .address first char '-'"},
      {"tunnel_peers[0].sock_addrs[1]", R"({"address": "::1", "port": 0})",
       ".tunnel_peers[0].sock_addrs[1] expected .port not zero"},
      {"tunnel_mod.tunnel.base_loss_pm", "301", ".tunnel_mod.tunnel .base_loss_pm 301 out of range [0, 300]"},
      {"tunnel_mod.tunnel.base_loss_pm", "1001", ".tunnel_mod.tunnel.base_loss_pm out of range 1001, [0, 1000]"},
      {"tunnel_mod.tunnel.msg_group_timeout_min_ms", "200",
       ".tunnel_mod.tunnel expected .msg_group_timeout_min_ms 200 <= .msg_group_timeout_ma"},
      {"tunnel_mod.tunnel.msg_group_timeout_max_ms", "300000000",
       ".tunnel_mod.tunnel.msg_group_timeout_max_ms out of range 300000000, [1, 214748364]"},
      {"up_flow_controller.max_delay_ms", "4294967295",
       ".up_flow_controller.max_delay_ms out of range 4294967295, [0, 214748364]"},
      {"tunnel_mod.lines_num", "5", ".tunnel_mod expected .lines_num 5 <= worker_theads_num 4"},
      {"endpoint.lines_num", "5", ".endpoint expected .lines_num 5 <= worker_theads_num 4"},
      {"endpoint.lines_num", "0", ".endpoint.lines_num out of range 0, [1, 1024]"},
      {"tunnel_mod.firewall.access_control.IN.allow_dev_ids[1]", "0",
       ".tunnel_mod.firewall.access_control.IN.allow_dev_ids[1] out of range 0, [1, 65535]"},
      {"tunnel_mod.firewall.access_control.IN.apply_op", "\"DENY\"",
       ".tunnel_mod.firewall.access_control.IN.deny_dev_ids missing"},
      {"tunnel_mod.firewall.access_control", "{}", ".tunnel_mod.firewall.access_control.IN missing"},
      {"tunnel_mod.group.is_sendable_timeout_ms", "1001",
       ".tunnel_mod.group.is_sendable_timeout_ms out of range 1001, [1, 1000]"},
      {"tunnel_mod.io.port", "-1", ".tunnel_mod.io.port overflow -1"},
      {"msg_ver.group_send", "\"V0\"", ".msg_ver incompatible group_send 0, group_recv 1"},
      {"msg_ver.group_recv", "\"v1\"", ".msg_ver.group_recv invalid val short name \"v1\""},
      {"endpoint.conn.sort.back_scale_m", "1000", ".endpoint.conn.sort.back_scale_m out of range 1000, [1, 999]"},
      {"endpoint.conn.frag.cache_us", "1e10", ".endpoint.conn.frag.cache_us overflow 10000000000"},
      {"links[0].io", R"({"method": "PACKET_MMAP", "threads_num": 1, "buf_size": 12288, "enable_recv_l4_checksum": false})",
       ".links[0].io .method PACKET_MMAP, .buf_size 12288 / frame_size 4096 == 3 is "},
      {"links[0].io", R"({"method": "PACKET_MMAP", "threads_num": 1, "buf_size": 6000, "enable_recv_l4_checksum": false})",
       ".links[0].io .method PACKET_MMAP, .buf_size 6000 % frame_size 4096 != 0"},
      {"links[0].io", R"({"method": "PACKET_MMAP", "threads_num": 2, "buf_size": 16384, "enable_recv_l4_checksum": false})",
       ".links[0].io .method PACKET_MMAP not support multi threads"},
      {"links[0].io.threads_num", "65", ".links[0].io.threads_num out of range 65, [1, 64]"},
      {"links[0].io.buf_size", "0", ".links[0].io.buf_size out of range 0, [1, 4294967295]"},
      {"lan_mod.lans", "[]", ".lan_mod invalid .lans_num 0"},
      {"lan_mod.lans[0].type", "\"TAP\"", ".lan_mod.lans[0].type invalid val short name \"TAP\""},
      {"lan_mod.lans[0].tun.rt_table", "\"\"", ".lan_mod.lans[0].tun.rt_table out of range buf_size 1, [2, 16]"},
      {"lan_mod.lans[0].tun.fwmark", "\"0123456789abcdef\"",
       ".lan_mod.lans[0].tun.fwmark out of range buf_size 17, [2, 16]"},
      {"lan_mod.lans[0].tun.peer_ifname", "\"tun0\"", ".lan_mod.lans[0].tun expected .ifname != .peer_ifname "},
      {"lan_mod.lans[0].tun.subnet", "\"172.16.0.1/16\"", ".lan_mod.lans[0].tun.subnet invalid subnet 172.16.0.1/16"},
      {"lan_mod.lans[0].tun.subnet", "\"172.16.0.0/33\"", ".lan_mod.lans[0].tun.subnet invalid format 172.16.0.0/33"},
      {"lan_mod.lans[0].tun.mtu", "45", ".lan_mod.lans[0].tun.mtu out of range 45, [46, 1550]"},
      {"lan_mod.lans[0].tun.is_hosted", "\"yes\"", ".lan_mod.lans[0].tun.is_hosted expected JSON bool"},
      {"lan_mod.lans[0].tun.io", nullptr, ".lan_mod.lans[0].tun.io missing"},
  };
  // Parses the base anew for each row, so edits do not add up and rows can be moved or removed
  // freely.
  for (auto& c : cases) {
    JSONPtr doc(json_parse(k_base));
    json_edit(doc.get(), c.path, c.value);
    // Compares the whole text, so changing a bound, a field name or the order of the checks shows
    // up here. The order matters where an edit breaks several rules: two peers without addresses
    // are reported for their number, 2 > 1, and not for the missing addresses.
    EXPECT_EQ(read_error(doc.get()), c.msg) << c.path;
  }
  // Accepted variations: other letter case of keys, unknown keys, a 16 KiB PACKET_MMAP ring,
  // a server without peers.
  struct {
    // Several rows sit just inside a limit that the table above crosses: base_loss_pm 300 against
    // 301, and a ring of 16384 / 4096 = 4 frames against 12288 / 4096 = 3. An empty peer list
    // passes because the rule of one address per link then has no peer to apply to.
    const char* path;
    const char* value;
  } fine[] = {
      {"links[0].io", R"({"method": "PACKET_MMAP", "threads_num": 1, "buf_size": 16384, "enable_recv_l4_checksum": false})"},
      {"tunnel_peers", "[]"},
      {"tunnel_mod.tunnel.base_loss_pm", "300"},
      {"thread_pool", R"({"cpu_processor_num": 4})"},
      {"tunnel_peers[0].pid", "7"},
      {"lan_mod.lans[0].tun.rt_table", "\"0x10\""},
  };
  for (auto& f : fine) {
    JSONPtr doc(json_parse(k_base));
    json_edit(doc.get(), f.path, f.value);
    EXPECT_EQ(read_error(doc.get()), "ok") << f.path;
  }
  JSONPtr doc(json_parse(k_base));
  // Removing hands the array to the caller and adding hands it back, so it is moved under the new
  // key without a copy. Values are stricter than keys: "Links" is read as "links", but the
  // enumeration name "v1" is refused above.
  JSON* links = json_object_remove(doc.get(), "links");
  json_object_add(doc.get(), "Links", links);
  EXPECT_EQ(read_error(doc.get()), "ok");
}

TEST_F(VorBondConfigTest, CheckerBufferCutsAt63) {
  JSONPtr doc(json_parse(k_base));
  json_edit(doc.get(), "tunnel_mod.firewall.access_control.IN.allow_dev_ids[1]", "0");
  // The full message is 82 characters long. A buffer of 64 keeps 63 of them and the terminator, so
  // the text ends after "out of " and loses the value and the bounds.
  std::string msg = read_error(doc.get(), 64);
  EXPECT_EQ(msg, std::string(".tunnel_mod.firewall.access_control.IN.allow_dev_ids[1] out of range 0, [1, 65535]")
                     .substr(0, 63));
  // The base document asks for 4 lines in tunnel_mod, so with two workers a document that was
  // valid a moment ago is refused. The count is looked up at reading time and is not stored with
  // the document.
  vor_bond_config_worker_threads_num_set(2);
  JSONPtr ok(json_parse(k_base));
  // Looks for a part of the message only, since the point here is which rule refuses the document.
  EXPECT_NE(read_error(ok.get(), 64).find("expected .lines_num"), std::string::npos);
  // Until the process sets a worker count, no lines_num is accepted.
  vor_bond_config_worker_threads_num_set(0);
  // Reads the same tree a second time; only the process-wide count has changed.
  EXPECT_EQ(read_error(ok.get()), ".tunnel_mod expected .lines_num 4 <= worker_theads_num 0");
}

// default -> to_json -> from_json -> is_equal, for every record.
TEST_F(VorBondConfigTest, RoundTripEveryRecord) {
  // The record read from the base document supplies many of the objects below, so the table covers
  // real nested values as well as the default records.
  JSONPtr doc(json_parse(k_base));
  VorBondConfigInfo full;
  std::memset(&full, 0, sizeof full);
  ASSERT_EQ(object_from_json(&full, &g_type_VorBondConfigInfo, doc.get()), 0);
  // The effective copy names every key of the file, in the file's order.
  JSONPtr written(object_to_json(&full, &g_type_VorBondConfigInfo));
  // Comparing whole trees catches a key that the writer drops or invents, which the comparison of
  // records further down could miss if reader and writer shared the mistake.
  EXPECT_TRUE(json_is_equal(written.get(), doc.get()));

  // tunnel_firewall_config_info_from takes no argument and chooses by this global, so the role has
  // to be set before each call. The server default denies and the client default allows, which
  // gives one record for each branch of the firewall's tagged choice.
  g_agg_role = AGG_ROLE_SERVER;
  TunnelFirewallConfigInfo server_fw = tunnel_firewall_config_info_from();
  g_agg_role = AGG_ROLE_CLIENT;
  TunnelFirewallConfigInfo client_fw = tunnel_firewall_config_info_from();
  EXPECT_EQ(server_fw.access_control[TUNNEL_FIREWALL_IN].apply_op, TUNNEL_FIREWALL_DENY);
  EXPECT_EQ(client_fw.access_control[TUNNEL_FIREWALL_IN].apply_op, TUNNEL_FIREWALL_ALLOW);
  EXPECT_EQ(server_fw.access_control[TUNNEL_FIREWALL_IN].deny_dev_ids_num, 0u);
  // The value has 15 hexadecimal digits, so its 16-digit text needs a leading zero, and its high
  // half is not zero, so a conversion through 32 bits would be noticed.
  VorBondInfo serial{0x1234abcd00004d2ull};
  SubNet subnet = subnet_from_str2("10.8.0.0/16");
  // Works on a copy, so full stays as read from the document. The base carries an allow list;
  // putting in the server's firewall takes the deny branch through a round trip inside its parent
  // record too.
  TunnelModConfigInfo tunnel_mod = full.tunnel_mod;
  tunnel_mod.firewall = server_fw;

  // The object pointer is untyped, so the compiler cannot check that a row's descriptor fits its
  // object. A mismatched pair would make the generic code read the memory with the wrong layout.
  struct {
    const Type* type;
    const void* object;
  } records[] = {
      {&g_type_VorBondConfigInfo, &full},
      {&g_type_LANModConfigInfo, &full.lan_mod},
      {&g_type_LANConfigInfo, &full.lan_mod.lans[0]},
      {&g_type_TunConfigInfo, &full.lan_mod.lans[0].tun},
      {&g_type_LinkConfigInfo, &full.links[1]},
      {&g_type_NetDevIOConfigInfo, &full.links[0].io},
      {&g_type_FlowControllerConfigInfo, &g_flow_controller_config_info_default},
      {&g_type_TunnelConfigInfo, &g_tunnel_config_info_default},
      {&g_type_TunnelIOConfigInfo, &full.tunnel_mod.io},
      {&g_type_TunnelFirewallConfigInfo, &server_fw},
      {&g_type_TunnelFirewallConfigInfo, &client_fw},
      {&g_type_TunnelFirewallAccessControlInfo, &full.tunnel_mod.firewall.access_control[0]},
      {&g_type_TunnelGroupConfigInfo, &g_tunnel_group_config_info_default},
      {&g_type_TunnelModConfigInfo, &tunnel_mod},
      {&g_type_TunnelPeerConfigInfo, &full.tunnel_peers[0]},
      {&g_type_SockAddr, &full.tunnel_peers[0].sock_addrs[0]},
      {&g_type_FragConfigInfo, &g_frag_config_info_default},
      {&g_type_SortModConfigInfo, &g_sort_mod_config_info_default},
      {&g_type_VorEndpointConnConfigInfo, &full.endpoint.conn},
      {&g_type_VorEndpointConfigInfo, &full.endpoint},
      {&g_type_MsgVerConfigInfo, &g_msg_ver_config_info_default},
      {&g_type_VorRouterConfigInfo, &g_vor_router_config_info_default},
      {&g_type_VorBondInfo, &serial},
      {&g_type_SubNet, &subnet},
  };
  for (auto& r : records) {
    const char* name = r.type->tag == TYPE_COMPOSITE ? r.type->composite.name : "SubNet";
    char err[256] = "";
    // Checks the source object first: the strict reading refuses invalid values, so without this
    // step a bad default would look like a failure of the conversion.
    ASSERT_TRUE(object_is_valid_with_error(r.object, r.type, err, sizeof err)) << name << ": " << err;
    JSONPtr j(object_to_json(r.object, r.type));
    ASSERT_TRUE(j) << name;
    // Raw storage of the size the descriptor states. The 0x5a fill makes a field that the reading
    // forgets differ from the original, where zeroed memory could match a zero field by chance.
    std::vector<unsigned char> back(r.type->size, 0x5a);
    ASSERT_EQ(object_from_json_with_error(back.data(), r.type, j.get(), err, sizeof err), 0) << name << ": " << err;
    EXPECT_TRUE(object_is_equal_with_error(r.object, back.data(), r.type, err, sizeof err)) << name << ": " << err;
  }
}

// The generic repair over the real records: missing keys come from the defaults, present
// values and foreign tags stay for the strict reading to judge.
TEST_F(VorBondConfigTest, RepairFromDefaultRecord) {
  // Only tunnel_mod gets real defaults. The remaining members can stay zero because the repair
  // below is limited to the names in fields.
  VorBondConfigInfo d;
  std::memset(&d, 0, sizeof d);
  d.tunnel_mod.tunnel = g_tunnel_config_info_default;
  // The record holds the port in network byte order, while the JSON text shows the plain number
  // 8888.
  d.tunnel_mod.io.port = htons(8888);
  // Sets the role here so that the result does not depend on which test ran before. As client the
  // default firewall is ALLOW with an empty list, the form that the expected texts contain.
  g_agg_role = AGG_ROLE_CLIENT;
  d.tunnel_mod.firewall = tunnel_firewall_config_info_from();
  d.tunnel_mod.group = g_tunnel_group_config_info_default;
  d.tunnel_mod.lines_num = 4;
  const char* fields[] = {"tunnel_mod"};
  struct {
    // The three inputs go from a partly filled section to a foreign tag and then to empty or
    // mistyped members. The lines_num of 9 in the second stays in the output although it is above
    // the worker count of 4, since the repair does not apply constraints.
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"tunnel_mod": {"tunnel": {"base_loss_pm": 5}}})",
       R"({"tunnel_mod": {"tunnel": {"base_loss_pm": 5, "enable_bandwidth_probe": false, "enable_udp_checksum": false,
           "msg_group_timeout_min_ms": 10, "msg_group_timeout_max_ms": 100},
         "io": {"port": 8888, "enable_client_multi_src_port": false},
         "firewall": {"access_control": {"IN": {"apply_op": "ALLOW", "allow_dev_ids": []}}},
         "group": {"alg": "LINK_DIFF", "is_sendable_timeout_ms": 1000, "adjust_by_transit_scale_m": 500},
         "lines_num": 4}})"},
      // Another tag than the default's: its payload is not invented.
      {R"({"tunnel_mod": {"firewall": {"access_control": {"IN": {"apply_op": "DENY"}}}, "lines_num": 9}})",
       R"({"tunnel_mod": {"firewall": {"access_control": {"IN": {"apply_op": "DENY"}}}, "lines_num": 9,
         "tunnel": {"base_loss_pm": 0, "enable_bandwidth_probe": false, "enable_udp_checksum": false,
           "msg_group_timeout_min_ms": 10, "msg_group_timeout_max_ms": 100},
         "io": {"port": 8888, "enable_client_multi_src_port": false},
         "group": {"alg": "LINK_DIFF", "is_sendable_timeout_ms": 1000, "adjust_by_transit_scale_m": 500}}})"},
      // A map without its position gets the default's; a wrong kind is kept.
      {R"({"tunnel_mod": {"firewall": {"access_control": {}}, "tunnel": 3, "io": {}, "group": {}, "lines_num": 1}})",
       R"({"tunnel_mod": {"firewall": {"access_control": {"IN": {"apply_op": "ALLOW", "allow_dev_ids": []}}},
         "tunnel": 3, "io": {"port": 8888, "enable_client_multi_src_port": false},
         "group": {"alg": "LINK_DIFF", "is_sendable_timeout_ms": 1000, "adjust_by_transit_scale_m": 500},
         "lines_num": 1}})"},
  };
  for (auto& c : cases) {
    JSONPtr j(json_parse(c.in));
    JSONPtr expect(json_parse(c.out));
    // Guards the literals of the table: a typing mistake in the JSON fails here and does not pass
    // null trees on.
    ASSERT_TRUE(j && expect) << c.in;
    // Works in place on the tree. The last argument is the number of entries in fields, and no
    // top-level section besides tunnel_mod appears in the expected result.
    object_json_try_fix_from_fields_default(j.get(), &d, &g_type_VorBondConfigInfo, fields, 1);
    EXPECT_TRUE(json_is_equal(j.get(), expect.get())) << c.in;
  }
}

TEST_F(VorBondConfigTest, DumpNamesEnumerationsWithTheirPrefix) {
  char buf[512];
  // The dump prints the name that the descriptor builds from its prefix and the short name, so
  // NET_DEV_IO_PACKET_MMAP appears as NET_DEV_PACKET_MMAP, where the JSON form is just
  // "PACKET_MMAP".
  NetDevIOConfigInfo io{NET_DEV_IO_PACKET_MMAP, 1, 16384, true};
  snprintf_object(buf, sizeof buf, &io, &g_type_NetDevIOConfigInfo);
  EXPECT_STREQ(buf,
               "(NetDevIOConfigInfo){\n"
               "    .method = NET_DEV_PACKET_MMAP,\n"
               "    .threads_num = 1,\n"
               "    .buf_size = 16384,\n"
               "    .enable_recv_l4_checksum = true,\n"
               "}");
  // The prefix differs from field to field: the JSON value "V1" is shown as GROUP_SEND_MSG_V1 or
  // GROUP_RECV_MSG_V1, depending on which enumeration the field has.
  snprintf_object(buf, sizeof buf, &g_msg_ver_config_info_default, &g_type_MsgVerConfigInfo);
  EXPECT_STREQ(buf,
               "(MsgVerConfigInfo){\n"
               "    .tunnel = TUNNEL_MSG_V0,\n"
               "    .group_send = GROUP_SEND_MSG_V1,\n"
               "    .group_recv = GROUP_RECV_MSG_V1,\n"
               "}");
}

// The serial is hexadecimal text, in either letter case and with or without 0x, so
// "00000000000004d2" is 1234. A JSON number is refused even if its value would fit. The "ret" in
// the messages is the result of sscanf: 0 when the text does not match, -1 when the input ends
// before a first conversion. Sixteen zeros convert well and are then refused by the constraint on
// the value.
TEST(CpuSerial, Reading) {
  struct {
    const char* json;
    const char* msg;
    uint64_t v;
  } cases[] = {
      {R"({"dev_id": "00000000000004d2"})", "ok", 0x4d2},
      {R"({"dev_id": "0x4D2"})", "ok", 0x4d2},
      {R"({"dev_id": "ffffffffffffffff"})", "ok", 0xffffffffffffffffull},
      {R"({"dev_id": "xyz"})", ".dev_id sscanf failed: \"xyz\", ret 0", 0},
      {R"({"dev_id": ""})", ".dev_id sscanf failed: \"\", ret -1", 0},
      {R"({"dev_id": 1234})", ".dev_id expected JSON string", 0},
      {R"({"dev_id": "0000000000000000"})", ".dev_id expected not zero", 0},
      {R"({})", ".dev_id missing", 0},
  };
  for (auto& c : cases) {
    JSONPtr j(json_parse(c.json));
    // Starts from 7, a value that no row expects, so an accepted row passes only if the reading
    // really stored its number.
    VorBondInfo info{7};
    char err[128] = "";
    int r = object_from_json_with_error(&info, &g_type_VorBondInfo, j.get(), err, sizeof err);
    EXPECT_EQ(r == 0 ? std::string("ok") : std::string(err), c.msg) << c.json;
    if (r == 0) {
      EXPECT_EQ(info.dev_id, c.v) << c.json;
    }
  }
  VorBondInfo a{0x4d2}, b{0x4d3}, zero{0};
  JSONPtr j(object_to_json(&a, &g_type_VorBondInfo));
  // The JSON form has 16 digits without 0x, while the messages and the dump checked below put 0x
  // in front.
  EXPECT_STREQ(json_string_get(json_object_get(j.get(), "dev_id")), "00000000000004d2");
  char err[128];
  EXPECT_FALSE(object_is_equal_with_error(&a, &b, &g_type_VorBondInfo, err, sizeof err));
  EXPECT_STREQ(err, ".dev_id 0x00000000000004d2 != 0x00000000000004d3");
  // Zero is refused for an object in memory as well as in a document, so both ways in keep the
  // same rule.
  EXPECT_FALSE(object_is_valid_with_error(&zero, &g_type_VorBondInfo, err, sizeof err));
  char dump[128];
  snprintf_object(dump, sizeof dump, &a, &g_type_VorBondInfo);
  EXPECT_STREQ(dump, "(VorBondInfo){\n    .dev_id = 0x00000000000004d2,\n}");
}

TEST(ConfigTicks, MillisecondsInSixtyFourBits) {
  // One millisecond is 10 ticks, so a tick is 100 microseconds.
  EXPECT_EQ(config_ms_to_ticks(400), 4000u);
  EXPECT_EQ(config_ms_to_ticks(CONFIG_MS_MAX), CONFIG_MS_MAX * 10u);
  // Widens before multiplying, because a 32-bit product could wrap and make the check pass for a
  // limit that is too high.
  EXPECT_LE(uint64_t{CONFIG_MS_MAX} * 10, uint64_t{INT32_MAX});
  // 429496730 * 10 is 4294967300, which is 4 more than 2^32. The conversion multiplies in 64 bits
  // and limits the result to INT32_MAX, so a huge delay does not turn into a tiny one.
  EXPECT_EQ(config_ms_to_ticks(429496730), static_cast<uint32_t>(INT32_MAX));  // would wrap to 4 in 32 bits
}

using vortest::TempDir;

// The repair hook receives just the tree and has no context argument, so the count of its calls
// has to live in a global.
int g_fix_calls = 0;
// A stand-in repair: fills a missing router section (the real repair fills every key).
void fix_router(JSON* json) {
  ++g_fix_calls;
  // An existing section is left as it is, so the hook cannot overwrite what the file says.
  if (!json_object_get(json, "router"))
    json_object_add(json, "router", json_parse(R"({"enable_down_l4_checksum": true, "enable_conn_multi_thread": false})"));
}

TEST_F(VorBondConfigTest, FileEntry) {
  TempDir t;
  std::string path = t / "vorbond.json";
  std::string effective = t / "run/vorbond.json";
  VorBondConfigInfo info;
  ConfigReadResult res;
  // The argument holds plain pointers into path and effective, so both strings must stay alive and
  // unchanged while arg is in use. The final 0 is the error size: with it the short message below
  // arrives whole, while 64 is set explicitly for the last part.
  ConfigReadArg arg{path.c_str(), nullptr, effective.c_str(), 0};

  // Nothing has been written yet, so this is the case of an absent file. It gives the same result
  // as a malformed one.
  EXPECT_EQ(vor_bond_config_info_read_file(&info, &arg, &res), CONFIG_READ_PARSE_FAILED);
  EXPECT_EQ(res.message, path + " parse failed");
  // A valid document followed by more text is refused too, so the file has to be one JSON document
  // to its end.
  vortest::WriteText(path, std::string(k_base) + " trailing");
  EXPECT_EQ(vor_bond_config_info_read_file(&info, &arg, &res), CONFIG_READ_PARSE_FAILED);

  // Without repair a file lacking a section is refused with the daemon's message.
  JSONPtr doc(json_parse(k_base));
  json_edit(doc.get(), "router", nullptr);
  ASSERT_EQ(json_dump_to_file(doc.get(), path.c_str()), 0);
  EXPECT_EQ(vor_bond_config_info_read_file(&info, &arg, &res), CONFIG_READ_INVALID);
  EXPECT_STREQ(res.error, ".router missing");
  char text[65536];
  ASSERT_EQ(json_print(doc.get(), text, sizeof text), 0);
  // res.error holds the bare reason, while res.message adds the path, the record and the printed
  // tree as it was judged. The text is printed by the same function here, so the test does not
  // depend on its layout.
  EXPECT_EQ(res.message, path + " to VorBondConfigInfo failed: error .router missing\n" + text);
  // A refused configuration leaves no effective copy behind that another reader could take for the
  // running one.
  EXPECT_FALSE(fs::exists(effective));

  // With the repair: accepted, effective copy written, repaired tree handed back.
  g_fix_calls = 0;
  arg.json_try_fix = fix_router;
  JSON* tree = nullptr;
  ASSERT_EQ(vor_bond_config_info_read_file(&info, &arg, &res, &tree), CONFIG_READ_OK) << res.message;
  // The caller owns the tree that was handed back. Wrapping it at once frees it even when a later
  // ASSERT leaves the test early.
  JSONPtr owned(tree);
  EXPECT_EQ(g_fix_calls, 1);
  // The file has no router section, so this value can only come from fix_router, which shows that
  // the repair ran before the strict reading.
  EXPECT_TRUE(info.router.enable_down_l4_checksum);
  EXPECT_NE(json_object_get(tree, "router"), nullptr);
  JSONPtr eff(json_parse_from_file(effective.c_str()));
  ASSERT_TRUE(eff);
  VorBondConfigInfo back;
  // Reads the effective copy strictly and without repair, so it has to be complete in itself and
  // give the same record as the original reading.
  ASSERT_EQ(object_from_json(&back, &g_type_VorBondConfigInfo, eff.get()), 0);
  EXPECT_TRUE(object_is_equal(&info, &back, &g_type_VorBondConfigInfo));
  struct stat st;
  ASSERT_EQ(::stat(effective.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The checker's form: no repair, a 64-byte message.
  arg.json_try_fix = nullptr;
  arg.effective_path = nullptr;
  arg.error_size = 64;
  // Goes back to the full base document, because without a repair the missing router would be
  // reported in place of the fault made here.
  doc.reset(json_parse(k_base));
  json_edit(doc.get(), "tunnel_mod.firewall.access_control.IN.allow_dev_ids[0]", "0");
  ASSERT_EQ(json_dump_to_file(doc.get(), path.c_str()), 0);
  EXPECT_EQ(vor_bond_config_info_read_file(&info, &arg, &res), CONFIG_READ_INVALID);
  // The message is longer than the buffer, so it fills 63 characters and the terminator takes the
  // last byte.
  EXPECT_EQ(std::strlen(res.error), 63u);
}

}  // namespace
