// The system actions: re-initialise and reboot the device (answered at once, carried out a
// second later), and the software version or the hand-over of the update script.
#pragma once

#include <chrono>
#include <string>

#include "controller/respond.h"

namespace vorweb::controller {

// GET /api/v1/system/device/init, /reboot, /upgrade ("op": info (default) or upgrade).
void Init(Ctx& c);
void Reboot(Ctx& c);
void Upgrade(Ctx& c);

// Where the update script comes from and goes to, and the delay before the actions.
struct SystemPaths {
  std::string updater = "/usr/bin/vorpkgup";
  std::string script = "/tmp/vorallupdate.sh";
  std::chrono::milliseconds delay{1000};
};
void SetSystemPaths(SystemPaths p);  // tests
const SystemPaths& GetSystemPaths();

// Copies the updater into a fresh private file beside `script` (never through a link or a
// file that is already there) and renames it into place.
zu::Error copyUpdateScript(const std::string& from, const std::string& to);

}  // namespace vorweb::controller
