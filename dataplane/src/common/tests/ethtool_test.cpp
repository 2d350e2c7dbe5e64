// ethtool helpers: the output parser on a table of texts, then the real tool and ioctl on
// a veth pair and a TAP device inside the test's own network namespace.
#include <gtest/gtest.h>

#include <string>

#include "common/ethtool.h"
#include "common/process.h"
#include "common/tests/private_ns.h"

namespace {

// Evaluated during static initialization, before main starts any test, so the devices below are
// created in the private namespace and not on the host. The value itself carries no information.
const bool g_sandbox = [] {
  vor_test_private_ns();
  vor_test_tools_prefix();
  return true;
}();

// Renders the eleven lines the tool prints for one interface: the maximums first, then the current
// settings, each in the order RX, TX, Other, Combined. The numbers are passed as text so that
// "n/a" and overlong values can be given too.
std::string output(const char* ifname, const char* rx_max, const char* tx_max, const char* other_max, const char* comb_max,
                   const char* rx, const char* tx, const char* other, const char* comb) {
  return std::string("Channel parameters for ") + ifname + ":\nPre-set maximums:\nRX:\t\t" + rx_max + "\nTX:\t\t" + tx_max +
         "\nOther:\t\t" + other_max + "\nCombined:\t" + comb_max + "\nCurrent hardware settings:\nRX:\t\t" + rx +
         "\nTX:\t\t" + tx + "\nOther:\t\t" + other + "\nCombined:\t" + comb + "\n";
}

TEST(EthtoolParse, Outputs) {
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
    // Order of the fields: the flags for RX/TX, combined and other, then the four maximums, then
    // the four current counts. A kind given as "n/a" has its flag false and its numbers 0. Just
    // one of RX/TX and combined may be present: both or neither is an error, as the "is_rx_tx 1 ==
    // is_combined 1" row and the one after it show.
    EthtoolChannels want;
  } cases[] = {
      {output("eth0", "n/a", "n/a", "n/a", "8", "n/a", "n/a", "n/a", "4"), "", {false, true, false, 0, 0, 0, 8, 0, 0, 0, 4}},
      {output("eth0", "16", "16", "n/a", "n/a", "1", "2", "n/a", "n/a"), "", {true, false, false, 16, 16, 0, 0, 1, 2, 0, 0}},
      {output("eth0", "n/a", "n/a", "1", "63", "n/a", "n/a", "1", "63"), "", {false, true, true, 0, 0, 1, 63, 0, 0, 1, 63}},
      {output("eth0", "4", "4", "n/a", "4", "4", "4", "n/a", "4"), "is_rx_tx 1 == is_combined 1", {}},
      {output("eth0", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a", "n/a"), "is_rx_tx 0 == is_combined 0", {}},
      {output("eth0", "n/a", "n/a", "n/a", "2048", "n/a", "n/a", "n/a", "4"), "combined_max 2048 out of range [1, 1024]", {}},
      {output("eth0", "n/a", "n/a", "n/a", "8", "n/a", "n/a", "n/a", "1025"), "combined_num 1025 out of range [1, 1024]", {}},
      {output("eth0", "n/a", "n/a", "n/a", "4", "n/a", "n/a", "n/a", "8"), "combined_max 4 < combined_num 8", {}},
      {output("eth0", "2000", "16", "n/a", "n/a", "1", "1", "n/a", "n/a"), "rx_max 2000 out of range [1, 1024]", {}},
      {output("eth0", "16", "16", "n/a", "n/a", "1", "1025", "n/a", "n/a"), "tx_num 1025 out of range [1, 1024]", {}},
      {output("eth0", "2", "16", "n/a", "n/a", "4", "1", "n/a", "n/a"), "rx_max 2 < rx_num 4", {}},
      {output("eth0", "16", "2", "n/a", "n/a", "1", "4", "n/a", "n/a"), "tx_max 2 < tx_num 4", {}},
      {output("eth0", "n/a", "n/a", "1", "4", "n/a", "n/a", "2", "4"), "other_max 1 < other_num 2", {}},
  };
  for (const auto& c : cases) {
    EthtoolChannels got{};
    char err[2048] = "";
    int rc = ethtool_channels_from_ifname_cmd_output_str(&got, "eth0", c.text.c_str(), err, sizeof err);
    // An accepted text must also leave err empty, as the comparison with the empty c.err below
    // checks.
    EXPECT_EQ(rc, c.err.empty() ? 0 : -1) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_TRUE(ethtool_channels_is_equal(&got, &c.want)) << c.text;
    }
  }
  // Texts that break the line layout.
  std::string good = output("eth0", "n/a", "n/a", "n/a", "8", "n/a", "n/a", "n/a", "4");
  // The cut of 14 bytes removes the whole last line, 12 bytes with its newline, and two more, so
  // the text ends within the "n/a" of the line before.
  std::string bad[] = {
      output("eth1", "n/a", "n/a", "n/a", "8", "n/a", "n/a", "n/a", "4"),  // another interface
      good.substr(0, good.size() - 14),                                    // cut short
      good + "extra line\n",
      std::string("Channel parameters for eth0:\nPre-set maximums:\nRX: 4\n"),
      output("eth0", "n/a", "n/a", "n/a", std::string(70, '8').c_str(), "n/a", "n/a", "n/a", "4"),  // line too long
  };
  for (const auto& t : bad) {
    EthtoolChannels got{};
    char err[2048] = "";
    EXPECT_EQ(ethtool_channels_from_ifname_cmd_output_str(&got, "eth0", t.c_str(), err, sizeof err), -1) << t;
    // A layout error repeats the entire text after the message, so err has to be large enough for
    // both or the comparison would fail on a cut string.
    EXPECT_EQ(std::string(err), "invalid ethtool show channels output, ret -1\n" + t);
  }
}

TEST(EthtoolParse, EqualityLooksOnlyAtSupportedKinds) {
  // Only combined is flagged, so the differing RX, TX and other numbers must not count. Changing
  // combined_num from 4 to 3 must, and so must a flag that is set on one side alone.
  EthtoolChannels x{false, true, false, 5, 5, 0, 8, 5, 5, 0, 4};
  EthtoolChannels y{false, true, false, 0, 0, 9, 8, 0, 0, 9, 4};
  EXPECT_TRUE(ethtool_channels_is_equal(&x, &y));
  y.combined_num = 3;
  EXPECT_FALSE(ethtool_channels_is_equal(&x, &y));
  y = x;
  y.is_other = true;
  EXPECT_FALSE(ethtool_channels_is_equal(&x, &y));
}

// veth: separate RX/TX queues; the count can be set and read back; the driver is "veth".
TEST(EthtoolReal, VethChannelsAndDriver) {
  // ASSERT is used here because nothing after it can work without the pair.
  ASSERT_TRUE(vor::proc_run({"ip", "link", "add", "vt-eth-a", "type", "veth", "peer", "name", "vt-eth-b"}).ok());
  std::string out = vor::proc_run({"ethtool", "--show-channels", "vt-eth-a"}).out;
  // The same eleven lines that output() builds, which ties the parser's table to the installed
  // tool.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11);
  EthtoolChannels c{};
  char err[1024] = "";
  ASSERT_EQ(ethtool_channels_from_ifname(&c, "vt-eth-a", err, sizeof err), 0) << err;
  EXPECT_TRUE(c.is_rx_tx);
  EXPECT_FALSE(c.is_combined);
  EXPECT_GE(c.rx_max, 4u);
  uint32_t max = 0;
  ASSERT_EQ(ethtool_max_queues_num_get("vt-eth-a", &max, err, sizeof err), 0) << err;
  // A queue needs both directions, so the smaller of the two maximums is the limit.
  EXPECT_EQ(max, std::min(c.rx_max, c.tx_max));

  ASSERT_EQ(ethtool_queues_num_set("vt-eth-a", 4, err, sizeof err), 0) << err;
  ASSERT_EQ(ethtool_channels_from_ifname(&c, "vt-eth-a", err, sizeof err), 0) << err;
  EXPECT_EQ(c.rx_num, 4u);
  EXPECT_EQ(c.tx_num, 4u);
  // One above the limit is refused with a message naming both numbers; max itself comes from the
  // device and is not assumed.
  EXPECT_EQ(ethtool_queues_num_set("vt-eth-a", max + 1, err, sizeof err), -1);
  EXPECT_EQ(std::string(err), "queues_num " + std::to_string(max + 1) + " > max_queues_num " + std::to_string(max));

  char driver[32] = "";
  ASSERT_EQ(ethtool_driver_get("vt-eth-a", driver, sizeof driver, err, sizeof err), 0) << err;
  EXPECT_STREQ(driver, "veth");
  // Room for two characters and the terminator: the name is cut to "ve" and the call still
  // succeeds, so a caller cannot tell a short buffer from the result.
  char small[3] = "";
  ASSERT_EQ(ethtool_driver_get("vt-eth-a", small, sizeof small, err, sizeof err), 0);
  EXPECT_STREQ(small, "ve");
  EXPECT_LT(ethtool_driver_get("vt-none", driver, sizeof driver, err, sizeof err), 0);
  EXPECT_EQ(std::string(err), "ioctl failed: ret -1, errno 19:No such device");
  // No such interface: the tool prints nothing on its standard output.
  EXPECT_EQ(ethtool_channels_from_ifname(&c, "vt-none", err, sizeof err), 0);
  // A result of 0 with combined set is thus no proof that the interface exists. The first read of
  // the veth had this flag false, so the value comes from this call.
  EXPECT_TRUE(c.is_combined);
  // Deleting one end of a veth pair removes its peer as well.
  vor::proc_run({"ip", "link", "del", "vt-eth-a"});
}

// A TAP device reports one combined queue at most and none current: by the parser's rules
// that is neither kind of queue, so reading, sizing and setting its channels all fail.
TEST(EthtoolReal, TapHasNoUsableChannels) {
  ASSERT_TRUE(vor::proc_run({"ip", "tuntap", "add", "mode", "tap", "name", "vt-tap0"}).ok());
  EthtoolChannels c{};
  char err[1024] = "";
  EXPECT_EQ(ethtool_channels_from_ifname(&c, "vt-tap0", err, sizeof err), -1);
  EXPECT_STREQ(err, "is_rx_tx 0 == is_combined 0");
  // An arbitrary start value: finding it unchanged shows that a failed call does not write its
  // result.
  uint32_t max = 99;
  EXPECT_EQ(ethtool_max_queues_num_get("vt-tap0", &max, err, sizeof err), -1);
  EXPECT_EQ(max, 99u);
  EXPECT_EQ(ethtool_queues_num_set("vt-tap0", 1, err, sizeof err), -1);
  char driver[32] = "";
  ASSERT_EQ(ethtool_driver_get("vt-tap0", driver, sizeof driver, err, sizeof err), 0) << err;
  // TUN and TAP devices share one kernel driver, which reports itself as "tun" in either mode.
  EXPECT_STREQ(driver, "tun");
  // A device added this way outlives the command that made it, so it has to be deleted explicitly.
  vor::proc_run({"ip", "tuntap", "del", "mode", "tap", "name", "vt-tap0"});
}

}  // namespace
