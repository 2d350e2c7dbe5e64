/*
 * Turns a device's provisioning record into a mosquitto bridge configuration and takes the file
 * away again. Main picks the action: "startpre" reads the record and DEVID, lets BridgeConf check
 * and render them, and writes the result; "startpost" and "stoppost" delete it. The file has to
 * exist while the broker reads its configuration and holds a password, hence the short life
 * between the two calls. Failures on the way go to the trace log alone and leave the exit status
 * at 0.
 */
#include "vorbroker/vorbroker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/file_atomic.h"
#include "zulog/zulog.h"
#include "zuprov/zuprov.h"

namespace vorbroker {

// All checks come before `out` is cleared, so a refused value leaves the caller's text as it was.
// Values are written without quoting, which is why a blank or line break cannot be let through.
zu::Error BridgeConf(const Bridge& b, const Paths& p, std::string& out) {
  if (b.address.empty() || !zuprov::IsWord(b.address))
    return zu::Error::New("broker address: empty, or holds a blank or control character", zu::ErrKind::Invalid);
  if (b.key.empty() || !zuprov::IsWord(b.key))
    return zu::Error::New("broker key: empty, or holds a blank or control character", zu::ErrKind::Invalid);
  // Stricter than the word check, because id and area become topic levels, where '/', '+' or '#'
  // would alter the mapping.
  if (!zuprov::IsName(b.dev_id))
    return zu::Error::New("device id: a name of letters, digits, '_' and '-' expected", zu::ErrKind::Invalid);
  if (!zuprov::IsName(b.area))
    return zu::Error::New("area: a name of letters, digits, '_' and '-' expected", zu::ErrKind::Invalid);
  for (const std::string* f : {&p.cafile, &p.certfile, &p.keyfile})
    if (f->empty() || !zuprov::IsWord(*f))
      return zu::Error::New("TLS file path: empty, or holds a blank or control character", zu::ErrKind::Invalid);

  bool server = b.role == "aggserv";
  std::string prefix = server ? "s_" : "d_";
  std::string topic = std::string("topic ") + (server ? "aggid" : "devid") + "/" + b.dev_id;
  // The local and the remote prefix of every topic line: with area eu, local/devid/7/cmd/x and
  // eu/devid/7/cmd/x are the same topic on the two sides.
  std::string remote = " local/ " + b.area + "/\n";
  out.clear();
  out += "connection dev\n";
  out += "address " + b.address + "\n";
  out += "remote_username " + prefix + b.dev_id + "\n";
  out += "remote_password " + b.key + "\n";
  out += "bridge_protocol_version mqttv50\n";
  out += "bridge_cafile " + p.cafile + "\n";
  out += "bridge_certfile " + p.certfile + "\n";
  out += "bridge_keyfile " + p.keyfile + "\n";
  out += "#bridge_tls_version tlsv1.3\n";
  out += "bridge_insecure false\n";
  out += "\n";
  out += std::string("notification_topic local/") + (server ? "aggid" : "devid") + "/" + b.dev_id +
         "/msg/connection/state\n";
  out += "\n";
  // Reports go out at QoS 0 and may be lost; the other topics use QoS 2.
  out += topic + "/report/# out 0" + remote;
  out += topic + "/notify/# out 2" + remote;
  out += topic + "/error/#  out 2" + remote;
  out += "\n";
  // '+' stands for exactly one level, so each depth needs a line of its own. Commands come in and
  // their replies go out; for notifications it is the other way round.
  out += topic + "/notify/+/reply   in 2" + remote;
  out += topic + "/notify/+/+/reply in 2" + remote;
  out += topic + "/cmd/+            in 2" + remote;
  out += topic + "/cmd/+/+          in 2" + remote;
  out += topic + "/cmd/+/+/+        in 2" + remote;
  out += topic + "/cmd/+/reply     out 2" + remote;
  out += topic + "/cmd/+/+/reply   out 2" + remote;
  out += topic + "/cmd/+/+/+/reply out 2" + remote;
  return {};
}

void StartPre(const Paths& p) {
  zuprov::Record rec;
  if (auto e = zuprov::Read(rec)) {
    ZLOG_TRACE("provisioning record: {}", e);
    return;
  }
  Bridge b;
  b.role = rec.role;
  b.address = rec.mqttAddr;
  b.key = rec.mqttKey;
  b.area = rec.area;
  // Without DEVID the id stays empty and BridgeConf refuses it.
  if (const char* id = std::getenv("DEVID")) b.dev_id = id;
  std::string text;
  if (auto e = BridgeConf(b, p, text)) {
    ZLOG_TRACE("bridge not written: {}", e);
    return;
  }
  // The broker reads its configuration as root but the file holds the bridge's password:
  // readable by the broker's group and no one else.
  gid_t gid = static_cast<gid_t>(-1);
  mode_t mode = 0640;
  if (!zuprov::BrokerGid(gid)) {
    // Set again in case the failed lookup changed it; without a broker group only the owner may
    // read the file.
    gid = static_cast<gid_t>(-1);
    mode = 0600;
  }
  std::string msg;
  if (vor::file_write_atomic_exact(p.conf, text, mode, gid, &msg) != 0) ZLOG_TRACE("write bridge file: {}", msg);
}

// The result is ignored, so removing a file that is already gone is no error.
void Remove(const Paths& p) { ::unlink(p.conf.c_str()); }

int Main(int argc, const char* const* argv, const Paths& p, const char* revision) {
  if (argc < 2 || argc > 3) return 1;
  zulog::UseBrokerFormat();
  // Only an exact "t" turns tracing on; any other second argument is accepted and has no effect.
  zulog::Logger().SetLevel(argc == 3 && std::string_view(argv[2]) == "t" ? zulog::Trace : zulog::Info);
  std::string_view action = argv[1];
  if (action == "startpre") {
    StartPre(p);
  } else if (action == "startpost" || action == "stoppost") {
    Remove(p);
  } else if (action == "version") {
    std::printf("Version: %s\n", revision);
  }
  // An unknown action also ends here, having done nothing; status 1 is kept for a wrong number of
  // arguments.
  return 0;
}

}  // namespace vorbroker
