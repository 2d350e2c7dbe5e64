// The command handlers: hello, data-plane disable and enable, reboot, reset and software
// update.  Replies go to the command's topic followed by "/reply".
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "common/file_atomic.h"
#include "voragent/agent.h"
#include "zucore/cmd.h"
#include "zucore/gofmt.h"
#include "zulog/zulog.h"

namespace voragent {

using namespace std::chrono_literals;
using zuprotocol::ojson;

namespace {

constexpr size_t kMaxDownload = 16u << 20;  // an update script is far smaller
// The deadline is fixed once, before the first hop, and tested as body data arrives. A server that
// stops sending is ended by the 30 s read timeout instead.
constexpr auto kDownloadLimit = 120s;       // the whole download, redirects included
constexpr int kMaxRedirects = 10;
constexpr const char* kUpdateScript = "/tmp/vorallupdate.sh";

// A guard time: true (and the "failed" reply with "<what>,%d seconds remaining") while
// fewer than `guard` have passed since `last`.
bool Guarded(const std::optional<std::chrono::milliseconds>& last, std::chrono::milliseconds now,
             std::chrono::milliseconds guard, const char* what, ojson& r) {
  // An empty `last` means there is no earlier run to wait for. With a guard of 30 s and 12.4 s
  // passed, 17.6 s are left and duration_cast cuts that to 17. This function only reads `last`;
  // the caller sets the new time.
  if (!last || now - *last >= guard) return false;
  std::string info = fmt::format("{},{} seconds remaining", what,
                                 std::chrono::duration_cast<std::chrono::seconds>(guard - (now - *last)).count());
  ZLOG_WARN("{}", info);
  r["status"] = "failed";
  r["info"] = info;
  return true;
}

struct Url {
  std::string scheme, host, path;
  int port = 443;
};

// Splits an absolute URL; false when it has no scheme and host.
bool ParseUrl(const std::string& url, Url& out) {
  // For scheme "HTTPS", authority "[::1]:8443" and the rest "?x=1#f", the result is scheme https,
  // host ::1 without brackets, port 8443 and path "/?x=1". The scheme is put in lower case so that
  // callers can compare it with "https" directly.
  size_t p = url.find("://");
  if (p == std::string::npos) return false;
  out.scheme = url.substr(0, p);
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = url.substr(p + 3);
  // A query may follow the host with no slash between them, so the authority ends at the first of
  // these three characters and the missing slash is added below.
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (out.path[0] != '/') out.path = "/" + out.path;
  // A fragment is meant for the client alone and is not part of a request.
  if (size_t hash = out.path.find('#'); hash != std::string::npos) out.path.resize(hash);
  if (authority.find('@') != std::string::npos) return false;  // no credentials in update URLs
  out.port = 443;
  if (!authority.empty() && authority[0] == '[') {
    // An IPv6 literal has colons of its own, so the port is looked for only behind the closing
    // bracket.
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    authority = authority.substr(close + 1);
    if (!authority.empty() && authority[0] != ':') return false;
    if (!authority.empty()) authority = authority.substr(1);
    else authority.clear();
    if (!authority.empty()) out.port = std::atoi(authority.c_str());
  } else {
    size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    // atoi gives 0 for text that does not start with a number, and the range check at the end then
    // refuses the URL.
    if (colon != std::string::npos) out.port = std::atoi(authority.c_str() + colon + 1);
  }
  return !out.host.empty() && out.port > 0 && out.port < 65536;
}

}  // namespace

void Agent::command(std::mutex& lock, const std::string& topic, const std::string& payload, int qos,
                    const zuprotocol::MsgType& in_type, const zuprotocol::MsgType& out_type, const std::string& want_cmd,
                    const std::string& reply_topic,
                    const std::function<void(const zuprotocol::Message&, ojson&)>& act, bool nl_log) {
  // The lock is held until the reply has been handed to pub, so commands that share a mutex run
  // one after another. `act` runs under it and must not take the same mutex again, because
  // std::mutex is not recursive.
  std::lock_guard<std::mutex> l(lock);
  if (nl_log)
    ZLOG_INFO("{}\n{}", topic, payload);
  else
    ZLOG_INFO("{} {}", topic, payload);
  zuprotocol::Message in;
  // A payload that does not decode, or that names another command, is logged and gets no reply.
  // `act` is not called then, which the reboot and reset handlers rely on.
  if (auto e = zuprotocol::Unmarshal(payload, in_type, in)) {
    ZLOG_ERROR("{}", e);
    return;
  }
  if (in.head.Cmd != want_cmd) {
    ZLOG_ERROR("invalid cmd {}", zu::Quote(in.head.Cmd));
    return;
  }
  ojson reply_body = ojson::object();
  zuprotocol::Message out{zuprotocol::NewHead("voragent", in.head.Cmd), false, ojson()};
  // The reply carries the Uuid of the request, so the sender can match the two.
  out.head.Uuid = in.head.Uuid;
  act(in, reply_body);
  // The head was made before `act`, which can take long for a download; a second head supplies the
  // time at which the work ended.
  out.head.Timestamp = zuprotocol::NewHead("", "").Timestamp;
  out.body = reply_body;
  pub(reply_topic, qos, false, out_type, out);
}

void Agent::pcHelloHandle(const std::string& topic, const std::string& payload, int qos) {
  command(hello_mu_, topic, payload, qos, zuprotocol::PChello, zuprotocol::PChelloReply, "hello",
          zuprotocol::TChelloReply(), [](const zuprotocol::Message&, ojson& r) { r["status"] = "ok"; });
}

namespace {
void RunStatus(const std::string& line, ojson& r) {
  // Error output is captured together with normal output so that the log line can show why a
  // command failed. The reply carries the status alone.
  auto res = zu::RunShell(line, zu::RunOptions{}.Limit(10s).Combined());
  if (res.err) {
    ZLOG_INFO("{} -> {}[{}]", line, res.err, zu::Quote(res.out));
    r["status"] = "failed";
  } else {
    r["status"] = "ok";
  }
}
}  // namespace

void Agent::pcDeviceDisableHandle(const std::string& topic, const std::string& payload, int qos) {
  command(disable_mu_, topic, payload, qos, zuprotocol::PCdeviceDisable, zuprotocol::PCdeviceDisableReply,
          "device_disable", zuprotocol::TCdeviceDisableReply(), [](const zuprotocol::Message&, ojson& r) {
            // stop ends the running service and disable keeps it from starting at boot. Because of
            // &&, "ok" means that both succeeded, and disable is not tried when stop fails.
            RunStatus("systemctl stop vorbond && systemctl disable vorbond", r);
          });
}

void Agent::pcDeviceEnableHandle(const std::string& topic, const std::string& payload, int qos) {
  command(enable_mu_, topic, payload, qos, zuprotocol::PCdeviceEnable, zuprotocol::PCdeviceEnableReply, "device_enable",
          zuprotocol::TCdeviceEnableReply(), [](const zuprotocol::Message&, ojson& r) {
            // With restart, a service that is already running is started afresh as well.
            RunStatus("systemctl enable vorbond && systemctl restart vorbond", r);
          });
}

void Agent::pcDeviceRebootHandle(const std::string& topic, const std::string& payload, int qos) {
  // Stays false when `command` rejects the message before it calls the lambda, so a payload that
  // does not decode leads to no reboot.
  bool accepted = false;
  command(reboot_mu_, topic, payload, qos, zuprotocol::PCdeviceReboot, zuprotocol::PCdeviceRebootReply, "device_reboot",
          zuprotocol::TCdeviceRebootReply(), [&](const zuprotocol::Message&, ojson& r) {
            // The reply says ok before the reboot is tried, since afterwards there may be no
            // chance to send one. A failure of the reboot command reaches only the log.
            r["status"] = "ok";
            accepted = true;
          });
  if (!accepted) return;
  // `command` gave the mutex up on return, so it is taken anew here; a second reboot request waits
  // until this call has finished.
  std::lock_guard<std::mutex> l(reboot_mu_);
  auto res = zu::RunShell("reboot", zu::RunOptions{}.Limit(5s).Combined());
  if (res.err) ZLOG_INFO("reboot -> {}[{}]", res.err, zu::Quote(res.out));
}

void Agent::pcDeviceResetHandle(const std::string& topic, const std::string& payload, int qos) {
  bool start = false;
  command(reset_mu_, topic, payload, qos, zuprotocol::PCdeviceReset, zuprotocol::PCdeviceResetReply, "device_reset",
          zuprotocol::TCdeviceResetReply(), [&](const zuprotocol::Message&, ojson& r) {
            auto now = clock_->Now();
            // On refusal `r` already holds the failed reply. last_reset_ keeps its value, so
            // refused requests do not lengthen the wait.
            if (Guarded(last_reset_, now, 30s, "Resetting", r)) return;
            r["status"] = "ok";
            // Set on acceptance, not when the initialisation ends, so the 30 s count from here.
            // Both the test and this write happen under reset_mu_.
            last_reset_ = now;
            start = true;
          });
  if (!start) return;
  std::lock_guard<std::mutex> l(reset_mu_);
  // The initialisation runs on in the background, in a session of its own, with its
  // output in a file: it must not hold the runner's pipe (nor die with its group).
  std::string prog = role_ == "aggserv" ? "vorsinit" : "vorinit";
  // The final & lets the shell return without waiting. The 20 s limit and `res` therefore concern
  // the launch alone, not how the program ends.
  std::string line = "setsid " + prog + " </dev/null >>/var/log/" + prog + ".out 2>&1 &";
  auto res = zu::RunShell(line, zu::RunOptions{}.Limit(20s).Combined());
  if (res.err) ZLOG_INFO("{} -> {}[{}]", line, res.err, zu::Quote(res.out));
  ZLOG_INFO("{} -> [{}]", line, res.out);
}

// `info` is set only when the HTTP response itself is the reason for the failure; otherwise it
// stays as passed in and the caller falls back on the error text. Each pass of the loop makes at
// most one request, so 10 redirects allow 11 requests.
zu::Error Agent::download(const std::string& first_url, std::string& body, std::string& info) {
  auto deadline = std::chrono::steady_clock::now() + kDownloadLimit;
  std::string url = first_url;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    Url u;
    if (!ParseUrl(url, u) || u.scheme != "https") {
      std::string scheme = url.find("://") == std::string::npos ? "" : url.substr(0, url.find("://"));
      return zu::Error::New(fmt::format("Get {}: unsupported protocol scheme {} (only https is allowed)", zu::Quote(url),
                                        zu::Quote(scheme)));
    }
    httplib::SSLClient cli(u.host, u.port);
    cli.enable_server_certificate_verification(true);
    // With the library's own redirect handling off, each new target has to pass ParseUrl and the
    // https check before a connection is made.
    cli.set_follow_location(false);
    cli.set_connection_timeout(10, 0);
    cli.set_read_timeout(30, 0);
    cli.set_write_timeout(30, 0);
    // Drops whatever a redirect response of the previous hop carried as its body.
    body.clear();
    bool too_big = false, too_slow = false;
    auto res = cli.Get(
        u.path.c_str(), httplib::Headers{},
        [&](const httplib::Response&) { return true; },
        [&](const char* data, size_t n) {
          // Tested before the append, so `body` never grows past the limit; exactly 16777216 bytes
          // still pass. Returning false makes the library abort the request.
          if (body.size() + n > kMaxDownload) {
            too_big = true;
            return false;
          }
          if (std::chrono::steady_clock::now() > deadline) {
            too_slow = true;
            return false;
          }
          body.append(data, n);
          return true;
        });
    // Both flags are looked at before `res`: an aborted request also leaves `res` in error, and
    // its text would hide the real reason.
    if (too_big) return zu::Error::New(fmt::format("Get {}: body larger than {} bytes", zu::Quote(url), kMaxDownload));
    if (too_slow) return zu::Error::New(fmt::format("Get {}: download took too long", zu::Quote(url)), zu::ErrKind::TimedOut);
    if (!res) {
      std::string why = httplib::to_string(res.error());
      if (res.error() == httplib::Error::SSLServerVerification) why = "certificate verification failed";
      return zu::Error::New(fmt::format("Get {}: {}", zu::Quote(url), why));
    }
    int st = res->status;
    if (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) {
      std::string loc = res->get_header_value("Location");
      if (loc.empty()) {
        info = fmt::format("get script err,{} {}", st, res->reason);
        return zu::Error::New(info);
      }
      // A Location that starts with a slash keeps the current host and port. ParseUrl took the
      // brackets off an IPv6 host, so they are put back: host ::1, port 8443 and "/a.sh" give the
      // authority "[::1]:8443" followed by "/a.sh".
      if (loc[0] == '/') loc = "https://" + (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" +
                               std::to_string(u.port) + loc;
      Url next;
      if (!ParseUrl(loc, next) || next.scheme != "https")
        return zu::Error::New(fmt::format("Get {}: redirect to a URL that is not https refused", zu::Quote(url)));
      url = loc;
      continue;
    }
    if (st != 200) {
      // The status line as the server sent it: code and reason phrase.
      info = fmt::format("get script err,{} {}", st, res->reason);
      body.clear();
      return zu::Error::New(info);
    }
    return {};
  }
  return zu::Error::New(fmt::format("Get {}: stopped after {} redirects", zu::Quote(first_url), kMaxRedirects));
}

void Agent::pcSoftwareUpdateHandle(const std::string& topic, const std::string& payload, int qos) {
  command(update_mu_, topic, payload, qos, zuprotocol::PCsoftwareUpdate, zuprotocol::PCsoftwareUpdateReply,
          "software_update", zuprotocol::TCsoftwareUpdateReply(),
          [&](const zuprotocol::Message& in, ojson& r) {
            // This is the default; Guarded and the failure branches below overwrite it.
            r["status"] = "ok";
            if (Guarded(last_download_, clock_->Now(), 180s, "Updating", r)) return;
            std::string url;
            // A missing url, or one that is not a text, leaves the string empty; download then
            // fails in ParseUrl before any connection.
            if (in.body.is_object() && in.body.contains("url") && in.body["url"].is_string())
              url = in.body["url"].get<std::string>();
            std::string body, info;
            if (auto e = download(url, body, info)) {
              if (info.empty()) {
                ZLOG_ERROR("{}", e);
                info = e.text();
              }
              r["status"] = "failed";
              r["info"] = info;
              return;
            }
            // A new private file renamed into place: never written through a link.
            std::string err;
            if (vor::file_write_atomic_exact(kUpdateScript, body, 0744, static_cast<gid_t>(-1), &err) != 0) {
              ZLOG_ERROR("{}", err);
              r["status"] = "failed";
              r["info"] = err;
              return;
            }
            // Only a stored script starts the 180 s guard, so a failed download may be tried again
            // at once. An "ok" says that the file is in place, not that it has run.
            last_download_ = clock_->Now();
          },
          true);
}

}  // namespace voragent
