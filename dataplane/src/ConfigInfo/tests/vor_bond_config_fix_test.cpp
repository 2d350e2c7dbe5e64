// Repair and migration of /etc/vorbond.json: a golden corpus of whole files, then the
// single rules.  Links are real veth pairs inside the test's own network namespace, so the
// layer, driver and queue queries run against the real tools and kernel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ConfigInfo/APIModConfigInfo.h"
#include "ConfigInfo/GlobalConfigInfo.h"
#include "ConfigInfo/VorBondConfigInfoFix.h"
#include "ConfigInfo/WansIfname.h"
#include "common/Object.h"
#include "common/process.h"
#include "common/system_info.h"
#include "common/tests/private_ns.h"

namespace fs = std::filesystem;

namespace {

// The golden corpus, read from the source tree before the sandbox's tmpfs hides /tmp (and
// with it a checkout that lives there).
std::string read_corpus() {
  // Without VOR_SOURCE_DIR the path is relative to the working directory. An unreadable file
  // yields an empty string here, and the golden test then reports it.
  const char* src = std::getenv("VOR_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/dataplane/src/ConfigInfo/tests/vor_bond_repair_corpus.json");
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
// Must stay above g_sandbox: namespace-scope objects of one source file are initialized in the
// order of their definitions, and this one has to read the corpus before the sandbox hides it.
const std::string g_corpus_text = read_corpus();

// vt-eth0..2: veths with two queues each (their peers vt-peer0..2).
const bool g_sandbox = [] {
  // Runs during static initialization, before any test. The namespace has to come first, so that
  // the links below are created inside it and not on the host.
  vor_test_private_ns();
  vor_test_tools_prefix();
  for (int i = 0; i < 3; ++i) {
    std::string a = "vt-eth" + std::to_string(i), b = "vt-peer" + std::to_string(i);
    // No test is running yet that could report a failure, so a link that cannot be created ends
    // the process.
    if (!vor::proc_run({"ip", "link", "add", a, "numtxqueues", "2", "numrxqueues", "2", "type", "veth", "peer", "name", b,
                        "numtxqueues", "2", "numrxqueues", "2"})
             .ok())
      std::abort();
  }
  return true;
}();

std::string print(const JSON* j) {
  std::vector<char> buf(1 << 16);
  json_print(j, buf.data(), buf.size());
  return buf.data();
}

// Gives every test the same machine, role, worker count and empty discovery, plus a directory of
// its own. The repair reads process-wide state and side files, so anything left over from an
// earlier test would change its result.
struct Fix : ::testing::Test {
  fs::path dir;
  // Taken once at construction, so calling SetUp and TearDown repeatedly within a test still
  // restores the real values.
  SystemInfo saved = g_system_info;
  void SetUp() override {
    char tmpl[] = "/tmp/vor-fix-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    g_system_info = {4, 1024, 2000, kernel_version_code_make(6, 1, 0)};
    g_agg_role = AGG_ROLE_CLIENT;
    g_agg_run_env = AGG_RUN_ENV_COMMON;
    vor_bond_config_worker_threads_num_set(4);
    std::memset(&g_vor_net_dev_names, 0, sizeof g_vor_net_dev_names);
    // Points the side files of the repair into the fresh directory. None of them exists until a
    // test writes it, so by default the repair finds no outside source.
    g_vor_bond_fix_sources = {(dir / "vor.json").string(), (dir / "firewall.json").string(), (dir / "vorifcfg.json").string()};
    ::unsetenv("DEVID");
  }
  void TearDown() override {
    g_system_info = saved;
    g_vor_bond_fix_sources = {};
    ::unsetenv("DEVID");
    fs::remove_all(dir);
  }
  // Replaces the discovered WAN names rather than adding to them. The names are copied without a
  // length check, so they must fit the fixed array entries.
  void discovered(const std::vector<std::string>& names) {
    std::memset(&g_vor_net_dev_names, 0, sizeof g_vor_net_dev_names);
    for (const auto& n : names) std::strcpy(g_vor_net_dev_names.wans[g_vor_net_dev_names.wans_num++], n.c_str());
  }
  // Runs the whole-file repair on a parsed copy of the text and hands the result to the caller.
  JSONPtr fixed(const char* text) {
    JSONPtr j(json_parse(text));
    EXPECT_TRUE(j) << text;
    vor_bond_config_info_json_try_fix(j.get());
    return j;
  }
};

// Each corpus entry carries its environment, role, discovered names, side files, input and
// expected result.
TEST_F(Fix, GoldenCorpus) {
  JSONPtr corpus(json_parse(g_corpus_text.c_str()));
  ASSERT_TRUE(json_is_array(corpus.get())) << "the golden corpus could not be read from the source tree";
  ASSERT_GE(json_array_length(corpus.get()), 6u);
  for (uint32_t i = 0; i < json_array_length(corpus.get()); ++i) {
    JSON* c = json_array_get(corpus.get(), i);
    std::string name = json_string_get(json_object_get(c, "name"));
    SCOPED_TRACE(name);
    // Every entry gets fresh state and a new directory, so files and variables of one entry cannot
    // reach the next. If an assertion leaves the loop early, the framework's own TearDown cleans
    // up that entry.
    SetUp();
    for (JSONObjectIter it = json_object_iter_begin(json_object_get(c, "env")); it.key; it = json_object_iter_next(it))
      ::setenv(it.key, json_string_get(it.val), 1);
    // Any value other than "SERVER" selects the client role.
    g_agg_role = std::strcmp(json_string_get(json_object_get(c, "role")), "SERVER") == 0 ? AGG_ROLE_SERVER : AGG_ROLE_CLIENT;
    std::vector<std::string> names;
    JSON* d = json_object_get(c, "discovered");
    for (uint32_t k = 0; k < json_array_length(d); ++k) names.push_back(json_string_get(json_array_get(d, k)));
    discovered(names);
    // The key is used as the file name, so it must be one of the names set in SetUp for the repair
    // to find the file.
    for (JSONObjectIter it = json_object_iter_begin(json_object_get(c, "files")); it.key; it = json_object_iter_next(it))
      ASSERT_EQ(json_dump_to_file(it.val, (dir / it.key).c_str()), 0);

    // The repair edits in place, so it works on a copy and leaves the corpus tree unchanged.
    JSONPtr json(json_copy_new(json_object_get(c, "input")));
    vor_bond_config_info_json_try_fix(json.get());
    const JSON* want = json_object_get(c, "expected");
    EXPECT_TRUE(json_is_equal(json.get(), want)) << "got:\n" << print(json.get()) << "\nwant:\n" << print(want);
    // Repairing again changes nothing.
    JSONPtr again(json_copy_new(json.get()));
    vor_bond_config_info_json_try_fix(again.get());
    EXPECT_TRUE(json_is_equal(json.get(), again.get())) << print(again.get());
    // Some expected results are still invalid configurations; those marked valid must also pass
    // the strict reading.
    if (json_bool_get(json_object_get(c, "valid"))) {
      auto info = std::make_unique<VorBondConfigInfo>();
      char err[256] = "";
      EXPECT_EQ(object_from_json_with_error(info.get(), &g_type_VorBondConfigInfo, json.get(), err, sizeof err), 0) << err;
    }
    TearDown();
  }
}

// A peer's addresses belong to the links by position. With one link, a1, a2, a3 is cut to a1; with
// three links, a single a1 is repeated to three entries; an empty list has nothing to repeat and
// stays empty. Links with the tunnel disabled take the addresses at their positions with them:
// dropping the first two of three leaves a3, not a1.
TEST_F(Fix, PeerAddressesFollowTheLinks) {
  struct Case {
    const char* links;
    const char* addrs;
    const char* want_addrs;
  } cases[] = {
      {R"([{"ifname": "vt-eth0"}])", R"(["a1", "a2", "a3"])", R"(["a1"])"},
      {R"([{"ifname": "vt-eth0"}, {"ifname": "vt-eth1"}, {"ifname": "vt-eth2"}])", R"(["a1"])", R"(["a1", "a1", "a1"])"},
      {R"([{"ifname": "vt-eth0"}, {"ifname": "vt-eth1"}])", "[]", "[]"},
      {R"([{"ifname": "vt-eth0", "enable_tunnel": false}, {"ifname": "vt-eth1", "enable_tunnel": false}, {"ifname": "vt-eth2"}])",
       R"(["a1", "a2", "a3"])", R"(["a3"])"},
      // A peer with fewer addresses than the dropped link's position keeps its own.
      {R"([{"ifname": "vt-eth0"}, {"ifname": "vt-eth1"}, {"ifname": "vt-eth2", "enable_tunnel": false}])", R"(["a1", "a2"])",
       R"(["a1", "a2"])"},
  };
  for (const auto& c : cases) {
    // Expands plain names into address objects that share one port, so the cases can be written as
    // short name lists.
    auto addr_list = [](const char* names) {
      JSONPtr n(json_parse(names));
      std::string out = "[";
      for (uint32_t i = 0; i < json_array_length(n.get()); ++i)
        out += std::string(i ? ", " : "") + R"({"address": ")" + json_string_get(json_array_get(n.get(), i)) + R"(", "port": 1})";
      return out + "]";
    };
    std::string text = std::string(R"({"dev_id": 3, "links": )") + c.links + R"(, "tunnel_peers": [{"dev_id": 2, "sock_addrs": )" +
                       addr_list(c.addrs) + "}]}";
    JSONPtr j = fixed(text.c_str());
    JSONPtr want(json_parse(addr_list(c.want_addrs).c_str()));
    const JSON* got = json_object_get(json_array_get(json_object_get(j.get(), "tunnel_peers"), 0), "sock_addrs");
    EXPECT_TRUE(json_is_equal(got, want.get())) << text << "\n" << print(got);
  }
  // No addresses then fails the root constraint.
  JSONPtr j = fixed(R"({"dev_id": 3, "links": [{"ifname": "vt-eth0"}], "tunnel_peers": [{"dev_id": 2, "sock_addrs": []}]})");
  auto info = std::make_unique<VorBondConfigInfo>();
  char err[256] = "";
  EXPECT_EQ(object_from_json_with_error(info.get(), &g_type_VorBondConfigInfo, j.get(), err, sizeof err), -1);
  // The leading dot alone is the path of the root object: the constraint spans two of its fields,
  // so no single field is named as the bad one.
  EXPECT_STREQ(err, ". expected .tunnel_peers[0].sock_addrs_num 0 >= .links_num 1") << err;
}

// One named link is enough to turn off naming by discovery for the whole list, as the first part
// shows.
TEST_F(Fix, LinkNamesAndDiscovery) {
  discovered({"vt-eth1", "vt-eth2"});
  // Named links keep their names whatever discovery found.
  JSONPtr j = fixed(R"({"links": [{"ifname": "vt-eth0"}, {}]})");
  JSON* links = json_object_get(j.get(), "links");
  ASSERT_EQ(json_array_length(links), 2u);
  EXPECT_STREQ(json_string_get(json_object_get(json_array_get(links, 0), "ifname")), "vt-eth0");
  // The unnamed link stays without a name although two discovered names were available.
  EXPECT_EQ(json_object_get(json_array_get(links, 1), "ifname"), nullptr);
  // Unnamed links are cut or padded to the discovered list, keeping their other keys.
  j = fixed(R"({"links": [{"enable_tunnel": true, "layer": "IP"}, {}, {}]})");
  links = json_object_get(j.get(), "links");
  // Three unnamed links meet two discovered names, so the third link is dropped and the others
  // take the names in order.
  ASSERT_EQ(json_array_length(links), 2u);
  EXPECT_STREQ(json_string_get(json_object_get(json_array_get(links, 0), "ifname")), "vt-eth1");
  EXPECT_STREQ(json_string_get(json_object_get(json_array_get(links, 0), "layer")), "IP");
  EXPECT_STREQ(json_string_get(json_object_get(json_array_get(links, 1), "ifname")), "vt-eth2");
  // A link item that is not an object stops the step.
  j = fixed(R"({"links": [{}, 5]})");
  EXPECT_EQ(json_array_length(json_object_get(j.get(), "links")), 2u);
  // The valid first link must stay unnamed too: the items are checked before any of them is
  // changed.
  EXPECT_EQ(json_object_get(json_array_get(json_object_get(j.get(), "links"), 0), "ifname"), nullptr);
}

// Covers both sides of the LAN repair: a whole file whose LAN entry is present, and the completion
// of a single tun object called directly.
TEST_F(Fix, LanEntry) {
  // A present LAN is not completed, and fails the strict reading.
  JSONPtr j = fixed(R"({"dev_id": 3, "links": [{"ifname": "vt-eth0"}], "lan_mod": {"lans": [{"type": "TUN", "tun": {"ifname": "tun0"}}]}})");
  JSON* tun = json_object_get(json_array_get(json_object_get(json_object_get(j.get(), "lan_mod"), "lans"), 0), "tun");
  JSONPtr want(json_parse(R"({"ifname": "tun0"})"));
  EXPECT_TRUE(json_is_equal(tun, want.get())) << print(tun);
  auto info = std::make_unique<VorBondConfigInfo>();
  char err[256] = "";
  EXPECT_EQ(object_from_json_with_error(info.get(), &g_type_VorBondConfigInfo, j.get(), err, sizeof err), -1);
  EXPECT_STREQ(err, ".lan_mod.lans[0].tun.peer_ifname missing");

  // A tun hosted by a veth of the network configuration takes its address, mtu and peer.
  ASSERT_TRUE(vor::proc_run({"ip", "link", "add", "vt-tun0", "type", "veth", "peer", "name", "vt-tun0p"}).ok());
  std::ofstream(g_vor_bond_fix_sources.vorifcfg_path)
      << R"({"network": {"veths": {"vt-tun0": {"address": "10.9.1.5/24", "mtu": 1400, "peer": {"name": "vt-tun0p"}}}}})";
  struct Case {
    const char* tun;
    const char* want_subset;
  } cases[] = {
      {R"({"ifname": "vt-tun0"})",
       R"({"ifname": "vt-tun0", "is_hosted": true, "subnet": "10.9.1.0/24", "mtu": 1400, "peer_ifname": "vt-tun0p"})"},
      {R"({"ifname": "vt-tun0", "is_hosted": false})",
       R"({"ifname": "vt-tun0", "is_hosted": false, "subnet": "172.16.0.0/16", "mtu": 1550, "peer_ifname": "tun0p"})"},
      {R"({"ifname": "vt-tun0", "mtu": 1500, "subnet_ip": "10.1.0.0", "netmask_len": 16})",
       R"({"ifname": "vt-tun0", "is_hosted": true, "subnet": "10.1.0.0/16", "mtu": 1500, "peer_ifname": "vt-tun0p"})"},
      // Not an interface of the system: not hostable.
      {R"({"ifname": "vt-none", "is_hosted": true})",
       R"({"ifname": "vt-none", "is_hosted": true, "subnet": "172.16.0.0/16", "mtu": 1550, "peer_ifname": "tun0p"})"},
      {R"({})", R"({"ifname": "tun0", "is_hosted": false, "rt_table": "0x10", "fwmark": "0x10"})"},
      {R"({"ifname": 5})", R"({"ifname": 5})"},
  };
  for (const auto& c : cases) {
    JSONPtr t(json_parse(c.tun));
    // Called directly because the whole-file repair leaves a present LAN entry alone.
    tun_config_info_json_try_fix(t.get());
    JSONPtr w(json_parse(c.want_subset));
    // Compares just the keys listed in the case, so other defaults may be added without breaking
    // it.
    for (JSONObjectIter it = json_object_iter_begin(w.get()); it.key; it = json_object_iter_next(it))
      EXPECT_TRUE(json_is_equal(json_object_get(t.get(), it.key), it.val)) << c.tun << " key " << it.key << "\n" << print(t.get());
    EXPECT_EQ(json_object_get(t.get(), "subnet_ip"), nullptr);
  }
  // Deleting one end of a veth pair removes its peer as well.
  vor::proc_run({"ip", "link", "del", "vt-tun0"});
}

// The id is looked up in the document, then in DEVID, then in the side file; text that is not
// hexadecimal falls through to the next source. The environment value is cut to 16 bits: 0x1ffff
// gives 65535 and 0x10000 gives 0. In the side file the id must be a string, so the number 171 is
// ignored.
TEST_F(Fix, DeviceId) {
  struct Case {
    const char* devid;  // null: unset
    const char* vor_json;  // null: no file
    const char* input;
    int want;  // -1: no dev_id
  } cases[] = {
      {"00000000000004d2", nullptr, "{}", 1234},
      {"0x000000000001ffff", nullptr, "{}", 65535},
      {"0000000000010000", nullptr, "{}", 0},  // added as it is; the strict reading refuses it
      {"zz", R"({"dev_id": "00000000000000ab"})", "{}", 0xab},
      {nullptr, R"({"dev_id": "00000000000000ab", "other": 1})", "{}", 0xab},
      {nullptr, R"({"dev_id": 171})", "{}", -1},
      {nullptr, nullptr, "{}", -1},
      {"00000000000004d2", nullptr, R"({"dev_id": 9})", 9},
  };
  for (const auto& c : cases) {
    if (c.devid)
      ::setenv("DEVID", c.devid, 1);
    else
      ::unsetenv("DEVID");
    // Removes the file of the previous case, which would otherwise supply an id to the cases that
    // expect none.
    fs::remove(g_vor_bond_fix_sources.vor_json_path);
    if (c.vor_json) std::ofstream(g_vor_bond_fix_sources.vor_json_path) << c.vor_json;
    JSONPtr j = fixed(c.input);
    JSON* id = json_object_get(j.get(), "dev_id");
    // Zero is a real expected value here, so a missing key is marked by a negative number and
    // checked separately.
    if (c.want < 0) {
      EXPECT_EQ(id, nullptr) << (c.devid ? c.devid : "-");
    } else {
      ASSERT_TRUE(json_is_number(id)) << (c.devid ? c.devid : "-");
      EXPECT_EQ(json_number_get(id), c.want);
    }
  }
}

// Covers the choice of the I/O method, the thread and buffer defaults derived from it, and the
// layer query. The tables change g_system_info between cases; the fixture restores it at the end.
TEST_F(Fix, IOMethodLayerAndDefaults) {
  struct Case {
    const char* parent;
    uint32_t kernel;
    NetDevIOMethod want;
  } cases[] = {
      {R"({"enable_xdp": true, "ifname": "x:y"})", kernel_version_code_make(4, 0, 0), NET_DEV_IO_XDP},
      {R"({"enable_xdp": false, "ifname": "vt-eth0"})", kernel_version_code_make(6, 1, 0), NET_DEV_IO_PACKET},
      {R"({"ifname": "vt-eth0"})", kernel_version_code_make(5, 9, 255), NET_DEV_IO_PACKET},
      {R"({"ifname": "vt-eth0"})", kernel_version_code_make(5, 10, 0), NET_DEV_IO_XDP},
      {R"({"ifname": "bad:name"})", kernel_version_code_make(6, 1, 0), NET_DEV_IO_PACKET},
      {R"({})", kernel_version_code_make(6, 1, 0), NET_DEV_IO_PACKET},
      {R"({"ifname": "vt-missing"})", kernel_version_code_make(6, 1, 0), NET_DEV_IO_XDP},
  };
  // An explicit enable_xdp decides by itself, even on a 4.0 kernel or with an odd name. Without
  // it, XDP needs kernel 5.10 or later and a usable interface name: 5.9.255 still gives PACKET.
  // The interface need not exist, as vt-missing shows.
  for (const auto& c : cases) {
    g_system_info.kernel_version_code = c.kernel;
    JSONPtr j(json_parse(c.parent));
    EXPECT_EQ(net_dev_io_method_from_io_parent_json(j.get()), c.want) << c.parent;
  }

  struct DCase {
    const char* ifname;
    NetDevTopology topo;
    NetDevIOMethod method;
    uint32_t cpus;
    uint32_t want_threads;
  } dcases[] = {
      {"vt-eth0", NET_DEV_WAN, NET_DEV_IO_XDP, 4, 2},     // the veth's two queues
      {"vt-eth0", NET_DEV_WAN, NET_DEV_IO_XDP, 1, 1},     // at most the processors
      {"vt-missing", NET_DEV_WAN, NET_DEV_IO_XDP, 4, 1},  // query failed
      {"vt-eth0", NET_DEV_WAN, NET_DEV_IO_PACKET, 4, 1},
      {"vt-eth0", NET_DEV_TUN, NET_DEV_IO_PACKET, 4, 4},
      {"vt-eth0", NET_DEV_TUN, NET_DEV_IO_PACKET, 100, 64},
      {"tun0", NET_DEV_TUN, NET_DEV_IO_TUN, 8, 8},
      {"vt-eth0", NET_DEV_WAN, NET_DEV_IO_PACKET_MMAP, 8, 1},
  };
  // XDP uses one thread per queue but no more than the processors, so two queues on one processor
  // give 1, and a failed query counts as one queue. A TUN-side device takes the processor count,
  // capped at 64, while a WAN packet socket stays at one thread.
  for (const auto& c : dcases) {
    g_system_info.cpu_processor_num = c.cpus;
    NetDevIOConfigInfoDefaultFromArg arg{c.ifname, c.topo, c.method};
    NetDevIOConfigInfo io = net_dev_config_info_default_from(&arg);
    EXPECT_EQ(io.method, c.method);
    EXPECT_EQ(io.threads_num, c.want_threads) << c.ifname << " " << c.method << " " << c.cpus;
    EXPECT_FALSE(io.enable_recv_l4_checksum);
  }
  // The buffer doubles at each memory step, and the upper bound belongs to the smaller size: 128
  // MiB still gives 4 MiB, 129 gives 8 MiB and 257 gives 16 MiB.
  struct { size_t mem; uint32_t buf; } mcases[] = {{64, 4194304}, {128, 4194304}, {129, 8388608}, {256, 8388608}, {257, 16777216}};
  for (const auto& c : mcases) {
    g_system_info.memory_size_MiB = c.mem;
    NetDevIOConfigInfoDefaultFromArg arg{"vt-eth0", NET_DEV_WAN, NET_DEV_IO_PACKET};
    EXPECT_EQ(net_dev_config_info_default_from(&arg).buf_size, c.buf) << c.mem;
  }

  // Starts from the opposite of the expected layer, so the check below passes only if the query
  // really wrote its result.
  NetDevLayer layer = NET_DEV_LAYER_IP;
  ASSERT_EQ(net_dev_layer_from_ifname("vt-eth0", &layer), 0);
  EXPECT_EQ(layer, NET_DEV_LAYER_L2);
  ASSERT_TRUE(vor::proc_run({"ip", "tuntap", "add", "mode", "tun", "name", "vt-tunl"}).ok());
  ASSERT_EQ(net_dev_layer_from_ifname("vt-tunl", &layer), 0);
  EXPECT_EQ(layer, NET_DEV_LAYER_IP);
  vor::proc_run({"ip", "tuntap", "del", "mode", "tun", "name", "vt-tunl"});
  // Set to a known value before the failing queries, which must return -1 and leave the output as
  // it is.
  layer = NET_DEV_LAYER_L2;
  EXPECT_EQ(net_dev_layer_from_ifname("vt-missing", &layer), -1);
  EXPECT_EQ(layer, NET_DEV_LAYER_L2);
  // The name must be refused or passed as plain text. If a shell interpreted it, the redirection
  // would create vt-pwned in the working directory, which the next check looks for.
  EXPECT_EQ(net_dev_layer_from_ifname("a;>vt-pwned", &layer), -1);
  EXPECT_FALSE(fs::exists("vt-pwned"));
}

TEST_F(Fix, ApiModBroker) {
  auto config = std::make_unique<VorBondConfigInfo>();
  // Starts from an all-zero record and sets just the LAN subnet and one peer; it is passed on
  // directly, without a strict reading that would demand the remaining fields.
  std::memset(config.get(), 0, sizeof *config);
  config->lan_mod.lans_num = 1;
  config->lan_mod.lans[0].tun.subnet = subnet_from_str2("10.8.0.0/16");
  config->tunnel_peers_num = 1;
  config->tunnel_peers[0].dev_id = 2;
  struct Case {
    AggRole role;
    AggRunEnv env;
    const char* want;
  } cases[] = {
      {AGG_ROLE_CLIENT, AGG_RUN_ENV_M42, "10.8.0.2"},
      {AGG_ROLE_CLIENT, AGG_RUN_ENV_COMMON, "127.0.0.1"},
      {AGG_ROLE_SERVER, AGG_RUN_ENV_M42, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    g_agg_role = c.role;
    g_agg_run_env = c.env;
    APIModConfigInfo info = api_mod_config_info_from_vorbond(config.get());
    EXPECT_STREQ(info.mqtt.broker_addr.address, c.want);
    // The port is held in network byte order and must be converted before comparing.
    EXPECT_EQ(ntohs(info.mqtt.broker_addr.port), 1883);
    // Round trip through JSON.
    JSONPtr j(object_to_json(&info, &g_type_APIModConfigInfo));
    APIModConfigInfo back;
    char err[256] = "";
    ASSERT_EQ(object_from_json_with_error(&back, &g_type_APIModConfigInfo, j.get(), err, sizeof err), 0) << err;
    EXPECT_TRUE(object_is_equal(&info, &back, &g_type_APIModConfigInfo));
  }
  // The address is computed in host order across octets.
  g_agg_role = AGG_ROLE_CLIENT;
  g_agg_run_env = AGG_RUN_ENV_M42;
  config->lan_mod.lans[0].tun.subnet = subnet_from_str2("10.8.0.255/32");
  EXPECT_STREQ(api_mod_config_info_from_vorbond(config.get()).mqtt.broker_addr.address, "10.8.1.1");
}

}  // namespace
