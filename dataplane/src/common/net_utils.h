// Address types and small network routines shared by the data plane: SockAddr (a peer
// address as text with a port), SubNet (an IPv4 prefix), IPv4 text helpers, IPv4 header
// checks and descriptions for logs, the text form of a rate and a decimal reader.
// All functions are reentrant and log nothing.
#pragma once

#include <netinet/in.h>
#include <netinet/ip.h>

#include <cstddef>
#include <cstdint>

#include "common/Type.h"
#include "common/json.h"

// --- SockAddr ---------------------------------------------------------------------------

inline constexpr size_t SOCK_ADDR_ADDRESS_SIZE = 100;

// A peer address: an IPv4 or IPv6 literal or a host name, and a port (network order).
// JSON {"address": "...", "port": 8888}.
struct SockAddr {
  char address[SOCK_ADDR_ADDRESS_SIZE];
  in_port_t port;
};
extern const Type g_type_SockAddr;

// Literals need a port; host names are letters, digits, '-' and '.', neither first nor last
// being '-' or '.'.  Messages: "expected .port not zero", "invalid .address first char
// '%c'", "invalid .address last char '%c'", "invalid .address char '%c', id %i".
bool g_type_SockAddr_fields_constraint(const void* object, char* error_str, uint32_t n);

// "%s:%u" (address, host-order port) into `str`; returns `str`.
char* sock_addr_to_str(const SockAddr* addr, char* str, size_t n);
// Resolves `address` to IPv4 (blocking; keep off packet paths) and sets the port.  0, or the
// resolver's error code (getaddrinfo).
int sock_addr_to_inet(const SockAddr* addr, struct sockaddr_in* out);

// --- SubNet -----------------------------------------------------------------------------

// An IPv4 prefix; JSON "a.b.c.d/len".  Valid only with the host bits clear.
struct SubNet {
  in_addr_t ip;  // network order
  uint32_t netmask_len;
};
extern const Type g_type_SubNet;
void g_type_SubNet_reflect(ObjectOp op, void* context);

// "a.b.c.d/len" with a strict dotted quad and a decimal length of at most 32, "default"
// (0.0.0.0/0), or a lone strict dotted quad (length 32).  The text is 7 to 18 characters.
// Host bits are not cleared.  0, or -1 with `subnet` unchanged.
int subnet_from_str(SubNet* subnet, const char* text);
// The same for texts known to be valid (0.0.0.0/0 otherwise).
SubNet subnet_from_str2(const char* text);
// Size of subnet_to_str's text with its NUL.
inline constexpr size_t SUBNET_STR_SIZE = 19;
// "%s/%u"; returns `str`.
char* subnet_to_str(const SubNet* subnet, char* str, size_t n);
// First octet 224 to 239 and a length of at least 4.
bool subnet_is_multicast(const SubNet* subnet);

// Joins the older "subnet_ip" (text shorter than 16) and "netmask_len" (0 to 32) of an
// object that has no "subnet" into "subnet" and removes both; 0 when joined, -1 otherwise.
int json_subnet_from_subnet_ip_netmask_len(JSON* json);

// Network-order mask of the top `len` bits (0 gives 0.0.0.0, 32 or more all ones).
in_addr_t netmask_from_len(uint32_t len);
// Strict "a.b.c.d/len"; 0, or -1 with the outputs unchanged.
int ip_slash_netmark_len_from_str(const char* text, in_addr_t* ip, uint32_t* len);

// --- IPv4 headers -----------------------------------------------------------------------

// Describes a packet for logs ("ip: 10.0.0.1:5000->10.0.0.2:53, protocol 17, udp: len 40").
// `ip_len` is the number of bytes available from `ip`; nothing beyond it is read: a header
// that does not fit is described as such and a cut layer-4 header is left out.
char* ip_hdr_to_str(const struct iphdr* ip, uint32_t ip_len, char* str, size_t n);

// Checks a received IPv4 packet of `ip_len` bytes and its layer-4 header.  The header's own
// size is checked before any field is read ("ip_len %u < 20", "ihl %u < 5",
// "ihl %u * 4 > ip_len %u"); then "ip_len %u != %u", "dst_ip 0.0.0.0 invalid",
// "ip checksum 0x%04x != 0x0000"; fragments pass; TCP "tcp_len %u", "src_port 0 invalid",
// "dst_port 0 invalid", "tcp checksum 0x%04x != 0x0000"; UDP "udp_len %u" (shorter than
// its header), "udp_len %u != %u", the port messages, "udp checksum invalid"; ICMP
// "icmp checksum 0x%04x != 0x0000".  Layer-4 checksums only with `enable_l4_checksum`.
bool ip_l4_hdr_is_valid(const struct iphdr* ip, uint32_t ip_len, bool enable_l4_checksum, char* error_str,
                        size_t n);

// --- Numbers ----------------------------------------------------------------------------

// Size of bytes_per_sec_to_str's text with its NUL.
inline constexpr size_t BYTES_PER_SEC_STR_SIZE = 10;
// Rate in bits per second with a unit: the first six characters of "%.4f" of the value
// followed by "b/s", "K/s", "M/s" or "G/s" (192 -> "1.5000K/s").  Writes exactly
// BYTES_PER_SEC_STR_SIZE bytes for any 64-bit rate; returns `str`.
char* bytes_per_sec_to_str(uint64_t bytes_per_sec, char* str);

// Unsigned decimal; characters after the number are allowed.  -1 when no digit starts the
// text (after white space; a sign is refused) or the value exceeds 4294967295.
int u32_from_str(uint32_t* u32, const char* text);
