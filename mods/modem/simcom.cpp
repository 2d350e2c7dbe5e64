#include "modem/simcom.h"

namespace modem {

zu::Error M_simcom::run(std::atomic<int>&) {
  loop([this] { return step(); });
  return {};
}

std::chrono::milliseconds M_simcom::step() { return std::chrono::milliseconds(50); }

}  // namespace modem
