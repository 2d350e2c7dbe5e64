// Every file the editor writes must be one the data plane accepts: the editor's output is
// checked by the data plane's own checker program (vorbond_check_config, the strict reader
// with the data plane's descriptor), and every value the editor refuses is refused by the
// checker too, so the editor's bounds are the data plane's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "common/process.h"
#include "dpconf/complete_vorbond.h"
#include "tempfix/temp_fixture.h"
#include "zucfgvorbond/vorbond.h"

namespace zucfgvorbond {
namespace {

using vortest::kCompleteVorbond;  // one WAN link
using vortest::TempRoot;

class VorbondDataPlaneTest : public ::testing::Test {
 protected:
  TempRoot root;

  void SetUp() override { root.Write("etc/vorbond/global.json", R"({"thread_pool": {"worker_threads_num": 4}})"); }

  // Runs the data plane's checker on the file; true when it says "valid config".
  bool Accepted(const std::string& rel, std::string* out = nullptr) {
    const char* bin = std::getenv("VOR_BINARY_DIR");
    std::string checker = std::string(bin ? bin : ".") + "/dataplane/vorbond_check_config";
    vor::ProcOptions opt;
    opt.env = {"VORBOND_CHECK_CONFIG_ROOT=" + root.dir()};
    vor::ProcResult r = vor::proc_run({checker, root.Path(rel)}, opt);
    EXPECT_TRUE(r.started) << checker << ": " << r.error;
    if (out) *out = r.out;
    return r.ok() && r.out == "valid config\n";
  }
};

TEST_F(VorbondDataPlaneTest, TheStartingFileIsValid) {
  root.Write("etc/vorbond.json", kCompleteVorbond);
  std::string out;
  EXPECT_TRUE(Accepted("etc/vorbond.json", &out)) << out;
}

// Each change at the edge of a bound: the editor and the data plane agree on every side.
TEST_F(VorbondDataPlaneTest, EditorAndDataPlaneAgreeOnEveryBound) {
  struct Case {
    const char* what;
    std::function<void(Vorbond&)> change;
  };
  auto peer = [](Vorbond& v) -> TunnelPeer& { return v.tunnel_peers.at(0); };
  std::vector<Case> cases = {
      {"unchanged", [](Vorbond&) {}},
      {"default device peer", [](Vorbond& v) { v.tunnel_peers = Vorbond::GetDefaultVorbond("device").tunnel_peers; }},
      {"no peers", [](Vorbond& v) { v.tunnel_peers.clear(); }},
      {"two peers", [&](Vorbond& v) { v.tunnel_peers.push_back(peer(v)); }},
      {"dev_id 65535", [&](Vorbond& v) { peer(v).dev_id = 65535; }},
      {"dev_id 0", [&](Vorbond& v) { peer(v).dev_id = 0; }},
      {"dev_id 65536", [&](Vorbond& v) { peer(v).dev_id = 65536; }},
      {"16 addresses", [&](Vorbond& v) { peer(v).sock_addrs.resize(16, peer(v).sock_addrs[0]); }},
      {"17 addresses", [&](Vorbond& v) { peer(v).sock_addrs.resize(17, peer(v).sock_addrs[0]); }},
      {"no address", [&](Vorbond& v) { peer(v).sock_addrs.clear(); }},
      {"port 1", [&](Vorbond& v) { peer(v).sock_addrs[0].port = 1; }},
      {"port 65535", [&](Vorbond& v) { peer(v).sock_addrs[0].port = 65535; }},
      {"port 0", [&](Vorbond& v) { peer(v).sock_addrs[0].port = 0; }},
      {"port 65536", [&](Vorbond& v) { peer(v).sock_addrs[0].port = 65536; }},
      {"ipv4", [&](Vorbond& v) { peer(v).sock_addrs[0].address = "198.51.100.7"; }},
      {"ipv6", [&](Vorbond& v) { peer(v).sock_addrs[0].address = "2001:db8::1"; }},
      {"host name", [&](Vorbond& v) { peer(v).sock_addrs[0].address = "agg-1.example.net"; }},
      {"99 characters", [&](Vorbond& v) { peer(v).sock_addrs[0].address = std::string(99, 'a'); }},
      {"100 characters", [&](Vorbond& v) { peer(v).sock_addrs[0].address = std::string(100, 'a'); }},
      {"leading dash", [&](Vorbond& v) { peer(v).sock_addrs[0].address = "-agg"; }},
      {"trailing dot", [&](Vorbond& v) { peer(v).sock_addrs[0].address = "agg."; }},
      {"semicolon", [&](Vorbond& v) { peer(v).sock_addrs[0].address = "a;b"; }},
      {"empty address", [&](Vorbond& v) { peer(v).sock_addrs[0].address = ""; }},
      {"base loss 300", [](Vorbond& v) { v.tunnel_mod.tunnel.base_loss_pm = 300; }},
      {"base loss 301", [](Vorbond& v) { v.tunnel_mod.tunnel.base_loss_pm = 301; }},
      {"timeouts 1 and 1", [](Vorbond& v) { v.tunnel_mod.tunnel.msg_group_timeout_min_ms = 1; v.tunnel_mod.tunnel.msg_group_timeout_max_ms = 1; }},
      {"minimum 0", [](Vorbond& v) { v.tunnel_mod.tunnel.msg_group_timeout_min_ms = 0; }},
      {"maximum 0", [](Vorbond& v) { v.tunnel_mod.tunnel.msg_group_timeout_min_ms = 0; v.tunnel_mod.tunnel.msg_group_timeout_max_ms = 0; }},
      {"min 50 max 50", [](Vorbond& v) { v.tunnel_mod.tunnel.msg_group_timeout_min_ms = 50; v.tunnel_mod.tunnel.msg_group_timeout_max_ms = 50; }},
      {"min 60 max 50", [](Vorbond& v) { v.tunnel_mod.tunnel.msg_group_timeout_min_ms = 60; v.tunnel_mod.tunnel.msg_group_timeout_max_ms = 50; }},
      {"sendable 1", [](Vorbond& v) { v.tunnel_mod.group.is_sendable_timeout_ms = 1; }},
      {"sendable 1000", [](Vorbond& v) { v.tunnel_mod.group.is_sendable_timeout_ms = 1000; }},
      {"sendable 1001", [](Vorbond& v) { v.tunnel_mod.group.is_sendable_timeout_ms = 1001; }},
      {"sendable 0", [](Vorbond& v) { v.tunnel_mod.group.is_sendable_timeout_ms = 0; }},
      {"io port 9000", [](Vorbond& v) { v.tunnel_mod.io.port = 9000; }},
  };
  for (const auto& c : cases) {
    root.Write("etc/vorbond.json", kCompleteVorbond);
    Vorbond v = Vorbond::New();
    v.path = root.Path("etc/vorbond.json");
    ASSERT_FALSE(v.Load("device"));
    c.change(v);
    zu::Error refused = v.Check();
    if (!refused) {
      ASSERT_FALSE(v.Save()) << c.what;
      std::string out;
      EXPECT_TRUE(Accepted("etc/vorbond.json", &out)) << c.what << ": " << out << root.Read("etc/vorbond.json");
    } else {
      // What the editor refused, written with its checks out of the way: the data plane
      // must refuse it as well.
      ASSERT_TRUE(v.Save()) << c.what;
      EXPECT_EQ(root.Read("etc/vorbond.json"), kCompleteVorbond) << c.what;  // nothing written
      std::string text;
      ASSERT_FALSE(v.Render(text)) << c.what;
      v.Unload();
      root.Write("etc/refused.json", text);
      std::string out;
      EXPECT_FALSE(Accepted("etc/refused.json", &out)) << c.what << " (editor: " << refused.text() << ")";
      continue;
    }
    v.Unload();
  }
}

}  // namespace
}  // namespace zucfgvorbond
