/*
 * Reads the forwarding table into two private lists, user routes and system routes, and writes it
 * back with the system routes first. Load takes the module lock and fills both lists; the saving
 * methods change one of them and end in Save, which builds the document and replaces both files.
 * The lock stays held until Unload, so a load, change and save run as one step towards other
 * holders. Members that the decoder does not know travel along and are written back.
 */
#include "zucfgp2p/p2p.h"

#include "zucore/files.h"
#include "zucore/json_decode.h"

namespace zucfgp2p {
namespace {

using zu::ojson;
namespace dec = zu::dec;

// One lock for all P2PConfig objects in the process: a second object can load only after the first
// has been unloaded.
zu::ModuleLock g_lock("zucfgp2p", zu::LockRank::Fib);

// The comparison is exact, so "dev" in lower case makes a system route, and so does a "DEV" route
// to 0.0.0.0.
bool is_user_route(const Route& r) { return r.type == "DEV" && r.subnet_ip != "0.0.0.0"; }

zu::Error decode_route(const ojson& v, Route& r) {
  if (auto e = dec::Object(v, "routes", "Route")) return e;
  // A null item is accepted and leaves the route at its defaults; with its empty type it then
  // counts as a system route.
  if (v.is_null()) return {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const ojson& m = it.value();
    zu::Error e;
    if (k == "type") {
      e = dec::String(m, "routes.type", r.type);
    } else if (k == "dev_id") {
      e = dec::Number(m, "routes.dev_id", "uint32", r.dev_id);
    } else if (k == "dev_ids") {
      e = dec::Array(m, "routes.dev_ids", "[]uint32");
      if (!e && m.is_array()) {
        r.dev_ids.clear();
        for (const auto& iv : m) {
          uint32_t id = 0;
          // Leaves the inner loop only; the check at the end of the outer loop returns the error.
          if ((e = dec::Number(iv, "routes.dev_ids", "uint32", id))) break;
          r.dev_ids.push_back(id);
        }
      }
    } else if (k == "alias") {
      e = dec::String(m, "routes.alias", r.alias);
    } else if (k == "subnet_ip") {
      e = dec::String(m, "routes.subnet_ip", r.subnet_ip);
    } else if (k == "netmask_len") {
      e = dec::Number(m, "routes.netmask_len", "uint8", r.netmask_len);
    } else {
      r.extra[k] = m;
    }
    if (e) return e;
  }
  return {};
}

ojson encode_route(const Route& r) {
  ojson o = ojson::object();
  o["type"] = r.type;
  // Leaving out 0 loses nothing, because a missing dev_id decodes to 0 again.
  if (r.dev_id != 0) o["dev_id"] = r.dev_id;
  o["dev_ids"] = ojson::array();
  for (uint32_t id : r.dev_ids) o["dev_ids"].push_back(id);
  o["alias"] = r.alias;
  o["subnet_ip"] = r.subnet_ip;
  o["netmask_len"] = r.netmask_len;
  // For a decoded route, extra holds only keys without a field of their own, so this cannot
  // overwrite a value set above.
  for (auto it = r.extra.begin(); it != r.extra.end(); ++it) o[it.key()] = it.value();
  return o;
}

// Must satisfy isVxlanRoute. Otherwise a saved table would not be recognised at the next Load, and
// one more route would be added each time.
Route multicast_route() {
  Route r;
  r.type = "MULTICAST";
  r.subnet_ip = "239.1.1.1";
  r.netmask_len = 32;
  return r;
}

}  // namespace

bool isHostRoute(const Route& r) { return isSystemRoute(r) && r.subnet_ip == "0.0.0.0"; }
bool isSystemRoute(const Route& r) { return !is_user_route(r); }
bool isVxlanRoute(const Route& r) { return r.type == "MULTICAST" && r.subnet_ip == "239.1.1.1" && r.netmask_len == 32; }

zu::Error P2PConfig::Load() {
  // Taken before the first read, so what Save later writes is based on a table no other lock
  // holder has changed meanwhile.
  hold_.Acquire(g_lock);
  user_.clear();
  system_.clear();
  Routes.clear();
  sync = Sync();
  other_ = ojson::object();
  items_form_ = false;

  std::string text;
  if (auto e = zu::ReadFile(fib_path, text)) return zu::Errorf("load {}: {}", fib_path, e);
  ojson v;
  zu::Error e = zu::JsonParse(text, v);
  if (!e) e = dec::Object(v, "(root)", "P2PConfig");
  const ojson& routes = dec::Member(v, "routes");
  // Each step runs only if the ones before it succeeded, so e keeps the first error. A document
  // without "routes" is no error.
  if (!e) e = dec::Array(routes, "routes", "[]Route");
  // Items are collected here first, so a bad item leaves both route lists empty instead of half
  // filled.
  std::vector<Route> all;
  if (!e && routes.is_array()) {
    for (const auto& rv : routes) {
      Route r;
      if ((e = decode_route(rv, r))) break;
      all.push_back(std::move(r));
    }
  }
  if (e) return zu::Errorf("unmarshal: {}", e);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() != "routes") other_[it.key()] = it.value();
    items_form_ = v.contains("items");
  }
  // The list is chosen before push_back moves the route. Each list keeps the order of the file.
  for (auto& r : all) (is_user_route(r) ? user_ : system_).push_back(std::move(r));
  // A copy for callers to read: Save rebuilds Routes from the two lists, so edits made to it are
  // not written. SaveConfig is the way to change user routes.
  Routes = user_;
  bool has_multicast = false;
  for (const auto& r : system_) has_multicast = has_multicast || isVxlanRoute(r);
  if (!has_multicast) system_.push_back(multicast_route());

  // fib_sync.json is optional: a missing or malformed file means no synchronisation.
  std::string stext;
  ojson sv;
  // An error converts to true, so this goes on only when reading and parsing both succeeded.
  if (!zu::ReadFile(sync_path, stext) && !zu::JsonParse(stext, sv) && sv.is_object()) {
    // Filled apart from sync, so a wrong value halfway through leaves the defaults and not a
    // mixture.
    Sync s;
    zu::Error se = dec::Bool(dec::Member(sv, "full_auto_sync"), "full_auto_sync", s.full_auto_sync);
    const ojson& lans = dec::Member(sv, "lans_name");
    if (!se) se = dec::Array(lans, "lans_name", "[]Lan");
    if (!se && lans.is_array()) {
      for (const auto& lv : lans) {
        Lan l;
        if ((se = dec::Object(lv, "lans_name", "Lan"))) break;
        if ((se = dec::String(dec::Member(lv, "ifname"), "lans_name.ifname", l.ifname))) break;
        s.lans_name.push_back(std::move(l));
      }
    }
    if (!se) sync = std::move(s);
  }
  return {};
}

// Drops the lock only; the routes and settings already read stay usable.
void P2PConfig::Unload() { hold_.Release(); }

zu::Error P2PConfig::Save() {
  // Checked before anything is written, so a refusal leaves both files alone.
  if (items_form_)
    return zu::Errorf("write {}: {}", fib_path,
                      zu::Error::New("the table is in the \"items\" form, which this writer would lose; not "
                                     "overwritten",
                                     zu::ErrKind::Invalid));
  Routes = system_;
  Routes.insert(Routes.end(), user_.begin(), user_.end());
  ojson doc = ojson::object();
  doc["routes"] = ojson::array();
  for (const auto& r : Routes) doc["routes"].push_back(encode_route(r));
  for (auto it = other_.begin(); it != other_.end(); ++it) doc[it.key()] = it.value();
  const auto style = zu::JsonStyle::Indented(2);
  if (auto e = zu::WriteFileAtomic(fib_path, zu::JsonWrite(doc, style), 0644))
    return zu::Errorf("write {}: {}", fib_path, e);

  ojson s = ojson::object();
  s["full_auto_sync"] = sync.full_auto_sync;
  s["lans_name"] = ojson::array();
  // The double braces build an object with the one key "ifname", not an array of two strings.
  for (const auto& l : sync.lans_name) s["lans_name"].push_back(ojson{{"ifname", l.ifname}});
  if (auto e = zu::WriteFileAtomic(sync_path, zu::JsonWrite(s, style), 0644))
    return zu::Errorf("write {}: {}", sync_path, e);
  return {};
}

zu::Error P2PConfig::Apply() {
  zu::RunResult r = zucfgvorbond::RunFixedLine(zucfgvorbond::kRestartVorbondLine,
                                                 zucfgvorbond::kRestartVorbondTimeout, cmd);
  if (!r.err) return {};
  return zu::Errorf("exec '{}': {} :{}", zucfgvorbond::FixedLineText(zucfgvorbond::kRestartVorbondLine, cmd),
                    zucfgvorbond::StripLineBreaks(r.out), r.err);
}

zu::Error P2PConfig::SaveAndApply() {
  // The restart is reached only when both files were written.
  if (auto e = Save()) return e;
  return Apply();
}

zu::Error P2PConfig::SaveConfig(const P2PConfig& c) {
  // Taken as they stand, without sorting out system routes. The argument must therefore hold user
  // routes alone, as Routes does after Load but not after Save.
  user_ = c.Routes;
  sync.full_auto_sync = c.sync.full_auto_sync;
  sync.lans_name = c.sync.lans_name;
  return SaveAndApply();
}

zu::Error P2PConfig::SaveDevIDsToMulticastRoute(const std::vector<uint32_t>& ids) {
  // Load has made sure that at least one such route exists, so the ids find a place.
  for (auto& r : system_)
    if (isVxlanRoute(r)) r.dev_ids = ids;
  return Save();
}

zu::Error P2PConfig::SaveDevIDToHostRoute(uint32_t id) {
  for (auto& r : system_)
    if (isHostRoute(r)) r.dev_id = id;
  return Save();
}

Route P2PConfig::VxlanMulticastRoute() const {
  for (const auto& r : system_)
    if (isVxlanRoute(r)) return r;
  return Route();
}

}  // namespace zucfgp2p
