/*
 * Reads, compares and sets an interface's queue counts by running the ethtool program, and asks
 * the kernel for its driver name. A reading goes from the tool's text through a line-by-line
 * parser that fills a zeroed local record, checks it and only then hands it to the caller. The
 * queue functions rest on the parser's rule that exactly one of the combined and the separate
 * kinds is present. Setting is a read, a limit check, a tool run and a second read, so success
 * means that the new count was seen.
 */
#include "common/ethtool.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/net_utils.h"
#include "common/system_cmd.h"

namespace {

// Splits `output` into lines; each must be shorter than 64 characters.
bool take_line(const char*& p, std::string& line) {
  // On failure p stays where it was. A last line without a newline is accepted and leaves p on the
  // terminator, so the next call returns false.
  if (*p == '\0') return false;
  const char* nl = std::strchr(p, '\n');
  size_t len = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
  if (len >= 64) return false;
  line.assign(p, len);
  p += nl ? len + 1 : len;
  return true;
}

// "<prefix><value>" with `value` non-empty; the value text goes to `out`.
bool match_value(const std::string& line, const char* prefix, std::string& out) {
  size_t pl = std::strlen(prefix);
  if (line.compare(0, pl, prefix) != 0 || line.size() == pl) return false;
  out = line.substr(pl);
  // Text without blanks or tabs passes here, even a word such as n/a; turning it into a number is
  // left to u32_from_str.
  return out.find_first_of(" \t") == std::string::npos;
}

}  // namespace

int ethtool_channels_from_ifname_cmd_output_str(EthtoolChannels* channels, const char* ifname, const char* output,
                                                char* error_str, size_t n) {
  const char* p = output;
  std::string line, v[8];
  static const char* const kPrefixes[4] = {"RX:\t\t", "TX:\t\t", "Other:\t\t", "Combined:\t"};
  bool ok = false;
  do {
    if (!take_line(p, line)) break;
    std::string head = "Channel parameters for ";
    // For eth0 the line must read exactly "Channel parameters for eth0:", so output about another
    // interface is refused.
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 1 || line.back() != ':' ||
        line.substr(head.size(), line.size() - head.size() - 1) != ifname)
      break;
    if (!take_line(p, line) || line != "Pre-set maximums:") break;
    bool fields = true;
    for (int i = 0; i < 4 && fields; ++i) fields = take_line(p, line) && match_value(line, kPrefixes[i], v[i]);
    if (!fields) break;
    if (!take_line(p, line) || line != "Current hardware settings:") break;
    // The second block repeats the same four prefixes; its values land in v[4] to v[7], matching
    // the order of dst below.
    for (int i = 0; i < 4 && fields; ++i) fields = take_line(p, line) && match_value(line, kPrefixes[i], v[4 + i]);
    if (!fields) break;
    ok = true;
  } while (false);
  // Only blank lines may follow.
  while (ok && *p) {
    if (*p != '\n') ok = false;
    ++p;
  }
  if (!ok) {
    std::snprintf(error_str, n, "invalid ethtool show channels output, ret %d\n%s", -1, output);
    return -1;
  }
  EthtoolChannels c{};
  uint32_t* dst[8] = {&c.rx_max, &c.tx_max, &c.other_max, &c.combined_max,
                      &c.rx_num, &c.tx_num, &c.other_num, &c.combined_num};
  bool read[8];
  // A value that u32_from_str does not accept leaves its flag false, which marks that kind as
  // unsupported instead of failing the parse at once.
  for (int i = 0; i < 8; ++i) read[i] = u32_from_str(dst[i], v[i].c_str()) == 0;
  // A kind counts only when its maximum and current values are read and nonzero: RX and TX of 0
  // with Combined 8 and 4 give is_combined alone. Other channels may have a current count of 0.
  c.is_rx_tx = read[0] && read[1] && read[4] && read[5] && c.rx_max && c.tx_max && c.rx_num && c.tx_num;
  c.is_other = read[2] && c.other_max && read[6];
  c.is_combined = read[3] && c.combined_max && read[7] && c.combined_num;
  // Both set or neither set is an error, since max_queues and now_queues look at is_combined alone
  // to pick their fields.
  if (c.is_rx_tx == c.is_combined) {
    std::snprintf(error_str, n, "is_rx_tx %u == is_combined %u", c.is_rx_tx, c.is_combined);
    return -1;
  }
  if (c.is_combined) {
    if (c.combined_max < 1 || c.combined_max > NETIF_QUEUE_NUM) {
      std::snprintf(error_str, n, "combined_max %u out of range [1, %u]", c.combined_max, NETIF_QUEUE_NUM);
      return -1;
    }
    if (c.combined_num < 1 || c.combined_num > NETIF_QUEUE_NUM) {
      std::snprintf(error_str, n, "combined_num %u out of range [1, %u]", c.combined_num, NETIF_QUEUE_NUM);
      return -1;
    }
    if (c.combined_max < c.combined_num) {
      std::snprintf(error_str, n, "combined_max %u < combined_num %u", c.combined_max, c.combined_num);
      return -1;
    }
  }
  if (c.is_rx_tx) {
    const struct {
      const char* name;
      uint32_t v;
    } ranges[] = {{"rx_max", c.rx_max}, {"tx_max", c.tx_max}, {"rx_num", c.rx_num}, {"tx_num", c.tx_num}};
    for (const auto& r : ranges) {
      if (r.v < 1 || r.v > NETIF_QUEUE_NUM) {
        std::snprintf(error_str, n, "%s %u out of range [1, %u]", r.name, r.v, NETIF_QUEUE_NUM);
        return -1;
      }
    }
    if (c.rx_max < c.rx_num) {
      std::snprintf(error_str, n, "rx_max %u < rx_num %u", c.rx_max, c.rx_num);
      return -1;
    }
    if (c.tx_max < c.tx_num) {
      std::snprintf(error_str, n, "tx_max %u < tx_num %u", c.tx_max, c.tx_num);
      return -1;
    }
  }
  if (c.is_other && c.other_max < c.other_num) {
    std::snprintf(error_str, n, "other_max %u < other_num %u", c.other_max, c.other_num);
    return -1;
  }
  *channels = c;
  return 0;
}

int ethtool_channels_from_ifname(EthtoolChannels* channels, const char* ifname, char* error_str, size_t n) {
  char out[1024];
  int got = run_cmd_get_output_str(out, sizeof out, {vordeps_bin("ethtool"), "--show-channels", ifname});
  if (got < 0) {
    std::snprintf(error_str, n, "ethtool show channels run failed");
    return -1;
  }
  if (got == 0) {
    *channels = EthtoolChannels{};
    // The flag must be set along with the counts, or max_queues would take the smaller of rx_max
    // and tx_max, both 0 here.
    channels->is_combined = true;
    channels->combined_max = 1;
    channels->combined_num = 1;
    return 0;
  }
  return ethtool_channels_from_ifname_cmd_output_str(channels, ifname, out, error_str, n);
}

bool ethtool_channels_is_equal(const EthtoolChannels* x, const EthtoolChannels* y) {
  // Equal flags come first, so testing x alone below is enough; counts of a kind that neither side
  // supports are ignored.
  if (x->is_rx_tx != y->is_rx_tx || x->is_combined != y->is_combined || x->is_other != y->is_other) return false;
  if (x->is_rx_tx && (x->rx_max != y->rx_max || x->rx_num != y->rx_num || x->tx_max != y->tx_max || x->tx_num != y->tx_num))
    return false;
  if (x->is_other && (x->other_max != y->other_max || x->other_num != y->other_num)) return false;
  if (x->is_combined && (x->combined_max != y->combined_max || x->combined_num != y->combined_num)) return false;
  return true;
}

namespace {
uint32_t max_queues(const EthtoolChannels& c) {
  // Separate queues are set in equal numbers, so the smaller side is the limit: rx_max 8 and
  // tx_max 4 give 4.
  return c.is_combined ? c.combined_max : (c.rx_max < c.tx_max ? c.rx_max : c.tx_max);
}
uint32_t now_queues(const EthtoolChannels& c) {
  return c.is_combined ? c.combined_num : (c.rx_num < c.tx_num ? c.rx_num : c.tx_num);
}
}  // namespace

int ethtool_max_queues_num_get(const char* ifname, uint32_t* max, char* error_str, size_t n) {
  EthtoolChannels c;
  if (ethtool_channels_from_ifname(&c, ifname, error_str, n) != 0) return -1;
  *max = max_queues(c);
  return 0;
}

int ethtool_queues_num_set(const char* ifname, uint32_t queues_num, char* error_str, size_t n) {
  EthtoolChannels c;
  if (ethtool_channels_from_ifname(&c, ifname, error_str, n) != 0) return -1;
  uint32_t max = max_queues(c);
  if (queues_num > max) {
    std::snprintf(error_str, n, "queues_num %u > max_queues_num %u", queues_num, max);
    return -1;
  }
  std::string q = std::to_string(queues_num);
  // The tool's own result is not examined: what counts is the count read back below.
  if (c.is_combined)
    (void)_system_sync({vordeps_bin("ethtool"), "--set-channels", ifname, "combined", q});
  else
    (void)_system_sync({vordeps_bin("ethtool"), "--set-channels", ifname, "rx", q, "tx", q});
  // Overwrites c with a fresh reading, so the comparison uses the counts now in force and not
  // those from before the change.
  if (ethtool_channels_from_ifname(&c, ifname, error_str, n) != 0) return -1;
  if (now_queues(c) != queues_num) {
    std::snprintf(error_str, n, "now_queues_num %u != queues_num %u", now_queues(c), queues_num);
    return -1;
  }
  return 0;
}

int ethtool_driver_get(const char* ifname, char* driver, size_t n, char* error_str, size_t error_n) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    std::snprintf(error_str, error_n, "create socket failed: ret %d, errno %u:%s", fd, static_cast<unsigned>(e), std::strerror(e));
    return fd;
  }
  struct ethtool_drvinfo info;
  std::memset(&info, 0, sizeof info);
  info.cmd = ETHTOOL_GDRVINFO;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);  // at most 15 characters
  // The kernel reads the command from info and writes its answer back there, so info must live
  // until the ioctl returns.
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  int ret = ::ioctl(fd, SIOCETHTOOL, &ifr);
  if (ret < 0) {
    int e = errno;
    std::snprintf(error_str, error_n, "ioctl failed: ret %d, errno %u:%s", ret, static_cast<unsigned>(e), std::strerror(e));
    ::close(fd);
    return ret;
  }
  // The precision stops the copy at the end of the fixed-size field even when no terminator is
  // found in it. With n of 0 nothing is written and the call still succeeds.
  if (n > 0) std::snprintf(driver, n, "%.*s", static_cast<int>(sizeof info.driver), info.driver);
  ::close(fd);
  return 0;
}
