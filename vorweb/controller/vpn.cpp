#include "controller/vpn.h"

#include "zucfgipsec/ipsec.h"
#include "zucfgl2tp/l2tp.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"

namespace vorweb::controller {

namespace {

// BindJSON for the module records, which are made by New() only.
template <typename Record>
zu::Error bindRecord(const Ctx& c, Record& out) {
  zu::ojson j;
  if (auto e = ParseBody(c, j)) return e;
  if (!j.is_object()) return zu::Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into object", zu::ErrKind::Invalid);
  try {
    from_json(j, out);
    return {};
  } catch (const std::exception& e) {
    return zu::Error::New(std::string("json: ") + e.what(), zu::ErrKind::Invalid);
  }
}

// Load, answer on GET, save the posted record on PUT; the module's own checks decide,
// and their messages reach only the log.
template <typename Record, typename SaveFn>
void passThrough(Ctx& c, const char* area, SaveFn save) {
  auto rec = Record::New();
  auto done = zu::Defer([&] { rec.Unload(); });
  if (auto e = rec.Load()) {
    ZLOG_ERROR("load {} config: {}\n", area, e);
    return c.Fail(500, NewErrConfigLoadFailed(area));
  }
  if (c.Method() == "GET") {
    zu::ojson j;
    to_json(j, rec);
    return c.JSON(200, j);
  }
  if (c.Method() != "PUT") return c.Fail(400, NewErrMethodUnknown(c.Method()));
  auto changed = Record::New();
  if (auto e = bindRecord(c, changed)) {
    ZLOG_ERROR("bind json: {}\n", e);
    return c.Fail(400, NewErrParamsInvalid());
  }
  if (auto e = save(rec, std::move(changed))) {
    ZLOG_ERROR("save {} config: {}\n", area, e);
    return c.Fail(500, NewErrConfigSaveFailed(area));
  }
  c.NoContent();
}

}  // namespace

void Ipsec(Ctx& c) {
  passThrough<zucfgipsec::IPsec>(c, "ipsec", [](zucfgipsec::IPsec& r, zucfgipsec::IPsec n) { return r.SaveIPsec(n); });
}

void L2tp(Ctx& c) {
  passThrough<zucfgl2tp::L2TP>(c, "l2tp", [](zucfgl2tp::L2TP& r, zucfgl2tp::L2TP n) { return r.SaveL2TP(std::move(n)); });
}

}  // namespace vorweb::controller
