/*
 * Turns a JSON table of subnets and devices into route changes for the router. A pass repairs the
 * parsed JSON, reads it strictly into a VorFIB through the type descriptions below, thins the
 * table, writes the effective copy and queues the difference to the previous good table. That
 * previous table is the reader's last; it changes only when a pass succeeds, so a missing or
 * invalid file leaves the routes alone. The format converters carry items and whole tables between
 * their versions and serve the repair.
 */
#include "VorRouter/VorFIB.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "VorRouter/VorRouter.h"
#include "common/Object.h"
#include "common/log.h"

namespace {

const TypeEnumVal k_fib_item_type_vals[] = {{VOR_FIB_TUN, "TUN"}, {VOR_FIB_DEV, "DEV"}, {VOR_FIB_MULTICAST, "MULTICAST"}};

// The payload is picked by the value of type, so the order must follow VorFIBItemType: 0 has no
// payload, 1 has dev_id, 2 has dev_ids.
const TypeField k_fib_item_payloads[] = {
    TYPE_FIELD_PLACEHOLDER_DEF(),
    TYPE_FIELD_ITEM_DEF(VorFIBItem, dev_id, &g_type_dev_id_t),
    TYPE_FIELD_ARRAY_DEF(VorFIBItem, dev_ids, &g_type_dev_id_t),
};

}  // namespace

const Type g_type_VorFIBItemType = TYPE_ENUMERATION_DEF("VOR_FIB_", k_fib_item_type_vals);

namespace {
const TypeField k_fib_item_fields[] = {
    TYPE_FIELD_TAG_UNION_DEF(VorFIBItem, type, &g_type_VorFIBItemType, k_fib_item_payloads),
    TYPE_FIELD_ITEM_DEF(VorFIBItem, subnet, &g_type_SubNet),
};
}  // namespace

const Type g_type_VorFIBItem = TYPE_COMPOSITE_DEF(VorFIBItem, k_fib_item_fields, g_type_VorFIBItem_fields_constraint);

namespace {
const TypeField k_fib_fields[] = {
    TYPE_FIELD_ARRAY_DEF(VorFIB, items, &g_type_VorFIBItem),
};
}  // namespace

const Type g_type_VorFIB = TYPE_COMPOSITE_DEF(VorFIB, k_fib_fields, type_fields_not_constraint);

bool g_type_VorFIBItem_fields_constraint(const void* object, char* error_str, uint32_t n) {
  const auto* item = static_cast<const VorFIBItem*>(object);
  if (item->type != VOR_FIB_MULTICAST) return true;
  if (!subnet_is_multicast(&item->subnet)) {
    char text[SUBNET_STR_SIZE];
    snprintf(error_str, n, "invalid multicast address %s", subnet_to_str(&item->subnet, text, sizeof text));
    return false;
  }
  // Each pair is compared once. A list of 5, 7, 5 fails at i 0 and j 2; a device listed twice
  // would get two copies of a packet.
  for (uint32_t i = 0; i < item->dev_ids_num; i++) {
    for (uint32_t j = i + 1; j < item->dev_ids_num; j++) {
      if (item->dev_ids[i] == item->dev_ids[j]) {
        snprintf(error_str, n, "expected .dev_ids[%u] != .dev_ids[%u]", i, j);
        return false;
      }
    }
  }
  return true;
}

namespace {

// Renames a key. An existing target wins and the source then stays where it is; an absent source
// is no error.
void json_move(JSON* json, const char* from, const char* to) {
  if (json_object_get(json, to) != nullptr) return;
  if (JSON* v = json_object_remove(json, from)) json_object_add(json, to, v);
}

}  // namespace

// Versions 0 and 2 both use the key subnet, so netmask tells them apart: an item with both keys is
// version 0, one with subnet alone is version 2.
bool g_format_converter_VorFIBItem_is_format(const JSON* json, uint32_t ver) {
  if (!json_is_object(json)) return false;
  switch (ver) {
    case 0:
      return json_object_get(json, "subnet") && json_object_get(json, "netmask");
    case 1:
      return json_object_get(json, "subnet_ip") && json_object_get(json, "netmask_len");
    case 2:
      return json_object_get(json, "subnet") && !json_object_get(json, "netmask");
    default:
      return false;
  }
}

int g_format_converter_VorFIBItem_upgrade(JSON* json, uint32_t ver) {
  if (ver == 0) {
    json_move(json, "subnet", "subnet_ip");
    json_move(json, "netmask", "netmask_len");
    return 0;
  }
  if (ver == 1) return json_subnet_from_subnet_ip_netmask_len(json);
  return -1;
}

int g_format_converter_VorFIBItem_downgrade(JSON* json, uint32_t ver) {
  if (ver == 2) {
    JSONPtr subnet(json_object_remove(json, "subnet"));
    const char* text = json_string_get(subnet.get());
    in_addr_t ip;
    uint32_t len;
    if (text == nullptr || ip_slash_netmark_len_from_str(text, &ip, &len) != 0) return -1;
    json_object_add(json, "subnet_ip", ip_to_json(ip));
    json_object_add(json, "netmask_len", u32_to_json(len));
    return 0;
  }
  if (ver == 1) {
    json_move(json, "subnet_ip", "subnet");
    json_move(json, "netmask_len", "netmask");
    return 0;
  }
  return -1;
}

const FormatConverter g_format_converter_VorFIBItem = {0, 2, g_format_converter_VorFIBItem_is_format,
                                                       g_format_converter_VorFIBItem_upgrade,
                                                       g_format_converter_VorFIBItem_downgrade};

bool g_format_converter_VorFIB_is_format(const JSON* json, uint32_t ver) {
  if (!json_is_object(json)) return false;
  if (ver == 0) return json_object_get(json, "routes") != nullptr;
  if (ver == 1) return json_object_get(json, "items") != nullptr;
  return false;
}

int g_format_converter_VorFIB_upgrade(JSON* json, uint32_t ver) {
  if (ver != 0) return -1;
  json_move(json, "routes", "items");
  JSON* items = json_object_get(json, "items");
  if (json_is_array(items)) {
    // Items of a version 0 table are in form 1, hence the step from 1 to 2. The result is ignored:
    // an item in some other shape does not fail the table's upgrade.
    for (uint32_t i = 0; i < json_array_length(items); i++)
      (void)format_converter_convert(&g_format_converter_VorFIBItem, json_array_get(items, i), 1, 2);
  }
  return 0;
}

int g_format_converter_VorFIB_downgrade(JSON* json, uint32_t ver) {
  if (ver != 1) return -1;
  json_move(json, "items", "routes");
  JSON* routes = json_object_get(json, "routes");
  if (json_is_array(routes)) {
    for (uint32_t i = 0; i < json_array_length(routes); i++)
      (void)format_converter_convert(&g_format_converter_VorFIBItem, json_array_get(routes, i), 2, 1);
  }
  return 0;
}

const FormatConverter g_format_converter_VorFIB = {0, 1, g_format_converter_VorFIB_is_format,
                                                   g_format_converter_VorFIB_upgrade,
                                                   g_format_converter_VorFIB_downgrade};

void vor_fib_item_json_try_fix(JSON* json) {
  if (!json_is_object(json)) return;
  JSON* type = json_object_get(json, "type");
  const char* t = json_string_get(type);
  if (t != nullptr && std::strcmp(t, "dev") == 0) json_string_set(type, "DEV");
  (void)format_converter_convert_max(&g_format_converter_VorFIBItem, json);
}

// The rename runs before the loop because only items is looked at. Each item is repaired on its
// own, so one table may mix item forms.
void vor_fib_json_try_fix(JSON* json) {
  if (!json_is_object(json)) return;
  json_move(json, "routes", "items");
  JSON* items = json_object_get(json, "items");
  if (json_is_array(items)) {
    for (uint32_t i = 0; i < json_array_length(items); i++) vor_fib_item_json_try_fix(json_array_get(items, i));
  }
  static VorFIB empty{};
  static const char* const names[] = {"items"};
  object_json_try_fix_from_fields_default(json, &empty, &g_type_VorFIB, names, 1);
}

void vor_fib_drop_self_and_conflicts(VorFIB* fib, dev_id_t own) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < fib->items_num; i++) {
    VorFIBItem& it = fib->items[i];
    if (it.type == VOR_FIB_DEV && it.dev_id == own) continue;
    // own leaves the list, but the item stays even when its list becomes empty.
    if (it.type == VOR_FIB_MULTICAST) {
      uint32_t m = 0;
      for (uint32_t j = 0; j < it.dev_ids_num; j++)
        if (it.dev_ids[j] != own) it.dev_ids[m++] = it.dev_ids[j];
      it.dev_ids_num = m;
    }
    if (k != i) fib->items[k] = it;
    k++;
  }
  fib->items_num = k;

  bool marked[VOR_FIB_ITEMS_MAX] = {};
  char text[SUBNET_STR_SIZE];
  for (uint32_t i = 0; i < fib->items_num; i++) {
    if (marked[i]) continue;
    const SubNet& s = fib->items[i].subnet;
    bool any = false;
    for (uint32_t j = i + 1; j < fib->items_num; j++) {
      const SubNet& t = fib->items[j].subnet;
      if (marked[j] || t.ip != s.ip || t.netmask_len != s.netmask_len) continue;
      marked[j] = any = true;
      LOG_NOTICE("fib conflict drop: subnet %s, j %u", subnet_to_str(&s, text, sizeof text), j);
    }
    if (any) {
      marked[i] = true;
      LOG_NOTICE("fib conflict drop: subnet %s, i %u", subnet_to_str(&s, text, sizeof text), i);
    }
  }
  k = 0;
  for (uint32_t i = 0; i < fib->items_num; i++) {
    if (marked[i]) continue;
    if (k != i) fib->items[k] = fib->items[i];
    k++;
  }
  fib->items_num = k;
}

namespace {

// Goes through the type description; a plain memcmp would also compare padding and union bytes
// that the item's type does not use.
bool item_is_equal(const VorFIBItem& a, const VorFIBItem& b) { return object_is_equal(&a, &b, &g_type_VorFIBItem); }

}  // namespace

VorFIBPassResult vor_fib_read_pass(VorFIBReader* reader, VorFIB* out) {
  JSONPtr json(json_parse_from_file(reader->path.c_str()));
  if (!json) {
    unlink(reader->effective_path.c_str());
    LOG_NOTICE("missing FIB: %s", reader->path.c_str());
    return VOR_FIB_PASS_MISSING;
  }
  vor_fib_json_try_fix(json.get());
  auto fib = std::make_unique<VorFIB>();
  // route_from_item reads dev_ids_num of TUN items too, though no TUN payload sets it, so the
  // bytes must start as zero.
  std::memset(static_cast<void*>(fib.get()), 0, sizeof *fib);
  char error[256] = "";
  if (object_from_json_with_error(fib.get(), &g_type_VorFIB, json.get(), error, sizeof error) != 0) {
    LOG_NOTICE("invalid FIB: path %s, error %s", reader->path.c_str(), error);
    (void)json_dump_to_file(json.get(), reader->effective_path.c_str());
    return VOR_FIB_PASS_INVALID;
  }
  vor_fib_drop_self_and_conflicts(fib.get(), reader->dev_id);
  JSONPtr effective(object_to_json(fib.get(), &g_type_VorFIB));
  if (json_dump_to_file(effective.get(), reader->effective_path.c_str()) != 0)
    LOG_NOTICE("write FIB failed: %s", reader->effective_path.c_str());

  std::vector<VorFIBItem> now(fib->items, fib->items + fib->items_num);
  if (reader->router != nullptr) {
    // Items that left the file (or changed their subnet) leave the router; the rest is
    // handed over again, a changed item replacing its older form.
    for (const VorFIBItem& old : reader->last) {
      bool kept = false;
      for (const VorFIBItem& it : now) {
        if (it.subnet.ip == old.subnet.ip && it.subnet.netmask_len == old.subnet.netmask_len) {
          kept = true;
          break;
        }
      }
      // An item whose device changed counts as kept and is not deleted; its addition below
      // replaces the old route without a gap.
      if (!kept) vor_router_delete(reader->router, &old);
    }
    for (const VorFIBItem& it : now) {
      bool same = false;
      for (const VorFIBItem& old : reader->last) same = same || item_is_equal(it, old);
      // Handing over an unchanged item again replaces nothing; it is kept out of the log.
      if (!same) vor_router_add(reader->router, &it);
    }
  }
  // Updated only on this path, so after a failed pass the next good one is still compared with
  // what was last handed over.
  reader->last = std::move(now);
  if (out != nullptr) *out = *fib;
  return VOR_FIB_PASS_OK;
}

void fib_proc(VorFIBReader* reader, uint32_t period_ms) {
  prctl(PR_SET_NAME, "fib", 0, 0, 0);
  // The mutex is held around the test of stop and the wait, not during a pass, so a stop request
  // need not wait for file work. The predicate ends the wait at once if stop was set meanwhile.
  std::unique_lock<std::mutex> lock(reader->mutex);
  while (!reader->stop.load()) {
    lock.unlock();
    (void)vor_fib_read_pass(reader);
    lock.lock();
    reader->cv.wait_for(lock, std::chrono::milliseconds(period_ms), [&] { return reader->stop.load(); });
  }
}

void vor_fib_reader_stop(VorFIBReader* reader) {
  {
    // Storing under the mutex keeps the store from falling between fib_proc's test of the
    // predicate and its sleep; the notification would be lost there and the thread would sleep out
    // its period, 3000 ms by default. The thread is not joined here, so the reader must outlive
    // it.
    std::lock_guard<std::mutex> lock(reader->mutex);
    reader->stop.store(true);
  }
  reader->cv.notify_all();
}
