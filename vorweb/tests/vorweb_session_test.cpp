// The vorweb program as built, in a private mount namespace (vorweb_session_fixture.h):
// login, tokens, password, limiter, gates and the aggregation settings.  Needs root.
#include "vorweb_session_fixture.h"

namespace {

using vorwebtest::binDir;
using vorwebtest::kHarness;
using vorwebtest::VorwebSession;
using zu::ojson;

const std::string kErr1033 = R"({"code":1033,"msg":"invalid token "})";

TEST_F(VorwebSession, FrontLoginTokensPasswordAndReset) {
  Settings();
  Identity(R"({"area": "eu", "role": "device"})");
  ASSERT_NO_FATAL_FAILURE(Start());

  // CORS: OPTIONS anywhere, also without a route, 204 without a body.
  auto o = Req("OPTIONS", "/no/such/path");
  EXPECT_EQ(o.status, 204);
  EXPECT_EQ(o.body, "");
  EXPECT_EQ(httplib::detail::get_header_value(o.headers, "Access-Control-Allow-Origin", 0, ""), std::string("*"));
  EXPECT_EQ(httplib::detail::get_header_value(o.headers, "Access-Control-Allow-Methods", 0, ""),
            std::string("POST, GET, OPTIONS, DELETE, PATCH, PUT"));
  // The token check and the gates.
  EXPECT_EQ(Req("GET", "/api/v1/navigator").body, kErr1033);
  auto lower = Req("GET", "/api/v1/navigator", "", "", "bearer abc.def.ghi");
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(lower.body, kErr1033);  // the header is a secret: not echoed
  EXPECT_EQ(Req("GET", "/api/v1/network/aggregator?info=agg").body, kErr1033);  // exists, behind the check
  auto nat = Req("GET", "/api/v1/advanced/nat");
  EXPECT_EQ(nat.status, 404);
  EXPECT_EQ(nat.body, R"({"code":1011,"msg":"no route"})");
  EXPECT_EQ(Req("GET", "/api/v1/logo").body, R"({"url":"logo/tarvex"})");

  // Login with the default user (no user in the file).
  EXPECT_EQ(Req("POST", "/api/v1/auth/login", R"({"username":"QELVO","password":"qelvo"})").json()["code"], 1030);
  EXPECT_EQ(Req("POST", "/api/v1/auth/login", R"({"username":"qelvo","password":""})").json()["code"], 1001);
  auto login = Req("POST", "/api/v1/auth/login", R"({"username":"qelvo","password":"qelvo"})");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string access = login.json()["access_token"], refresh = login.json()["refresh_token"];
  EXPECT_EQ(login.json()["username"], "qelvo");
  auto nav = Req("GET", "/api/v1/navigator", "", access);
  EXPECT_EQ(nav.body, R"({"nav":{"nav_bar":["home","common","advanced","system"],"second_bar":{"advanced":["p2p","switch","route"],"common":["aggregator"],"system":["device"]}}})");

  // Refresh with an expired but correctly signed access token.
  // Issued three hours ago with the program's key: expired, correctly signed.
  const int64_t issued = std::time(nullptr) - 3 * 3600;
  zujwt::SetClock([issued] { return issued; });
  std::string expired = zujwt::GenToken("qelvo").access;
  zujwt::SetClock(nullptr);
  EXPECT_EQ(Req("GET", "/api/v1/navigator", "", expired).body, kErr1033);
  auto ref = Req("GET", "/api/v1/auth/refresh_token?refresh_token=" + refresh, "", expired);
  ASSERT_EQ(ref.status, 200) << ref.body;
  std::string access2 = ref.json()["access_token"];
  EXPECT_EQ(zujwt::ParseToken(access2).claims.Username, "qelvo");
  EXPECT_EQ(Req("GET", "/api/v1/auth/refresh_token?refresh_token=" + refresh, "", "", "bearer " + expired).json()["code"], 1033);
  EXPECT_EQ(Req("GET", "/api/v1/auth/refresh_token?refresh_token=x" , "", expired).json()["code"], 1034);
  // No token text reaches the log.
  EXPECT_EQ(Log().find(refresh), std::string::npos);
  EXPECT_EQ(Log().find(expired), std::string::npos);

  // Password change: the stored digest changes; the old password stops working.
  EXPECT_EQ(Req("POST", "/api/v1/password", R"({"password":"n3w-pass"})", access2).json()["code"], 1001);
  EXPECT_EQ(Req("POST", "/api/v1/password", R"({"username":"qelvo","password":"n3w-pass"})", access2).status, 204);
  ojson vor;
  ASSERT_FALSE(zu::JsonParse(File("/etc/vor.json"), vor));
  EXPECT_EQ(vor["user"]["password"], zucfgvor::PasswordDigest("n3w-pass"));
  EXPECT_EQ(vor["area"], "eu");
  Login("qelvo", "qelvo", 400);
  Login("qelvo", "n3w-pass");

  // Reset with model and device id in other letter case; then the default password works.
  auto bad = Req("PUT", "/api/v1/reset_password", R"({"model":"","devId":"00ab"})");
  EXPECT_EQ(bad.body, R"({"code":1001,"msg":"invalid params 00ab,"})");
  EXPECT_EQ(Req("PUT", "/api/v1/reset_password", R"({"model":"balto-x","devId":"00ab"})").status, 204);
  Login("qelvo", "qelvo");
  Login("qelvo", "n3w-pass", 400);

  // The limiter: the same change twice within a second.
  distinct = false;
  EXPECT_EQ(Req("PUT", "/api/v1/reset_password?again", R"({"model":"balto-x","devId":"00ab"})").status, 204);
  EXPECT_EQ(Req("PUT", "/api/v1/reset_password?again", R"({"model":"balto-x","devId":"00ab"})").body,
            R"({"code":1010,"msg":"request too many times in one second"})");

  EXPECT_EQ(Stop(), 0);
}

TEST_F(VorwebSession, AggregationSettingsWriteBothFilesAndRestart) {
  Settings();
  Identity(R"({"area": "eu", "role": "device"})");
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string token = Login("qelvo", "qelvo");
  const std::string before = File("/etc/vorbond.json");

  auto form = [](const std::string& pid, uint32_t timeout, const std::string& extra_peer = "",
                 const std::string& address = "192.0.2.7") {
    return R"({"tunnel_mod":{"tunnel_timeout":)" + std::to_string(timeout) +
           R"(,"tunnel":{"base_loss":20,"group_min_timeout":15,"group_max_timeout":150},"io_port":80},)"
           R"("tunnel_peers":[{"pid":")" + pid + R"(","dev_id":7,"name":"agg","sock_addrs":[{"address":")" +
           address + R"(","port":8888}]})" + extra_peer + "]}";
  };
  // Refused before anything is written: what the data plane would refuse too.
  struct Case {
    const char* what;
    std::string body;
  };
  std::vector<Case> refused = {
      {"timeout above the data plane's bound", form("00AB", 1001)},
      {"timeout 0", form("00AB", 0)},
      {"pid 0", form("0000", 1000)},
      {"pid above 0xFFFF", form("10000", 1000)},
      {"pid aliasing a small id", form("1000000AB", 1000)},
      {"pid not hexadecimal", form("xyz", 1000)},
      {"two peers", form("00AB", 1000, R"(,{"pid":"00ac","sock_addrs":[{"address":"192.0.2.8","port":1}]})")},
      {"bad address", form("00AB", 1000, "", "bad address!")},
      {"not JSON", "{"},
  };
  int n = 0;
  for (const auto& c : refused) {
    auto a = Req("PUT", "/api/v1/network/aggregator?info=agg&try=" + std::to_string(n++), c.body, token);
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.body;
    EXPECT_EQ(a.json()["code"], 1001) << c.what;
  }
  EXPECT_EQ(File("/etc/vorbond.json"), before);
  EXPECT_EQ(vortest::ReadText(work / "calls"), "");

  auto put = Req("PUT", "/api/v1/network/aggregator?info=agg", form("00AB", 1000), token);
  ASSERT_EQ(put.status, 204) << put.body << Log();
  std::string written = File("/etc/vorbond.json"), out;
  EXPECT_TRUE(CheckerAccepts("/etc/vorbond.json", &out)) << out << written;
  // Compared as values: the editor writes the top-level keys in byte order.
  nlohmann::json was = nlohmann::json::parse(before), now = nlohmann::json::parse(written);
  EXPECT_EQ(now["tunnel_peers"][0]["dev_id"], 171);
  EXPECT_EQ(now["tunnel_peers"][0]["pid"], "00ab");
  EXPECT_EQ(now["tunnel_mod"]["tunnel"]["base_loss_pm"], 20);
  EXPECT_EQ(now["tunnel_mod"]["group"]["is_sendable_timeout_ms"], 1000);
  EXPECT_EQ(now["tunnel_mod"]["io"]["port"], 8888);  // role device: the port is not changed
  // Every other key as it was (also inside tunnel_mod).
  for (auto* j : {&was, &now}) {
    j->erase("tunnel_peers");
    (*j)["tunnel_mod"]["tunnel"].erase("base_loss_pm");
    (*j)["tunnel_mod"]["tunnel"].erase("msg_group_timeout_min_ms");
    (*j)["tunnel_mod"]["tunnel"].erase("msg_group_timeout_max_ms");
  }
  EXPECT_EQ(now, was);
  ojson fib;
  ASSERT_FALSE(zu::JsonParse(File("/var/vor/fib.json"), fib));
  EXPECT_EQ(fib["routes"][0]["subnet_ip"], "0.0.0.0");
  EXPECT_EQ(fib["routes"][0]["dev_id"], 171);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl is-enabled vorbond.service", "systemctl restart vorbond.service"}));

  auto get = Req("GET", "/api/v1/network/aggregator?info=agg", "", token);
  EXPECT_EQ(get.body, R"({"tunnel_mod":{"tunnel_timeout":1000,"tunnel":{"base_loss":20,"group_min_timeout":15,"group_max_timeout":150}},"tunnel_peers":[{"pid":"00ab","dev_id":171,"name":"agg","sock_addrs":[{"address":"192.0.2.7","port":8888}]}]})");
  EXPECT_EQ(Req("GET", "/api/v1/network/aggregator", "", token).body, R"({"code":1003,"msg":"unknown params "})");

  // A stop during a slow request: the request completes, then the program exits 0.
  vortest::WriteText(work / "slow", "");
  std::filesystem::remove(work / "calls");
  Answer slow;
  std::thread t([&] { slow = Req("PUT", "/api/v1/network/aggregator?info=agg&slow", form("00AC", 500), token); });
  for (int i = 0; i < 500 && Calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Calls().size(), 2u);  // inside the restart
  EXPECT_EQ(Stop(), 0) << Log();
  t.join();
  EXPECT_EQ(slow.status, 204) << slow.body;
  EXPECT_NE(Log().find("vorweb exit"), std::string::npos) << Log();
}

// When the forwarding table cannot take the new host route, /etc/vorbond.json is put back:
// the two files never disagree, and the data plane is not restarted.
TEST_F(VorwebSession, AggregationSettingsRollBackWhenTheForwardingTableFails) {
  Settings();
  Identity(R"({"area": "eu", "role": "device"})");
  const std::string items = R"({"items": [{"type": "DEV", "dev_id": 3, "subnet_ip": "0.0.0.0", "netmask_len": 0}]})";
  vortest::WriteText(work / "var-in/vor/fib.json", items);  // a form the writer refuses to rewrite
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string token = Login("qelvo", "qelvo");
  auto put = Req("PUT", "/api/v1/network/aggregator?info=agg",
                 R"({"tunnel_mod":{"tunnel_timeout":500,"tunnel":{"base_loss":0,"group_min_timeout":10,"group_max_timeout":100}},)"
                 R"("tunnel_peers":[{"pid":"0009","sock_addrs":[{"address":"192.0.2.9","port":8888}]}]})",
                 token);
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body, R"({"code":1051,"msg":"save p2p config failed"})");
  EXPECT_EQ(File("/etc/vorbond.json"), vortest::kCompleteVorbond);
  EXPECT_EQ(File("/var/vor/fib.json"), items);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  EXPECT_EQ(Stop(), 0);
}

// On the aggregation server the port is shown and stored; a change without peers leaves
// the forwarding table alone and still restarts the data plane.
TEST_F(VorwebSession, AggregationSettingsOnTheServer) {
  Settings();
  Identity(R"({"area": "eu", "role": "aggserv"})");
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string token = Login("qelvo", "qelvo");
  EXPECT_EQ(Req("GET", "/api/v1/network/aggregator?info=default", "", token).body,
            R"({"tunnel_mod":{"tunnel_timeout":1000,"tunnel":{"base_loss":0,"group_min_timeout":10,"group_max_timeout":100},"io_port":8888},"tunnel_peers":[]})");
  auto agg = Req("GET", "/api/v1/network/aggregator?info=agg", "", token).json();
  EXPECT_EQ(agg["tunnel_mod"]["io_port"], 8888);
  EXPECT_EQ(agg["tunnel_peers"][0]["pid"], "0001");
  const std::string fib_before = File("/var/vor/fib.json");
  auto body = [](int port) {
    return R"({"tunnel_mod":{"tunnel_timeout":300,"tunnel":{"base_loss":5,"group_min_timeout":10,"group_max_timeout":100},"io_port":)" +
           std::to_string(port) + R"(},"tunnel_peers":[]})";
  };
  EXPECT_EQ(Req("PUT", "/api/v1/network/aggregator?info=agg", body(1023), token).json()["code"], 1001);
  ASSERT_EQ(Req("PUT", "/api/v1/network/aggregator?info=agg", body(1024), token).status, 204) << Log();
  nlohmann::json now = nlohmann::json::parse(File("/etc/vorbond.json"));
  EXPECT_EQ(now["tunnel_peers"], nlohmann::json::array());
  EXPECT_EQ(now["tunnel_mod"]["io"]["port"], 1024);
  EXPECT_EQ(now["tunnel_mod"]["io"]["enable_client_multi_src_port"], false);
  std::string out;
  EXPECT_TRUE(CheckerAccepts("/etc/vorbond.json", &out)) << out;
  EXPECT_EQ(File("/var/vor/fib.json"), fib_before);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl is-enabled vorbond.service", "systemctl restart vorbond.service"}));
  EXPECT_EQ(Stop(), 0);
}

TEST_F(VorwebSession, GatesFollowTheIdentityRecord) {
  Settings();
  Identity(R"({"area": "Morbel", "role": "device"})");
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string token = Login("qelvo", "qelvo");
  EXPECT_EQ(Req("GET", "/api/v1/network/aggregator?info=agg", "", token).body, R"({"code":1011,"msg":"no route"})");
  EXPECT_EQ(Req("GET", "/api/v1/logo").body, R"({"url":"logo/morbel"})");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(VorwebSession, MissingSettingsFileEndsTheStart) {
  Identity("{}");
  std::vector<std::string> args = {"unshare", "-m", "--propagation", "private", "bash", "-c", kHarness,
                                   "harness", work.path(), binDir() + "/vorweb/vorweb"};
  vor::ProcOptions opt;
  opt.merge_stderr = true;
  auto r = vor::proc_run(args, opt);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("init failed:open /etc/vorweb.json: no such file or directory"), std::string::npos) << r.out;
}

}  // namespace
