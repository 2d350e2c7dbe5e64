// A kernel routing table as the data plane keeps it: the IPv4 unicast routes of one table
// that name an output interface and a preferred source, read from "ip -j route show".
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "common/Type.h"
#include "common/json.h"
#include "common/list.h"
#include "common/net_utils.h"

// The route's scope (the kernel's rt_scope_t): 0 "global", 253 "link", 254 "host".
typedef uint32_t SystemRouteScope;
inline constexpr SystemRouteScope SYSTEM_ROUTE_SCOPE_UNIVERSE = 0;
inline constexpr SystemRouteScope SYSTEM_ROUTE_SCOPE_LINK = 253;
inline constexpr SystemRouteScope SYSTEM_ROUTE_SCOPE_HOST = 254;
extern const Type g_type_SystemRouteScope;
void g_type_SystemRouteScope_reflect(ObjectOp op, void* context);

// A routing table id (the kernel's rt_class_t), 0 to 255; JSON "unspec" 0, "default" 253,
// "main" 254, "local" 255, other tables by number.
typedef uint32_t SystemRouteClass;
inline constexpr SystemRouteClass SYSTEM_ROUTE_CLASS_UNSPEC = 0;
inline constexpr SystemRouteClass SYSTEM_ROUTE_CLASS_DEFAULT = 253;
inline constexpr SystemRouteClass SYSTEM_ROUTE_CLASS_MAIN = 254;
inline constexpr SystemRouteClass SYSTEM_ROUTE_CLASS_LOCAL = 255;
extern const Type g_type_SystemRouteClass;
void g_type_SystemRouteClass_reflect(ObjectOp op, void* context);

// One route.
struct SystemRoute {
  SystemRouteScope scope;
  IfName dev;        // output interface
  SubNet dst;        // destination prefix
  in_addr_t prefsrc;  // preferred source, never 0 in a valid route
  union {
    in_addr_t gateway;  // scope 0 only, then non-zero
  };
};
extern const Type g_type_SystemRoute;
void g_type_SystemRoute_reflect(ObjectOp op, void* context);

// Reads one element of "ip -j route show" (messages without a path, e.g. ".dev missing").
// A route of scope 0 without "prefsrc" asks the kernel for its source towards the gateway;
// one of scope link takes its interface's first address.  0, or -1 with a message.
int system_route_from_json_with_error(SystemRoute* route, const JSON* json, char* error_str, uint32_t n);

inline constexpr uint32_t SYSTEM_ROUTE_TABLE_ROUTES_MAX = 256;

struct SystemRouteTable {
  struct list_head list;  // free for the holder (the router queues tables with it)
  SystemRouteClass table;
  uint32_t routes_num;
  SystemRoute routes[SYSTEM_ROUTE_TABLE_ROUTES_MAX];
};
extern const Type g_type_SystemRouteTable;

// Copies table, count and the routes in use (not the list link).
void system_route_table_copy(SystemRouteTable* dst, const SystemRouteTable* src);

// Fills `out` (table `table`) from the parsed output of "ip -j route show table <table>":
// every route that reads is kept in output order; a route that does not (a blackhole or
// other route without an interface, a multipath route, a host route without a preferred
// source) is left out with a NOTICE line, and so are routes past the 256th.  0, or -1 when
// `json` is not an array (`out` then holds an empty table).
int system_route_table_from_json(SystemRouteTable* out, SystemRouteClass table, const JSON* json);

// Runs "ip -j route show table <table>" and reads its whole output as above.  0, or -1
// (an empty table) when the command fails or prints no JSON array.
int system_route_table_read(SystemRouteTable* out, SystemRouteClass table);
