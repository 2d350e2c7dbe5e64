// GET and PUT /api/v1/advanced/p2p: the user routes of the forwarding table (subnets
// behind other devices, named by pid) and the automatic forwarding-table synchronisation.
#pragma once

#include <string>
#include <vector>

#include "controller/respond.h"
#include "zucfgp2p/p2p.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"

namespace vorweb::controller {

struct P2PRoute {
  std::string pid;
  std::string subnet;  // CIDR
  std::string alias;
};

struct bodyP2PConf {
  std::vector<P2PRoute> routes;
  bool autoSync = false;
  std::vector<std::string> lansName;
  std::vector<std::string> lansOptions;  // answers only
};

void to_json(zu::ojson& j, const bodyP2PConf& b);
void from_json(const zu::ojson& j, bodyP2PConf& b);

// The most routes the data plane takes in its table, system routes included.
inline constexpr size_t kMaxFibRoutes = 256;

// The form's routes as the table's user routes, refusing what the data plane refuses:
// on failure `bad` is the pid or subnet to name in the answer.
zu::Error convertP2PRoutes(const std::vector<P2PRoute>& in, std::vector<zucfgp2p::Route>& out, std::string& bad);

// Loads the network record, then the forwarding table (the lock order); on failure answers
// 1050 and gives false.  The caller unloads both, the table first.
bool loadNetworkAndFib(Ctx& c, vor::ifcfg::Vorifcfg& net, zucfgp2p::P2PConfig& fib);

void P2Phandler(Ctx& c);

}  // namespace vorweb::controller
