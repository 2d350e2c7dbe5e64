// The netplan renderer: exact YAML form, and the real "netplan generate --root-dir" reading it.
#include <gtest/gtest.h>
#include <yaml.h>

#include <map>
#include <memory>
#include <variant>

#include "tempfix/temp_fixture.h"
#include "zucore/cmd.h"
#include "zulog/zulog.h"
#include "zucfgvorifcfg/network/tools/netplan/netplan.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"

using namespace vor::ifcfg;
using vortest::ReadText;
using vortest::TempDir;
using vortest::WriteText;

namespace {

// Ethernets eth2 and eth10 (natural order), a WAN port with DHCP, a station wifi, the LAN
// bridge, and the keys that never reach the YAML (is_wan, enable, veths, vxlans,
// ip-masquerade, dhcp-server, bridge routes).
const char* kRecord = R"({"network": {"renderer": "networkd", "version": 2,
  "ethernets": {
    "eth10": {"addresses": ["10.1.0.1/24"], "dhcp4": false, "optional": true,
              "routes": [{"to": "default", "via": "10.1.0.254"}],
              "nameservers": {"addresses": ["8.8.8.8"]}, "is_wan": true},
    "eth2": {"addresses": [], "dhcp4": true, "dhcp4-overrides": {"route-metric": 200},
             "optional": false, "routes": [], "nameservers": {"addresses": []}, "is_wan": false},
    "eth3": {"dhcp4": false, "is_wan": false}},
  "wifis": {"wlan0": {"enable": true, "dhcp4": true, "optional": true,
     "access-points": {"home net": {"auth": {"key-management": "psk", "password": "12345678"},
                                    "hidden": true, "band": "5GHz"}}}},
  "bridges": {"br-lan0": {"dhcp4": false, "interfaces": ["eth2", "eth3"], "optional": true,
      "parameters": {"stp": false}, "addresses": ["192.168.10.1/24"], "ip-masquerade": "ipv4",
      "dhcp-server": {"enable": true}, "routes": [{"dst": "10.9.0.0/16", "table": 5}]}},
  "veths": {"vor0": {"address": "10.8.0.1/24", "mtu": 1400, "peer": {"name": "vor1", "mtu": 1400}, "vxlan": "vx0"}},
  "vxlans": {"vx0": {"id": 5, "enable": true}}}})";

// The expected text for kRecord, compared byte for byte. eth3 has no addresses, routes or
// nameservers in the record and still gets them as empty lists, while wlan0 gets no such keys. The
// strings below access-points are quoted even where YAML does not need it; addresses stay plain.
const char* kYaml = R"(network:
    renderer: networkd
    version: 2
    ethernets:
        eth2:
            addresses: []
            dhcp4: true
            dhcp4-overrides:
                route-metric: 200
            optional: false
            routes: []
            nameservers:
                addresses: []
        eth3:
            addresses: []
            dhcp4: false
            optional: false
            routes: []
            nameservers:
                addresses: []
        eth10:
            addresses:
                - 10.1.0.1/24
            dhcp4: false
            optional: true
            routes:
                - to: default
                  via: 10.1.0.254
            nameservers:
                addresses:
                    - 8.8.8.8
    wifis:
        wlan0:
            access-points:
                "home net":
                    auth:
                        key-management: "psk"
                        password: "12345678"
                    band: "5GHz"
                    hidden: true
            dhcp4: true
            optional: true
    bridges:
        br-lan0:
            dhcp4: false
            interfaces:
                - eth2
                - eth3
            optional: true
            parameters:
                stp: false
            addresses:
                - 192.168.10.1/24
)";

// A YAML document read back with libyaml (the reader netplan uses): scalars, sequences and
// mappings, or the reader's error.
struct Yaml {
  // Filled for scalar nodes only; on a sequence or a mapping it stays empty.
  std::string scalar;
  std::vector<Yaml> seq;
  // Pairs in the order of the document and not a sorted map, so keys() also checks the order in
  // which the renderer writes them, and a key written twice shows up twice.
  std::vector<std::pair<std::string, Yaml>> map;
  bool is_map = false, is_seq = false;

  // A missing key gives a shared empty value and no failure, so lookups can be chained through
  // absent parents. An empty scalar therefore does not prove that the key exists; check keys() for
  // that. The reference points into this object, which has to outlive it.
  const Yaml& operator[](const std::string& k) const {
    static const Yaml kNone;
    for (const auto& [key, v] : map) {
      if (key == k) return v;
    }
    return kNone;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : map) out.push_back(k);
    return out;
  }
  // An item that is itself a sequence or mapping comes out as an empty string, so the size still
  // equals that of the list.
  std::vector<std::string> scalars() const {
    std::vector<std::string> out;
    for (const auto& v : seq) out.push_back(v.scalar);
    return out;
  }
};

// Copies the node and everything below it by recursion, so the result stays usable after the
// libyaml document is deleted.
Yaml from_node(yaml_document_t* doc, yaml_node_t* n) {
  Yaml y;
  if (n->type == YAML_SCALAR_NODE) {
    // Taken with its length, since a zero byte inside the text would otherwise cut it short.
    y.scalar.assign(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
  } else if (n->type == YAML_SEQUENCE_NODE) {
    y.is_seq = true;
    // The items are node numbers, not pointers, and yaml_document_get_node turns each into its
    // node. `top` is one past the last item in use.
    for (auto* i = n->data.sequence.items.start; i < n->data.sequence.items.top; ++i)
      y.seq.push_back(from_node(doc, yaml_document_get_node(doc, *i)));
  } else if (n->type == YAML_MAPPING_NODE) {
    y.is_map = true;
    for (auto* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
      // A key is reduced to its scalar text; a key that is a list or a mapping would become an
      // empty string.
      y.map.emplace_back(from_node(doc, yaml_document_get_node(doc, p->key)).scalar,
                         from_node(doc, yaml_document_get_node(doc, p->value)));
    }
  }
  return y;
}

// The document, or the reader's error in `err`.
Yaml ReadYaml(const std::string& text, std::string& err) {
  yaml_parser_t parser;
  yaml_document_t doc;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Yaml out;
  // A failed load leaves no document to delete, so only the other branch deletes one; the parser
  // is deleted in both cases.
  if (!yaml_parser_load(&parser, &doc)) {
    err = parser.problem ? parser.problem : "unknown";
  } else {
    err.clear();
    // An empty stream loads without a root node and gives an empty value with no error.
    if (yaml_node_t* root = yaml_document_get_root_node(&doc)) out = from_node(&doc, root);
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return out;
}

// Texts that YAML reads as something else when written carelessly: line breaks of every
// kind (U+0085, U+2028, U+2029 among them), C1 controls, indicators, tags and anchors,
// the words YAML reads as other types, white space at the ends, and characters beyond ASCII.
const std::vector<std::string> kHostile = {
    "x\xe2\x80\xa8        addresses: [10.9.9.9/24]",
    "x\xe2\x80\xa9    open:\n        access-points: {free: {}}",
    "x\xc2\x85y", "\xc2\x80", "\xc2\x9f", "a\nb", "\t", "\r", "\x7f", "#c", "- a", "key: v", "'", "\"", "\\",
    "a\\", "{a: b}", "[1]", "&anchor", "*alias", "!tag", "!!int 5", "%YAML", "@", "`", "|", ">", "? q", "...", "---",
    "yes", "null", "~", "0x10", "1e3", " lead", "trail ", "\xc2\xa0", "\xef\xbb\xbf", "\xef\xbf\xbe", "caf\xc3\xa9",
    "\xf0\x9f\x98\x80", "a: b # c", "\\u2028",
};

class NetplanTest : public ::testing::Test {
 protected:
  void SetUp() override { tools::SetNetplanPresent(true); }
  // The override is shared by the whole process; without this it would carry over into later
  // tests.
  void TearDown() override { tools::SetNetplanPresent(std::nullopt); }
  TempDir tmp;
};

}  // namespace

TEST(NetplanYaml, NaturalOrder) {
  // Runs of digits compare as numbers, 2 before 10, where a plain text comparison would put
  // "eth10" first.
  EXPECT_TRUE(netplan::NaturalLess("eth2", "eth10"));
  EXPECT_FALSE(netplan::NaturalLess("eth10", "eth2"));
  // A name that is the beginning of another comes before it.
  EXPECT_TRUE(netplan::NaturalLess("eth1", "eth1a"));
  EXPECT_TRUE(netplan::NaturalLess("br-lan0", "eth0"));
  // Leading zeros do not count: 010 is 10, which is more than 9.
  EXPECT_TRUE(netplan::NaturalLess("wlan9", "wlan010"));
  // Equal names must not be less than each other, or the function could not serve as a sort order.
  EXPECT_FALSE(netplan::NaturalLess("a", "a"));
}

// Each scalar read back by libyaml is the same text; words a YAML 1.1 reader would take for
// another type (booleans, null, numbers, times) come back quoted, so they stay strings.
TEST(NetplanYaml, ScalarsReadBackAsTheSameStrings) {
  // Written plain, each of these would be read as something other than a string: the empty text as
  // null, "1:20" as a base 60 number in YAML 1.1, "<<" as the merge key.
  const char* typed[] = {"", "yes", "Off", "true", "null", "~", "12345678", "0x1F", "1.5e3", ".inf", "1:20", "2024-01-02", "<<"};
  // These look risky but need no quotes: a dash opens a list item only before white space, a quote
  // in the middle of a text is an ordinary character, and a backslash escapes only inside double
  // quotes.
  const char* plain[] = {"psk", "10.0.0.1/24", "home net", "-x", "say \"hi\"", "back\\slash"};
  auto read = [](const std::string& s, yaml_scalar_style_t& style) {
    std::string text = "k: " + netplan::YamlScalar(s) + "\n", err;
    Yaml doc = ReadYaml(text, err);
    EXPECT_EQ(err, "") << text;
    // A second pass over the same text as events, because the Yaml value keeps only the text and
    // not how it was quoted.
    yaml_parser_t p;
    yaml_event_t ev;
    yaml_parser_initialize(&p);
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    int scalars = 0;
    while (yaml_parser_parse(&p, &ev) && ev.type != YAML_STREAM_END_EVENT) {
      // The first scalar is the key "k", counted as 0, and the second is the value whose style is
      // wanted. The counter moves only on scalar events, as the type is tested first.
      if (ev.type == YAML_SCALAR_EVENT && scalars++ == 1) style = ev.data.scalar.style;
      yaml_event_delete(&ev);
    }
    // The loop ends with its last event still held, so that one is released here.
    yaml_event_delete(&ev);
    yaml_parser_delete(&p);
    return doc["k"].scalar;
  };
  for (const char* s : typed) {
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    EXPECT_EQ(read(s, style), s);
    EXPECT_NE(style, YAML_PLAIN_SCALAR_STYLE) << s;
  }
  for (const char* s : plain) {
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    EXPECT_EQ(read(s, style), s);
    EXPECT_EQ(style, YAML_PLAIN_SCALAR_STYLE) << s;  // quoted only where YAML needs it
  }
  for (const auto& s : kHostile) {
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    // Only the text has to survive; whether one of these is quoted is left to YamlScalar.
    EXPECT_EQ(read(s, style), s);
  }
}

TEST(NetplanYaml, HostileTextsReadBackUnchanged) {
  // One text goes into every free place at once: route target, SSID (a mapping key), key
  // management, password and band. If it broke out of its place anywhere, a key list or a count
  // below would change.
  for (const auto& s : kHostile) {
    network::Network net;
    net.renderer = "networkd";
    net.version = 2;
    net.ethernets.emplace();
    (*net.ethernets)["eth0"].routes = std::vector<network::EthRoute>{{s, "10.0.0.1"}};
    network::AccessPoint ap;
    ap.auth.key_management = s;
    ap.auth.password = s;
    ap.band = s;
    net.wifis["wlan0"].access_points = network::AccessPoints{{s, ap}};
    std::string err;
    // RenderYaml is called directly, without the checks of the record, so that texts such as
    // "a\nb", which those checks refuse, put the quoting itself to the test.
    Yaml doc = ReadYaml(netplan::RenderYaml(net), err);
    ASSERT_EQ(err, "") << s;
    const Yaml& n = doc["network"];
    // Compared whole and in order, so an injected key fails as well as a lost one. "bridges" is
    // written even though this record has none.
    EXPECT_EQ(n.keys(), (std::vector<std::string>{"renderer", "version", "ethernets", "wifis", "bridges"})) << s;
    EXPECT_EQ(n["ethernets"].keys(), std::vector<std::string>{"eth0"}) << s;
    EXPECT_EQ(n["ethernets"]["eth0"]["addresses"].seq.size(), 0u) << s;
    ASSERT_EQ(n["ethernets"]["eth0"]["routes"].seq.size(), 1u) << s;
    EXPECT_EQ(n["ethernets"]["eth0"]["routes"].seq[0]["to"].scalar, s);
    EXPECT_EQ(n["wifis"].keys(), std::vector<std::string>{"wlan0"}) << s;
    const Yaml& aps = n["wifis"]["wlan0"]["access-points"];
    // The SSID is the key here, so quoting has to work for keys as well as for values.
    ASSERT_EQ(aps.keys(), std::vector<std::string>{s});
    const Yaml& got = aps[s];
    EXPECT_EQ(got.keys(), (std::vector<std::string>{"auth", "band", "hidden"})) << s;
    EXPECT_EQ(got["auth"]["password"].scalar, s);
    EXPECT_EQ(got["auth"]["key-management"].scalar, s);
    EXPECT_EQ(got["band"].scalar, s);
  }
}

// Texts YAML reads as line breaks, or refuses, never reach the file: the record refuses them.
TEST(NetplanYaml, LineBreakCharactersAreRefusedByTheRecord) {
  for (const char* s : {"a\xe2\x80\xa8z", "a\xe2\x80\xa9z", "a\xc2\x85z", "a\xc2\x80z", "a\xc2\x9fz", "a\x1bz",
                        "a\xef\xbf\xbfz", "a\xffz", "a\xc0\x80z"}) {
    // The list ends with byte sequences that are not valid UTF-8; they are refused along with the
    // control characters.
    EXPECT_FALSE(network::HasNoControl(s)) << s;
    network::Network net;
    net.wifis["wlan0"].enable = true;
    net.wifis["wlan0"].access_points = network::AccessPoints{{"home", {}}};
    // Eight good characters come first, so the length of the pass phrase gives no reason to refuse
    // it and only the character check can.
    net.wifis["wlan0"].access_points->at("home").auth.password = std::string("12345678") + s;
    zu::Error e = network::CheckWrittenValues(net);
    ASSERT_TRUE(e) << s;
    // The message gives the path of the value and not the value, which is a password here.
    EXPECT_EQ(e.text(), "network.wifis.wlan0.access-points.home.auth.password: control character not allowed");
  }
  // The check must not refuse everything beyond ASCII: accented letters, a no-break space, an
  // emoji and a trailing backslash all pass.
  for (const char* s : {"caf\xc3\xa9", "\xc2\xa0", "\xf0\x9f\x98\x80", "a\\"}) EXPECT_TRUE(network::HasNoControl(s)) << s;
}

TEST_F(NetplanTest, RendersTheLayoutAndNetplanAcceptsIt) {
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", kRecord);
  Vorifcfg rec(tmp.path());
  // A zu::Error tests true when it holds an error, so ASSERT_FALSE on a call means that the call
  // succeeded.
  ASSERT_FALSE(rec.Load());
  ASSERT_EQ(rec.Renderer()->Name(), "netplan");
  // The text is compared in memory first and then as a file, so a failure tells a rendering fault
  // from a writing one.
  EXPECT_EQ(netplan::RenderYaml(rec.Network), kYaml);

  // The real tool, below the temporary root only.
  zu::Error e = rec.Renderer()->GenerateConnectionFiles();
  ASSERT_FALSE(e) << e.text();
  std::string yaml_path = tmp / "etc/netplan/50-cloud-init.yaml";
  EXPECT_EQ(ReadText(yaml_path), kYaml);
  // The file holds Wi-Fi passwords, so only its owner may read it.
  EXPECT_EQ(vortest::ModeOf(yaml_path), 0600u);

  std::string dir = tmp / "run/systemd/network/";
  // netplan's own output shows how it understood the YAML: the address of eth10 becomes Address=,
  // the "via" of its default route Gateway=, and its name server DNS=.
  std::string wan = ReadText(dir + "10-netplan-eth10.network");
  EXPECT_NE(wan.find("Address=10.1.0.1/24"), std::string::npos) << wan;
  EXPECT_NE(wan.find("Gateway=10.1.0.254"), std::string::npos) << wan;
  EXPECT_NE(wan.find("DNS=8.8.8.8"), std::string::npos) << wan;
  std::string lan = ReadText(dir + "10-netplan-eth2.network");
  // eth2 is a bridge port and a DHCP client in one, so a single unit has to carry the bridge, DHCP
  // and the metric from dhcp4-overrides.
  EXPECT_NE(lan.find("Bridge=br-lan0"), std::string::npos) << lan;
  EXPECT_NE(lan.find("DHCP=ipv4"), std::string::npos) << lan;
  EXPECT_NE(lan.find("RouteMetric=200"), std::string::npos) << lan;
  EXPECT_NE(ReadText(dir + "10-netplan-eth3.network").find("Bridge=br-lan0"), std::string::npos);
  std::string br = ReadText(dir + "10-netplan-br-lan0.network");
  EXPECT_NE(br.find("Address=192.168.10.1/24"), std::string::npos) << br;
  // The bridge takes two units: the .netdev creates the device, the .network gives it its address.
  EXPECT_NE(ReadText(dir + "10-netplan-br-lan0.netdev").find("Kind=bridge"), std::string::npos);
  std::string wlan = ReadText(dir + "10-netplan-wlan0.network");
  EXPECT_NE(wlan.find("DHCP=ipv4"), std::string::npos) << wlan;
  // The SSID has a blank in it and has to arrive inside quotes, in one piece.
  EXPECT_NE(ReadText(tmp / "run/netplan/wpa-wlan0.conf").find("ssid=\"home net\""), std::string::npos);
}

// Loading gives every hotspot a MAC filter mode; the YAML leaves it out, else netplan
// refuses the whole file (access points need the NetworkManager back end there).
TEST_F(NetplanTest, HotspotMacFilterStaysOutOfTheYaml) {
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", R"({"network": {"renderer": "NetworkManager", "version": 2,
    "wifis": {"wlan1": {"enable": true, "dhcp4": false, "access-points": {"vor-ap": {
      "auth": {"key-management": "psk", "password": "password1"}, "mode": "ap", "band": "5GHz", "channel": 149,
      "mac_acl": "accept"}}}}}})");
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  // Success means that netplan itself accepted the file, since the renderer passes its refusal on
  // as an error.
  zu::Error e = rec.Renderer()->GenerateConnectionFiles();
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(ReadText(tmp / "etc/netplan/50-cloud-init.yaml").find("mac_acl"), std::string::npos);
}

// The real netplan reads the station's hostile SSID and pass phrase back unchanged; a
// stored value that would break the file leaves out only its own item, and the rest is
// configured.
TEST_F(NetplanTest, NetplanReadsHostileValuesBackAndInvalidItemsAreLeftOut) {
  std::vector<std::string> log;
  // The sink takes the log lines in place of the usual output and keeps a reference to `log`, so
  // it has to be replaced before `log` goes out of scope.
  zulog::Logger().SetSink([&](std::string_view l) { log.emplace_back(l); });
  {
    network::Network net;
    net.renderer = "networkd";
    net.version = 2;
    net.wifis["wlan0"].enable = true;
    net.wifis["wlan0"].access_points.emplace();
    for (const auto& s : kHostile) {
      if (!network::HasNoControl(s) || s.find('"') != std::string::npos) continue;  // refused below
      network::AccessPoint ap;
      ap.auth.key_management = "psk";
      // The prefix alone is 10 characters, so even the shortest text gives a pass phrase above the
      // WPA minimum of 8.
      ap.auth.password = "pass-word-" + s;
      (*net.wifis["wlan0"].access_points)["ssid-" + s] = ap;
    }
    netplan::Netplan np(&net, tmp.path());
    zu::Error e = np.GenerateConnectionFiles();
    ASSERT_FALSE(e) << e.text();
    std::string wpa = ReadText(tmp / "run/netplan/wpa-wlan0.conf");
    for (const auto& [ssid, ap] : *net.wifis["wlan0"].access_points) {
      // The closing quote and the line break belong to the search text, so a value that was cut
      // short or got something appended does not match.
      EXPECT_NE(wpa.find("ssid=\"" + ssid + "\"\n"), std::string::npos) << ssid;
      EXPECT_NE(wpa.find("psk=\"" + ap.auth.password + "\"\n"), std::string::npos) << ssid;
    }
  }
  // A pass phrase with U+2028, an address with a line break, an interface name networkd
  // reads as a pattern: each is left out, the rest is written.
  network::Network net;
  net.renderer = "networkd";
  net.version = 2;
  net.ethernets.emplace();
  (*net.ethernets)["eth0"].addresses = network::Strings{"10.0.0.1/24\n    dhcp4: true", "10.0.0.2/24"};
  (*net.ethernets)["!vwan0"].addresses = network::Strings{"10.0.9.1/24"};
  net.wifis["wlan0"].enable = true;
  network::AccessPoint ap;
  ap.auth.key_management = "psk";
  ap.auth.password = "12345678\xe2\x80\xa8            addresses: [10.6.6.6/24]";
  net.wifis["wlan0"].access_points = network::AccessPoints{{"evil", ap}};
  netplan::Netplan np(&net, tmp.path());
  // Runs in the same tree as the first record, so the checks below also show that nothing of the
  // earlier output is left.
  zu::Error generated = np.GenerateConnectionFiles();
  // Logging goes back to standard error before the next ASSERT, which returns from the test when
  // it fails.
  zulog::Logger().SetOutputFd(2);
  ASSERT_FALSE(generated) << generated.text();
  std::string err;
  Yaml doc = ReadYaml(ReadText(tmp / "etc/netplan/50-cloud-init.yaml"), err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(doc["network"]["ethernets"].keys(), std::vector<std::string>{"eth0"});
  // Only the broken address is gone; its neighbour in the same list stays.
  EXPECT_EQ(doc["network"]["ethernets"]["eth0"]["addresses"].scalars(), network::Strings{"10.0.0.2/24"});
  // The refused address had "dhcp4: true" on its second line; "false" shows that no part of it
  // became a key.
  EXPECT_EQ(doc["network"]["ethernets"]["eth0"]["dhcp4"].scalar, "false");
  EXPECT_EQ(doc["network"]["wifis"].keys().size(), 0u);  // its only access point was left out
  // The first run wrote this very file, so its absence shows that the second one did not leave the
  // old station configuration in place.
  EXPECT_FALSE(vortest::Exists(tmp / "run/netplan/wpa-wlan0.conf"));
  std::string eth0 = ReadText(tmp / "run/systemd/network/10-netplan-eth0.network");
  EXPECT_NE(eth0.find("Address=10.0.0.2/24"), std::string::npos) << eth0;
  EXPECT_EQ(eth0.find("10.0.0.1"), std::string::npos) << eth0;
  size_t left_out = 0;
  for (const auto& l : log) {
    if (l.find("left out") != std::string::npos) ++left_out;
    // The refused pass phrase begins with these digits: the log may name the item but must not
    // show its secret.
    EXPECT_EQ(l.find("12345678"), std::string::npos) << l;
  }
  // One each for the address, the interface "!vwan0" and the pass phrase. The log covers both
  // runs, so the first record, whose values are odd but valid, lost nothing.
  EXPECT_EQ(left_out, 3u);

  // A renderer without a record reports an error instead of following the null pointer.
  netplan::Netplan none(nullptr, tmp.path());
  zu::Error e = none.GenerateConnectionFiles();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Netplan.network is nil");
}

// A pass phrase of 64 hexadecimal digits (the key itself) passes the record's checks and
// reaches netplan's output as the key, for a hotspot and for a station (all digits too).
TEST_F(NetplanTest, KeyOf64HexDigitsReachesNetplansOutput) {
  // Upper and lower case are mixed, so a key whose letters were changed on the way would not be
  // found.
  const std::string ap_key = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  // Made of digits only, this key would read as a number if it lost its quotes in the YAML.
  const std::string sta_key(64, '7');
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", R"({"network": {"renderer": "NetworkManager", "version": 2,
    "wifis": {"wlan1": {"enable": true, "access-points": {"vor-ap": {
      "auth": {"key-management": "psk", "password": ")" + ap_key + R"("}, "mode": "ap", "band": "5GHz", "channel": 149}}},
              "wlan0": {"enable": true, "dhcp4": true, "access-points": {"home": {
      "auth": {"key-management": "psk", "password": ")" + sta_key + R"("}}}}}}})");
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  // Checked before rendering, because 64 characters is one more than a pass phrase may have and
  // passes only as a key.
  zu::Error e = rec.CheckValid();
  ASSERT_FALSE(e) << e.text();
  e = rec.Renderer()->GenerateConnectionFiles();
  ASSERT_FALSE(e) << e.text();
  // For the NetworkManager renderer netplan writes one connection file for each interface and
  // SSID, with both in the file name.
  std::string dir = tmp / "run/NetworkManager/system-connections/";
  // The line breaks on both sides pin the whole line, so a quoted, longer or shortened key would
  // not match.
  EXPECT_NE(ReadText(dir + "netplan-wlan1-vor-ap.nmconnection").find("\npsk=" + ap_key + "\n"), std::string::npos);
  EXPECT_NE(ReadText(dir + "netplan-wlan0-home.nmconnection").find("\npsk=" + sta_key + "\n"), std::string::npos);
}

// netplan serves an access point only through NetworkManager and refuses the whole file for
// one under another renderer: such a hotspot is left out (and logged), the rest is configured.
TEST_F(NetplanTest, AccessPointOutsideNetworkManagerIsLeftOut) {
  std::vector<std::string> log;
  zulog::Logger().SetSink([&](std::string_view l) { log.emplace_back(l); });
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", R"({"network": {"renderer": "networkd", "version": 2,
    "ethernets": {"eth0": {"dhcp4": true, "is_wan": true}},
    "wifis": {"wlan1": {"enable": true, "access-points": {"vor-ap": {
      "auth": {"key-management": "psk", "password": "password1"}, "mode": "ap"}}},
              "wlan0": {"enable": true, "dhcp4": true, "access-points": {"home": {
      "auth": {"key-management": "psk", "password": "password2"}}}}}}})");
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  zu::Error e = rec.Renderer()->GenerateConnectionFiles();
  zulog::Logger().SetOutputFd(2);
  ASSERT_FALSE(e) << e.text();
  std::string yaml = ReadText(tmp / "etc/netplan/50-cloud-init.yaml");
  // The interface goes as a whole and not just its access point, so its name must not appear
  // anywhere in the file.
  EXPECT_EQ(yaml.find("wlan1"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("wlan0"), std::string::npos) << yaml;
  // The Ethernet port and the station reach netplan's output, which they could not if it had
  // refused the file.
  EXPECT_NE(ReadText(tmp / "run/systemd/network/10-netplan-eth0.network").find("DHCP=ipv4"), std::string::npos);
  EXPECT_NE(ReadText(tmp / "run/netplan/wpa-wlan0.conf").find("ssid=\"home\""), std::string::npos);
  // The log line gives the path of the item in the record and the reason. It is searched for as a
  // part, since the logger may put other text around it.
  const std::string why = "network.wifis.wlan1: netplan serves an access point only with the NetworkManager renderer";
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(why) != std::string::npos; }))
      << ::testing::PrintToString(log);
}

// "vorifcfg generate" fails when netplan refuses what was written.
TEST_F(NetplanTest, GenerateFailsWhenNetplanRefusesTheFile) {
  vortest::StandIns si;
  si.Add("netplan", "echo 'Error in network definition'; exit 1");
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", R"({"network": {"renderer": "networkd", "version": 2,
    "ethernets": {"eth0": {"dhcp4": true}}}})");
  Vorifcfg rec(tmp.path());
  zu::Error e = rec.Generate(tmp / "etc/vorifcfg/vorifcfg.json");
  ASSERT_TRUE(e);
  // The error is the tool's output, a comma and the exit status; the line break that echo adds is
  // gone.
  EXPECT_EQ(e.text(), "Error in network definition,exit status 1");
}

// Rendering and applying hold the render lock file, which every other renderer process
// (the web API, another vorifcfg) takes too: the stand-in tools find it held.
TEST_F(NetplanTest, RenderingAndApplyingHoldTheLockFile) {
  vortest::StandIns si;
  std::string lock = tmp / "run/lock/vorifcfg.render.lock";
  std::string seen = tmp / "seen";
  WriteText(lock, "");  // so the stand-in's flock can only fail on the lock itself
  si.Add("netplan", "if flock -n '" + lock + "' true; then echo free >> '" + seen + "'; else echo held >> '" + seen + "'; fi");
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", R"({"network": {"renderer": "networkd", "version": 2,
    "ethernets": {"eth0": {"dhcp4": true}}}})");
  Vorifcfg rec(tmp.path());
  // This call runs the tool twice, once to generate and once to apply, and the Generate after it
  // once more, which makes the three lines expected below.
  ASSERT_FALSE(rec.GenerateAndApply(""));
  ASSERT_FALSE(rec.Generate(""));
  EXPECT_EQ(ReadText(seen), "held\nheld\nheld\n");  // generate, apply, generate
  // Released afterwards.
  EXPECT_EQ(zu::Run({"flock", "-n", lock, "true"}).err.text(), "");
}

TEST_F(NetplanTest, GenerateAndApplyGoThroughTheTool) {
  vortest::StandIns si;
  // The default body only exits with 0: it accepts anything and writes no units, so this test is
  // about the calls and their order.
  si.Add("netplan");
  si.Add("brctl", "exit 1");
  WriteText(tmp / "etc/vorifcfg/vorifcfg.json", R"({"network": {"renderer": "networkd", "version": 2,
    "ethernets": {"eth0": {"is_wan": true}, "eth1": {}},
    "bridges": {"br-x": {"interfaces": ["eth1"]}}}})");
  Vorifcfg rec(tmp.path());
  ASSERT_FALSE(rec.Load());
  ASSERT_FALSE(rec.Renderer()->GenerateConnectionFiles());
  ASSERT_FALSE(rec.Apply());  // the failing brctl is ignored
  // The first call comes from GenerateConnectionFiles, the other two from Apply. eth0 is the WAN
  // port and is taken out of the bridge after netplan has run; eth1, a port without is_wan, gets
  // no such call.
  EXPECT_EQ(si.Calls(), (std::vector<std::string>{"netplan generate --root-dir " + tmp.path(), "netplan apply",
                                                   "brctl delif br-x eth0"}));
  si.ClearCalls();
  // Adding the same name again overwrites the script, so from here on the tool fails.
  si.Add("netplan", "echo line one; echo line two; exit 3");
  zu::Error e = rec.Apply();
  ASSERT_TRUE(e);
  // Line breaks in the output are dropped and nothing takes their place: "line one" and "line two"
  // run together as "line oneline two", and then the status follows.
  EXPECT_EQ(e.text(), "line oneline two,exit status 3");
}
