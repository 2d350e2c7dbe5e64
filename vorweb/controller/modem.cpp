/*
 * Reads and writes the modems' settings in the cellular configuration, which Modem loads for each
 * request and unloads on return. getModem joins the stored rows with the IMSIs from the status
 * source and adds the list of authentication kinds. putModem checks the whole form first, then
 * turns its rows into configuration records and saves them in one call.
 */
#include "controller/modem.h"

#include <optional>

#include "zucfgvorcell/vorcell.h"
#include "zucore/json_decode.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"
#include "zunetaddr/netaddr.h"
#include "zustatus/zustatus.h"

namespace vorweb::controller {

namespace {
constexpr char kArea[] = "modem";

struct ModemRow {
  std::string name;
  bool apnEnable = false;
  std::string apn, user, password;
  uint8_t auth = 0;
  bool pingEnable = false;
  // Unset is different from an empty list: unset leaves pingTargets unset in the record, an empty
  // list is stored as one.
  std::optional<std::vector<std::string>> ping_targets;
};
struct bodyModems {
  std::vector<ModemRow> modems;
};
void from_json(const zu::ojson& j, ModemRow& m) {
  zu::JsonField(j, "name", m.name);
  zu::JsonField(j, "apnEnable", m.apnEnable);
  zu::JsonField(j, "apn", m.apn);
  zu::JsonField(j, "user", m.user);
  zu::JsonField(j, "password", m.password);
  zu::JsonField(j, "auth", m.auth);
  zu::JsonField(j, "pingEnable", m.pingEnable);
  // A missing key and an explicit null both leave the field unset, so the null that getModem
  // writes can be sent back unchanged.
  if (j.contains("ping_targets") && !j["ping_targets"].is_null()) {
    std::vector<std::string> t;
    zu::JsonField(j, "ping_targets", t);
    m.ping_targets = std::move(t);
  }
}
void from_json(const zu::ojson& j, bodyModems& b) { zu::JsonField(j, "modems", b.modems); }

void getModem(Ctx& c, zucfgvorcell::Vorcell& vc) {
  zu::ojson auths = zu::ojson::array();
  for (const auto& a : zucfgvorcell::Vorcell::AuthList()) auths.push_back(zu::ojson{{"Name", a.Name}, {"Value", a.Value}});
  const auto imsis = zustatus::GetModemImsis();
  zu::ojson rows = zu::ojson::array();
  // IMSIs are matched to modems by position, not by name. With three modems and two IMSIs, the
  // third row gets an empty string.
  for (size_t k = 0; k < vc.modems.size(); ++k) {
    const auto& m = vc.modems[k];
    zu::ojson targets = m.pingTargets ? zu::ojson(*m.pingTargets) : zu::ojson(nullptr);
    rows.push_back(zu::ojson{{"name", m.name},
                             {"imsi", k < imsis.size() ? imsis[k] : std::string()},
                             {"apnEnable", m.apnEnable},
                             {"apn", m.apnAuth.apn},
                             {"user", m.apnAuth.user},
                             {"password", m.apnAuth.password},
                             {"auth", m.apnAuth.auth},
                             {"pingEnable", m.pingEnable},
                             {"ping_targets", targets}});
  }
  c.JSON(200, zu::ojson{{"auth_list", auths}, {"modems", rows}});
}

void putModem(Ctx& c, zucfgvorcell::Vorcell& vc) {
  bodyModems b;
  if (auto e = BindJSON(c, b)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  // This pass comes before any record is built, so one bad row refuses the whole form and nothing
  // is saved. An empty APN is accepted while apnEnable is false.
  for (const auto& r : b.modems) {
    if (r.apnEnable && r.apn.empty()) {
      ZLOG_ERROR("while apnEnable is true,apn cant't be empty\n");
      return c.Fail(400, NewErrParamsInvalid({"apn"}));
    }
  }
  std::vector<zucfgvorcell::Modem> given;
  for (const auto& r : b.modems) {
    zucfgvorcell::Modem m;
    m.name = r.name;
    m.apnEnable = r.apnEnable;
    m.apnAuth.apn = r.apn;
    m.apnAuth.user = r.user;
    m.apnAuth.password = r.password;
    m.apnAuth.auth = r.auth;
    m.pingEnable = r.pingEnable;
    if (r.ping_targets) {
      std::vector<std::string> kept;
      for (const auto& t : *r.ping_targets)
        if (auto ip = zunetaddr::ParseIP(t)) kept.push_back(ip->String());
      m.pingTargets = std::move(kept);
    }
    given.push_back(std::move(m));
  }
  if (auto e = vc.SaveModem(given)) {
    ZLOG_ERROR("save vorcell config: {}\n", e);
    return c.Fail(500, NewErrConfigSaveFailed(kArea));
  }
  c.NoContent();
}
}  // namespace

void Modem(Ctx& c) {
  auto vc = zucfgvorcell::Vorcell::New();
  // Also runs when Load fails, as it is set up before the call.
  auto done = zu::Defer([&] { vc.Unload(); });
  if (auto e = vc.Load()) {
    ZLOG_ERROR("load vorcell config: {}\n", e);
    return c.Fail(500, NewErrConfigLoadFailed(kArea));
  }
  if (c.Method() == "GET") return getModem(c, vc);
  if (c.Method() == "PUT") return putModem(c, vc);
  c.Fail(400, NewErrMethodUnknown(c.Method()));
}

}  // namespace vorweb::controller
