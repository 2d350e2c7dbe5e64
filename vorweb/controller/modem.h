// GET and PUT /api/v1/network/modem: each configured modem's APN and liveness-check
// settings with the IMSI the modem manager last reported.
#pragma once

#include "controller/respond.h"

namespace vorweb::controller {

void Modem(Ctx& c);

}  // namespace vorweb::controller
