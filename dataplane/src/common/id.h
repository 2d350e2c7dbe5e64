// Device ids: 1 to 65535, 0 means none.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

typedef uint16_t dev_id_t;

static inline bool dev_id_is_valid(dev_id_t id) { return id != 0; }
// A JSON number (the caller owns it).
static inline cJSON *dev_id_to_json(dev_id_t id) { return cJSON_CreateNumber((double)id); }
