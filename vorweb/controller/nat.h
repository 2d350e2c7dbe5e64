// GET and PUT /api/v1/advanced/nat (aggregation server only): the data plane's source NAT,
// port forwardings and DMZ, with devices named by their pid (device id in hex).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/respond.h"
#include "zucfgnat/nat.h"

namespace vorweb::controller {

// The web form; JSON keys as the members, in this order.
struct FInnerSockAddr {
  std::string pid;
  std::string address;
  uint16_t port = 0;
};
struct FDnatRule {
  uint16_t outer_port = 0;
  FInnerSockAddr inner_sock_addr;
};
struct FDmz {
  bool enable = false;
  std::string dmz_ip;
  std::string pid;
};
struct FDnat {
  bool enable = false;
  std::vector<FDnatRule> rules;
  std::vector<uint16_t> reserved_outer_ports;
  FDmz dmz;
};
struct FNat {
  zucfgnat::Snat snat;
  FDnat dnat;
};

void to_json(zu::ojson& j, const FNat& f);
void from_json(const zu::ojson& j, FNat& f);

// File -> form: device ids to pids (the DMZ's first, then the rules' in order).
zu::Error convertBNatToFNat(const zucfgnat::Nat& b, FNat& f);
// Form -> file values: pids to device ids in the same order.  A pid must be a hexadecimal
// number of at most 0xffff: a longer one would alias a small id once cut to 32 bits.
zu::Error convertFNatToBNat(const FNat& f, zucfgnat::Nat& b);
// "repeat snat rule: a/n" for the first SNAT subnet seen twice.
zu::Error checkNat(const FNat& f);

void Nat(Ctx& c);

}  // namespace vorweb::controller
