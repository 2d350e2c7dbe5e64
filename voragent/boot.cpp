// The boot handshake (bridge state, boot notification and reply, log reports) and the
// configuration reports that the boot reply selects.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "voragent/agent.h"
#include "zucore/cmd.h"
#include "zucore/files.h"
#include "zucore/gofmt.h"
#include "zucore/json_decode.h"
#include "zuip/zuip.h"
#include "zulog/zulog.h"
#include "zuprov/zuprov.h"

namespace voragent {

using namespace std::chrono_literals;
using zuprotocol::ojson;

namespace {

// Announces the device to the cloud once the bridge is up and then reports configuration as the
// reply directs. The first bridge state "1" sends the boot message and two log reports. The reply
// must carry the same command and process uuid; its code then picks full configuration reports,
// MD5 reports, stopping vorbond, nothing, or another boot after a delay. boot_mu_ guards the last
// code, the report context and the retry delay, since replies and retry tasks run on different
// threads. A changed code cancels the context of the running report task before another starts.
std::string Md5Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char b[3];
  // MD5 gives 16 bytes, so the result has 32 lowercase digits. %02x keeps leading zeros: byte 10
  // becomes "0a".
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// Each readable managed file as {name, text}; unreadable ones are logged and left out.
std::vector<std::pair<std::string, std::string>> ReadManaged() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : ManagedConfigs()) {
    std::string text;
    if (auto e = zu::ReadFile(c.path, text)) {
      ZLOG_DEBUG("unknown {},{}\n", c.name, e);
      continue;
    }
    out.emplace_back(c.name, std::move(text));
  }
  return out;
}

// The hash covers the exact bytes of each file. The list is an empty array, not null, when no file
// can be read.
ojson Md5List() {
  ojson list = ojson::array();
  for (const auto& [name, text] : ReadManaged()) {
    ojson v;
    zuprotocol::to_json(v, zuprotocol::CfgMd5{name, Md5Hex(text)});
    list.push_back(v);
  }
  return list;
}

}  // namespace

void Agent::connectionStateHandle(const std::string& topic, const std::string& payload, int /*qos*/) {
  ZLOG_INFO("{} {}", topic, payload);
  // The exchange is evaluated only for payload "1", so another state does not use up the single
  // run. Later bridge reconnects find the flag set and do not boot again.
  if (payload != "1" || boot_ran_.exchange(true)) return;
  pnDeviceBoot();
  prLogSystemInit();
  prLogSoftwareUpdate();
}

std::vector<zuprotocol::SoftwareVersion> Agent::getSoftwareVersion() {
  std::vector<zuprotocol::SoftwareVersion> out;
  const std::string dpkg = "which dpkg && dpkg -l|grep 'vor'|awk '{print $2,$3}'";
  auto r = zu::RunShell(dpkg, zu::RunOptions{}.Limit(5s).Combined());
  if (!r.err) {
    size_t pos = 0;
    bool first = true;
    while (pos < r.out.size()) {
      size_t nl = r.out.find('\n', pos);
      std::string line = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? r.out.size() : nl + 1;
      // The first line is the path printed by `which dpkg`, not a package.
      if (first) {
        first = false;
        continue;
      }
      // A line such as "vorbond 1.4-2" splits at the first space into name and version; a line
      // without a space is skipped.
      size_t b = line.find(' ');
      if (b == std::string::npos) continue;
      size_t b2 = line.find(' ', b + 1);
      out.push_back({line.substr(0, b), line.substr(b + 1, b2 == std::string::npos ? std::string::npos : b2 - b - 1)});
    }
    return out;
  }
  ZLOG_INFO("{} -> {}[{}]", dpkg, r.err, zu::Quote(r.out));
  // The output of `which` is discarded here because everything printed is parsed as one JSON
  // document.
  auto v = zu::RunShell("which vpkg > /dev/null && vpkg -l", zu::RunOptions{}.Limit(5s).Combined());
  if (v.err) {
    ZLOG_INFO("which vpkg && vpkg -l -> {}[{}]", v.err, zu::Quote(v.out));
    return out;
  }
  ojson list;
  if (auto e = zu::JsonParse(v.out, list)) {
    ZLOG_INFO("{}", e);
    return out;
  }
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    // The first entry that is not an object ends the list; those already collected are kept.
    if (!item.is_object()) break;
    zuprotocol::SoftwareVersion sv;
    if (item.contains("Package") && item["Package"].is_string()) sv.name = item["Package"].get<std::string>();
    if (item.contains("version") && item["version"].is_string()) sv.version = item["version"].get<std::string>();
    out.push_back(sv);
  }
  return out;
}

void Agent::pnDeviceBoot() {
  zuprov::Record rec;
  if (auto e = zuprov::Read(rec)) {
    ZLOG_WARN("{}", e);
    // Without a readable provisioning record the device still boots, with default fields; the
    // reset drops anything a failed read may have filled in.
    rec = zuprov::Record{};
  }
  ojson versions = ojson::array();
  for (const auto& v : getSoftwareVersion()) {
    ojson j;
    zuprotocol::to_json(j, v);
    versions.push_back(j);
  }
  zuprotocol::Message m = head(bootCmd(), true);
  m.body = ojson{{"id", dev_id_},       {"sw_versions", versions}, {"mqttAddr", rec.mqttAddr},
                 {"mqttKey", rec.mqttKey}, {"aptSource", rec.aptSource}, {"ifname", rec.ifname}};
  // Only this copy, used for the debug line, has its key blanked; the published body keeps it.
  ojson safe = m.body;
  safe["mqttKey"] = "";
  pub(zuprotocol::TNboot(), 2, false, zuprotocol::PNboot, m, &safe);
}

void Agent::prLog(const std::string& path, const zuprotocol::MsgType& t, const std::string& topic,
                  const std::string& cmd, const std::string& message) {
  // The file is opened only to prove it is readable and to get its modification time; its content
  // is never sent. If that fails, no report goes out.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ZLOG_ERROR("{}", zu::ErrnoError("open", path, err));
    return;
  }
  ::close(fd);
  std::string ip;
  zu::Context ctx = zu::Context::Background();
  auto ifs = zuip::JaddrShowDev(ctx, "tun0");
  // The address is the first IPv4 one on tun0. It stays empty when the tunnel is missing or has
  // none, and the report is sent all the same.
  if (!ifs.empty()) {
    for (const auto& a : ifs[0].AddrInfo_) {
      if (a.Family == "inet") {
        ip = a.Local;
        break;
      }
    }
  }
  zuprotocol::Message m = head(cmd, true);
  ojson body;
  zuprotocol::to_json(body, zuprotocol::Log{static_cast<int64_t>(st.st_mtime), message, ip, 0});
  m.body = body;
  pub(topic, 2, false, t, m);
}

void Agent::prLogSystemInit() {
  prLog("/var/log/vorinit.log", zuprotocol::PRlogSystemInit, zuprotocol::TRLogSystemInit(), "system_init",
        "system initialize");
}

void Agent::prLogSoftwareUpdate() {
  prLog("/var/log/updatedeb.log", zuprotocol::PRlogSofewareUpdate, zuprotocol::TRLogSoftwareUpdate(),
        "software_update", "software update ");
}

void Agent::pnBootReplyHandle(const std::string& topic, const std::string& payload, int /*qos*/) {
  ZLOG_INFO("{} {}", topic, payload);
  zuprotocol::Message in;
  if (auto e = zuprotocol::Unmarshal(payload, zuprotocol::PNbootReply, in)) {
    ZLOG_ERROR("{}", e);
    return;
  }
  if (in.head.Cmd != bootCmd()) {
    ZLOG_ERROR("invalid cmd {}", zu::Quote(in.head.Cmd));
    return;
  }
  // Ties the reply to this run of the process; an answer to a boot message from an earlier run is
  // refused.
  if (in.head.Uuid != uuid_) {
    ZLOG_ERROR("invalid uuid {}", zu::Quote(in.head.Uuid));
    return;
  }
  if (in.body.is_null()) {
    ZLOG_ERROR("boot reply payload nil");
    return;
  }
  int64_t code = 0;
  zu::Error de = zu::dec::Object(in.body, "PNbootReply.data", "zuprotocol.PNdataBootReply");
  if (!de) de = zu::dec::Number(zu::dec::Member(in.body, "code"), "PNbootReply.data.code", "int", code);
  if (de) {
    ZLOG_ERROR("{}", de);
    return;
  }
  zu::Context ctx = root_;
  bool start_report = false;
  {
    std::lock_guard<std::mutex> l(boot_mu_);
    // The first accepted reply has nothing to cancel and only creates the report context.
    if (last_code_ == -1 || !report_ctx_) {
      report_ctx_ = root_.WithCancel();
      report_started_ = false;
    } else if (code != last_code_) {
      // Ends the task of the previous code. For codes 0, 0, 1 the first starts ReportConfig, the
      // second leaves it running, and the third cancels it and starts the MD5 task. For 0, 3, 0
      // the last reply starts ReportConfig afresh.
      report_ctx_->second();
      report_ctx_ = root_.WithCancel();
      report_started_ = false;
    }
    last_code_ = static_cast<int>(code);
    ctx = report_ctx_->first;
    // One report task per kind: a repeated code 0 or 1 keeps the task that already runs.
    if ((code == 0 || code == 1) && !report_started_) {
      report_started_ = true;
      // Decided under the lock but acted on after it, so no task is started while boot_mu_ is
      // held.
      start_report = true;
    }
  }
  // Periods count from now, not from when a task's thread gets to run.
  const auto since = clock_->Now();
  switch (code) {
    case 0:
      if (start_report) tasks_->Go([this, ctx, since] { ReportConfig(ctx, since); });
      break;
    case 1:
      if (start_report) tasks_->Go([this, ctx, since] { NotifyAndReportConfigMd5(ctx, since); });
      break;
    case 2:
      if (auto e = apply("systemctl stop vorbond && systemctl disable vorbond")) ZLOG_ERROR("{}", e);
      break;
    // No action of its own, but changing to this code has already cancelled any running report
    // above.
    case 3:
      break;
    case 4:
      // The wait runs as a task because the handler is on the client's delivery thread, which
      // would otherwise take no messages for up to a minute.
      tasks_->Go([this, since] {
        int delay;
        {
          std::lock_guard<std::mutex> l(boot_mu_);
          // Copied so that the lock is not held during the sleep, which would block the next boot
          // reply.
          delay = retry_delay_s_;
        }
        ZLOG_INFO("device will boot again after {} seconds\n", delay);
        // Waits on root_, not on the report context, so a later reply with another code does not
        // call off this retry; only shutdown does.
        if (!clock_->SleepUntil(root_, since + std::chrono::seconds(delay))) return;
        {
          std::lock_guard<std::mutex> l(boot_mu_);
          // Successive retries wait 10, 20, 30, 40, 50 and 60 seconds, then stay at 60. The delay
          // is not reset by a successful boot.
          if (retry_delay_s_ < 60) retry_delay_s_ += 10;
        }
        pnDeviceBoot();
      });
      break;
    default:
      ZLOG_ERROR("unknown code {}\n", code);
  }
}

void Agent::ReportConfig(zu::Context ctx, std::chrono::milliseconds since) {
  // The first report comes 10 s after the reply was handled. The files are read again each round,
  // so edits show up in the next report.
  for (auto next = since + 10s; clock_->SleepEvery(ctx, &next, 10s);) {
    zuprotocol::Message m = head("config", false);
    ojson configs = ojson::array();
    ojson safe = ojson::array();
    for (auto& [name, text] : ReadManaged()) {
      configs.push_back(ojson{{"name", name}, {"content", text}});
      safe.push_back(ojson{{"name", name}, {"content", ""}});
    }
    // Skips a round with no readable file; `continue` still goes through SleepEvery, so the loop
    // does not spin.
    if (configs.empty()) continue;
    m.body = ojson{{"configs", configs}};
    // The texts carry passwords and keys: the log line shows them empty.
    ojson safe_body{{"configs", safe}};
    pub(zuprotocol::TRconfig(), 0, false, zuprotocol::PRconfig, m, &safe_body);
  }
  ZLOG_INFO("config report task exit");
}

void Agent::NotifyAndReportConfigMd5(zu::Context ctx, std::chrono::milliseconds since) {
  zuprotocol::Message n = head("config_md5", true);
  n.body = ojson{{"cfgmd5s", Md5List()}};
  // Sent at once with QoS 2, even when the list is empty. The periodic reports below use QoS 0,
  // since a lost one is followed by another 10 s later.
  pub(zuprotocol::TNconfigMd5(), 2, false, zuprotocol::PNconfigMd5, n);
  for (auto next = since + 10s; clock_->SleepEvery(ctx, &next, 10s);) {
    ojson list = Md5List();
    if (list.empty()) continue;
    zuprotocol::Message m = head("config_md5", false);
    m.body = ojson{{"cfgmd5s", list}};
    pub(zuprotocol::TRconfigMd5(), 0, false, zuprotocol::PRconfigMd5, m);
  }
  ZLOG_INFO("config md5 report task exit");
}

}  // namespace voragent
