/*
 * Works out where the MQTT broker is reached and describes both records to the JSON layer with
 * descriptors that add no cross-field check. The derivation reads g_agg_role and g_agg_run_env, so
 * both must be set before it runs.
 */
#include "ConfigInfo/APIModConfigInfo.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "ConfigInfo/GlobalConfigInfo.h"

namespace {
const TypeField k_api_mqtt_fields[] = {
    TYPE_FIELD_ITEM_DEF(APIMQTTConfigInfo, broker_addr, &g_type_SockAddr),
};
}  // namespace

const Type g_type_APIMQTTConfigInfo = TYPE_COMPOSITE_DEF(APIMQTTConfigInfo, k_api_mqtt_fields, type_fields_not_constraint);

namespace {
const TypeField k_api_mod_fields[] = {
    TYPE_FIELD_ITEM_DEF(APIModConfigInfo, mqtt, &g_type_APIMQTTConfigInfo),
};
}  // namespace

const Type g_type_APIModConfigInfo = TYPE_COMPOSITE_DEF(APIModConfigInfo, k_api_mod_fields, type_fields_not_constraint);

APIModConfigInfo api_mod_config_info_from_vorbond(const VorBondConfigInfo* config) {
  APIModConfigInfo info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.mqtt.broker_addr.address, "127.0.0.1");
  if (g_agg_role == AGG_ROLE_CLIENT && g_agg_run_env == AGG_RUN_ENV_M42 && config->lan_mod.lans_num > 0) {
    // Without a peer the subnet's own address stands (the strict reading lets a client
    // have none).
    uint32_t peer = config->tunnel_peers_num > 0 ? config->tunnel_peers[0].dev_id : 0;
    struct in_addr a;
    // The sum is made in host byte order so that a carry moves into the next octet: a subnet
    // address ending in .0 and peer 5 give one ending in .5.
    a.s_addr = htonl(ntohl(config->lan_mod.lans[0].tun.subnet.ip) + peer);
    inet_ntop(AF_INET, &a, info.mqtt.broker_addr.address, sizeof info.mqtt.broker_addr.address);
  }
  info.mqtt.broker_addr.port = htons(API_MQTT_BROKER_PORT);
  return info;
}
