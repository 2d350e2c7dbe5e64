#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tempfix/editor_fixture.h"
#include "tempfix/temp_fixture.h"
#include "zucfgvorbond/vorbond.h"

namespace zucfgvorbond {
namespace {


class VorbondTest : public vortest::EditorTest {
 protected:
  // Records made here all point at the same file, so a second Load waits until the first record is
  // unloaded.
  Vorbond Make() { return NewEditor<Vorbond>(File(&Vorbond::path, "etc/vorbond.json")); }
  // Load, optionally change, Save; returns the written text.
  std::string RoundTrip(const std::string& in, const std::string& role = "device") {
    root.Write("etc/vorbond.json", in);
    Vorbond v = Make();
    // Set up before Load because the lock is held even if Load fails. It runs on return, so
    // RoundTrip can be called twice in one test.
    auto done = zu::Defer([&] { v.Unload(); });
    auto e = v.Load(role);
    EXPECT_FALSE(e) << e.text();
    e = v.Save();
    EXPECT_FALSE(e) << e.text();
    return root.Read("etc/vorbond.json");
  }
};

// Keys out of order, numbers and strings in forms a re-print would change, data-plane
// switches inside tunnel_mod, and objects of every kind of depth.
const char kFile[] =
    "{\n"
    " \"lan_mod\": {\"zeta\": 1.50, \"alpha\": 1e3, \"neg\": -0, \"big\": 12345678901234567890123,\n"
    "   \"s\": \"a<b>&c\\u00e9\\/\", \"ls\": \"x\xe2\x80\xa8y\", \"e\": [], \"o\": {}},\n"
    " \"dev_id\": 7,\n"
    " \"tunnel_mod\": {\n"
    "   \"tunnel\": {\"enable_bandwidth_probe\": true, \"base_loss_pm\": 5, \"msg_group_timeout_max_ms\": 0,\n"
    "              \"enable_udp_checksum\": false},\n"
    "   \"lines_num\": 2,\n"
    "   \"io\": {\"port\": 0, \"enable_client_multi_src_port\": true},\n"
    "   \"group\": {\"alg\": \"RR\", \"is_sendable_timeout_ms\": 500, \"adjust_by_transit_scale_m\": 500}\n"
    " },\n"
    " \"links\": [{\"ifname\": \"eth0\", \"enable_tunnel\": true}],\n"
    " \"tunnel_peers\": [{\"dev_id\": 3, \"sock_addrs\": [{\"address\": \"198.51.100.7\", \"port\": 8888}],\n"
    "                   \"pid\": \"0003\", \"name\": \"h\\u0071\"}]\n"
    "}\n";

// Expected text for the device role. Top-level keys are sorted, but lan_mod keeps its inner order
// with zeta before alpha, and its numbers keep their spelling. Within tunnel_mod, the tunnel and
// group objects come out sorted, while io stays in file order because the device role has no port
// to fill in. Peers are decoded and written anew, so they get a fixed key order starting with pid,
// and the escaped name becomes plain "hq".
const char kGoldenDevice[] = R"({
  "dev_id": 7,
  "lan_mod": {
    "zeta": 1.50,
    "alpha": 1e3,
    "neg": -0,
    "big": 12345678901234567890123,
    "s": "a\u003cb\u003e\u0026c\u00e9\/",
    "ls": "x\u2028y",
    "e": [],
    "o": {}
  },
  "links": [
    {
      "ifname": "eth0",
      "enable_tunnel": true
    }
  ],
  "tunnel_mod": {
    "group": {
      "adjust_by_transit_scale_m": 500,
      "alg": "RR",
      "is_sendable_timeout_ms": 500
    },
    "io": {
      "port": 0,
      "enable_client_multi_src_port": true
    },
    "lines_num": 2,
    "tunnel": {
      "base_loss_pm": 5,
      "enable_bandwidth_probe": true,
      "enable_udp_checksum": false,
      "msg_group_timeout_max_ms": 100,
      "msg_group_timeout_min_ms": 10
    }
  },
  "tunnel_peers": [
    {
      "pid": "0003",
      "dev_id": 3,
      "name": "hq",
      "sock_addrs": [
        {
          "address": "198.51.100.7",
          "port": 8888
        }
      ]
    }
  ]
})";

TEST_F(VorbondTest, RoundTripKeepsOtherKeysSortsAndReindents) {
  root.Write("etc/vorbond.json", kFile);
  Vorbond v = Make();
  ASSERT_FALSE(v.Load("device"));
  EXPECT_EQ(v.tunnel_peers.size(), 1u);
  EXPECT_EQ(v.tunnel_peers[0].name, "hq");
  // Base loss 5 comes from the file, the missing minimum becomes 10, and the maximum of 0 counts
  // as unset and becomes 100.
  EXPECT_EQ(v.tunnel_mod.tunnel, (TunnelModTunnel{5, 10, 100}));
  // A value other than zero is kept; the default would be 1000.
  EXPECT_EQ(v.tunnel_mod.group.is_sendable_timeout_ms, 500u);
  // The device role has no default port, so 0 stays 0 and the io object is written back unchanged.
  EXPECT_EQ(v.tunnel_mod.io.port, 0);
  ASSERT_FALSE(v.Save());
  // RoundTrip below loads the same file and would wait forever if this record still held the lock.
  v.Unload();
  EXPECT_EQ(root.Read("etc/vorbond.json"), kGoldenDevice);
  // A second round trip is a fixed point.
  EXPECT_EQ(RoundTrip(kGoldenDevice), kGoldenDevice);
}

// The same file as above, but this role's default port of 8888 replaces the 0. Writing that value
// also sorts the io object, so port moves behind enable_client_multi_src_port.
TEST_F(VorbondTest, AggservFillsPortIntoExistingIo) {
  std::string out = RoundTrip(kFile, "aggserv");
  EXPECT_NE(out.find("    \"io\": {\n      \"enable_client_multi_src_port\": true,\n      \"port\": 8888\n    },"),
            std::string::npos)
      << out;
}

// A tunnel_mod made from nothing has its members in the order tunnel, group, io instead of sorted.
// For a device the port is 0 and is left out, which leaves io as an empty object. The top-level
// keys are sorted all the same, so "a" moves to the front, and its null survives.
TEST_F(VorbondTest, MissingTunnelModGetsRoleDefaultsInTableOrder) {
  const std::string in = R"({"tunnel_peers": [], "zz": [1, 2], "a": null})";
  EXPECT_EQ(RoundTrip(in), R"({
  "a": null,
  "tunnel_mod": {
    "tunnel": {
      "base_loss_pm": 0,
      "msg_group_timeout_min_ms": 10,
      "msg_group_timeout_max_ms": 100
    },
    "group": {
      "is_sendable_timeout_ms": 1000
    },
    "io": {}
  },
  "tunnel_peers": [],
  "zz": [
    1,
    2
  ]
})");
  // The first call has released the lock and the text is written afresh, so the second role starts
  // from the same input.
  std::string agg = RoundTrip(in, "aggserv");
  EXPECT_NE(agg.find("\"io\": {\n      \"port\": 8888\n    }"), std::string::npos) << agg;
}

// When tunnel_mod exists, its members are sorted and the unknown key "x" is kept. The null tunnel
// counts as missing and is rebuilt, with its own keys in the order of the defaults. Null peers
// come back as an empty list.
TEST_F(VorbondTest, MissingMemberObjectsOfTunnelModAreCreated) {
  std::string out = RoundTrip(R"({"tunnel_peers": null, "tunnel_mod": {"x": 1, "tunnel": null}})", "aggserv");
  EXPECT_EQ(out, R"({
  "tunnel_mod": {
    "group": {
      "is_sendable_timeout_ms": 1000
    },
    "io": {
      "port": 8888
    },
    "tunnel": {
      "base_loss_pm": 0,
      "msg_group_timeout_min_ms": 10,
      "msg_group_timeout_max_ms": 100
    },
    "x": 1
  },
  "tunnel_peers": []
})");
}

TEST_F(VorbondTest, NullTunnelModIsRebuiltLikeAnAbsentOne) {
  std::string out = RoundTrip(R"({"tunnel_peers": [], "tunnel_mod": null})", "device");
  EXPECT_NE(out.find("\"tunnel_mod\": {\n    \"tunnel\": {\n      \"base_loss_pm\": 0,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"io\": {}"), std::string::npos) << out;
}

// The error texts name the stage that failed: reading, the whole document, the peers or
// tunnel_mod. A file without tunnel_peers is an error, unlike one without tunnel_mod. Integer
// fields refuse fractions and values outside their type, such as 70000 for a 16-bit port.
TEST_F(VorbondTest, LoadFailures) {
  struct Case {
    const char* text;  // nullptr: no file
    const char* error;
  } cases[] = {
      {nullptr, "open {p}: open {p}: no such file or directory"},
      {"", "unmarshal all: unexpected end of JSON input"},
      {"[1]", "unmarshal all: json: cannot unmarshal array into field (root) of type map[string]json.RawMessage"},
      {R"({"tunnel_mod": {}})", "unmarshal tunnel peers: unexpected end of JSON input"},
      {R"({"tunnel_peers": {}})", "unmarshal tunnel peers: json: cannot unmarshal object into field tunnel_peers of type []TunnelPeer"},
      {R"({"tunnel_peers": [{"dev_id": -1}]})", "unmarshal tunnel peers: json: cannot unmarshal number -1 into field tunnel_peers.dev_id of type uint64"},
      {R"({"tunnel_peers": [{"dev_id": 1.5}]})", "unmarshal tunnel peers: json: cannot unmarshal number 1.5 into field tunnel_peers.dev_id of type uint64"},
      {R"({"tunnel_peers": [], "tunnel_mod": {"io": {"port": 70000}}})", "unmarshal tunnel mod: json: cannot unmarshal number 70000 into field tunnel_mod.io.port of type uint16"},
      {R"({"tunnel_peers": [], "tunnel_mod": {"tunnel": []}})", "unmarshal tunnel mod: json: cannot unmarshal array into field tunnel_mod.tunnel of type Tunnel"},
  };
  for (const auto& c : cases) {
    std::string p = root.Path("etc/vorbond.json");
    // Clears what the previous case left, so that the case without text really has no file.
    std::remove(p.c_str());
    if (c.text) root.Write("etc/vorbond.json", c.text);
    Vorbond v = Make();
    auto e = v.Load("device");
    std::string want = c.error;
    // The temporary path is known only at run time, so the table writes {p} for it. The loop
    // replaces each occurrence, as the first case has two.
    for (size_t at; (at = want.find("{p}")) != std::string::npos;) want.replace(at, 3, p);
    EXPECT_EQ(e.text(), want) << (c.text ? c.text : "(no file)");
    v.Unload();
  }
}

// Proves that a failed Load still holds the lock: a second record in another thread has to wait
// until the first one calls Unload.
TEST_F(VorbondTest, FailedLoadKeepsTheLockUntilUnload) {
  root.Write("etc/vorbond.json", R"({"dev_id": 1})");
  Vorbond v = Make();
  // The file has no tunnel_peers, which makes this Load fail after the lock was taken.
  ASSERT_TRUE(v.Load("device"));
  // Atomic because one thread sets it while the other reads it.
  std::atomic<bool> second_loaded{false};
  std::thread t([&] {
    Vorbond w = Make();
    (void)w.Load("device");
    second_loaded = true;
    w.Unload();
  });
  // Seen waiting on the lock, without sleeping.
  while (zu::ModuleLockWaiting("zucfgvorbond") == 0) std::this_thread::yield();
  // The other thread is known to be waiting by now, and it sets the flag only after its Load
  // returns, so false means it is still held up.
  EXPECT_FALSE(second_loaded.load());
  // Has to come before the join, since the other thread cannot finish while this record holds the
  // lock.
  v.Unload();
  t.join();
  EXPECT_TRUE(second_loaded.load());
}

TEST_F(VorbondTest, NullPeersAndNoPeers) {
  root.Write("etc/vorbond.json", R"({"tunnel_peers": null})");
  Vorbond v = Make();
  ASSERT_FALSE(v.Load("device"));
  EXPECT_TRUE(v.tunnel_peers.empty());  // the default peer is never taken
  ASSERT_FALSE(v.Save());
  v.Unload();
  // Null is not written back as null; the file gets an empty list.
  EXPECT_NE(root.Read("etc/vorbond.json").find("\"tunnel_peers\": []"), std::string::npos);
}

// Each case starts from a valid device peer and makes one change. A refused change has to give the
// exact message and leave the file byte for byte as it was. The bounds are tested on both sides
// where it matters, for example base loss 300 accepted and 301 refused. In "a;reboot" the reported
// id 1 is the position of the semicolon, counted from 0.
TEST_F(VorbondTest, RefusesWhatTheDataPlaneRefusesBeforeWriting) {
  const std::string in = R"({"tunnel_peers": [], "keep": 1.50})";
  struct Case {
    const char* what;
    void (*change)(Vorbond&);
    const char* error;  // empty: accepted
  } cases[] = {
      {"two peers", [](Vorbond& v) { v.tunnel_peers.push_back(v.tunnel_peers[0]); },
       "check: .tunnel_peers out of range items_num 2 > 1"},
      {"dev_id 0", [](Vorbond& v) { v.tunnel_peers[0].dev_id = 0; },
       "check: .tunnel_peers[0].dev_id out of range 0, [1, 65535]"},
      {"dev_id 65536", [](Vorbond& v) { v.tunnel_peers[0].dev_id = 65536; },
       "check: .tunnel_peers[0].dev_id overflow 65536"},
      {"dev_id 65535", [](Vorbond& v) { v.tunnel_peers[0].dev_id = 65535; }, ""},
      {"no address", [](Vorbond& v) { v.tunnel_peers[0].sock_addrs.clear(); },
       "check: .tunnel_peers[0] expected .sock_addrs_num 0 >= 1"},
      {"17 addresses", [](Vorbond& v) { v.tunnel_peers[0].sock_addrs.resize(17, v.tunnel_peers[0].sock_addrs[0]); },
       "check: .tunnel_peers[0].sock_addrs out of range items_num 17 > 16"},
      {"port 0", [](Vorbond& v) { v.tunnel_peers[0].sock_addrs[0].port = 0; },
       "check: .tunnel_peers[0].sock_addrs[0] expected .port not zero"},
      {"port 65536", [](Vorbond& v) { v.tunnel_peers[0].sock_addrs[0].port = 65536; },
       "check: .tunnel_peers[0].sock_addrs[0].port out of range 65536, [1, 65535]"},
      {"host name", [](Vorbond& v) { v.tunnel_peers[0].sock_addrs[0].address = "agg-1.example.net"; }, ""},
      {"ipv6", [](Vorbond& v) { v.tunnel_peers[0].sock_addrs[0].address = "2001:db8::1"; }, ""},
      {"leading dash", [](Vorbond& v) { v.tunnel_peers[0].sock_addrs[0].address = "-x"; },
       "check: .tunnel_peers[0].sock_addrs[0] invalid .address first char '-'"},
      {"shell text", [](Vorbond& v) { v.tunnel_peers[0].sock_addrs[0].address = "a;reboot"; },
       "check: .tunnel_peers[0].sock_addrs[0] invalid .address char ';', id 1"},
      {"empty address", [](Vorbond& v) { v.tunnel_peers[0].sock_addrs[0].address = ""; },
       "check: .tunnel_peers[0].sock_addrs[0].address out of range length 0, [1, 99]"},
      {"base loss 300", [](Vorbond& v) { v.tunnel_mod.tunnel.base_loss_pm = 300; }, ""},
      {"base loss 301", [](Vorbond& v) { v.tunnel_mod.tunnel.base_loss_pm = 301; },
       "check: .tunnel_mod.tunnel .base_loss_pm 301 out of range [0, 300]"},
      {"min above max", [](Vorbond& v) { v.tunnel_mod.tunnel.msg_group_timeout_min_ms = 60; v.tunnel_mod.tunnel.msg_group_timeout_max_ms = 50; },
       "check: .tunnel_mod.tunnel expected .msg_group_timeout_min_ms 60 <= .msg_group_timeout_max_ms 50"},
      {"min 0", [](Vorbond& v) { v.tunnel_mod.tunnel.msg_group_timeout_min_ms = 0; },
       "check: .tunnel_mod.tunnel.msg_group_timeout_min_ms out of range 0, [1, 4294967295]"},
      {"sendable 1001", [](Vorbond& v) { v.tunnel_mod.group.is_sendable_timeout_ms = 1001; },
       "check: .tunnel_mod.group.is_sendable_timeout_ms out of range 1001, [1, 1000]"},
  };
  for (const auto& c : cases) {
    root.Write("etc/vorbond.json", in);
    Vorbond v = Make();
    auto done = zu::Defer([&] { v.Unload(); });
    ASSERT_FALSE(v.Load("device"));
    // The file has no peers, so the default peer is put in first; the changes below index
    // tunnel_peers[0].
    v.tunnel_peers = Vorbond::GetDefaultVorbond("device").tunnel_peers;
    c.change(v);
    auto e = v.SaveAndApply();
    // An empty error text marks a change that must be accepted.
    if (*c.error) {
      EXPECT_EQ(e.text(), std::string("save: ") + c.error) << c.what;
      // The check runs before the write, so even the spacing of the input is untouched.
      EXPECT_EQ(root.Read("etc/vorbond.json"), in) << c.what;
    } else {
      EXPECT_FALSE(e) << c.what << ": " << e.text();
    }
  }
  // Only the accepted changes reached the service manager.
  size_t accepted = 0, restarts = 0;
  // Four cases have an empty error text: dev_id 65535, the host name, the IPv6 address and base
  // loss 300. The recorded calls add up over the loop, so four restarts are expected.
  for (const auto& c : cases) accepted += *c.error == 0;
  for (const auto& call : systemctl.Calls()) restarts += call == "restart vorbond.service";
  EXPECT_EQ(restarts, accepted);
}

// The printed state decides, not the exit status of the query: "disabled" with status 1 prevents
// the restart, while an empty answer with the same status does not. That follows from the pipe
// into grep, whose own status is the one tested.
TEST_F(VorbondTest, ApplyRestartsUnlessDisabledOrMasked) {
  struct Case {
    const char* state;
    int rc;
    bool restarted;
  } cases[] = {
      {"enabled", 0, true},
      {"disabled", 1, false},
      {"masked", 1, false},
      {"", 1, true},  // the status query fails
      {"static", 0, true},
  };
  for (const auto& c : cases) {
    systemctl.SetState(c.state, c.rc);
    // Drops the calls of the previous case, so that the indexes below refer to this Apply alone.
    systemctl.ClearCalls();
    Vorbond v = Make();
    // Apply works on a record that was not loaded. Leaving out the restart is no error either, so
    // every state gives success.
    EXPECT_FALSE(v.Apply()) << c.state;
    auto calls = systemctl.Calls();
    // Stops the test here if there is no call, since calls[0] would then be out of bounds.
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0], "is-enabled vorbond.service");
    EXPECT_EQ(calls.size() == 2 && calls[1] == "restart vorbond.service", c.restarted) << c.state;
  }
}

// The write comes before the restart and is not undone when the restart fails. The caller sees the
// prefix "apply:" and can tell this from a refused save, where the file is unchanged.
TEST_F(VorbondTest, FailedRestartKeepsTheNewFile) {
  root.Write("etc/vorbond.json", R"({"tunnel_peers": []})");
  systemctl.SetRestartStatus(3);
  Vorbond v = Make();
  ASSERT_FALSE(v.Load("device"));
  v.tunnel_mod.tunnel.base_loss_pm = 7;
  auto e = v.SaveAndApply();
  v.Unload();
  EXPECT_EQ(e.text(), "apply: command: exit status 3");
  EXPECT_NE(root.Read("etc/vorbond.json").find("\"base_loss_pm\": 7"), std::string::npos);
}

// Copies peers and tunnel values from another record into the loaded one and saves and applies in
// one call. Keys that only the file has, here "other", survive with b still before a.
TEST_F(VorbondTest, SaveVorbondTakesPeersAndTunnelValuesOnly) {
  root.Write("etc/vorbond.json", R"({"tunnel_peers": [], "other": {"b": 1, "a": 2}})", 0600);
  Vorbond v = Make();
  ASSERT_FALSE(v.Load("aggserv"));
  Vorbond given = Vorbond::GetDefaultVorbond("device");
  given.tunnel_peers[0].name = "<hq>";
  // The record was loaded as aggserv, whose default port is 8888, so 9000 in the file shows that
  // the given value wins.
  given.tunnel_mod.io.port = 9000;
  ASSERT_FALSE(v.SaveVorbond(given));
  v.Unload();
  std::string out = root.Read("etc/vorbond.json");
  EXPECT_NE(out.find("\"other\": {\n    \"b\": 1,\n    \"a\": 2\n  }"), std::string::npos) << out;
  EXPECT_NE(out.find("\"name\": \"\\u003chq\\u003e\""), std::string::npos) << out;
  // The address macro is a string literal, joined to its neighbours at compile time.
  EXPECT_NE(out.find("\"address\": \"" VOR_DEFAULT_AGGSERV_ADDRESS "\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"port\": 9000"), std::string::npos) << out;
  EXPECT_EQ(root.Mode("etc/vorbond.json"), 0600u);  // an existing file keeps its mode
  EXPECT_EQ(systemctl.Calls().back(), "restart vorbond.service");
}

// Saves without a Load, so no earlier file supplies any keys or a mode. The tunnel values are
// taken from the defaults by hand, because the filling in done by Load has not happened.
TEST_F(VorbondTest, NewFileIsCreatedWithMode0644) {
  Vorbond v = Make();
  v.tunnel_mod = Vorbond::GetDefaultVorbond("device").tunnel_mod;
  ASSERT_FALSE(v.Save());
  EXPECT_EQ(root.Mode("etc/vorbond.json"), 0644u);
  EXPECT_EQ(root.Read("etc/vorbond.json").back(), '}');  // no final line break
}

// The three groups in the expected tunnel_mod are base loss with minimum and maximum timeout, then
// the sendable timeout, then the port. Only the port and the peers differ between device and
// aggserv. An unknown role such as "x" gets port 0.
TEST_F(VorbondTest, DefaultsByRole) {
  auto d = Vorbond::GetDefaultVorbond("device");
  ASSERT_EQ(d.tunnel_peers.size(), 1u);
  EXPECT_EQ(d.tunnel_peers[0].pid, "0003");
  EXPECT_EQ(d.tunnel_peers[0].dev_id, 3u);
  EXPECT_EQ(d.tunnel_peers[0].sock_addrs, (std::vector<SockAddrs>{{kDefaultAggservAddress, 8888}}));
  EXPECT_EQ(d.tunnel_mod, (TunnelMod{{0, 10, 100}, {1000}, {0}}));
  auto a = Vorbond::GetDefaultVorbond("aggserv");
  EXPECT_TRUE(a.tunnel_peers.empty());
  EXPECT_EQ(a.tunnel_mod, (TunnelMod{{0, 10, 100}, {1000}, {8888}}));
  EXPECT_EQ(Vorbond::GetDefaultVorbond("x").tunnel_mod.io.port, 0);
  EXPECT_TRUE(Vorbond::GetDefaultVorbond("").tunnel_peers.empty());
}

// Decode takes two peers although a save refuses more than one, so the limit belongs to the check
// and not to the parser. It also manages without tunnel_mod and without the other fields of a
// peer.
TEST_F(VorbondTest, DecodeGivesTheFirstPeer) {
  auto v = Vorbond::GetDefaultVorbond("");
  ASSERT_FALSE(Vorbond::Decode(R"({"tunnel_peers": [{"dev_id": 5}, {"dev_id": 7}], "x": 1})", v));
  ASSERT_EQ(v.tunnel_peers.size(), 2u);
  EXPECT_EQ(v.tunnel_peers[0].dev_id, 5u);
  EXPECT_TRUE(Vorbond::Decode("not json", v));
}

}  // namespace
}  // namespace zucfgvorbond
