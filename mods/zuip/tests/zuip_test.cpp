/*
 * Runs the three `ip -j` readers against the real `ip` inside a network namespace holding a known
 * veth device, then against a scripted `ip` that prints chosen text. A reader shows failure only
 * by an empty list and a log line, so the tests catch the log and count lines by their level
 * prefix: a failed command logs a warning, unreadable output an error.
 */
#include <gtest/gtest.h>

#include "netns/netns.h"
#include "tempfix/temp_fixture.h"
#include "zuip/zuip.h"
#include "zulog/zulog.h"

namespace {

struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    zulog::Logger().SetSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink captured `this`, so it must not stay installed once `lines` is destroyed.
  ~LogCapture() { zulog::Logger().SetOutputFd(2); }
  int count(const char* prefix) {
    int n = 0;
    // rfind with position 0 can match only at the start of the line.
    for (auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// A stand-in `ip` first on PATH that prints a fixed text.
struct FakeIp {
  vortest::StandIns standins;
  // The quoted 'EOF' stops the shell from expanding anything in the JSON.
  explicit FakeIp(const std::string& output) { standins.Add("ip", "cat <<'EOF'\n" + output + "\nEOF"); }
};

}  // namespace

TEST(Zuip, ReadersInsideANamespace) {
  vortest::Netns ns("zuip");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.Sh("sysctl -qw net.ipv6.conf.default.disable_ipv6=1 && ip link add vt0 type veth peer name vt1 && ip link set vt1 up && ip link set vt0 up mtu 1400 && "
                    "ip addr add 10.9.8.7/24 dev vt0 && ip addr add 10.9.9.1/16 brd + dev vt0 label vt0:x && "
                    "ip route add default via 10.9.8.1 dev vt0 metric 7 && "
                    "ip neigh add 10.9.8.20 lladdr 02:00:00:00:00:20 dev vt0 nud permanent"))
      << ns.error();
  vortest::NetnsEnter in(ns);
  ASSERT_TRUE(in.ok());
  auto ctx = zu::Context::Background();
  auto ifs = zuip::JaddrShowDev(ctx, "vt0");
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0].Ifname, "vt0");
  EXPECT_EQ(ifs[0].Mtu, 1400u);
  EXPECT_EQ(ifs[0].LinkType, "ether");
  ASSERT_EQ(ifs[0].AddrInfo_.size(), 2u);
  EXPECT_EQ(ifs[0].AddrInfo_[0].Family, "inet");
  EXPECT_EQ(ifs[0].AddrInfo_[0].Local, "10.9.8.7");
  EXPECT_EQ(ifs[0].AddrInfo_[0].Prefixlen, 24);
  // 2^32 - 1 is how `ip` writes "forever"; it needs the full unsigned 32-bit range.
  EXPECT_EQ(ifs[0].AddrInfo_[0].ValidLifeTime, 4294967295u);
  EXPECT_EQ(ifs[0].AddrInfo_[1].Label, "vt0:x");
  EXPECT_EQ(ifs[0].AddrInfo_[1].Broadcast, "10.9.255.255");
  auto routes = zuip::JrouteShowDev(ctx, "vt0");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].Dst, "default");
  EXPECT_EQ(routes[0].Gateway, "10.9.8.1");
  EXPECT_EQ(routes[0].Metric_, 7);
  auto neigh = zuip::JneighShowDev(ctx, "vt0");
  ASSERT_EQ(neigh.size(), 1u);
  EXPECT_EQ(neigh[0].Dst, "10.9.8.20");
  EXPECT_EQ(neigh[0].Lladdr, "02:00:00:00:00:20");
  EXPECT_EQ(neigh[0].State, std::vector<std::string>{"PERMANENT"});
  LogCapture log;
  EXPECT_TRUE(zuip::JaddrShowDev(ctx, "vt-missing").empty());
  EXPECT_EQ(log.count("warni"), 1);
  EXPECT_TRUE(zuip::JrouteShowDev(ctx, "vt-missing").empty());
}

TEST(Zuip, EmptyEntriesAreDroppedAndBadOutputGivesNothing) {
  {
    // An empty object decodes without error into an Iface with no name, and the reader drops it by
    // that.
    FakeIp ip(R"([{},{"ifindex":3,"ifname":"eth9","flags":["UP"],"addr_info":[]},{}])");
    auto ifs = zuip::JaddrShowDev(zu::Context::Background(), "eth9");
    ASSERT_EQ(ifs.size(), 1u);
    EXPECT_EQ(ifs[0].Ifindex, 3);
    EXPECT_EQ(ifs[0].Flags, std::vector<std::string>{"UP"});
  }
  // In turn: an object instead of a list, text for a number, a negative value for an unsigned
  // field, and no JSON.
  for (const char* bad : {R"({"ifname":"x"})", R"([{"ifname":"x","mtu":"big"}])", R"([{"ifname":"x","mtu":-1}])", "not json"}) {
    FakeIp ip(bad);
    LogCapture log;
    EXPECT_TRUE(zuip::JaddrShowDev(zu::Context::Background(), "x").empty()) << bad;
    ASSERT_EQ(log.count("error"), 1) << bad;
    EXPECT_NE(log.lines.back().find("Unmarshal "), std::string::npos);
  }
}
