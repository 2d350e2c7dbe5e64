/*
 * Learns facts about host interfaces by running the `ip` tool and picking members out of its JSON,
 * and checks, compares and prints the small records those facts go into. The readers that use `ip`
 * go through ip_json_run, hold the parsed tree in a JSONPtr while they look at it, and refuse an
 * answer that does not name the interface or address they asked about. Text becomes binary through
 * ip_from_str and mac_from_str, so a malformed address ends as a failed read or a skipped entry.
 */
#include "NetInfo/NetDevInfo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/Object.h"
#include "common/log.h"
#include "common/process.h"

namespace {

// Output of one `ip` call is read whole; a routing table of the record's 256 routes prints
// far less than this, so hitting the limit means something is badly wrong.
constexpr size_t kIpOutputMax = 4u << 20;

std::string ip_text(in_addr_t ip) {
  char s[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ip, s, sizeof s);
  return s;
}

}  // namespace

// The caller owns the returned tree; the readers below hold it in a JSONPtr. Arguments stay
// separate strings, so a name needs no quoting.
JSON* ip_json_run(const CmdArgs& args) {
  CmdArgs argv = {vordeps_bin("ip"), "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  vor::ProcOptions opt;
  opt.max_output = kIpOutputMax;
  vor::ProcResult r = vor::proc_run(argv, opt);
  if (!r.ok()) {
    LOG_NOTICE("run_cmd_get_output_str error: %s: %s", system_cmd_text(argv).c_str(), r.describe().c_str());
    return nullptr;
  }
  // An answer that fills the whole allowance is refused before parsing, so a list that may have
  // been cut is not taken for a complete one.
  if (r.out.size() >= kIpOutputMax) {
    LOG_NOTICE("ip output too long: %s: %zu bytes", system_cmd_text(argv).c_str(), r.out.size());
    return nullptr;
  }
  JSON* json = json_parse_n(r.out.data(), r.out.size());
  if (!json) LOG_NOTICE("ip output is not JSON: %s", system_cmd_text(argv).c_str());
  return json;
}

// --- NetDevIPs ------------------------------------------------------------------------------

bool net_dev_ips_is_valid(const NetDevIPs* ips) {
  if (ips->ips_num > NET_DEV_IPS_MAX) return false;
  for (uint32_t i = 0; i < ips->ips_num; ++i) {
    if (ips->ips[i] == 0) return false;
    // Each address is compared with the ones before it; a full list of 16 takes 120 comparisons.
    for (uint32_t j = 0; j < i; ++j)
      if (ips->ips[j] == ips->ips[i]) return false;
  }
  return true;
}

// The count is bounded before it becomes a byte length, so memcmp stays inside the arrays: 16
// addresses are 64 bytes. Two empty lists are equal.
bool net_dev_ips_is_equal(const NetDevIPs* x, const NetDevIPs* y) {
  if (x->ips_num != y->ips_num || x->ips_num > NET_DEV_IPS_MAX) return false;
  return std::memcmp(x->ips, y->ips, x->ips_num * sizeof x->ips[0]) == 0;
}

char* net_dev_ips_to_str(const NetDevIPs* ips, char* str, size_t n) {
  if (n < 2) {
    if (n == 1) str[0] = '\0';
    return str;
  }
  std::string s = "[";
  // A count beyond the array is clamped, so even a record that was not validated can be printed.
  uint32_t num = ips->ips_num < NET_DEV_IPS_MAX ? ips->ips_num : NET_DEV_IPS_MAX;
  for (uint32_t i = 0; i < num; ++i) {
    if (i) s += ',';
    s += ip_text(ips->ips[i]);
  }
  s += ']';
  snprintf(str, n, "%s", s.c_str());
  return str;
}

// --- MacAddr --------------------------------------------------------------------------------

bool mac_is_zero(const struct ether_addr* mac) {
  static const struct ether_addr zero = {};
  return std::memcmp(mac, &zero, sizeof zero) == 0;
}

char* mac_to_str(const struct ether_addr* mac, char* str, size_t n) {
  const uint8_t* o = mac->ether_addr_octet;
  snprintf(str, n, "%02x:%02x:%02x:%02x:%02x:%02x", o[0], o[1], o[2], o[3], o[4], o[5]);
  return str;
}

// Octet i starts at offset 3 * i. The last one is at 15 and its p[2] is the terminating NUL, so
// the colon is checked for the first five alone. The octets collect in a local, which keeps `mac`
// unchanged on failure.
int mac_from_str(struct ether_addr* mac, const char* text) {
  if (std::strlen(text) != 17) return -1;
  struct ether_addr m;
  for (int i = 0; i < 6; ++i) {
    const char* p = text + 3 * i;
    // strtoul would also take a sign or leading blanks, so both characters must be hex digits
    // first. The cast keeps isxdigit defined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1])))
      return -1;
    if (i < 5 && p[2] != ':') return -1;
    char hex[3] = {p[0], p[1], '\0'};
    m.ether_addr_octet[i] = static_cast<uint8_t>(std::strtoul(hex, nullptr, 16));
  }
  *mac = m;
  return 0;
}

void g_type_MacAddr_reflect(ObjectOp op, void* context) {
  switch (op) {
    case OBJECT_OP_SNPRINTF: {
      auto* c = static_cast<SnprintfContext*>(context);
      const uint8_t* o = static_cast<const struct ether_addr*>(c->object)->ether_addr_octet;
      c->ret = snprintf(c->str, c->n,
                        "(struct ether_addr){ .ether_addr_octet = { 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, }, }",
                        o[0], o[1], o[2], o[3], o[4], o[5]);
      break;
    }
    case OBJECT_OP_IS_VALID:
      static_cast<IsValidWithErrorContext*>(context)->s = true;
      break;
    case OBJECT_OP_IS_EQUAL: {
      auto* c = static_cast<IsEqualWithErrorContext*>(context);
      c->s = std::memcmp(c->x, c->y, sizeof(struct ether_addr)) == 0;
      if (!c->s) {
        char x[MAC_STR_SIZE], y[MAC_STR_SIZE];
        mac_to_str(static_cast<const struct ether_addr*>(c->x), x, sizeof x);
        mac_to_str(static_cast<const struct ether_addr*>(c->y), y, sizeof y);
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " %s != %s", x, y);
      }
      break;
    }
    case OBJECT_OP_TO_JSON: {
      auto* c = static_cast<ToJSONContext*>(context);
      char s[MAC_STR_SIZE];
      c->json = str_to_json(mac_to_str(static_cast<const struct ether_addr*>(c->object), s, sizeof s));
      break;
    }
    case OBJECT_OP_FROM_JSON:
      type_text_from_json(static_cast<FromJSONContext*>(context), mac_from_str);
      break;
  }
}

const Type g_type_MacAddr = TYPE_UNKNOWN_DEF(sizeof(struct ether_addr), g_type_MacAddr_reflect);

// --- Interface facts ------------------------------------------------------------------------

bool net_dev_info_is_valid(const NetDevInfo* info) {
  char msg[OBJECT_MSG_SIZE];
  return ifname_is_valid_with_error(info->ifname, msg, sizeof msg) && info->ifindex != 0 &&
         net_dev_ips_is_valid(&info->ips);
}

// Members are written as they are parsed. For a link that is not Ethernet `mac` is not touched, so
// a caller that reads it must clear it beforehand.
int net_dev_info_from(NetDevInfo* info, const char* ifname) {
  char msg[OBJECT_MSG_SIZE];
  if (!ifname_is_valid_with_error(ifname, msg, sizeof msg)) return -1;
  JSONPtr json(ip_json_run({"addr", "show", ifname}));
  if (!json_is_array(json.get()) || json_array_length(json.get()) != 1) return -1;
  const JSON* dev = json_array_get(json.get(), 0);
  const char* name = json_string_get(json_object_get(dev, "ifname"));
  // The name has to match exactly; an answer under another name is refused even though `ip`
  // accepted the request, for instance through an alternative name.
  if (!json_is_object(dev) || !name || std::strcmp(name, ifname) != 0) return -1;
  snprintf(info->ifname, sizeof info->ifname, "%s", name);

  if (u32_from_json_with_error(&info->ifindex, 1, UINT32_MAX, json_object_get(dev, "ifindex"), msg, sizeof msg) != 0)
    return -1;

  const char* link_type = json_string_get(json_object_get(dev, "link_type"));
  if (!link_type) return -1;
  if (std::strcmp(link_type, "ether") == 0) {
    info->layer = NET_DEV_LAYER_L2;
    const char* addr = json_string_get(json_object_get(dev, "address"));
    if (!addr || mac_from_str(&info->mac, addr) != 0) return -1;
  } else {
    info->layer = NET_DEV_LAYER_IP;
  }

  const char* oper = json_string_get(json_object_get(dev, "operstate"));
  if (!oper) return -1;
  // Interfaces whose driver reports no state, such as loopback, show UNKNOWN and count as running.
  info->is_running = std::strcmp(oper, "UP") == 0 || std::strcmp(oper, "UNKNOWN") == 0;

  const JSON* addrs = json_object_get(dev, "addr_info");
  if (!json_is_array(addrs)) return -1;
  info->ips.ips_num = 0;
  for (uint32_t i = 0; i < json_array_length(addrs) && info->ips.ips_num < NET_DEV_IPS_MAX; ++i) {
    const JSON* a = json_array_get(addrs, i);
    const char* family = json_string_get(json_object_get(a, "family"));
    const char* local = json_string_get(json_object_get(a, "local"));
    in_addr_t ip;
    // An entry that cannot be used takes no slot, so the addresses stay dense and both arrays
    // share one index.
    if (!family || std::strcmp(family, "inet") != 0 || !local || ip_from_str(&ip, local) != 0 || ip == 0) continue;
    uint32_t len = 0;
    const JSON* prefixlen = json_object_get(a, "prefixlen");
    // A bad prefix length does not cost the address: it is kept with length 0.
    if (prefixlen && u32_from_json_with_error(&len, 0, 32, prefixlen, msg, sizeof msg) != 0) len = 0;
    info->ips.ips[info->ips.ips_num] = ip;
    info->ips.netmask_lens[info->ips.ips_num] = len;
    info->ips.ips_num++;
  }
  // Catches what the loop does not, such as the same address listed twice, which fails the whole
  // read.
  return net_dev_info_is_valid(info) ? 0 : -1;
}

// Looks at the first entry of the answer alone, and its `dst` must be the exact text that ip_text
// produced.
int ifname_ip_to_mac(const char* ifname, in_addr_t ip, struct ether_addr* mac) {
  std::string dst = ip_text(ip);
  JSONPtr json(ip_json_run({"neighbour", "show", dst, "dev", ifname}));
  const JSON* n = json_array_get(json.get(), 0);
  if (!json_is_array(json.get()) || !json_is_object(n)) return -1;
  const char* d = json_string_get(json_object_get(n, "dst"));
  const char* lladdr = json_string_get(json_object_get(n, "lladdr"));
  struct ether_addr m;
  if (!d || dst != d || !lladdr || mac_from_str(&m, lladdr) != 0 || mac_is_zero(&m)) return -1;
  *mac = m;
  return 0;
}

int route_get_nexthop_ip_by_oif_and_dst(in_addr_t* nexthop, in_addr_t* pref_src, const char* oif, in_addr_t dst) {
  std::string to = ip_text(dst);
  JSONPtr json(ip_json_run({"route", "get", "to", to, "oif", oif}));
  const JSON* r = json_array_get(json.get(), 0);
  if (!json_is_array(json.get()) || !json_is_object(r)) return -1;
  const char* prefsrc = json_string_get(json_object_get(r, "prefsrc"));
  const char* d = json_string_get(json_object_get(r, "dst"));
  const char* dev = json_string_get(json_object_get(r, "dev"));
  if (!prefsrc || !d || to != d || !dev || std::strcmp(dev, oif) != 0) return -1;
  const JSON* gw = json_object_get(r, "gateway");
  const char* via = gw ? json_string_get(gw) : d;
  in_addr_t hop, src;
  if (!via || ip_from_str(&hop, via) != 0 || hop == 0 || ip_from_str(&src, prefsrc) != 0 || src == 0) return -1;
  *nexthop = hop;
  *pref_src = src;
  return 0;
}

int netdevice_ifname_to_mac(const char* ifname, struct ether_addr* mac) {
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // The field is 16 bytes with its NUL, so names of up to 15 characters pass and the strcpy below
  // fits.
  if (std::strlen(ifname) >= sizeof ifr.ifr_name) return -1;
  std::strcpy(ifr.ifr_name, ifname);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r = ::ioctl(fd, SIOCGIFHWADDR, &ifr);
  ::close(fd);
  if (r != 0) return -1;
  std::memcpy(mac, ifr.ifr_hwaddr.sa_data, sizeof *mac);
  return 0;
}
