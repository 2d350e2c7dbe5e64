/*
 * Converts addresses, subnets, ports and rates between text, JSON and binary form, and checks or
 * describes IPv4 packets. Addresses and ports stay in network byte order throughout and are
 * converted where they are printed or compared as numbers. SockAddr and SubNet also publish type
 * descriptors, whose callbacks validate values for generic code; SubNet's callback prints,
 * compares and converts them as well. Both packet functions first pass through ip_hdr_fits, which
 * makes it possible to read the header and find the data behind it.
 */
#include "common/net_utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/checksum.h"

namespace {

// Writes into the caller's buffer and returns it, so printing two addresses in one call takes two
// buffers.
const char* ip_text(in_addr_t ip, char (&buf)[INET_ADDRSTRLEN]) {
  struct in_addr a;
  a.s_addr = ip;
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// The buffer has the size of an IPv6 address, which also holds the four bytes of an IPv4 one.
bool is_ip_literal(const char* s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Empty text is refused, so a caller may rely on at least one digit.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

// --- SockAddr ---------------------------------------------------------------------------

bool g_type_SockAddr_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const SockAddr* a = static_cast<const SockAddr*>(object);
  size_t len = strnlen(a->address, sizeof a->address);
  if (len == sizeof a->address) len = 0;  // not terminated: the text bound reports it
  char addr[SOCK_ADDR_ADDRESS_SIZE];
  std::memcpy(addr, a->address, len);
  addr[len] = '\0';
  // IP literals skip the host name rules, since an IPv6 address contains colons that those rules
  // refuse. Empty text skips them too, but its port is still checked.
  if (!is_ip_literal(addr) && len > 0) {
    if (addr[0] == '-' || addr[0] == '.') {
      snprintf(error_str, n, "invalid .address first char '%c'", addr[0]);
      return false;
    }
    if (addr[len - 1] == '-' || addr[len - 1] == '.') {
      snprintf(error_str, n, "invalid .address last char '%c'", addr[len - 1]);
      return false;
    }
    for (size_t i = 0; i < len; ++i) {
      char c = addr[i];
      if (!is_ascii_alnum(c) && c != '-' && c != '.') {
        snprintf(error_str, n, "invalid .address char '%c', id %i", c, static_cast<int>(i));
        return false;
      }
    }
  }
  // Zero is the same in both byte orders, so no conversion is needed.
  if (a->port == 0) {
    snprintf(error_str, n, "expected .port not zero");
    return false;
  }
  return true;
}

namespace {
const Type k_sock_addr_address = TYPE_STR_DEF(SOCK_ADDR_ADDRESS_SIZE, 2, SOCK_ADDR_ADDRESS_SIZE);
const TypeField k_sock_addr_fields[] = {
    TYPE_FIELD_ITEM_DEF(SockAddr, address, &k_sock_addr_address),
    TYPE_FIELD_ITEM_DEF(SockAddr, port, &g_type_in_port_t),
};
}  // namespace

const Type g_type_SockAddr = TYPE_COMPOSITE_DEF(SockAddr, k_sock_addr_fields, g_type_SockAddr_fields_constraint);

char* sock_addr_to_str(const SockAddr* addr, char* str, size_t n) {
  // The precision bounds the read, so an address field that fills its array without a terminating
  // zero prints correctly.
  snprintf(str, n, "%.*s:%u", static_cast<int>(strnlen(addr->address, sizeof addr->address)), addr->address,
           ntohs(addr->port));
  return str;
}

// Returns 0 or a getaddrinfo error code, to be read with gai_strerror and not as an errno value.
// The lookup can block when the address is a host name.
int sock_addr_to_inet(const SockAddr* addr, struct sockaddr_in* out) {
  char host[SOCK_ADDR_ADDRESS_SIZE];
  size_t len = strnlen(addr->address, sizeof addr->address);
  // Without a terminating zero, the copy of len + 1 bytes would run past both arrays.
  if (len == sizeof addr->address) return EAI_NONAME;
  std::memcpy(host, addr->address, len + 1);
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // Restricting the family to IPv4 ensures that the result is a sockaddr_in, as the copy below
  // expects. The first result is the one used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  int r = getaddrinfo(host, nullptr, &hints, &res);
  if (r != 0) return r;
  std::memcpy(out, res->ai_addr, sizeof *out);
  // The port is already in network byte order and is copied as it is.
  out->sin_port = addr->port;
  freeaddrinfo(res);
  return 0;
}

// --- SubNet -----------------------------------------------------------------------------

in_addr_t netmask_from_len(uint32_t len) {
  if (len == 0) return 0;
  if (len >= 32) return 0xffffffffu;
  return htonl(~0u << (32 - len));
}

int subnet_from_str(SubNet* subnet, const char* text) {
  if (!text) return -1;
  size_t len = std::strlen(text);
  if (len < 7 || len > 18) return -1;
  if (std::strcmp(text, "default") == 0) {
    *subnet = {0, 0};
    return 0;
  }
  in_addr_t ip;
  const char* slash = std::strchr(text, '/');
  if (!slash) {
    // A lone address must be a strict dotted quad: the classic reading would turn any
    // unreadable text into 255.255.255.255/32.
    if (ip_from_str(&ip, text) != 0) return -1;
    *subnet = {ip, 32};
    return 0;
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%s", text);
  buf[slash - text] = '\0';
  const char* len_text = buf + (slash - text) + 1;
  // Checking for one or two digits keeps out signs, blanks and an empty length, which atoi would
  // accept.
  if (ip_from_str(&ip, buf) != 0 || !all_digits(len_text) || std::strlen(len_text) > 2) return -1;
  uint32_t mask_len = static_cast<uint32_t>(std::atoi(len_text));
  if (mask_len > 32) return -1;
  *subnet = {ip, mask_len};
  return 0;
}

SubNet subnet_from_str2(const char* text) {
  SubNet s{0, 0};
  subnet_from_str(&s, text);
  return s;
}

char* subnet_to_str(const SubNet* subnet, char* str, size_t n) {
  char ip[INET_ADDRSTRLEN];
  snprintf(str, n, "%s/%u", ip_text(subnet->ip, ip), subnet->netmask_len);
  return str;
}

bool subnet_is_multicast(const SubNet* subnet) {
  uint8_t first = static_cast<uint8_t>(ntohl(subnet->ip) >> 24);
  return first >= 224 && first <= 239 && subnet->netmask_len >= 4;
}

// The operation decides which context structure `context` points to, so each case casts to its own
// type. Results go back through that structure.
void g_type_SubNet_reflect(ObjectOp op, void* context) {
  char text[SUBNET_STR_SIZE + 16], a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
  switch (op) {
    case OBJECT_OP_SNPRINTF: {
      auto* c = static_cast<SnprintfContext*>(context);
      const SubNet* s = static_cast<const SubNet*>(c->object);
      c->ret = snprintf(c->str, c->n, "(SubNet){ .ip = inet_addr(\"%s\"), .netmask_len = %u, }", ip_text(s->ip, a),
                        s->netmask_len);
      break;
    }
    case OBJECT_OP_IS_VALID: {
      auto* c = static_cast<IsValidWithErrorContext*>(context);
      const SubNet* s = static_cast<const SubNet*>(c->object);
      c->s = s->netmask_len <= 32 && s->ip == (s->ip & netmask_from_len(s->netmask_len));
      if (!c->s)
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " invalid subnet %s",
                                         subnet_to_str(s, text, sizeof text));
      break;
    }
    case OBJECT_OP_IS_EQUAL: {
      auto* c = static_cast<IsEqualWithErrorContext*>(context);
      const SubNet* x = static_cast<const SubNet*>(c->x);
      const SubNet* y = static_cast<const SubNet*>(c->y);
      // Assumed different until both fields match; the message names the first field that differs.
      c->s = false;
      if (x->ip != y->ip)
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, ".ip %s != %s", ip_text(x->ip, a),
                                         ip_text(y->ip, b));
      else if (x->netmask_len != y->netmask_len)
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, ".netmask_len %u != %u", x->netmask_len,
                                         y->netmask_len);
      else
        c->s = true;
      break;
    }
    case OBJECT_OP_TO_JSON: {
      auto* c = static_cast<ToJSONContext*>(context);
      c->json = str_to_json(subnet_to_str(static_cast<const SubNet*>(c->object), text, sizeof text));
      break;
    }
    case OBJECT_OP_FROM_JSON:
      // Uses the same text form as the conversion to JSON, so a written subnet can be read back.
      type_text_from_json(static_cast<FromJSONContext*>(context), subnet_from_str);
      break;
  }
}

const Type g_type_SubNet = TYPE_UNKNOWN_DEF(sizeof(SubNet), g_type_SubNet_reflect);

// Replaces the members "subnet_ip" and "netmask_len" by one "subnet" text, in place. The checks
// come before the first change, so a return of -1 leaves the object as it was, including when
// "subnet" exists already.
int json_subnet_from_subnet_ip_netmask_len(JSON* json) {
  if (!json_is_object(json) || json_object_get(json, "subnet")) return -1;
  const char* ip = json_string_get(json_object_get(json, "subnet_ip"));
  if (!ip || std::strlen(ip) >= 16) return -1;
  uint32_t len;
  char msg[64];
  if (u32_from_json_with_error(&len, 0, 32, json_object_get(json, "netmask_len"), msg, sizeof msg) != 0) return -1;
  char text[40];
  snprintf(text, sizeof text, "%s/%u", ip, len);
  // `text` already holds both values, so the old members can be deleted now.
  json_delete(json_object_remove(json, "subnet_ip"));
  json_delete(json_object_remove(json, "netmask_len"));
  json_object_add(json, "subnet", str_to_json(text));
  return 0;
}

// Unlike subnet_from_str, this requires both the address and the length, so "default" and a lone
// address fail. The outputs are written only after both parts have parsed.
int ip_slash_netmark_len_from_str(const char* text, in_addr_t* ip, uint32_t* len) {
  if (!text || !*text) return -1;
  const char* slash = std::strchr(text, '/');
  if (!slash || slash == text || slash[1] == '\0') return -1;
  uint32_t l;
  if (u32_from_str(&l, slash + 1) != 0 || l > 32) return -1;
  size_t alen = static_cast<size_t>(slash - text);
  // A dotted quad has at most 15 characters, which leaves one byte of `addr` for the terminating
  // zero.
  if (alen >= 16) return -1;
  char addr[16];
  std::memcpy(addr, text, alen);
  addr[alen] = '\0';
  in_addr_t a;
  if (ip_from_str(&a, addr) != 0) return -1;
  *ip = a;
  *len = l;
  return 0;
}

// --- IPv4 headers -----------------------------------------------------------------------

namespace {

constexpr uint32_t kIpHdrMin = 20;

// The header's own size: at least 20 bytes, IHL at least 5 and within the data.
bool ip_hdr_fits(const struct iphdr* ip, uint32_t ip_len, char* error_str, size_t n) {
  // The length comes first because the IHL field may be read only if the header is present. IHL
  // counts 4-byte words, so 5 means 20 bytes and the maximum of 15 means 60.
  if (ip_len < kIpHdrMin) {
    snprintf(error_str, n, "ip_len %u < 20", ip_len);
    return false;
  }
  if (ip->ihl < 5) {
    snprintf(error_str, n, "ihl %u < 5", static_cast<unsigned>(ip->ihl));
    return false;
  }
  if (ip->ihl * 4u > ip_len) {
    snprintf(error_str, n, "ihl %u * 4 > ip_len %u", static_cast<unsigned>(ip->ihl), ip_len);
    return false;
  }
  return true;
}

}  // namespace

// Describes as much as the data allows: a transport header that is too short falls back to
// addresses and protocol alone.
char* ip_hdr_to_str(const struct iphdr* ip, uint32_t ip_len, char* str, size_t n) {
  char why[64];
  if (!ip_hdr_fits(ip, ip_len, why, sizeof why)) {
    snprintf(str, n, "ip: invalid header, %s", why);
    return str;
  }
  char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
  ip_text(ip->saddr, src);
  ip_text(ip->daddr, dst);
  uint32_t hl = ip->ihl * 4u;
  const uint8_t* l4 = reinterpret_cast<const uint8_t*>(ip) + hl;
  uint32_t l4_len = ip_len - hl;
  unsigned proto = ip->protocol;
  // 14 bytes are enough here, since the flags are byte 13 and the ports are the first four bytes.
  if (proto == IPPROTO_TCP && l4_len >= 14) {
    struct tcphdr t;
    // Copied to a local structure because packet data may be unaligned. A short copy leaves the
    // tail of `t` unset, and only the ports are read from it.
    std::memcpy(&t, l4, l4_len >= sizeof t ? sizeof t : 14);
    snprintf(str, n, "ip: %s:%u->%s:%u, protocol %u, tcp: flags 0x%02x", src, ntohs(t.source), dst, ntohs(t.dest),
             proto, l4[13]);
  } else if (proto == IPPROTO_UDP && l4_len >= sizeof(struct udphdr)) {
    struct udphdr u;
    std::memcpy(&u, l4, sizeof u);
    snprintf(str, n, "ip: %s:%u->%s:%u, protocol %u, udp: len %u", src, ntohs(u.source), dst, ntohs(u.dest), proto,
             ntohs(u.len));
  } else if (proto == IPPROTO_ICMP && l4_len >= 2) {
    unsigned type = l4[0], code = l4[1];
    // Echo messages carry the identifier in bytes 4-5 and the sequence number in bytes 6-7, hence
    // the 8 bytes required.
    if ((type == ICMP_ECHO || type == ICMP_ECHOREPLY) && l4_len >= 8) {
      uint16_t id, seq;
      std::memcpy(&id, l4 + 4, 2);
      std::memcpy(&seq, l4 + 6, 2);
      snprintf(str, n, "ip: %s->%s, protocol %u, icmp: type %u, code %u, id %u, seq %u", src, dst, proto, type, code,
               ntohs(id), ntohs(seq));
    } else {
      snprintf(str, n, "ip: %s->%s, protocol %u, icmp: type %u, code %u", src, dst, proto, type, code);
    }
  } else {
    snprintf(str, n, "ip: %s->%s, protocol %u", src, dst, proto);
  }
  return str;
}

bool ip_l4_hdr_is_valid(const struct iphdr* ip, uint32_t ip_len, bool enable_l4_checksum, char* error_str,
                        size_t n) {
  if (!ip_hdr_fits(ip, ip_len, error_str, n)) return false;
  uint32_t hl = ip->ihl * 4u;
  uint32_t tot = ntohs(ip->tot_len);
  // The lengths must be equal, so padding after the packet is refused too. It also ensures that
  // the subtraction for `l4_len` cannot wrap.
  if (tot != ip_len) {
    snprintf(error_str, n, "ip_len %u != %u", tot, ip_len);
    return false;
  }
  if (ip->daddr == 0) {
    snprintf(error_str, n, "dst_ip 0.0.0.0 invalid");
    return false;
  }
  // The sum includes the stored checksum, so an intact header folds to 0xffff. The message prints
  // the complement, which would be 0 for a correct header.
  uint16_t sum = checksum_fold(checksum_add(ip, hl));
  if (sum != 0xffff) {
    snprintf(error_str, n, "ip checksum 0x%04x != 0x0000", static_cast<uint16_t>(~sum));
    return false;
  }
  // A fragment holds part of the transport data, so its checksum cannot be verified, and later
  // fragments have no ports. The don't-fragment bit is outside this mask.
  if (ntohs(ip->frag_off) & (IP_MF | IP_OFFMASK)) return true;
  const uint8_t* l4 = reinterpret_cast<const uint8_t*>(ip) + hl;
  uint32_t l4_len = tot - hl;
  PseudoHdr pseudo = pseudo_hdr_from(ip);
  // Shared by TCP and UDP, whose first four bytes are both ports. The callers have checked the
  // length beforehand.
  auto ports_ok = [&](const uint8_t* p) {
    uint16_t sport, dport;
    std::memcpy(&sport, p, 2);
    std::memcpy(&dport, p + 2, 2);
    if (sport == 0) {
      snprintf(error_str, n, "src_port 0 invalid");
      return false;
    }
    if (dport == 0) {
      snprintf(error_str, n, "dst_port 0 invalid");
      return false;
    }
    return true;
  };
  switch (ip->protocol) {
    case IPPROTO_TCP: {
      if (l4_len < 20) {
        snprintf(error_str, n, "tcp_len %u", l4_len);
        return false;
      }
      if (!ports_ok(l4)) return false;
      if (enable_l4_checksum) {
        // TCP's checksum also covers the pseudo header with the addresses, so both sums are
        // combined before folding.
        uint16_t s = checksum_fold(checksum_add_carry(checksum_add(&pseudo, sizeof pseudo), checksum_add(l4, l4_len)));
        if (s != 0xffff) {
          snprintf(error_str, n, "tcp checksum 0x%04x != 0x0000", static_cast<uint16_t>(~s));
          return false;
        }
      }
      return true;
    }
    case IPPROTO_UDP: {
      if (l4_len < sizeof(struct udphdr)) {
        snprintf(error_str, n, "udp_len %u", l4_len);
        return false;
      }
      struct udphdr u;
      std::memcpy(&u, l4, sizeof u);
      // The packet is whole at this point, so UDP's own length must equal what the IP header
      // leaves for it.
      if (ntohs(u.len) != l4_len) {
        snprintf(error_str, n, "udp_len %u != %u", ntohs(u.len), l4_len);
        return false;
      }
      if (!ports_ok(l4)) return false;
      if (enable_l4_checksum &&
          !udp_hdr_checksum_is_valid(reinterpret_cast<const struct udphdr*>(l4), &pseudo, l4_len)) {
        snprintf(error_str, n, "udp checksum invalid");
        return false;
      }
      return true;
    }
    case IPPROTO_ICMP: {
      if (enable_l4_checksum) {
        // ICMP for IPv4 has no pseudo header; the sum covers the message alone.
        uint16_t s = checksum_fold(checksum_add(l4, l4_len));
        if (s != 0xffff) {
          snprintf(error_str, n, "icmp checksum 0x%04x != 0x0000", static_cast<uint16_t>(~s));
          return false;
        }
      }
      return true;
    }
    // Other protocols pass on the strength of the IP header checks.
    default:
      return true;
  }
}

// --- Numbers ----------------------------------------------------------------------------

char* bytes_per_sec_to_str(uint64_t bytes_per_sec, char* str) {
  // Computed in floating point: bytes_per_sec * 8 overflows 64 bits for the largest rates.
  double bits = static_cast<double>(bytes_per_sec) * 8.0;
  const char* unit;
  // The limits are in bytes but mark powers of 1024 in bits: 128 * 8 = 1024, 131072 * 8 = 1048576
  // and 134217728 * 8 = 1073741824.
  if (bytes_per_sec < 128) {
    unit = "b/s";
  } else if (bytes_per_sec < 131072) {
    bits /= 1024.0;
    unit = "K/s";
  } else if (bytes_per_sec > 134217727) {
    bits /= 1073741824.0;
    unit = "G/s";
  } else {
    bits /= 1048576.0;
    unit = "M/s";
  }
  // The whole number is formatted apart (up to 22 digits), then cut to six characters.
  char num[64];
  snprintf(num, sizeof num, "%.4f", bits);
  // Four decimals give at least six characters, as in "0.0000", so the copy is always filled.
  // 12500000 bytes per second is 95.3674 and becomes "95.367M/s".
  std::memcpy(str, num, 6);
  // The fourth byte is the terminating zero of the unit, so `str` needs room for 10 bytes.
  std::memcpy(str + 6, unit, 4);
  return str;
}

int u32_from_str(uint32_t* u32, const char* text) {
  if (!text) return -1;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p < '0' || *p > '9') return -1;  // strtoul would take "-1" as 4294967295
  // strtoul sets errno on overflow but does not clear it, so an older value would look like a
  // failure.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(p, &end, 10);
  // Where unsigned long has 64 bits, 4294967296 converts without an error and is caught by the
  // comparison. Text after the digits is not examined: "24x" gives 24.
  if (end == p || errno != 0 || v > UINT32_MAX) return -1;
  *u32 = static_cast<uint32_t>(v);
  return 0;
}
