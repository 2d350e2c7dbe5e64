// GET and PUT /api/v1/advanced/ipsec and /api/v1/advanced/l2tp: the strongSwan
// connections and the L2TP client or server, passed through to their modules.
#pragma once

#include "controller/respond.h"

namespace vorweb::controller {

void Ipsec(Ctx& c);
void L2tp(Ctx& c);

}  // namespace vorweb::controller
