/*
 * Work is split between two threads: the network thread drives libmosquitto, whose callbacks turn
 * connects and messages into queue items, and the delivery thread pops those items and runs the
 * handlers. mu_ guards the handler tables, while wait_mu_ and wait_cv_ serve both Start's wait for
 * a connection and the network thread's retry pause. Shutdown goes network thread, queue, delivery
 * thread, and the mosquitto handle is destroyed last.
 */
#include "zumqtt/zumqtt.h"

#include <mosquitto.h>

#include "zulog/zulog.h"

namespace zumqtt {
namespace {

void lib_init() {
  // mosquitto_lib_init is not thread-safe and clients may be built on several threads, so
  // call_once guards it.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

Client::Client(Options o) : opt_(std::move(o)), queue_(opt_.queue_limit) {
  lib_init();
  // A null id together with a clean session makes the library generate a random one. `this` comes
  // back to the static callbacks as `self`.
  m_ = mosquitto_new(opt_.client_id.empty() ? nullptr : opt_.client_id.c_str(), true, this);
  if (m_) {
    mosquitto_threaded_set(m_, true);  // published from other threads; the loop is ours
    if (!opt_.username.empty()) {
      mosquitto_username_pw_set(m_, opt_.username.c_str(), opt_.password.empty() ? nullptr : opt_.password.c_str());
    }
    mosquitto_connect_callback_set(m_, &Client::on_connect);
    mosquitto_disconnect_callback_set(m_, &Client::on_disconnect);
    mosquitto_message_callback_set(m_, &Client::on_message);
  }
}

Client::~Client() {
  // The network thread uses m_ until it is joined, so it has to end before the handle is
  // destroyed.
  Stop();
  if (m_) mosquitto_destroy(m_);
}

void Client::Subscribe(const std::string& filter, int qos, Handler h) {
  Subscribe(filter, qos, MessageHandler([h = std::move(h)](const Message& m) { h(m.topic, m.payload); }));
}

void Client::Subscribe(const std::string& filter, int qos, MessageHandler h) {
  {
    std::lock_guard<std::mutex> g(mu_);
    subs_.push_back(Sub{filter, qos, std::move(h)});
  }
  // While disconnected the entry just waits in subs_ for resubscribe(). A failed call is only
  // logged; the entry stays and is sent again at the next connect.
  if (connected_.load() && m_) {
    int rc = mosquitto_subscribe(m_, nullptr, filter.c_str(), qos);
    if (rc != MOSQ_ERR_SUCCESS) ZLOG_WARN("subscribe {}: {}", filter, mosquitto_strerror(rc));
  }
}

void Client::SetDefaultHandler(Handler h) {
  std::lock_guard<std::mutex> g(mu_);
  default_ = std::move(h);
}

void Client::SetOnConnect(std::function<void()> f) {
  std::lock_guard<std::mutex> g(mu_);
  on_connect_ = std::move(f);
}

// With a clean session the broker keeps no subscriptions from an earlier connection, so the whole
// list goes out each time. The filters are copied first so that mu_ is not held across library
// calls.
void Client::resubscribe() {
  std::vector<std::pair<std::string, int>> subs;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& s : subs_) subs.emplace_back(s.filter, s.qos);
  }
  for (const auto& [f, q] : subs) {
    int rc = mosquitto_subscribe(m_, nullptr, f.c_str(), q);
    if (rc != MOSQ_ERR_SUCCESS) ZLOG_WARN("subscribe {}: {}", f, mosquitto_strerror(rc));
  }
}

void Client::on_connect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
  if (rc != 0) {
    ZLOG_WARN("mqtt connect to {}:{} refused: {}", c->opt_.host, c->opt_.port, mosquitto_connack_string(rc));
    return;
  }
  ZLOG_INFO("mqtt connected to {}:{}", c->opt_.host, c->opt_.port);
  c->resubscribe();
  c->connects_.fetch_add(1);
  {
    // Setting the flag under wait_mu_ keeps Start from missing the notification between testing
    // its predicate and going to sleep.
    std::lock_guard<std::mutex> g(c->wait_mu_);
    c->connected_.store(true);
  }
  c->wait_cv_.notify_all();
  // The on-connect hook (the caller's resubscription and state) runs after every connect,
  // also when messages fill the queue.
  c->queue_.PushAlways(Item{true, {}});
}

void Client::on_disconnect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<Client*>(self);
  // The old value tells a lost connection from an attempt that never succeeded; only the former is
  // warned about.
  bool was = c->connected_.exchange(false);
  if (was && !c->stop_.load()) ZLOG_WARN("mqtt connection to {}:{} lost: {}", c->opt_.host, c->opt_.port, mosquitto_strerror(rc));
}

void Client::on_message(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* c = static_cast<Client*>(self);
  // The library frees the message once the callback returns, so topic and payload are copied into
  // the item.
  Item it;
  it.m.topic = m->topic ? m->topic : "";
  if (m->payload && m->payloadlen > 0) it.m.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  it.m.qos = m->qos;
  it.m.retain = m->retain;
  if (!c->queue_.TryPush(std::move(it))) {
    uint64_t n = c->dropped_.fetch_add(1) + 1;
    // True only for powers of two: n = 4 gives 4 & 3 = 0 and logs, n = 6 gives 6 & 5 = 4 and stays
    // quiet. A long overflow thus cannot flood the log.
    if ((n & (n - 1)) == 0) ZLOG_WARN("mqtt delivery queue full: {} messages dropped", n);
  }
}

zu::Error Client::Start() {
  if (!m_) return zu::Error::New("mqtt: cannot create client");
  // A further call starts no second pair of threads, it only waits again.
  if (!started_) {
    started_ = true;
    net_ = std::thread([this] { network_loop(); });
    deliver_ = std::thread([this] { delivery_loop(); });
  }
  std::unique_lock<std::mutex> g(wait_mu_);
  if (!wait_cv_.wait_for(g, opt_.connect_wait, [&] { return connected_.load(); })) {
    return zu::ErrorfKind(zu::ErrKind::TimedOut, "mqtt: not connected to {}:{} within {} ms", opt_.host, opt_.port,
                          opt_.connect_wait.count());
  }
  return {};
}

void Client::network_loop() {
  bool first = true;
  bool sock_up = false;
  auto pause = [&] {
    std::unique_lock<std::mutex> g(wait_mu_);
    wait_cv_.wait_for(g, opt_.retry, [&] { return stop_.load(); });
  };
  while (!stop_.load()) {
    if (!sock_up) {
      // The first call hands over host, port and keep-alive; mosquitto_reconnect_async reuses
      // them.
      int rc = first ? mosquitto_connect_async(m_, opt_.host.c_str(), opt_.port, opt_.keepalive_s)
                     : mosquitto_reconnect_async(m_);
      first = false;
      if (rc != MOSQ_ERR_SUCCESS) {
        ZLOG_DEBUG("mqtt connect {}:{}: {}", opt_.host, opt_.port, mosquitto_strerror(rc));
        pause();
        continue;
      }
      sock_up = true;
    }
    // Waits up to 100 ms for traffic, which bounds how long an idle loop takes to notice stop_.
    int rc = mosquitto_loop(m_, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS && !stop_.load()) {
      connected_.store(false);
      sock_up = false;
      pause();
    }
  }
  mosquitto_disconnect(m_);
  mosquitto_loop(m_, 10, 1);  // let the DISCONNECT go out
}

void Client::delivery_loop() {
  while (auto it = queue_.Pop()) {
    if (it->connect_event) {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> g(mu_);
        f = on_connect_;
      }
      if (f) f();
      continue;
    }
    std::vector<MessageHandler> hs;
    Handler fallback;
    {
      // Matching handlers are copied under mu_ and called after its release, so a handler may
      // itself call Subscribe without a deadlock.
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& s : subs_) {
        bool match = false;
        if (mosquitto_topic_matches_sub(s.filter.c_str(), it->m.topic.c_str(), &match) == MOSQ_ERR_SUCCESS && match) {
          hs.push_back(s.h);
        }
      }
      if (hs.empty()) fallback = default_;
    }
    for (auto& h : hs) h(it->m);
    if (fallback) fallback(it->m.topic, it->m.payload);
  }
}

zu::Error Client::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  if (!m_) return zu::Error::New("mqtt: no client");
  if (!connected_.load()) return zu::Error::New("mqtt: not connected");
  // Success means that the library accepted the message, not that the broker has it.
  int rc = mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return zu::Error::New(fmt::format("mqtt publish {}: {}", topic, mosquitto_strerror(rc)));
  return {};
}

void Client::Stop() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> g(wait_mu_);
    stop_.store(true);
  }
  wait_cv_.notify_all();
  // With the network thread joined first, no callback can push once queue_ is closed. The delivery
  // thread then works off what is left and ends.
  if (net_.joinable()) net_.join();
  queue_.Close();
  if (deliver_.joinable()) deliver_.join();
  connected_.store(false);
  started_ = false;
}

}  // namespace zumqtt
