/*
 * Keeps the latest view of each reporting device and answers requests with a snapshot of them.
 * Reports arrive through OnReport, which builds a complete view and stores it under the id from
 * the topic. Links first creates and connects missing clients, then copies the table into JSON.
 * Clients and views have a mutex each, and Links is done with the first before it takes the
 * second.
 */
#include "controller/controller.h"

#include <chrono>
#include <cmath>

#include "zulog/zulog.h"

namespace controller {
namespace {

int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
int64_t unix_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A reported rate cut to a whole number; negative and non-finite values count 0 and huge
// ones saturate instead of wrapping.
uint64_t whole(double v) {
  // Written as a negation because NaN fails every comparison and must also give 0.
  if (!(v > 0)) return 0;
  // As a double this constant is 2^64, the first value that no longer fits; casting it would be
  // undefined.
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// The third level of local/devid/<id>/msg/device/link; empty for another shape.
std::string device_of(const std::string& topic) {
  std::vector<std::string> levels;
  size_t start = 0;
  for (;;) {
    size_t slash = topic.find('/', start);
    levels.push_back(topic.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return levels.size() == 6 ? levels[2] : "";
}

}  // namespace

zu::ojson DeviceJson(const Device& d) {
  zu::ojson attachs = zu::ojson::array();
  for (const auto& a : d.Attachs) attachs.push_back(zu::ojson{{"ip", a.ip}, {"mac", a.mac}});
  return zu::ojson{{"pid", d.PID},           {"ip", d.IP},         {"lng", d.Longitude},
                   {"lat", d.Latitude},      {"status", d.Status}, {"upload", d.Upload},
                   {"download", d.Download}, {"attachs", attachs}};
}

std::string ErrJson(uint32_t code, std::string_view msg) {
  return zu::JsonWrite(zu::ojson{{"code", code}, {"msg", msg}});
}

Topology::Topology(std::vector<protocol::Device> devices, LinkFactory factory, std::string devid_env,
                   std::function<int64_t()> now, std::function<int64_t()> micros)
    : devices_(std::move(devices)),
      factory_(std::move(factory)),
      devid_env_(std::move(devid_env)),
      now_(now ? std::move(now) : unix_seconds),
      micros_(micros ? std::move(micros) : unix_micros) {}

void Topology::OnReport(const std::string& topic, const std::string& payload) {
  ZLOG_DEBUG("{} {}", topic, payload);
  protocol::PLink link;
  if (auto e = protocol::DecodeLink(payload, link)) {
    ZLOG_ERROR("unmarshal failed: {}", e);
    return;
  }
  // A report without data leaves the device's earlier view and its time untouched.
  if (!link.has_data) return;
  Device d;
  d.PID = device_of(topic);
  // The local clock is used, so the age computed in Links does not depend on the device's time.
  d.LastOnlineTime = now_();
  for (const auto& a : link.data.attachs) {
    Attach out{a.ip, a.mac};
    // "aa:bb:cc" is kept as "aabbcc".
    std::erase(out.mac, ':');
    d.Attachs.push_back(std::move(out));
  }
  bool have_ip = false;
  for (const auto& i : link.data.interfaces) {
    // The device's "upload" is what its bridge received from the LAN and so on: the
    // totals cross over.
    d.Upload += whole(i.download);
    d.Download += whole(i.upload);
    // The first interface of type "bridge" supplies the address, even if its address is empty; the
    // rates above are summed over all interfaces.
    if (!have_ip && i.type == "bridge") {
      d.IP = i.ip;
      have_ip = true;
    }
  }
  // The view is finished before the lock is taken, so decoding does not hold up other reports or
  // snapshots.
  std::lock_guard<std::mutex> g(devices_mu_);
  // A full table still accepts updates for ids it already holds; only new ids are dropped.
  if (table_.size() >= kMaxDeviceViews && !table_.count(d.PID)) {
    ++dropped_;
    ZLOG_WARN("device table full ({} views): report of {} dropped, {} so far", table_.size(), d.PID, dropped_);
    return;
  }
  table_[d.PID] = std::move(d);
}

uint64_t Topology::Dropped() {
  std::lock_guard<std::mutex> g(devices_mu_);
  return dropped_;
}

void Topology::ensure_clients() {
  std::lock_guard<std::mutex> g(clients_mu_);
  // One id per call, shared by all clients created in it: the prefix followed by the time in
  // microseconds.
  std::string client_id = devid_env_ + std::to_string(micros_());
  for (const auto& dev : devices_) {
    if (dev.wans.empty() || clients_.count(dev.devId)) continue;
    // A null result is not stored, so the next call tries that device again.
    if (auto link = factory_(dev.wans.front(), client_id)) clients_[dev.devId] = std::move(link);
  }
  for (auto& [id, link] : clients_)
    if (!link->Connected()) link->Connect();
}

size_t Topology::ClientCount() {
  std::lock_guard<std::mutex> g(clients_mu_);
  return clients_.size();
}

std::string Topology::Links() {
  ensure_clients();
  zu::ojson links = zu::ojson::array();
  // With now_() at 1000 the limit is 970: a report from 970 still gives status 0, one from 969
  // gives -1.
  int64_t limit = now_() - 30;
  {
    std::lock_guard<std::mutex> g(devices_mu_);
    for (const auto& [id, d] : table_) {
      // The status is set on a copy, since it depends on the time of the request and the stored
      // view stays as reported.
      Device v = d;
      v.Status = v.LastOnlineTime < limit ? -1 : 0;
      links.push_back(DeviceJson(v));
    }
  }
  return zu::JsonWrite(zu::ojson{{"links", links}});
}

}  // namespace controller
