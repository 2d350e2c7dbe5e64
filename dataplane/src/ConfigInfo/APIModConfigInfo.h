// Settings of the API module (the MQTT broker of the status report).  No file holds them:
// they are derived from the data plane's configuration at start and written to
// /run/vorbond/api_mod.json.
#pragma once

#include "ConfigInfo/VorBondConfigInfo.h"
#include "common/Type.h"
#include "common/net_utils.h"

inline constexpr uint16_t API_MQTT_BROKER_PORT = 1883;

struct APIMQTTConfigInfo {
  SockAddr broker_addr;
};

struct APIModConfigInfo {
  APIMQTTConfigInfo mqtt;
};

extern const Type g_type_APIMQTTConfigInfo;
extern const Type g_type_APIModConfigInfo;

// The broker: 127.0.0.1 port 1883, except for a client (g_agg_role) in the M42 run
// environment (g_agg_run_env), which reaches it at the LAN tun subnet's address plus the
// tunnel peer's dev_id, port 1883.
APIModConfigInfo api_mod_config_info_from_vorbond(const VorBondConfigInfo* config);
