// The topology: the latest attachment report of every device (device table) and one MQTT
// client per listed device (client table), shown as {"links": [...]} over HTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"
#include "zucore/json.h"

namespace controller {

struct Attach {
  std::string ip, mac;
};

// One device's view.
struct Device {
  int64_t LastOnlineTime = 0;  // Unix seconds of the last report (not shown)
  std::string PID;
  std::string IP;
  double Longitude = 0, Latitude = 0;
  int8_t Status = 0;
  uint64_t Upload = 0, Download = 0;
  std::vector<Attach> Attachs;
};

// {"pid", "ip", "lng", "lat", "status", "upload", "download", "attachs"}.
zu::ojson DeviceJson(const Device& d);

// Error answer {"code", "msg"}.
std::string ErrJson(uint32_t code, std::string_view msg);

// A device's connection to its broker, made by the client factory; owned by the table.
class Link {
 public:
  virtual ~Link() = default;
  virtual bool Connected() const = 0;
  // Starts a connection attempt without waiting for it.
  virtual void Connect() = 0;
};

// Makes the client of a device for its first WAN entry with the request's client id;
// reports go to the handler (topic, payload).
using LinkFactory = std::function<std::unique_ptr<Link>(const protocol::Wan& wan, const std::string& client_id)>;

// Device views kept at most: the brokers of the listed devices choose the ids in the
// report topics, so the table is bounded; reports of further ids are dropped and counted.
inline constexpr size_t kMaxDeviceViews = 4096;

class Topology {
 public:
  // `now` gives Unix seconds (injectable for tests), `micros` Unix microseconds.
  Topology(std::vector<protocol::Device> devices, LinkFactory factory, std::string devid_env,
           std::function<int64_t()> now = nullptr, std::function<int64_t()> micros = nullptr);

  // One attachment report (any client's thread).
  void OnReport(const std::string& topic, const std::string& payload);
  // GET /api/v1/links: makes the missing clients, starts a connection for every client
  // that is not connected, and gives {"links": snapshot}.
  std::string Links();

  size_t ClientCount();
  // Reports dropped because the device table was full.
  uint64_t Dropped();

 private:
  void ensure_clients();

  std::vector<protocol::Device> devices_;
  LinkFactory factory_;
  std::string devid_env_;
  std::function<int64_t()> now_, micros_;
  std::mutex clients_mu_;  // one request at a time changes the client table
  std::map<std::string, std::unique_ptr<Link>> clients_;
  std::mutex devices_mu_;  // the device table: report handlers and snapshots
  std::map<std::string, Device> table_;
  uint64_t dropped_ = 0;
};

}  // namespace controller
