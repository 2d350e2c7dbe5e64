// What the web API knows of its device from start-up: the identity values and the four
// feature flags (computed once by InitStartup before the HTTP front is built, read-only
// afterwards), the modem check, and the navigator and logo handlers.
#pragma once

#include <string>

#include "controller/respond.h"

namespace vorweb::controller {

struct Startup {
  std::string model, displayedModel, devId, displayedDevId, role, area;  // area upper-cased
  bool hasWan = false, hasLan = false, hasHotspot = false, hasWifi = false;
};

// Loads the identity record and the network record once and fills the values.
void InitStartup();
// The values (tests may replace them before building the engine).
const Startup& StartupValues();
void SetStartupValues(Startup s);

// True when the modem manager's settings file loads.  Evaluated on every call.
bool HasModem();

// ASCII upper case.
std::string ToUpper(std::string s);

// GET /api/v1/navigator and GET /api/v1/logo.
void NavigatorHandler(Ctx& c);
void LogoHandler(Ctx& c);

}  // namespace vorweb::controller
