/*
 * Reads a kernel routing table as JSON from the `ip` tool into a fixed-size array of IPv4 routes,
 * and supplies the print, validate, compare and JSON operations that generic object code reaches
 * through the Type descriptors. A read goes from system_route_table_read to
 * system_route_table_from_json, which parses each array entry with
 * system_route_from_json_with_error and then checks it with route_is_valid; an entry must pass
 * both to take a slot. The helpers write error text without a path, and the reflect functions put
 * the iterator's prefix in front of it. Parsing can call lookup helpers for a missing source
 * address, so its result may depend on more than the JSON.
 */
#include "NetInfo/SystemRouteTable.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "NetInfo/NetDevInfo.h"
#include "NetInfo/rtnl.h"
#include "common/Object.h"
#include "common/log.h"

namespace {

// Doubles as the validity test for scopes: a null result means the value is none of the three, and
// callers must check for it before using the text.
const char* scope_name(SystemRouteScope s) {
  switch (s) {
    case SYSTEM_ROUTE_SCOPE_UNIVERSE:
      return "global";
    case SYSTEM_ROUTE_SCOPE_LINK:
      return "link";
    case SYSTEM_ROUTE_SCOPE_HOST:
      return "host";
  }
  return nullptr;
}

// Matches the text against scope_name, so both directions share one spelling. `*s` is written only
// on a match; `text` must not be null, which the callers check first.
int scope_from_str(SystemRouteScope* s, const char* text) {
  for (SystemRouteScope v : {SYSTEM_ROUTE_SCOPE_UNIVERSE, SYSTEM_ROUTE_SCOPE_LINK, SYSTEM_ROUTE_SCOPE_HOST}) {
    if (std::strcmp(text, scope_name(v)) == 0) {
      *s = v;
      return 0;
    }
  }
  return -1;
}

// Takes the address in network byte order, as inet_ntop expects. The result is a std::string, so a
// c_str() taken from it inside a call's arguments lives until that call has returned.
std::string ip_text(in_addr_t ip) {
  char s[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &ip, s, sizeof s);
  return s;
}

// The route's checks in order; the first failure writes its message (no path).
bool route_is_valid(const SystemRoute* r, char* msg, uint32_t n) {
  // Holds the nested check's text before the field name is put in front; callers pass a `msg` of
  // twice this size so that both fit.
  char inner[OBJECT_MSG_SIZE];
  if (!scope_name(r->scope)) {
    snprintf(msg, n, ".scope %u invalid", r->scope);
    return false;
  }
  if (!ifname_is_valid_with_error(r->dev, inner, sizeof inner)) {
    snprintf(msg, n, ".dev %s", inner);
    return false;
  }
  if (!object_is_valid_with_error(&r->dst, &g_type_SubNet, inner, sizeof inner)) {
    snprintf(msg, n, ".dst %s", inner);
    return false;
  }
  // A source address of 0 means none was found. The parser lets that through for link routes, so
  // this is where they get rejected.
  if (r->prefsrc == 0) {
    snprintf(msg, n, ".prefsrc %u invalid", r->prefsrc);
    return false;
  }
  // The gateway counts only for universe scope; the other scopes pass with whatever value it
  // holds.
  if (r->scope == SYSTEM_ROUTE_SCOPE_UNIVERSE && r->gateway == 0) {
    snprintf(msg, n, ".gateway %u invalid", r->gateway);
    return false;
  }
  return true;
}

bool route_is_equal(const SystemRoute* x, const SystemRoute* y, char* msg, uint32_t n) {
  if (x->scope != y->scope) {
    snprintf(msg, n, ".scope %u != %u", x->scope, y->scope);
    return false;
  }
  // Bounded by the array size, as are the lengths printed below, so a name that fills the array
  // without a terminator is not read past its end.
  if (std::strncmp(x->dev, y->dev, sizeof(IfName)) != 0) {
    snprintf(msg, n, ".dev \"%.*s\" != \"%.*s\"", static_cast<int>(strnlen(x->dev, sizeof(IfName))), x->dev,
             static_cast<int>(strnlen(y->dev, sizeof(IfName))), y->dev);
    return false;
  }
  if (x->dst.ip != y->dst.ip || x->dst.netmask_len != y->dst.netmask_len) {
    char a[SUBNET_STR_SIZE], b[SUBNET_STR_SIZE];
    snprintf(msg, n, ".dst %s != %s", subnet_to_str(&x->dst, a, sizeof a), subnet_to_str(&y->dst, b, sizeof b));
    return false;
  }
  if (x->prefsrc != y->prefsrc) {
    snprintf(msg, n, ".prefsrc %u != %u", x->prefsrc, y->prefsrc);
    return false;
  }
  // Two link or host routes that differ only in gateway are equal, in line with route_is_valid,
  // which ignores the field there as well.
  if (x->scope == SYSTEM_ROUTE_SCOPE_UNIVERSE && x->gateway != y->gateway) {
    snprintf(msg, n, ".gateway %u != %u", x->gateway, y->gateway);
    return false;
  }
  return true;
}

// Comparison of two 32-bit numbers: " %u != %u".
void u32_is_equal(IsEqualWithErrorContext* c) {
  uint32_t x = object_value_load<uint32_t>(c->x), y = object_value_load<uint32_t>(c->y);
  c->s = x == y;
  if (!c->s) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " %u != %u", x, y);
}

}  // namespace

// --- SystemRouteClass -------------------------------------------------------------------------

void g_type_SystemRouteClass_reflect(ObjectOp op, void* context) {
  switch (op) {
    case OBJECT_OP_SNPRINTF: {  // no text form
      auto* c = static_cast<SnprintfContext*>(context);
      // With a size of 0 there is no byte to write, not even the terminator.
      if (c->n) c->str[0] = '\0';
      c->ret = 0;
      break;
    }
    case OBJECT_OP_IS_VALID: {
      auto* c = static_cast<IsValidWithErrorContext*>(context);
      uint32_t v = object_value_load<uint32_t>(c->object);
      // 255 is the highest table number accepted; 256 gives " out of range 256".
      c->s = v < 256;
      if (!c->s) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " out of range %u", v);
      break;
    }
    case OBJECT_OP_IS_EQUAL:
      u32_is_equal(static_cast<IsEqualWithErrorContext*>(context));
      break;
    case OBJECT_OP_TO_JSON:  // no JSON form
      break;
    case OBJECT_OP_FROM_JSON: {
      auto* c = static_cast<FromJSONContext*>(context);
      // Failure is the starting result, so every path that does not store a value reports an
      // error.
      c->ret = -1;
      uint32_t v = 0;
      // A string must be one of the four names below. A number written as text, such as "100",
      // matches none of them and is rejected, while the JSON number 100 is accepted.
      if (const char* s = json_string_get(c->json)) {
        static const struct {
          const char* name;
          SystemRouteClass val;
        } k_names[] = {{"default", SYSTEM_ROUTE_CLASS_DEFAULT},
                       {"main", SYSTEM_ROUTE_CLASS_MAIN},
                       {"local", SYSTEM_ROUTE_CLASS_LOCAL},
                       {"unspec", SYSTEM_ROUTE_CLASS_UNSPEC}};
        for (const auto& e : k_names) {
          if (std::strcmp(s, e.name) == 0) {
            std::memcpy(c->object, &e.val, sizeof e.val);
            c->ret = 0;
          }
        }
        if (c->ret != 0) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " %s", s);
      } else if (json_is_number(c->json)) {
        char msg[OBJECT_MSG_SIZE];
        // The same 0 to 255 range as the validity check, so a number accepted here also passes
        // that check.
        if (u32_from_json_with_error(&v, 0, 255, c->json, msg, sizeof msg) == 0) {
          std::memcpy(c->object, &v, sizeof v);
          c->ret = 0;
        } else {
          snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " %s", msg);
        }
      } else {
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " expected JSON string or number");
      }
      break;
    }
  }
}

const Type g_type_SystemRouteClass = TYPE_UNKNOWN_DEF(sizeof(SystemRouteClass), g_type_SystemRouteClass_reflect);

// --- SystemRouteScope -------------------------------------------------------------------------

void g_type_SystemRouteScope_reflect(ObjectOp op, void* context) {
  switch (op) {
    case OBJECT_OP_SNPRINTF: {
      auto* c = static_cast<SnprintfContext*>(context);
      uint32_t v = object_value_load<uint32_t>(c->object);
      const char* name = scope_name(v);
      // A known scope prints as its quoted name, anything else as the bare number, so a bad value
      // can still be told apart in a log.
      c->ret = name ? snprintf(c->str, c->n, "\"%s\"", name) : snprintf(c->str, c->n, "%u", v);
      break;
    }
    case OBJECT_OP_IS_VALID: {
      auto* c = static_cast<IsValidWithErrorContext*>(context);
      uint32_t v = object_value_load<uint32_t>(c->object);
      c->s = scope_name(v) != nullptr;
      if (!c->s) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, "%u invalid", v);
      break;
    }
    case OBJECT_OP_IS_EQUAL:
      u32_is_equal(static_cast<IsEqualWithErrorContext*>(context));
      break;
    case OBJECT_OP_TO_JSON: {
      auto* c = static_cast<ToJSONContext*>(context);
      const char* name = scope_name(object_value_load<uint32_t>(c->object));
      // An unknown scope yields a null JSON pointer here, whereas the route's own JSON form below
      // writes "?" instead.
      c->json = name ? str_to_json(name) : nullptr;
      break;
    }
    case OBJECT_OP_FROM_JSON: {
      auto* c = static_cast<FromJSONContext*>(context);
      const char* s = json_string_get(c->json);
      SystemRouteScope v;
      c->ret = -1;
      if (!s)
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " expected JSON string");
      else if (scope_from_str(&v, s) != 0)
        snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, " %s", s);
      else {
        std::memcpy(c->object, &v, sizeof v);
        c->ret = 0;
      }
      break;
    }
  }
}

const Type g_type_SystemRouteScope = TYPE_UNKNOWN_DEF(sizeof(SystemRouteScope), g_type_SystemRouteScope_reflect);

// --- SystemRoute ------------------------------------------------------------------------------

int system_route_from_json_with_error(SystemRoute* route, const JSON* json, char* error_str, uint32_t n) {
  char inner[OBJECT_MSG_SIZE];
  if (!json_is_object(json)) {
    snprintf(error_str, n, "expected JSON object");
    return -1;
  }
  // Parsing fills a local copy that is stored at the very end, so the caller's route is untouched
  // on failure. Zeroing it leaves the gateway at 0 for the scopes that do not read one, and the
  // scope at 0 when the JSON has none.
  SystemRoute r;
  std::memset(&r, 0, sizeof r);

  const JSON* scope = json_object_get(json, "scope");
  if (scope) {
    const char* s = json_string_get(scope);
    if (!s) {
      snprintf(error_str, n, ".scope expected JSON string");
      return -1;
    }
    if (scope_from_str(&r.scope, s) != 0) {
      snprintf(error_str, n, ".scope %s", s);
      return -1;
    }
  }
  if (r.scope == SYSTEM_ROUTE_SCOPE_UNIVERSE) {
    const JSON* gw = json_object_get(json, "gateway");
    if (!gw) {
      snprintf(error_str, n, ".gateway missing");
      return -1;
    }
    if (ip_from_json_with_error(&r.gateway, gw, inner, sizeof inner) != 0) {
      snprintf(error_str, n, ".gateway %s", inner);
      return -1;
    }
    if (r.gateway == 0) {
      snprintf(error_str, n, ".gateway %u invalid", r.gateway);
      return -1;
    }
  }
  const JSON* dev = json_object_get(json, "dev");
  if (!dev) {
    snprintf(error_str, n, ".dev missing");
    return -1;
  }
  const char* dev_s = json_string_get(dev);
  if (!dev_s) {
    snprintf(error_str, n, ".dev expected JSON string");
    return -1;
  }
  if (!ifname_is_valid_with_error(dev_s, inner, sizeof inner)) {
    snprintf(error_str, n, ".dev %s", inner);
    return -1;
  }
  snprintf(r.dev, sizeof r.dev, "%s", dev_s);
  const JSON* dst = json_object_get(json, "dst");
  if (!dst) {
    snprintf(error_str, n, ".dst missing");
    return -1;
  }
  const char* dst_s = json_string_get(dst);
  if (!dst_s || subnet_from_str(&r.dst, dst_s) != 0) {
    snprintf(error_str, n, ".dst %s", dst_s ? dst_s : "expected JSON string");
    return -1;
  }
  const JSON* prefsrc = json_object_get(json, "prefsrc");
  if (prefsrc) {
    if (ip_from_json_with_error(&r.prefsrc, prefsrc, inner, sizeof inner) != 0) {
      snprintf(error_str, n, ".prefsrc %s", inner);
      return -1;
    }
  } else if (r.scope == SYSTEM_ROUTE_SCOPE_UNIVERSE) {
    if (route_get_prefsrc_by_dst(r.gateway, &r.prefsrc) != 0) {
      snprintf(error_str, n, ".prefsrc from gateway %s failed", ip_text(r.gateway).c_str());
      return -1;
    }
  } else if (r.scope == SYSTEM_ROUTE_SCOPE_LINK) {
    NetDevInfo info;
    if (net_dev_info_from(&info, r.dev) == 0 && info.ips.ips_num > 0) r.prefsrc = info.ips.ips[0];
  } else {
    snprintf(error_str, n, ".prefsrc missing");
    return -1;
  }
  *route = r;
  return 0;
}

void g_type_SystemRoute_reflect(ObjectOp op, void* context) {
  // Twice the usual message size, leaving room for a field name in front of a nested message.
  char msg[2 * OBJECT_MSG_SIZE];
  switch (op) {
    case OBJECT_OP_SNPRINTF: {
      auto* c = static_cast<SnprintfContext*>(context);
      const auto* r = static_cast<const SystemRoute*>(c->object);
      char dst[SUBNET_STR_SIZE];
      c->ret = snprintf(c->str, c->n, "{scope %u, dev \"%.*s\", dst %s, prefsrc %s, gateway %s}", r->scope,
                        static_cast<int>(strnlen(r->dev, sizeof(IfName))), r->dev,
                        subnet_to_str(&r->dst, dst, sizeof dst), ip_text(r->prefsrc).c_str(),
                        r->scope == SYSTEM_ROUTE_SCOPE_UNIVERSE ? ip_text(r->gateway).c_str() : "-");
      break;
    }
    case OBJECT_OP_IS_VALID: {
      auto* c = static_cast<IsValidWithErrorContext*>(context);
      c->s = route_is_valid(static_cast<const SystemRoute*>(c->object), msg, sizeof msg);
      if (!c->s) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, "%s", msg);
      break;
    }
    case OBJECT_OP_IS_EQUAL: {
      auto* c = static_cast<IsEqualWithErrorContext*>(context);
      c->s = route_is_equal(static_cast<const SystemRoute*>(c->x), static_cast<const SystemRoute*>(c->y), msg,
                            sizeof msg);
      if (!c->s) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, "%s", msg);
      break;
    }
    case OBJECT_OP_TO_JSON: {
      auto* c = static_cast<ToJSONContext*>(context);
      const auto* r = static_cast<const SystemRoute*>(c->object);
      JSON* j = json_object_new();
      const char* scope = scope_name(r->scope);
      // The "?" placeholder matches no scope name, so JSON written from a route with a bad scope
      // is refused when read back.
      json_object_add(j, "scope", str_to_json(scope ? scope : "?"));
      // Used for the interface name and then again for the subnet text, so str_to_json must have
      // taken its own copy by the time it returns.
      char s[SUBNET_STR_SIZE + sizeof(IfName)];
      snprintf(s, sizeof s, "%.*s", static_cast<int>(strnlen(r->dev, sizeof(IfName))), r->dev);
      json_object_add(j, "dev", str_to_json(s));
      json_object_add(j, "dst", str_to_json(subnet_to_str(&r->dst, s, sizeof s)));
      json_object_add(j, "prefsrc", ip_to_json(r->prefsrc));
      // Left out for the other scopes, mirroring the parser, which looks for a gateway only in
      // universe routes.
      if (r->scope == SYSTEM_ROUTE_SCOPE_UNIVERSE) json_object_add(j, "gateway", ip_to_json(r->gateway));
      c->json = j;
      break;
    }
    case OBJECT_OP_FROM_JSON: {
      auto* c = static_cast<FromJSONContext*>(context);
      c->ret = system_route_from_json_with_error(static_cast<SystemRoute*>(c->object), c->json, msg, sizeof msg);
      if (c->ret != 0) snprintf_with_object_iter_prefix(c->error_str, c->n, c->iter, "%s", msg);
      break;
    }
  }
}

const Type g_type_SystemRoute = TYPE_UNKNOWN_DEF(sizeof(SystemRoute), g_type_SystemRoute_reflect);

// --- SystemRouteTable -------------------------------------------------------------------------

namespace {
const TypeField k_table_fields[] = {
    TYPE_FIELD_ITEM_DEF(SystemRouteTable, table, &g_type_SystemRouteClass),
    TYPE_FIELD_ARRAY_DEF(SystemRouteTable, routes, &g_type_SystemRoute),
};
}  // namespace

const Type g_type_SystemRouteTable = TYPE_COMPOSITE_DEF(SystemRouteTable, k_table_fields, type_fields_not_constraint);

// Copies only the slots in use; those beyond routes_num in `dst` keep their old contents. The
// count is clamped to the array size before it sets the memcpy length, so an oversized count in
// `src` cannot overrun either array.
void system_route_table_copy(SystemRouteTable* dst, const SystemRouteTable* src) {
  dst->table = src->table;
  dst->routes_num = src->routes_num <= SYSTEM_ROUTE_TABLE_ROUTES_MAX ? src->routes_num : SYSTEM_ROUTE_TABLE_ROUTES_MAX;
  std::memcpy(dst->routes, src->routes, dst->routes_num * sizeof dst->routes[0]);
}

// Returns -1 only when the JSON is not an array, leaving `out` with its table number and no
// routes. Unusable entries do not fail the read, so 0 can also come with an empty table.
int system_route_table_from_json(SystemRouteTable* out, SystemRouteClass table, const JSON* json) {
  out->table = table;
  out->routes_num = 0;
  if (!json_is_array(json)) return -1;
  uint32_t num = json_array_length(json);
  for (uint32_t i = 0; i < num; ++i) {
    // Tested before the next entry is parsed, so a table that exactly fills the array is not
    // reported as cut short.
    if (out->routes_num == SYSTEM_ROUTE_TABLE_ROUTES_MAX) {
      LOG_NOTICE("system_route table %u: %u routes, the first %u kept", table, num, SYSTEM_ROUTE_TABLE_ROUTES_MAX);
      break;
    }
    char msg[2 * OBJECT_MSG_SIZE];
    // Each entry is parsed straight into the next free slot, and the count moves on only after
    // both checks. With three entries of which the second is bad, entries 0 and 2 end up in slots
    // 0 and 1 and routes_num is 2; a rejected route's slot is reused by the next entry.
    SystemRoute* r = &out->routes[out->routes_num];
    if (system_route_from_json_with_error(r, json_array_get(json, i), msg, sizeof msg) != 0) {
      // One route we cannot use (blackhole, multipath, host route without a source) must
      // not hide the others: skip it.
      LOG_NOTICE("object_from_json error %s: table %u, route %u skipped", msg, table, i);
      continue;
    }
    if (!route_is_valid(r, msg, sizeof msg)) {  // a link route whose interface has no address
      LOG_NOTICE("route invalid %s: table %u, route %u skipped", msg, table, i);
      continue;
    }
    out->routes_num++;
  }
  return 0;
}

// `out` is usable either way: on failure it is an empty table carrying the requested number. The
// return value is what tells an unreadable table from one that has no routes.
int system_route_table_read(SystemRouteTable* out, SystemRouteClass table) {
  JSONPtr json(ip_json_run({"route", "show", "table", std::to_string(table)}));
  if (system_route_table_from_json(out, table, json.get()) != 0) {
    LOG_NOTICE("system_route table %u unreadable, taken as empty", table);
    return -1;
  }
  return 0;
}
