// A router whose neighbours discard what they get: for tests of routes and tables that send
// no traffic.
#pragma once

#include "VorRouter/VorRouter.h"

namespace router_test {

inline Queue8Slot quiet_slot(void*) { return Queue8Slot{}; }
inline void quiet_up(void*, struct list_head*, Queue8Slot*) {}
inline void quiet_down(void*, vor_router_line*, struct list_head*) {}

// One line with a table of `tuple_capacity` entries.
inline VorRouterConfig quiet_router_config(const VorNATConfig* nat, dev_id_t dev_id, uint32_t tuple_capacity) {
  VorRouterConfig c{};
  c.dev_id = dev_id;
  c.endpoint = {nullptr, quiet_slot, quiet_up};
  c.lan_mod = {nullptr, quiet_down};
  c.nat_config = nat;
  c.lines_num = 1;
  c.tuple_capacity = tuple_capacity;
  return c;
}

}  // namespace router_test
