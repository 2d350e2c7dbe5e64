/*
 * Checks how the names of the WAN interfaces are discovered, and how the tunnel switches of the
 * links are written back to the network configuration. Discovery first looks at the links in
 * vorbond.json and stops if they carry names. Otherwise it runs the commands given in the SIM
 * environment variables and then adds wired and wireless interfaces from vorifcfg.json, up to 16
 * names in all. The fixture gives each test its own directory and a cleared environment, since
 * both are inputs. The rewrite tests go the other way, from a list of links to the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConfigInfo/WansIfname.h"
#include "tempfix/temp_fixture.h"

namespace fs = std::filesystem;

namespace {

using vortest::TempDir;

struct WansIfname : ::testing::Test {
  TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialized in the order of
  // their declaration.
  WansIfnameSources src{dir / "vorbond.json", dir / "vorifcfg.json"};
  void SetUp() override { clear_env(); }
  void TearDown() override { clear_env(); }
  static void clear_env() {
    ::unsetenv("SIMTOT");
    // Goes one past the limit of 16, so a leftover SIM17 variable cannot reach the row that asks
    // for 17.
    for (int i = 1; i <= 17; ++i) ::unsetenv(("SIM" + std::to_string(i) + "FINDREALIFNAME").c_str());
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it. Earlier content is replaced.
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::vector<std::string> names(int* rc = nullptr, std::string* err = nullptr) {
    VorNetDevNames n;
    // Fills the result with a pattern to prove that the call sets wans_num itself. The loop below
    // runs after a failure too, and an unset count of 0x55555555 would take it far beyond the
    // array.
    std::memset(&n, 0x55, sizeof n);
    char e[512] = "";
    int r = wans_ifname_get(&n, src, e, sizeof e);
    if (rc) *rc = r;
    if (err) *err = e;
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n.wans_num; ++i) out.push_back(n.wans[i]);
    return out;
  }
};

using Names = std::vector<std::string>;

// Variable names count from 1 but the index in the messages from 0, so a failing SIM2 command is
// reported as "i 1". Just the first line of a command's output is used: "usb1\nextra" gives usb1.
// A command that succeeds without output is an error, because an empty name is invalid.
TEST_F(WansIfname, CellularEnvironment) {
  struct Case {
    const char* simtot;  // null: unset
    std::vector<const char*> cmds;  // SIM1.., null: unset
    std::string err;  // empty: accepted
    Names want;
  } cases[] = {
      {nullptr, {}, "missing env SIMTOT", {}},
      {"x", {}, "invalid env SIMTOT \"x\"", {}},
      {"17", {}, "invalid env SIMTOT \"17\"", {}},
      {"-1", {}, "invalid env SIMTOT \"-1\"", {}},
      {"2x", {}, "invalid env SIMTOT \"2x\"", {}},
      {"0", {}, "", {}},
      {"2", {"echo wwan0", nullptr}, "missing env SIM2FINDREALIFNAME", {}},
      {"2", {"echo wwan0", "printf 'usb1\\nextra'"}, "", {"wwan0", "usb1"}},
      {"1", {"printf 'a:b'"}, "get sim ifname invalid: i 0, ifname \"a:b\"", {}},
      {"1", {"true"}, "get sim ifname invalid: i 0, ifname \"\"", {}},
      {"2", {"echo wwan0", "exit 3"}, "get sim ifname failed: i 1, cmd \"exit 3\"", {}},
      // Output beyond 15 characters is not read.
      {"1", {"echo abcdefghijklmnopq"}, "", {"abcdefghijklmno"}},
  };
  for (const auto& c : cases) {
    // Variables set by one row would otherwise still be there for the next and hide a "missing
    // env" error.
    clear_env();
    if (c.simtot) ::setenv("SIMTOT", c.simtot, 1);
    for (size_t i = 0; i < c.cmds.size(); ++i)
      if (c.cmds[i]) ::setenv(("SIM" + std::to_string(i + 1) + "FINDREALIFNAME").c_str(), c.cmds[i], 1);
    int rc;
    std::string err;
    Names got = names(&rc, &err);
    EXPECT_EQ(rc, c.err.empty() ? 0 : -1) << c.err;
    EXPECT_EQ(err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(WansIfname, NetworkConfigurationMembers) {
  ::setenv("SIMTOT", "0", 1);
  // A wired interface needs is_wan as a real boolean, so the string "true" of eth2 does not count,
  // and "bad:name" is passed over without an error. A wireless one needs an access point object
  // that is not in mode "ap": wlan2 qualifies through x, whose mode is a number, while the empty
  // list of wlan3 and the plain string in wlan4 do not.
  write(src.vorifcfg_path, R"({"network": {
    "ethernets": {"eth0": {"is_wan": false}, "eth1": {"is_wan": true}, "eth2": {"is_wan": "true"},
                  "bad:name": {"is_wan": true}, "eth3": {}, "eth4": {"is_wan": true}},
    "wifis": {"wlan0": {"access-points": {"home": {"password": "p"}}},
              "wlan1": {"access-points": {"x": {"mode": "ap"}}},
              "wlan2": {"access-points": {"x": {"mode": 1}, "y": {"mode": "ap"}}},
              "wlan3": {"access-points": {}}, "wlan4": {"access-points": {"x": "ap"}}}}})");
  EXPECT_EQ(names(), (Names{"eth1", "eth4", "wlan0", "wlan2"}));
  // Cellular names come first.
  ::setenv("SIMTOT", "1", 1);
  ::setenv("SIM1FINDREALIFNAME", "echo wwan0", 1);
  EXPECT_EQ(names(), (Names{"wwan0", "eth1", "eth4", "wlan0", "wlan2"}));
  // The edge case of the list: eth1 and wlan0 only.
  ::setenv("SIMTOT", "0", 1);
  write(src.vorifcfg_path, R"({"network": {"ethernets": {"eth1": {"is_wan": true}},
                               "wifis": {"wlan0": {"access-points": {"ssid": {}}}}}})");
  EXPECT_EQ(names(), (Names{"eth1", "wlan0"}));
  // Unusable files contribute nothing.
  for (const char* text : {"not json", "[]", R"({"network": []})", R"({"network": {"ethernets": []}})"}) {
    write(src.vorifcfg_path, text);
    EXPECT_EQ(names(), Names{}) << text;
  }
}

TEST_F(WansIfname, AtMostSixteenNames) {
  ::setenv("SIMTOT", "16", 1);
  for (int i = 1; i <= 16; ++i) ::setenv(("SIM" + std::to_string(i) + "FINDREALIFNAME").c_str(), ("echo wwan" + std::to_string(i)).c_str(), 1);
  write(src.vorifcfg_path, R"({"network": {"ethernets": {"eth1": {"is_wan": true}}}})");
  Names got = names();
  // The commands already fill the 16 places, so eth1 is dropped without an error. ASSERT protects
  // front() and back() from an empty list.
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "wwan1");
  EXPECT_EQ(got.back(), "wwan16");
}

TEST_F(WansIfname, LinksThatNameThemselvesStopDiscovery) {
  // Even a broken environment does not matter then.
  write(src.vorbond_path, R"({"links": [{"ifname": "eth0"}, {}]})");
  int rc;
  EXPECT_EQ(names(&rc), Names{});
  // SIMTOT is unset here, which would be an error in a normal discovery. A single link with a name
  // is enough to skip it, and the result is an empty list with success.
  EXPECT_EQ(rc, 0);
  // Links without names: discovery goes on.
  write(src.vorbond_path, R"({"links": [{}, {"enable_tunnel": true}]})");
  ::setenv("SIMTOT", "1", 1);
  ::setenv("SIM1FINDREALIFNAME", "echo wwan0", 1);
  EXPECT_EQ(names(), Names{"wwan0"});
}

TEST_F(WansIfname, InitPostsTheSemaphoreOrEnds) {
  ::setenv("SIMTOT", "1", 1);
  ::setenv("SIM1FINDREALIFNAME", "echo wwan7", 1);
  wans_ifname_init(src);
  // Takes the post without blocking, so a missing one fails the test and does not hang it.
  EXPECT_EQ(sem_trywait(&g_vor_net_dev_names_init_sem), 0);
  EXPECT_EQ(g_vor_net_dev_names.wans_num, 1u);
  EXPECT_STREQ(g_vor_net_dev_names.wans[0], "wwan7");
  wans_ifname_destroy();
  ::setenv("SIM1FINDREALIFNAME", "echo 'wwan:0'", 1);
  // The statement runs in a child process, which must end with code 1 and print this text to
  // stderr; the globals of the test process are not touched.
  EXPECT_EXIT(wans_ifname_init(src), ::testing::ExitedWithCode(1), "get sim ifname invalid: i 0, ifname \"wwan:0\"");
}

// A matching link counts as enabled unless enable_tunnel is the boolean false, so the string "no"
// of eth1 still gives true. The first of the two eth0 entries decides. No match, a different
// letter case or a null list gives false, and a link whose ifname is not a string is passed over.
TEST(EnableTunnel, FirstMatchingLinkDecides) {
  JSONPtr links(json_parse(R"([{"ifname": 5}, {"enable_tunnel": false}, {"ifname": "eth0", "enable_tunnel": false},
                              {"ifname": "eth0", "enable_tunnel": true}, {"ifname": "eth1", "enable_tunnel": "no"},
                              {"ifname": "eth2", "enable_tunnel": true}])"));
  EXPECT_FALSE(get_enable_tunnel(links.get(), "eth0"));
  EXPECT_TRUE(get_enable_tunnel(links.get(), "eth1"));
  EXPECT_TRUE(get_enable_tunnel(links.get(), "eth2"));
  EXPECT_FALSE(get_enable_tunnel(links.get(), "eth3"));
  EXPECT_FALSE(get_enable_tunnel(links.get(), "ETH2"));
  EXPECT_FALSE(get_enable_tunnel(nullptr, "eth0"));
}

// The rewrite changes only "is_wan" and "mode"; every other member stays as it was, and
// the file keeps its mode.
TEST_F(WansIfname, RewriteChangesOnlyIsWanAndMode) {
  const char* before = R"({"version": 2, "network": {
    "ethernets": {"eth1": {"is_wan": false, "dhcp4": true}, "eth2": {"is_wan": true, "addresses": ["10.0.0.1/24"]},
                  "eth3": {"dhcp4": false}, "eth4": {"is_wan": true}},
    "wifis": {"wlan0": {"access-points": {"home": {"password": "p"}, "b": {"mode": "infra"}}},
              "wlan1": {"access-points": {"x": {"mode": "ap", "band": "5GHz"}}},
              "wlan2": {"dhcp4": true}},
    "veths": {"tun0": {"address": "172.16.0.1/16"}}}, "other": [1, 2]})";
  const char* after = R"({"version": 2, "network": {
    "ethernets": {"eth1": {"is_wan": true, "dhcp4": true}, "eth2": {"is_wan": false, "addresses": ["10.0.0.1/24"]},
                  "eth3": {"dhcp4": false}, "eth4": {"is_wan": false}},
    "wifis": {"wlan0": {"access-points": {"home": {"password": "p", "mode": "ap"}, "b": {"mode": "infra"}}},
              "wlan1": {"access-points": {"x": {"band": "5GHz"}}},
              "wlan2": {"dhcp4": true}},
    "veths": {"tun0": {"address": "172.16.0.1/16"}}}, "other": [1, 2]})";
  // eth1 and wlan1 have no enable_tunnel and count as enabled, eth2 is switched off, and eth4 and
  // wlan0 are not listed, which also means off. For wireless interfaces off means adding "mode":
  // "ap" where no mode is given, so "infra" stays, and on means removing "ap". eth3 has no is_wan
  // and does not get one.
  JSONPtr links(json_parse(R"([{"ifname": "eth1"}, {"ifname": "eth2", "enable_tunnel": false}, {"ifname": "wlan1"}])"));
  write(src.vorifcfg_path, before);
  ::chmod(src.vorifcfg_path.c_str(), 0640);
  update_vorifcfg_is_wan_by_enable_tunnel(links.get(), src.vorifcfg_path.c_str());
  JSONPtr got(json_parse_from_file(src.vorifcfg_path.c_str()));
  JSONPtr want(json_parse(after));
  char buf[4096];
  json_print(got.get(), buf, sizeof buf);
  EXPECT_TRUE(json_is_equal(got.get(), want.get())) << buf;
  struct stat st;
  ASSERT_EQ(::stat(src.vorifcfg_path.c_str(), &st), 0);
  // 0640 was set before the rewrite and differs from the 0644 of a typical new file, so replacing
  // the file without copying its mode would be noticed.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A file that does not parse is left alone.
  write(src.vorifcfg_path, "{broken");
  update_vorifcfg_is_wan_by_enable_tunnel(links.get(), src.vorifcfg_path.c_str());
  std::ifstream in(src.vorifcfg_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{broken");
}

}  // namespace
