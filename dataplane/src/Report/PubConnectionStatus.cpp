// The MQTT status report (see PubConnectionStatus.h).
#include "Report/PubConnectionStatus.h"

#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ConfigInfo/APIModConfigInfo.h"
#include "ConfigInfo/GlobalConfigInfo.h"
#include "Tunnel/TunnelModStatus.h"
#include "common/json.h"
#include "common/log.h"

namespace {

// Client state that only the worker thread touches once it runs. While mqtt_state is MQTT_PUBLISH,
// mosq is a live handle with its network loop started; in MQTT_INIT no client exists and the next
// pass builds one.
struct mqtt_pub {
  std::string addr;
  int port = 1883;
  const char* clientid = "vorbond";
  int clean_session = 1;
  int keepalive = 30;
  int8_t qos = 0;
  struct mosquitto* mosq = nullptr;
  int mid = 0;
  MqttState mqtt_state = MQTT_INIT;
};

// Atomic because the worker increments them while mqtt_publish_counters reads them from another
// thread.
struct AtomicCounters {
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> publish_failed{0};
  std::atomic<uint64_t> too_large{0};
  // Counts successful starts of an asynchronous connection, not sessions the broker has accepted.
  std::atomic<uint64_t> connects{0};
  std::atomic<uint64_t> devid_missing{0};
};

// Everything one worker thread needs, reached by it through a raw pointer. The object must
// therefore outlive the thread, and the thread must be joined before destruction, since destroying
// a joinable std::thread terminates the process.
struct Runner {
  MqttPubOptions options;
  mqtt_pub pub;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  // Set under mutex and tested by wait_ms under the same mutex.
  bool stop = false;
  AtomicCounters counters;
  // Keeps the last id read, so a failed read in combine_data_str reuses the previous one.
  char uuid[50] = "00000000-0000-0000-0000-000000000000";
};

// Guards the g_runner pointer only; the worker never takes it, and its waiting uses the Runner's
// own mutex.
std::mutex g_runner_mutex;
std::unique_ptr<Runner> g_runner;

const char* env(const Runner* r, const char* name) {
  return r->options.getenv_fn ? r->options.getenv_fn(name) : getenv(name);
}

// Waits `ms` unless stopped; true when stopped.
bool wait_ms(Runner* r, uint32_t ms) {
  // The predicate is tested before sleeping and after each wake-up, so a stop set earlier returns
  // at once and a spurious wake-up does not shorten the wait.
  std::unique_lock<std::mutex> lock(r->mutex);
  return r->cv.wait_for(lock, std::chrono::milliseconds(ms), [r] { return r->stop; });
}

// Undoes mosquitto_lib_init and whatever was built after it. The loop thread uses the handle, so
// it has to end before the handle is destroyed. Call it once per successful library init, to keep
// init and cleanup paired.
void mqtt_client_clean(mqtt_pub* p) {
  if (p->mosq != nullptr) {
    mosquitto_loop_stop(p->mosq, true);
    mosquitto_destroy(p->mosq);
    p->mosq = nullptr;
  }
  mosquitto_lib_cleanup();
}

// A value that could not be created costs the report that one key; the rest is still built.
void json_add_or_log(JSON* obj, const char* key, JSON* value, const char* what) {
  if (value == nullptr) {
    LOG_INFO("%s", what);
    return;
  }
  json_object_add(obj, key, value);
}

// One report into r's buffer; the text length or -1 (nothing to send).
int combine_data_str(Runner* r, std::vector<char>& buf, bool is_client) {
  const uint32_t timestamp = static_cast<uint32_t>(time(nullptr));
  FILE* f = fopen("/proc/sys/kernel/random/uuid", "r");
  if (f != nullptr) {
    // The initialiser zeroes all 37 bytes, so after exactly 36 characters are read the copy below
    // carries its own terminator. A short read leaves the old id untouched.
    char u[37] = "";
    if (fread(u, 1, 36, f) == 36) memcpy(r->uuid, u, 37);
    fclose(f);
  }
  LOG_DEBUG("timestamp %u", timestamp);
  // The trailing () zero-fills the array. mqtt_report_print depends on it: it gets no length and
  // stops at the first record whose tunnels_num is 0.
  std::unique_ptr<SignlePeerStatus[]> peers(new SignlePeerStatus[MQTT_REPORT_PEERS_MAX]());
  // The lambda captures nothing, so the array travels through the void* argument and is cast back
  // inside.
  tunnel_mod_status_visit(peers.get(), [](void* o, TunnelModStatus* board) {
    visit_tunnel_mod_status2(static_cast<SignlePeerStatus*>(o), board);
  });
  const char* model = env(r, "MODEL");
  uint32_t count = 0;
  int len = mqtt_report_print(buf.data(), buf.size(), peers.get(), r->uuid, timestamp, model ? model : "UNKNOWN",
                              !is_client, &count);
  LOG_INFO("item_num %u", count);
  if (len < 0) {
    r->counters.too_large++;
    LOG_ERROR("report of %u peers does not fit %zu bytes: not sent", count, buf.size());
  }
  return len;
}

// Worker loop with two states: MQTT_INIT builds the topic and the client, then falls through to
// send the first report in the same pass; MQTT_PUBLISH sends one report per interval. Each wait
// doubles as the stop check, so a stop request interrupts even a long retry delay.
void mqtt_client_thrd(Runner* r, bool is_client) {
  std::vector<char> buf(r->options.buf_size);
  mqtt_pub* p = &r->pub;
  char topic_connected[1024];
  // Limits the error to one line per unbroken run of failures, while the counter still rises on
  // every retry.
  bool devid_logged = false;
  LOG_DEBUG("is_client %u", is_client);
  while (!r->stop) {
    if (p->mqtt_state == MQTT_INIT) {
      // The topic first: without a device id there is nothing to connect for.
      if (combine_topic_str(topic_connected, sizeof topic_connected, is_client, env(r, "DEVID")) != 0) {
        r->counters.devid_missing++;
        if (!devid_logged) LOG_ERROR("combine_topic_str failed: DEVID is not set; retrying every %u ms",
                                     r->options.devid_retry_interval_ms);
        devid_logged = true;
        if (wait_ms(r, r->options.devid_retry_interval_ms)) break;
        continue;
      }
      devid_logged = false;
      int rc = mosquitto_lib_init();
      if (rc != MOSQ_ERR_SUCCESS) {
        LOG_NOTICE("mosquitto_lib_init status %u\n", rc);
        if (wait_ms(r, r->options.retry_interval_ms)) break;
        continue;
      }
      p->mosq = mosquitto_new(p->clientid, p->clean_session != 0, p);
      if (p->mosq == nullptr) {
        LOG_NOTICE("mosquitto_new failed\n");
        // There is no handle to destroy yet, so only the library init is undone.
        mosquitto_lib_cleanup();
        if (wait_ms(r, r->options.retry_interval_ms)) break;
        continue;
      }
      // Only begins the connection; the loop thread started next carries it on, so the worker does
      // not wait for the broker here.
      rc = mosquitto_connect_async(p->mosq, p->addr.c_str(), p->port, p->keepalive);
      if (rc != MOSQ_ERR_SUCCESS) {
        LOG_NOTICE("mosquitto_connect_async ret %d, errno %u: %s\n", rc, errno, strerror(errno));
        mqtt_client_clean(p);
        if (wait_ms(r, r->options.retry_interval_ms)) break;
        continue;
      }
      rc = mosquitto_loop_start(p->mosq);
      if (rc != MOSQ_ERR_SUCCESS) {
        LOG_NOTICE("mosquitto_loop_start error\n");
        mqtt_client_clean(p);
        if (wait_ms(r, r->options.retry_interval_ms)) break;
        continue;
      }
      r->counters.connects++;
      LOG_DEBUG("topic %s\n", topic_connected);
      p->mqtt_state = MQTT_PUBLISH;
    }
    const int len = combine_data_str(r, buf, is_client);
    // A report that could not be built is skipped, but the connection stays up and the normal
    // interval still applies.
    if (len >= 0) {
      LOG_DEBUG("payload %s\n", buf.data());
      int rc = mosquitto_publish(p->mosq, &p->mid, topic_connected, len, buf.data(), p->qos, false);
      if (rc != MOSQ_ERR_SUCCESS) {
        r->counters.publish_failed++;
        LOG_NOTICE("rc: %d, error: %s\n", rc, mosquitto_strerror(rc));
        // The report is dropped, not queued. The next pass reads DEVID again, creates a new client
        // and composes a fresh report.
        p->mqtt_state = MQTT_INIT;
        mqtt_client_clean(p);
        continue;
      }
      // Means the library accepted the message; at QoS 0 the broker sends no acknowledgement.
      r->counters.published++;
    }
    if (wait_ms(r, r->options.report_interval_ms)) break;
  }
  // In MQTT_INIT every failure path has already cleaned up, so only a live client needs
  // disconnecting and releasing.
  if (p->mqtt_state == MQTT_PUBLISH) {
    mosquitto_disconnect(p->mosq);
    mqtt_client_clean(p);
    p->mqtt_state = MQTT_INIT;
  }
}

}  // namespace

// Rounds up, so a nonzero time never shows as 0: 1 us gives 1, 1000 gives 1, 1500 gives 2. The
// 64-bit sum matters near the top of the range, where adding 999 in 32 bits would wrap to a tiny
// value.
uint32_t mqtt_rtt_ms(uint32_t rtt_us) { return static_cast<uint32_t>((static_cast<uint64_t>(rtt_us) + 999) / 1000); }

// Returns 0, or -1 when devid is null or the topic does not fit. For a client with devid "7" the
// topic is local/devid/7/report/aggr/status.
int combine_topic_str(char* topic, size_t n, bool is_client, const char* devid) {
  if (devid == nullptr) return -1;
  int w = snprintf(topic, n, is_client ? "local/devid/%s/report/aggr/status" : "local/aggid/%s/report/aggr/status", devid);
  // snprintf returns the length it needed without the terminator, so w equal to n already means
  // the last character was cut.
  return w < 0 || static_cast<size_t>(w) >= n ? -1 : 0;
}

// Copies the board's linked lists into fixed-size records, so printing needs no access to the
// lists. A null board leaves the records as they were. `peers` must have room for
// MQTT_REPORT_PEERS_MAX entries.
void visit_tunnel_mod_status2(SignlePeerStatus* peers, TunnelModStatus* board) {
  if (board == nullptr) return;
  uint32_t i = 0;
  struct list_head* pos;
  list_for_each(pos, &board->peers_list) {
    if (i >= MQTT_REPORT_PEERS_MAX) break;  // surplus peers are left out of the report
    auto* ps = list_entry(pos, TunnelPeerStatus, list);
    SignlePeerStatus& rec = peers[i++];
    rec.dev_id = ps->key.peer_dev_id;
    rec.is_sendable = ps->is_sendable;
    LOG_DEBUG("client[%u].tunnels_num:%u", rec.dev_id, ps->tunnels_num);
    uint32_t j = 0;
    struct list_head* tp;
    list_for_each(tp, &ps->tunnels) {
      if (j >= MQTT_REPORT_TUNNELS_MAX) break;  // and surplus tunnels
      auto* ts = list_entry(tp, TunnelStatus, list);
      SignlePeerStatusTunnel& t = rec.tunnels[j++];
      t.tunnel_id = ts->key.tunnel_id;
      snprintf(t.ifname, sizeof t.ifname, "%s", ts->ifname);
      t.is_sendable = ts->is_sendable;
      t.rtt_ms = mqtt_rtt_ms(ts->rtt_us);
    }
    // The number of tunnels copied, which can be lower than the peer's own tunnels_num once the
    // limit is reached.
    rec.tunnels_num = j;
  }
}

// Builds the JSON tree and prints it into buf; returns the text length without terminator, or -1.
// *peer_count is the number of peers put in the tree, and stays set when printing fails, so the
// caller can log it.
int mqtt_report_print(char* buf, size_t size, const SignlePeerStatus* peers, const char* uuid, uint32_t timestamp,
                      const char* model, bool is_server, uint32_t* peer_count) {
  *peer_count = 0;
  // Leaves an empty string in the buffer if the function returns before printing.
  if (size > 0) buf[0] = '\0';
  JSONPtr obj(json_object_new());
  if (!obj) {
    LOG_INFO("json_object_new is error \n");
    return -1;
  }
  json_add_or_log(obj.get(), "uuid", str_to_json(uuid), "str_to_json fail!!!");
  json_add_or_log(obj.get(), "timestamp", u32_to_json(timestamp), "u32_to_json fail!!!");
  json_add_or_log(obj.get(), "role", str_to_json("vorbond"), "str_to_json fail!!!");
  json_add_or_log(obj.get(), "cmd", str_to_json("aggr_status"), "str_to_json fail!!!");
  json_add_or_log(obj.get(), "model", str_to_json(model), "str_to_json fail!!!");
  json_add_or_log(obj.get(), "is_server", bool_to_json(is_server), "bool_to_json fail!!!");
  JSON* data = json_object_new();
  JSON* connected = json_array_new();
  for (uint32_t i = 0; i < MQTT_REPORT_PEERS_MAX && peers[i].tunnels_num != 0; i++) {
    LOG_DEBUG("ids[%u] %u", i, peers[i].dev_id);
    JSON* peer = json_object_new();
    json_object_add(peer, "dev_id", u32_to_json(peers[i].dev_id));
    json_object_add(peer, "is_sendable", bool_to_json(peers[i].is_sendable));
    JSON* tunnels = json_array_new();
    for (uint32_t j = 0; j < peers[i].tunnels_num && j < MQTT_REPORT_TUNNELS_MAX; j++) {
      const SignlePeerStatusTunnel& t = peers[i].tunnels[j];
      JSON* to = json_object_new();
      json_object_add(to, "id", u32_to_json(t.tunnel_id));
      json_object_add(to, "ifname", str_to_json(t.ifname));
      json_object_add(to, "is_sendable", bool_to_json(t.is_sendable));
      json_object_add(to, "rtt", u32_to_json(t.rtt_ms));
      json_array_add(tunnels, to);
    }
    json_object_add(peer, "tunnels", tunnels);
    json_array_add(connected, peer);
    (*peer_count)++;
  }
  json_object_add(data, "connected", connected);
  json_object_add(obj.get(), "data", data);
  // json_print leaves an empty text when the report does not fit: never a cut one.
  if (json_print(obj.get(), buf, size) != 0) return -1;
  return static_cast<int>(strlen(buf));
}

// Starts the worker unless one exists; in that case the new options are ignored until
// mqtt_publish_stop has run.
int mqtt_publish_start(const MqttPubOptions& options) {
  std::lock_guard<std::mutex> lock(g_runner_mutex);
  if (g_runner) return 0;
  auto r = std::make_unique<Runner>();
  r->options = options;
  r->pub.addr = options.addr;
  r->pub.port = options.port;
  r->pub.keepalive = options.keepalive;
  // The role is read once here and stays fixed for this worker's lifetime.
  const bool is_client = g_agg_role == AGG_ROLE_CLIENT;
  try {
    // Options are filled in before this point because the thread may read them immediately. Moving
    // the unique_ptr afterwards does not move the Runner, so the raw pointer stays valid.
    r->thread = std::thread(mqtt_client_thrd, r.get(), is_client);
  } catch (...) {
    LOG_NOTICE("thread create fail!!!");
    // g_runner is still empty here, so a later call can try again.
    return 0;
  }
  g_runner = std::move(r);
  return 0;
}

int mqtt_publish_init(const APIModConfigInfo* config) {
  MqttPubOptions o;
  o.addr = config->mqtt.broker_addr.address;
  // The configured port is in network byte order, while MqttPubOptions takes host order.
  o.port = ntohs(config->mqtt.broker_addr.port);
  return mqtt_publish_start(o);
}

// Returns once the worker has ended; does nothing when none runs. A report in progress is finished
// first. Afterwards mqtt_publish_start can create a new worker, with counters from zero.
void mqtt_publish_stop() {
  std::unique_ptr<Runner> r;
  {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    // Taking the pointer out under the lock and joining outside it keeps other callers from
    // blocking while the worker winds down.
    r = std::move(g_runner);
  }
  if (!r) return;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    // Setting the flag under the mutex prevents a lost wake-up between the worker's test of stop
    // and its sleep.
    r->stop = true;
    r->cv.notify_all();
  }
  r->thread.join();
}

MqttPubCounters mqtt_publish_counters() {
  // Held while reading so that a concurrent stop cannot free the Runner. The values are loaded one
  // by one and may be from slightly different moments.
  std::lock_guard<std::mutex> lock(g_runner_mutex);
  if (!g_runner) return MqttPubCounters{};
  const AtomicCounters& c = g_runner->counters;
  return {c.published.load(), c.publish_failed.load(), c.too_large.load(), c.connects.load(), c.devid_missing.load()};
}
