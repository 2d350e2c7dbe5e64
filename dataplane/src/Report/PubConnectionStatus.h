// PubConnectionStatus: the data plane's status report.  A thread of its own connects to the
// device's MQTT broker with libmosquitto (client id "vorbond", clean session, keepalive 30 s,
// no credentials, QoS 0, not retained), reads the tunnel status board and publishes one JSON
// report every 10 s on "local/devid/<DEVID>/report/aggr/status" (client) or
// "local/aggid/<DEVID>/report/aggr/status" (server).  Any client failure is answered by a
// full clean-up and a new attempt.
//
// Threads: the report thread and libmosquitto's network thread; the board is read through
// its synchronous query (not from the bus worker).
#pragma once

#include <cstdint>
#include <string>

#include "common/id.h"

struct APIModConfigInfo;
struct TunnelModStatus;

inline constexpr uint32_t MQTT_REPORT_PEERS_MAX = 1024;
inline constexpr uint32_t MQTT_REPORT_TUNNELS_MAX = 32;
inline constexpr uint32_t MQTT_REPORT_BUF_SIZE = 2001000;

enum MqttState : int8_t { MQTT_INIT = 0, MQTT_PUBLISH = 1 };

struct SignlePeerStatusTunnel {
  uint32_t tunnel_id;
  char ifname[16];
  bool is_sendable;
  uint32_t rtt_ms;
};

// One peer in the report.
struct SignlePeerStatus {
  dev_id_t dev_id;
  uint32_t tunnels_num;  // entries in `tunnels` (the board's surplus beyond 32 is left out)
  bool is_sendable;
  SignlePeerStatusTunnel tunnels[MQTT_REPORT_TUNNELS_MAX];
};

struct MqttPubOptions {
  std::string addr = "127.0.0.1";
  int port = 1883;
  int keepalive = 30;
  uint32_t report_interval_ms = 10000;
  uint32_t retry_interval_ms = 2000;
  // Without DEVID the thread logs once and retries at this slower pace.
  uint32_t devid_retry_interval_ms = 30000;
  uint32_t buf_size = MQTT_REPORT_BUF_SIZE;
  // Environment lookups (tests hand their own); null: getenv.
  const char* (*getenv_fn)(const char* name) = nullptr;
};

struct MqttPubCounters {
  uint64_t published;
  uint64_t publish_failed;
  uint64_t too_large;  // reports that did not fit the buffer: not sent
  uint64_t connects;
  uint64_t devid_missing;
};

// Daemon start: stores the broker from the API module's settings and starts the thread.
// Always 0 (a thread that cannot start is logged).
int mqtt_publish_init(const APIModConfigInfo* config);
// The same with explicit options (tests).
int mqtt_publish_start(const MqttPubOptions& options);
// Stops the thread (wakes its waits, joins it) and cleans the client up.  Daemon shutdown.
void mqtt_publish_stop();
MqttPubCounters mqtt_publish_counters();

// "local/devid/%s/report/aggr/status" (client) or "local/aggid/%s/..." (server); -1 when
// `devid` is null.
int combine_topic_str(char* topic, size_t n, bool is_client, const char* devid);
// The RTT of a report: microseconds rounded up to milliseconds.
uint32_t mqtt_rtt_ms(uint32_t rtt_us);
// Fills `peers` (MQTT_REPORT_PEERS_MAX records, zeroed by the caller) from the board; runs
// on the bus worker during the query.
void visit_tunnel_mod_status2(SignlePeerStatus* peers, TunnelModStatus* board);
// Prints one report into `buf` (formatted JSON, keys in the report's order); the peer list
// ends at the first peer without tunnels.  Returns the text length, or -1 when the report
// does not fit `size` (then `buf` holds an empty text and nothing must be sent).
int mqtt_report_print(char* buf, size_t size, const SignlePeerStatus* peers, const char* uuid, uint32_t timestamp,
                      const char* model, bool is_server, uint32_t* peer_count);
