// The forwarding table file /var/vor/fib.json: which device behind the tunnels serves which
// IPv4 subnet.  The "fib" thread reads it every 3 s: repair and upgrade to the current
// form ({"items": [...]} with "subnet": "a.b.c.d/len"), strict read, drop what routes to
// the device itself and subnets listed more than once, write the effective copy
// /run/vorbond/fib.json (atomically), and hand the items to the router.  Items that left
// the file since the last good pass are taken out of the router again.
//
// Accepted forms: table 1 {"items": [item 2...]}, table 0 {"routes": [item 1...]} (what the
// management side and the synchronisation write), items 2 {"type", payload, "subnet":
// "a.b.c.d/len"}, 1 {"type", payload, "subnet_ip", "netmask_len"}, 0 {"type", payload,
// "subnet": "a.b.c.d", "netmask": len}; "dev" is read as "DEV".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/FormatConverter.h"
#include "common/Type.h"
#include "common/id.h"
#include "common/net_utils.h"

inline constexpr const char* VOR_FIB_PATH = "/var/vor/fib.json";
inline constexpr const char* VOR_FIB_EFFECTIVE_PATH = "/run/vorbond/fib.json";
inline constexpr uint32_t VOR_FIB_ITEMS_MAX = 256;
inline constexpr uint32_t VOR_FIB_DEV_IDS_MAX = 256;

enum VorFIBItemType : int32_t {
  VOR_FIB_TUN = 0,        // the destination device is the host part of the address
  VOR_FIB_DEV = 1,        // one destination device
  VOR_FIB_MULTICAST = 2,  // a copy to each listed device
};
inline constexpr uint32_t VOR_FIB_ITEM_TYPE_NUM = 3;

struct VorFIBItem {
  VorFIBItemType type;
  union {
    dev_id_t dev_id;  // DEV
    struct {          // MULTICAST
      dev_id_t dev_ids[VOR_FIB_DEV_IDS_MAX];
      uint32_t dev_ids_num;
    };
  };
  SubNet subnet;
};

struct VorFIB {
  VorFIBItem items[VOR_FIB_ITEMS_MAX];
  uint32_t items_num;
};

extern const Type g_type_VorFIBItemType;
extern const Type g_type_VorFIBItem;
extern const Type g_type_VorFIB;
// MULTICAST items only: "invalid multicast address %s", "expected .dev_ids[%u] != .dev_ids[%u]".
bool g_type_VorFIBItem_fields_constraint(const void* object, char* error_str, uint32_t n);

extern const FormatConverter g_format_converter_VorFIB;      // table versions 0 to 1
extern const FormatConverter g_format_converter_VorFIBItem;  // item versions 0 to 2
bool g_format_converter_VorFIB_is_format(const JSON* json, uint32_t ver);
int g_format_converter_VorFIB_upgrade(JSON* json, uint32_t ver);
int g_format_converter_VorFIB_downgrade(JSON* json, uint32_t ver);
bool g_format_converter_VorFIBItem_is_format(const JSON* json, uint32_t ver);
int g_format_converter_VorFIBItem_upgrade(JSON* json, uint32_t ver);
int g_format_converter_VorFIBItem_downgrade(JSON* json, uint32_t ver);

void vor_fib_item_json_try_fix(JSON* json);
void vor_fib_json_try_fix(JSON* json);

// Drops what concerns the device itself (DEV items to it; it leaves MULTICAST lists) and
// every subnet listed more than once, keeping the order of the rest.
void vor_fib_drop_self_and_conflicts(VorFIB* fib, dev_id_t own);

struct VorRouter;

// The reader behind the "fib" thread.  The router may be null (tests of the file alone).
struct VorFIBReader {
  dev_id_t dev_id;
  VorRouter* router;
  std::string path = VOR_FIB_PATH;
  std::string effective_path = VOR_FIB_EFFECTIVE_PATH;
  std::vector<VorFIBItem> last;  // what the last good pass handed to the router
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
};

enum VorFIBPassResult {
  VOR_FIB_PASS_OK = 0,
  VOR_FIB_PASS_MISSING = 1,  // absent or not JSON: effective copy removed, routes kept
  VOR_FIB_PASS_INVALID = 2,  // strict read failed: repaired JSON written, routes kept
};

// One pass.  `out` (may be null) receives the effective table.
VorFIBPassResult vor_fib_read_pass(VorFIBReader* reader, VorFIB* out = nullptr);
// The thread body: names the thread "fib", runs a pass every `period_ms` until `stop`.
void fib_proc(VorFIBReader* reader, uint32_t period_ms = 3000);
// Asks fib_proc to return at once.
void vor_fib_reader_stop(VorFIBReader* reader);
