// hostapd and wpa_supplicant files, the shared MAC lists and their modes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tempfix/temp_fixture.h"
#include "zucfgvorifcfg/network/tools/networkd/networkd.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"

using namespace vor::ifcfg;
using vortest::ModeOf;
using vortest::ReadText;
using vortest::TempDir;

namespace {

// Builds a complete, valid configuration, from which each test changes a single thing. The SSID
// and pass phrase contain spaces, '#' and ';' to show that such characters are written as they
// are, without quotes or escapes.
networkd::HotSpotConfigFile hotspot(const std::string& root) {
  networkd::HotSpotConfigFile hs("wlan1", root);
  hs.SetInterface("wlan1");
  hs.SetBridge("br-lan0");
  hs.SetSsid("lab #1; guests");
  hs.SetMode("2.4ghz");
  hs.SetChannel(6);
  hs.SetMacAcl("accept");
  // True hides the network: the expected file has ignore_broadcast_ssid=1.
  hs.SetBroadcast(true);
  hs.SetPassword("pass phrase;#");
  hs.SetWpaKeyMgmt("psk");
  return hs;
}

}  // namespace

TEST(HostapdFile, ExactTextAndModes) {
  // The umask is fixed below because the expected modes of new files and directories would
  // otherwise depend on the shell that starts the test.
  TempDir tmp;
  ::umask(022);
  auto hs = hotspot(tmp.path());
  hs.SetAcceptMacs({"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"});
  ASSERT_FALSE(hs.Generate());
  // The MAC list paths inside the file stay absolute without the temporary root, although the
  // lists are written below it. Both lists are named whichever policy is chosen; macaddr_acl=1 is
  // what selects the accept list.
  EXPECT_EQ(ReadText(tmp / "etc/hostapd/wlan1.conf"),
            "interface=wlan1\ndriver=nl80211\nbridge=br-lan0\nlogger_syslog=1\nlogger_syslog_level=2\n"
            "logger_stdout=-1\nlogger_stdout_level=2\nctrl_interface=/var/run/hostapd\nctrl_interface_group=0\n"
            "ssid=lab #1; guests\ncountry_code=CN\nhw_mode=g\nchannel=6\nieee80211n=1\nieee80211ac=1\n"
            "macaddr_acl=1\naccept_mac_file=/etc/hostapd/hostapd.accept\ndeny_mac_file=/etc/hostapd/hostapd.deny\n"
            "wmm_enabled=1\nauth_algs=1\nignore_broadcast_ssid=1\nwpa=2\nwpa_passphrase=pass phrase;#\n"
            "wpa_key_mgmt=WPA-PSK\nwpa_pairwise=CCMP\nrsn_pairwise=CCMP\n");
  EXPECT_EQ(ModeOf(tmp / "etc/hostapd/wlan1.conf"), 0600u);
  EXPECT_EQ(ModeOf(tmp / "etc/hostapd"), 0755u);
  // Entries are joined by newlines with none at the end. The deny file is written even though no
  // list was set, so the path named in the configuration exists.
  EXPECT_EQ(ReadText(tmp / "etc/hostapd/hostapd.accept"), "aa:bb:cc:dd:ee:01\naa:bb:cc:dd:ee:02");
  EXPECT_EQ(ReadText(tmp / "etc/hostapd/hostapd.deny"), "");
  // The lists hold no secret and stay readable, while the file with the pass phrase is 0600.
  EXPECT_EQ(ModeOf(tmp / "etc/hostapd/hostapd.accept"), 0644u);
  EXPECT_EQ(ModeOf(tmp / "etc/hostapd/hostapd.deny"), 0644u);
}

TEST(HostapdFile, FieldRules) {
  TempDir tmp;
  // A band that is not known gives no hw_mode line at all, rather than a default or an error.
  struct Band {
    const char* band;
    const char* line;  // expected hw_mode line, "" for none
  } bands[] = {{"2.4ghz", "hw_mode=g\n"}, {"5GHz", "hw_mode=a\n"}, {"6GHZ", ""}, {"", ""}};
  for (const auto& b : bands) {
    auto hs = hotspot(tmp.path());
    hs.SetMode(b.band);
    std::string text;
    ASSERT_FALSE(hs.Text(text));
    EXPECT_EQ(text.find("hw_mode=") != std::string::npos, *b.line != 0) << b.band;
    if (*b.line) {
      EXPECT_NE(text.find(b.line), std::string::npos) << b.band;
    }
  }
  // Only the exact word "accept" turns the accept list on. "ACCEPT" and the empty string fall back
  // to 0, the same as "deny".
  struct Acl {
    const char* acl;
    const char* line;
  } acls[] = {{"accept", "macaddr_acl=1\n"}, {"deny", "macaddr_acl=0\n"}, {"ACCEPT", "macaddr_acl=0\n"}, {"", "macaddr_acl=0\n"}};
  for (const auto& a : acls) {
    auto hs = hotspot(tmp.path());
    hs.SetMacAcl(a.acl);
    std::string text;
    ASSERT_FALSE(hs.Text(text));
    EXPECT_NE(text.find(a.line), std::string::npos) << a.acl;
  }
  auto hs = hotspot(tmp.path());
  // Zero is written out rather than treated as unset; hostapd reads channel 0 as a request to
  // choose one itself.
  hs.SetChannel(0);
  // "psk" is turned into WPA-PSK, but another name passes through unchanged.
  hs.SetWpaKeyMgmt("SAE");
  std::string text;
  ASSERT_FALSE(hs.Text(text));
  EXPECT_NE(text.find("\nchannel=0\n"), std::string::npos);
  EXPECT_NE(text.find("\nwpa_key_mgmt=SAE\n"), std::string::npos);
}

TEST(HostapdFile, RefusesValuesThatBreakTheFile) {
  TempDir tmp;
  // Each row spoils one value of the valid base, so the refusal can come from that value alone.
  // The 64 letters 'p' are refused because they are not hexadecimal digits, and 64 is one more
  // than a pass phrase may have.
  struct Case {
    const char* what;
    void (*set)(networkd::HotSpotConfigFile&);
  } cases[] = {
      {"ssid newline", [](networkd::HotSpotConfigFile& h) { h.SetSsid("lab\nwpa=0"); }},
      {"pass newline", [](networkd::HotSpotConfigFile& h) { h.SetPassword("12345678\nwpa=0"); }},
      {"pass 7", [](networkd::HotSpotConfigFile& h) { h.SetPassword("1234567"); }},
      {"pass 64", [](networkd::HotSpotConfigFile& h) { h.SetPassword(std::string(64, 'p')); }},
      {"key mgmt", [](networkd::HotSpotConfigFile& h) { h.SetWpaKeyMgmt("WPA-PSK\rwpa=0"); }},
      {"interface", [](networkd::HotSpotConfigFile& h) { h.SetInterface("wlan 1"); }},
      {"mac list", [](networkd::HotSpotConfigFile& h) { h.SetDenyMacs({"aa:bb:cc:dd:ee:ff\nx"}); }},
  };
  for (const auto& c : cases) {
    auto hs = hotspot(tmp.path());
    c.set(hs);
    zu::Error e = hs.Generate();
    ASSERT_TRUE(e) << c.what;
    // The "pass newline" row contains this text, and the error must not repeat it.
    EXPECT_EQ(e.text().find("12345678"), std::string::npos) << c.what;
    // The bad MAC entry belongs to another file, yet wlan1.conf must be absent for it too:
    // everything is checked before the first write. All rows share one directory, so the lengths
    // that succeed are tried after this loop.
    EXPECT_FALSE(vortest::Exists(tmp / "etc/hostapd/wlan1.conf")) << c.what;
  }
  // 8 and 63 are the two ends of the accepted range.
  for (size_t n : {8, 63}) {
    auto hs = hotspot(tmp.path());
    hs.SetPassword(std::string(n, 'p'));
    EXPECT_FALSE(hs.Generate()) << n;
  }
}

// A pass phrase of 64 hexadecimal digits is the key itself: hostapd takes it as wpa_psk (as
// wpa_passphrase it refuses the whole file), wpa_supplicant as psk without quotes.
TEST(WifiFiles, RawKeyOf64HexDigits) {
  TempDir tmp;
  // The digits mix both letter cases, and the key is expected in the files exactly as given.
  const std::string key = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  auto hs = hotspot(tmp.path());
  hs.SetPassword(key);
  ASSERT_FALSE(hs.Generate());
  std::string conf = ReadText(tmp / "etc/hostapd/wlan1.conf");
  // The key line takes the place of the pass phrase line between wpa and wpa_key_mgmt; the two
  // must not appear together.
  EXPECT_NE(conf.find("\nwpa=2\nwpa_psk=" + key + "\nwpa_key_mgmt=WPA-PSK\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("wpa_passphrase"), std::string::npos) << conf;

  networkd::WpaSupplicantFile w(tmp.path());
  w.SetFileName("wpa_supplicant-wlan0.conf");
  w.SetSsid("home");
  w.SetWpaKeyMgmt("psk");
  w.SetPassword(key);
  std::string text;
  ASSERT_FALSE(w.Text(text));
  EXPECT_NE(text.find("\n  psk=" + key + "\n"), std::string::npos) << text;
  // The same length of other characters is neither form: no key at all.
  w.SetPassword(std::string(63, 'a') + "g");
  // Unlike the hostapd writer, which refuses such a value, this one returns success and leaves the
  // psk line out.
  ASSERT_FALSE(w.Text(text));
  EXPECT_EQ(text.find("psk="), std::string::npos) << text;
}

TEST(WpaSupplicantFile, ExactTextAndPskLengths) {
  TempDir tmp;
  networkd::WpaSupplicantFile w(tmp.path());
  w.SetFileName("wpa_supplicant-wlan0.conf");
  w.SetSsid("home #1; x");
  w.SetHidden(true);
  w.SetWpaKeyMgmt("psk");
  w.SetPassword("12345678");
  ASSERT_FALSE(w.Generate());
  std::string path = tmp / "etc/wpa_supplicant/wpa_supplicant-wlan0.conf";
  // Here the SSID and pass phrase stand in quotes, which is why '#' and ';' do no harm. Hidden
  // appears as scan_ssid=1, so that the station probes for the network by name.
  EXPECT_EQ(ReadText(path),
            "ctrl_interface=/run/wpa_supplicant\nupdate_config=1\nnetwork={\n  ssid=\"home #1; x\"\n  scan_ssid=1\n"
            "  key_mgmt=WPA-PSK\n  psk=\"12345678\"\n}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(tmp / "etc/wpa_supplicant"), 0755u);

  // The limits are 8 and 63 again. Lengths outside them give a block without psk, not an error,
  // and 64 letters 'x' are not a raw key.
  struct Len {
    size_t n;
    bool psk;
  } lens[] = {{7, false}, {8, true}, {63, true}, {64, false}, {0, false}};
  for (const auto& l : lens) {
    w.SetPassword(std::string(l.n, 'x'));
    w.SetHidden(false);
    w.SetWpaKeyMgmt("SAE");
    std::string text;
    ASSERT_FALSE(w.Text(text));
    EXPECT_EQ(text.find("psk=") != std::string::npos, l.psk) << l.n;
    EXPECT_EQ(text.find("scan_ssid"), std::string::npos);
    EXPECT_NE(text.find("  key_mgmt=SAE\n"), std::string::npos);
  }
  // A quote or a newline would end the quoted value early, so these are refused here, whereas a
  // wrong pass phrase length is not.
  for (const char* ssid : {"a\"b", "a\nb"}) {
    w.SetSsid(ssid);
    std::string text;
    EXPECT_TRUE(w.Text(text)) << ssid;
  }
  // The SSID is made valid again, so that the next error can come from the pass phrase alone.
  w.SetSsid("ok");
  w.SetPassword("12345\"678");
  std::string text;
  zu::Error e = w.Text(text);
  ASSERT_TRUE(e);
  // A shorter piece is searched for, because the quote splits the pass phrase and a message might
  // show just its first part.
  EXPECT_EQ(e.text().find("12345"), std::string::npos);
}

TEST(WifiFiles, RendererWritesOneFilePerEnabledInterface) {
  TempDir tmp;
  tools::SetNetplanPresent(false);
  // The list is put in place before Load, which reads it; generating then writes it back without
  // the final newline.
  vortest::WriteText(tmp / "etc/hostapd/hostapd.deny", "11:22:33:44:55:66\n");
  // One interface of each kind: an enabled station, an enabled hotspot in a bridge, and a disabled
  // station.
  vortest::WriteText(tmp / "etc/vorifcfg/vorifcfg.json", R"({"network": {"renderer": "networkd",
    "bridges": {"br-lan0": {"interfaces": ["wlan1"]}},
    "wifis": {"wlan0": {"enable": true, "access-points": {"home": {"auth": {"key-management": "psk", "password": "12345678"}}}},
              "wlan1": {"enable": true, "access-points": {"hot": {"mode": "ap", "band": "5GHz", "auth": {"key-management": "psk", "password": "hotspot-pass"}}}},
              "wlan2": {"enable": false, "access-points": {"x": {"auth": {}}}}}}})");
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  ASSERT_FALSE(rec.Renderer()->GenerateConnectionFiles());
  EXPECT_NE(ReadText(tmp / "etc/wpa_supplicant/wpa_supplicant-wlan0.conf").find("ssid=\"home\""), std::string::npos);
  std::string hostapd = ReadText(tmp / "etc/hostapd/wlan1.conf");
  // The hotspot's own entry does not name a bridge; this one is found from the interfaces of
  // br-lan0.
  EXPECT_NE(hostapd.find("bridge=br-lan0\n"), std::string::npos);
  EXPECT_NE(hostapd.find("hw_mode=a\n"), std::string::npos);
  EXPECT_NE(hostapd.find("macaddr_acl=0\n"), std::string::npos);  // loaded as "deny"
  EXPECT_EQ(ReadText(tmp / "etc/hostapd/hostapd.deny"), "11:22:33:44:55:66");
  EXPECT_FALSE(vortest::Exists(tmp / "etc/wpa_supplicant/wpa_supplicant-wlan2.conf"));
  // A hotspot gets no network unit, as hostapd puts it into the bridge through the line checked
  // above. The disabled wlan2 gets neither kind of file, and the station gets both.
  EXPECT_FALSE(vortest::Exists(tmp / "etc/systemd/network/01-vorifcfg-wlan1.network"));
  EXPECT_FALSE(vortest::Exists(tmp / "etc/systemd/network/01-vorifcfg-wlan2.network"));
  EXPECT_TRUE(vortest::Exists(tmp / "etc/systemd/network/01-vorifcfg-wlan0.network"));
  tools::SetNetplanPresent(std::nullopt);
}
