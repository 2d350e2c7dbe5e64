/*
 * Reads and changes the switch setting, which is spread over two records: the on/off flag in the
 * network record and the member device ids in the P2P record's multicast route. Both are loaded
 * before the method is looked at and unloaded when the handler returns. Ids are stored as numbers
 * and exchanged with clients as pid texts, converted on the way in and out.
 */
#include "controller/switch.h"

#include <algorithm>

#include "controller/aggregator.h"
#include "controller/p2p.h"
#include "zucfgp2p/p2p.h"
#include "zucfgvorifcfg/zucfgvorifcfg.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"

namespace vorweb::controller {

namespace {
constexpr char kP2pArea[] = "p2p";
constexpr char kSwitchArea[] = "switch";

struct SwitchConf {
  bool on = false;
  std::vector<std::string> pids;
};
// The body nests one level: {"switch_conf": {"switch": true, "pids": [...]}}.
struct SwitchBody {
  SwitchConf switch_conf;
};
void from_json(const zu::ojson& j, SwitchConf& s) {
  zu::JsonField(j, "switch", s.on);
  zu::JsonField(j, "pids", s.pids);
}
void from_json(const zu::ojson& j, SwitchBody& b) { zu::JsonField(j, "switch_conf", b.switch_conf); }
}  // namespace

zu::Error convertSwitchPids(const std::vector<std::string>& pids, std::vector<uint32_t>& ids, std::string& bad) {
  ids.clear();
  for (const auto& pid : pids) {
    if (pid.empty()) continue;
    // Set before the checks, so that each early return below names the pid at fault; it is cleared
    // once everything passes.
    bad = pid;
    uint32_t id = 0;
    if (auto e = convertPidToDevID16(pid, id)) return zu::Errorf("convert pid: {}", e);
    if (id == 0) return zu::Errorf("convert pid: {} out of range [1, ffff]", pid);
    // Compared as numbers, so two spellings of one id count as a repeat.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return zu::Errorf("convert pid: {} repeated", pid);
    ids.push_back(id);
  }
  // Counts the converted ids, not the skipped empty texts: 256 pass, 257 are refused with the
  // count as the text to name.
  if (ids.size() > kMaxSwitchDevices) {
    bad = std::to_string(ids.size());
    return zu::Errorf("convert pid: {} devices, more than {}", ids.size(), kMaxSwitchDevices);
  }
  bad.clear();
  return {};
}

void Switch(Ctx& c) {
  vor::ifcfg::Vorifcfg net;
  auto fib = zucfgp2p::P2PConfig::New();
  auto done = zu::Defer([&] {
    fib.Unload();
    net.Unload();
  });
  if (!loadNetworkAndFib(c, net, fib)) return;
  if (c.Method() == "GET") {
    zu::ojson pids = zu::ojson::array();
    for (uint32_t id : fib.VxlanMulticastRoute().dev_ids) {
      std::string pid;
      // One id that cannot be converted fails the whole answer instead of being left out.
      if (auto e = convertDevIDToPid(id, pid)) {
        ZLOG_ERROR("convert devId: {}\n", e);
        return c.Fail(500, NewErrParamsInvalid({std::to_string(id)}));
      }
      pids.push_back(pid);
    }
    return c.JSON(200, zu::ojson{{"switch_conf", zu::ojson{{"switch", net.GetSwitchConfig()}, {"pids", pids}}}});
  }
  if (c.Method() != "PUT") return c.Fail(400, NewErrMethodUnknown(c.Method()));
  SwitchBody b;
  if (auto e = BindJSON(c, b)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  std::vector<uint32_t> ids;
  std::string bad;
  if (auto e = convertSwitchPids(b.switch_conf.pids, ids, bad)) {
    ZLOG_ERROR("{}\n", e);
    return c.Fail(400, NewErrParamsInvalid({bad}));
  }
  // The ids go first: if this save fails, the flag has not been touched.
  if (auto e = fib.SaveDevIDsToMulticastRoute(ids)) {
    ZLOG_ERROR("save p2p config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kP2pArea));
  }
  if (auto e = net.SaveSwitchConfig(b.switch_conf.on)) {
    ZLOG_ERROR("save switch config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kSwitchArea));
  }
  c.NoContent();
}

}  // namespace vorweb::controller
