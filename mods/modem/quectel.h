// The Quectel driver (EM06, EP06, RM500Q-GL, RM500U-CN, RM520N-GL, RM520N-CN): its AT
// dialogues (quectel_at.cpp), the dial program's life (dial.cpp) and the state machine
// (quectel.cpp).  The model text of the record picks the few model-specific steps.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "modem/dial.h"
#include "modem/modem.h"

namespace modem {

class M_qws : public Modem {
 public:
  M_qws() { afterOperator = MSTAT_QWS_STOP_QUEDTEL; }
  std::string ModePref;  // "modePref": "WCDMA", "LTE", "NR5G", anything else automatic
  std::string Quectel;   // "quectel": path of the Quectel connection-manager program

  zu::Error decodeDriver(const zu::ojson& j) override;
  zu::Error run(std::atomic<int>& tasks) override;

  // Interface discovery: the shared step, then the real interface for RM500Q-GL,
  // RM520N-GL and RM520N-CN.
  zu::Error findIfname();
  // The dial program's arguments (without its path).
  std::vector<std::string> quectelArgv() const;
  zu::Error stopQuectel();
  zu::Error startQuectel();

  // ---- AT dialogues ----
  zu::Error uSIMslot();
  zu::Error checkVersion();
  zu::Error hotplugDetect();
  zu::Error modePref();
  zu::Error checkSignal() override;
  zu::Error checkAllSignal() override;
  void releaseHelper() override { (void)stopQuectel(); }
  // One piece of the serving-cell answer (blanks already removed).
  zu::Error parseQENG(const std::string& piece);

  // The dial program's child (for tests).
  Child& dial() { return dial_; }

 private:
  std::chrono::milliseconds step();
  Child dial_;
};

// The same texts for every model; the driver types of the model table.
using M_qws_em06 = M_qws;
using M_qws_ep06 = M_qws;
using M_qws_rm500q_gl = M_qws;
using M_qws_rm500u_cn = M_qws;
using M_qws_rm520n_cn = M_qws;
using M_qws_rm520n_gl = M_qws;

// Mask shown for a password in log lines.
inline constexpr char kPasswordMask[] = "******";

}  // namespace modem
