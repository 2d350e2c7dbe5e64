// A veth pair "va" / "vb" in a network namespace of the test, offloads off, with the
// helpers that move numbered UDP frames between two packet devices and check them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NetDev/NetDev.h"
#include "netdev_fixture.h"
#include "netns/netns.h"

namespace netdev_test {

struct Iface {
  std::string name;
  int ifindex = 0;
  uint8_t mac[6] = {};
};

class VethLab {
 public:
  explicit VethLab(const std::string &tag);
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  vortest::Netns &ns() { return *ns_; }
  // Reads index and MAC of an interface inside the namespace (a local ioctl).
  Iface iface(const std::string &name);

 private:
  std::unique_ptr<vortest::Netns> ns_;
  bool ok_ = false;
  std::string error_;
};

// The device configuration of the tests: offset and size of a WAN link of the layer.
NetDevConfig lab_config(NetDevIOMethod method, NetDevTopology topology, NetDevLayer layer, const char *ifname,
                        uint32_t threads, Channel *channel, uint32_t link_id);

// Two devices of one method, "va" (link id 1) and "vb" (link id 2), each with its
// channel; deleted with the pair.
struct DevicePair {
  Channel ca, cb;
  NetDev *a = nullptr, *b = nullptr;
  ~DevicePair();
  // Builds and runs both inside the lab's namespace; false when a device is refused.
  bool start(VethLab &lab, NetDevIOMethod method, NetDevTopology topology, NetDevLayer layer, uint32_t threads);
};

// The usual set-up of a test: a lab, its interfaces "va" and "vb" read, and a device pair
// started on them (deleted before the lab).  Tests take the parts apart with
// `auto &[lab, ia, ib, p] = setup;` once ready() holds.
struct PairLab {
  VethLab lab;
  Iface ia, ib;
  DevicePair p;
  PairLab(const std::string &tag, NetDevIOMethod method, NetDevTopology topology, NetDevLayer layer,
          uint32_t threads);
  ::testing::AssertionResult ready() const;
};

// Which frames one direction carries.
struct Flow {
  NetDev *from;
  Iface from_if;
  Iface to_if;
  NetDevLayer layer;
  uint16_t dport = 9000;
  uint32_t sports = 1;   // source ports 20000 .. 20000 + sports - 1, by frame number
  uint32_t payload = 64;
};

// The frame (L2) or IPv4 packet (IP) that frame `seq` of the flow carries.
std::vector<uint8_t> flow_frame(const Flow &flow, uint32_t seq);

// Sends frames first .. first + num - 1 of the flow from a worker, `window` at a time, each
// window after the channel got the previous one; false when the channel stalls.
bool send_frames(const Flow &flow, Channel *to, uint32_t first, uint32_t num, uint32_t window = 200);
// Sends arbitrary frames (bad ones) through the device.
void send_raw(const Flow &flow, const std::vector<std::vector<uint8_t>> &frames);

// Every frame seq first .. first + num - 1 of the flow arrived exactly once, byte for byte,
// with link_id; other frames of the flow's port are reported as unexpected.
::testing::AssertionResult check_frames(const Flow &flow, Channel *to, uint32_t first, uint32_t num,
                                        uint32_t link_id);

}  // namespace netdev_test
