/*
 * Checks how the aggregator view turns its web form into the stored record and back, and which
 * values it refuses. The tables pair an input with the expected text or number, and an error
 * object counts as true, so EXPECT_FALSE on it means success. Many cases sit right on a limit,
 * which makes a shifted bound show up.
 */
#include <gtest/gtest.h>

#include "controller/aggregator.h"

namespace vorweb::controller {
namespace {

TEST(VorwebAggregator, PidConversions) {
  struct Case {
    uint64_t id;
    const char* pid;  // nullptr: refused
  };
  // 43981 is 0xabcd, and 65535 is the last id that fits four hex digits. 0x100000003 is cut to its
  // low 32 bits, 3, and so passes, while 65536 survives the cut and is refused.
  for (const Case& c : {Case{3, "0003"}, Case{43981, "abcd"}, Case{65535, "ffff"}, Case{65536, nullptr},
                        Case{0x100000003ull, "0003"}}) {
    std::string pid;
    auto e = convertDevIDToPid(c.id, pid);
    if (c.pid) {
      EXPECT_FALSE(e) << c.id;
      EXPECT_EQ(pid, c.pid);
    } else {
      EXPECT_EQ(e.text(), "65536 great than 65535");
    }
  }
  struct Back {
    const char* pid;
    bool ok;
    uint32_t id;
  };
  // 00AB is 10 * 16 + 11 = 171, in upper or lower case. Sixteen f's fill 64 bits and are cut to
  // the low 32; a seventeenth digit overflows and is refused, as are the 0x prefix and signs.
  for (const Back& b : {Back{"00AB", true, 171}, Back{"00ab", true, 171}, Back{"ffffffffffffffff", true, 0xffffffffu},
                        Back{"10000000000000000", false, 0}, Back{"", false, 0}, Back{"xyz", false, 0},
                        Back{"0x12", false, 0}, Back{"-1", false, 0}, Back{"+1", false, 0}}) {
    uint32_t id = 0;
    auto e = convertPidToDevID(b.pid, id);
    EXPECT_EQ(!e, b.ok) << b.pid << ": " << e.text();
    if (b.ok) EXPECT_EQ(id, b.id) << b.pid;
  }
}

TEST(VorwebAggregator, FormChecks) {
  auto form = [](uint32_t loss, uint32_t timeout, uint32_t gmin, uint32_t gmax, uint16_t port) {
    WebVorbond f;
    f.tunnel_mod.tunnel.base_loss = loss;
    f.tunnel_mod.tunnel_timeout = timeout;
    f.tunnel_mod.tunnel.group_min_timeout = gmin;
    f.tunnel_mod.tunnel.group_max_timeout = gmax;
    f.tunnel_mod.io_port = port;
    return f;
  };
  struct Case {
    WebVorbond f;
    const char* role;
    const char* err;  // empty: accepted
  };
  // Base loss ends at 300, the tunnel timeout runs from 1 to 1000, and a group minimum equal to
  // the maximum passes. The port floor of 1024 is tested for aggserv; a device passes with 80.
  const Case cases[] = {
      {form(300, 1000, 10, 100, 0), "device", ""},
      {form(301, 1000, 10, 100, 0), "device", "invalid base loss 301"},
      {form(0, 0, 10, 100, 0), "device", "invalid tunnel timeout 0"},
      {form(0, 1, 10, 100, 0), "device", ""},
      {form(0, 1001, 10, 100, 0), "device", "invalid tunnel timeout 1001"},  // the data plane's bound
      {form(0, 1000, 50, 50, 0), "device", ""},
      {form(0, 1000, 60, 50, 0), "device", "invalid min and max group timeout,wrong 60 <= 50"},
      {form(0, 1000, 0, 50, 0), "device", "invalid min and max group timeout,wrong 0 <= 50"},
      {form(0, 1000, 10, 100, 1023), "aggserv", "invalid io.port 1023"},
      {form(0, 1000, 10, 100, 1024), "aggserv", ""},
      {form(0, 1000, 10, 100, 80), "device", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checkAgg(c.f, c.role).text(), c.err);
}

TEST(VorwebAggregator, FormAndRecord) {
  auto def = zucfgvorbond::Vorbond::GetDefaultVorbond("device");
  // 70000 does not fit a four-digit pid, so the conversion drops this peer and keeps the default
  // one with dev_id 3.
  def.tunnel_peers.push_back({"", 70000, "too big", {{"192.0.2.1", 1}}});
  WebVorbond f = convertVorbond(def);
  ASSERT_EQ(f.tunnel_peers.size(), 1u);  // the one above 65535 is left out
  zu::ojson j;
  to_json(j, f);
  EXPECT_EQ(zu::JsonWrite(j),
            R"({"tunnel_mod":{"tunnel_timeout":1000,"tunnel":{"base_loss":0,"group_min_timeout":10,"group_max_timeout":100}},)"
            R"("tunnel_peers":[{"pid":"0003","dev_id":3,"name":"",)"
            R"("sock_addrs":[{"address":")" + std::string(zucfgvorbond::kDefaultAggservAddress) + R"(","port":8888}]}]})");
  zu::ojson in;
  ASSERT_FALSE(zu::JsonParse(R"({"tunnel_mod":{"tunnel_timeout":7,"io_port":9000},"tunnel_peers":[{"pid":"x","dev_id":5}]})", in));
  // The pid "x" is no hex number, yet reading the form accepts it; the conversion to the record
  // uses dev_id 5 and writes 0005.
  WebVorbond g;
  ASSERT_NO_THROW(from_json(in, g));
  EXPECT_EQ(g.tunnel_mod.tunnel_timeout, 7u);
  EXPECT_EQ(g.tunnel_mod.io_port, 9000);
  auto rec = zucfgvorbond::Vorbond::New();
  convertToVorbond(g, rec);
  ASSERT_EQ(rec.tunnel_peers.size(), 1u);
  EXPECT_EQ(rec.tunnel_peers[0].pid, "0005");  // from the dev_id
  EXPECT_EQ(rec.tunnel_mod.group.is_sendable_timeout_ms, 7u);
  EXPECT_EQ(rec.tunnel_mod.io.port, 9000);
  zu::ojson bad;
  // Cut to 16 bits, 70000 would become 4464; reading the form must throw instead.
  ASSERT_FALSE(zu::JsonParse(R"({"tunnel_mod":{"io_port":70000}})", bad));
  EXPECT_ANY_THROW(from_json(bad, g));
}

}  // namespace
}  // namespace vorweb::controller
