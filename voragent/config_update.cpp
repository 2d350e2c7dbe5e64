// The remote configuration update: the cloud replaces managed configuration files whole.
#include <ctime>

#include "common/file_atomic.h"
#include "voragent/agent.h"
#include "zucfgp2p/p2p.h"
#include "zucfgvorbond/vorbond.h"
#include "zucore/gofmt.h"
#include "zucore/modlock.h"
#include "zulog/zulog.h"

namespace voragent {

using zuprotocol::ojson;

zu::Error GetDevIDFromVorbondJson(const std::string& text, uint32_t& id) {
  // The text is decoded over a default configuration. An empty peer list gives 0 and is no error;
  // after a decode error `id` is left untouched.
  zucfgvorbond::Vorbond v = zucfgvorbond::Vorbond::GetDefaultVorbond("device");
  if (auto e = zucfgvorbond::Vorbond::Decode(text, v)) return e;
  id = v.tunnel_peers.empty() ? 0 : static_cast<uint32_t>(v.tunnel_peers[0].dev_id);
  return {};
}

namespace {

void SaveDevIdToFibJson(uint32_t id) {
  auto fib = zucfgp2p::P2PConfig::New();
  // Set up before Load so that Unload runs on every way out, a failed load included.
  auto done = zu::Defer([&] { fib.Unload(); });
  if (auto e = fib.Load()) {
    ZLOG_ERROR("{}", e);
    return;
  }
  if (auto e = fib.SaveDevIDToHostRoute(id)) ZLOG_ERROR("{}", e);
}

std::string LocalTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

}  // namespace

void Agent::pcConfigUpdateHandle(const std::string& topic, const std::string& payload, int /*qos: no reply*/) {
  std::lock_guard<std::mutex> l(config_mu_);
  // The configuration texts carry passwords and keys: the logged payload shows them empty.
  {
    ojson j;
    std::string shown = "<payload not JSON>";
    // JsonParse returns an error, so the negation means success. This copy serves the log alone;
    // the handler decodes the original payload again below.
    if (!zu::JsonParse(payload, j)) {
      if (j.is_object() && j.contains("data") && j["data"].is_object() && j["data"].contains("configs") &&
          j["data"]["configs"].is_array()) {
        for (auto& c : j["data"]["configs"])
          if (c.is_object() && c.contains("content")) c["content"] = "";
      }
      shown = zu::JsonWrite(j);
    }
    ZLOG_INFO("{}\n{}", topic, shown);
  }
  zuprotocol::Message in;
  if (auto e = zuprotocol::Unmarshal(payload, zuprotocol::PCconfigUpdate, in)) {
    ZLOG_ERROR("{}", e);
    return;
  }
  if (in.head.Cmd != "config_update") {
    ZLOG_ERROR("invalid cmd {}", zu::Quote(in.head.Cmd));
    return;
  }
  if (in.body.is_null()) {
    ZLOG_ERROR("payload is nil");
    return;
  }
  std::vector<zuprotocol::Cfg> configs;
  // An object without "configs" leaves the list empty: no file is written, but the message still
  // counts as handled and its time is recorded at the end.
  if (in.body.is_object() && in.body.contains("configs")) {
    if (auto e = zuprotocol::Decode(in.body["configs"], configs)) {
      ZLOG_ERROR("{}", e);
      return;
    }
  } else if (!in.body.is_object()) {
    ZLOG_ERROR("json: cannot unmarshal {} into Go value of type zuprotocol.PCdataConfigUpdate", in.body.type_name());
    return;
  }
  int64_t t = in.head.Timestamp;
  // Times must rise strictly: after 100 has been handled, 99 and another 100 are refused and 101
  // is accepted. This stops a repeated or late message from putting older files back.
  if (last_update_time_ && t <= *last_update_time_) {
    ZLOG_ERROR("message time ({}) before or equal last update time ({})\n", LocalTime(t), LocalTime(*last_update_time_));
    return;
  }
  for (const auto& c : configs) {
    // The message supplies only a name. The path and mode come from the matching entry, so a name
    // that is not managed cannot cause a write.
    const ManagedConfig* mc = FindManagedConfig(c.name);
    if (!mc) {
      ZLOG_WARN("unknown config {}\n", c.name);
      continue;
    }
    // Every managed file is JSON read by a service at its start: a text that is not one
    // (or a data-plane file without a usable peer list) would stop that service, so it is
    // refused and the file stays as it was.
    if (!c.content.is_string()) {
      ZLOG_ERROR("update {} failed,{}\n", c.name, "content is not a text");
      continue;
    }
    const std::string text = c.content.get<std::string>();
    ojson parsed;
    if (auto e = zu::JsonParse(text, parsed)) {
      ZLOG_ERROR("update {} failed,{}\n", c.name, e);
      continue;
    }
    uint32_t peer_id = 0;
    if (c.name == "vorbond.json") {
      // Done before the write, for two reasons: a text that does not decode is refused while the
      // old file is still in place, and the id is ready for the step after it.
      if (auto e = GetDevIDFromVorbondJson(text, peer_id)) {
        ZLOG_ERROR("update {} failed,{}\n", c.name, e);
        continue;
      }
    }
    std::string err;
    // A failed write skips the rest of this entry, so no service is restarted for it; the other
    // entries go on.
    if (vor::file_write_atomic(mc->path, text, mc->new_mode, &err) != 0) {
      ZLOG_ERROR("update {} failed,{}\n", c.name, err);
      continue;
    }
    // This file is put into effect by its own command, and the linked services are not restarted
    // for it.
    if (c.name == "vorifcfg.json") {
      if (auto e = apply("vorifcfg apply")) ZLOG_ERROR("{}", e);
      continue;
    }
    // The id is saved before the linked services restart. A failure here is logged and does not
    // hold the restarts back.
    if (c.name == "vorbond.json") SaveDevIdToFibJson(peer_id);
    for (const auto& svc : mc->linkSoftwares)
      if (auto e = apply("systemctl restart " + svc)) ZLOG_ERROR("{}", e);
  }
  // Recorded even when single entries were refused, so sending them again needs a later timestamp.
  last_update_time_ = t;
  ZLOG_INFO("remote update config finished");
}

}  // namespace voragent
