// The SIMCom A7600C driver: its AT dialogues, the DHCP client on the data interface and
// the state machine (simcom.cpp).
#pragma once

#include "modem/dial.h"
#include "modem/modem.h"

namespace modem {

class M_simcom : public Modem {
 public:
  M_simcom() {
    afterOperator = MSTAT_DIALMODE;
    hardResetReleasesHelper = false;  // the release step of the next pass stops it
  }
  zu::Error run(std::atomic<int>& tasks) override;

  zu::Error checkVersion();
  zu::Error hotplugDetect();
  zu::Error checkSignal() override;
  void releaseHelper() override { (void)dhcpRelease(); }
  zu::Error setAPN();
  zu::Error setAuth();
  zu::Error dialMode();
  zu::Error usbNetMode();
  zu::Error usbNetIP();
  zu::Error dhcpRelease();
  zu::Error dhcpDiscover();

  // The DHCP client's argument list: "udhcpc", "-Rfi", ifname.
  std::vector<std::string> dhcpArgv() const { return {"udhcpc", "-Rfi", ifname}; }
  Child& dhcp() { return dhcp_; }

 private:
  std::chrono::milliseconds step();
  Child dhcp_;
};

using M_simcom_a7600c = M_simcom;

}  // namespace modem
