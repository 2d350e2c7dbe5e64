// Fuzzes the IPv4 header check and description with received bytes of any length: neither
// may read beyond the packet, whatever its header claims.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/net_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  // An exact-size heap copy, so that any read past the packet is caught (an empty packet
  // still gets one valid address).
  std::unique_ptr<uint8_t[]> pkt(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(pkt.get(), data, size);
  const auto* ip = reinterpret_cast<const struct iphdr*>(pkt.get());
  char err[64], text[160];
  bool ok = ip_l4_hdr_is_valid(ip, static_cast<uint32_t>(size), true, err, sizeof err);
  bool ok_no_l4 = ip_l4_hdr_is_valid(ip, static_cast<uint32_t>(size), false, err, sizeof err);
  if (ok && !ok_no_l4) abort();  // the layer-4 checksums only ever refuse more
  ip_hdr_to_str(ip, static_cast<uint32_t>(size), text, sizeof text);
  return 0;
}
