// The MQTT client of every management program, on libmosquitto (MQTT 3.1.1).
//
//   zumqtt::Options o;  o.client_id = o.username = "vorweb";  o.password = settings.mqtt_password;
//   zumqtt::Client c(o);
//   c.Subscribe(zuprotocol::TRaggrStatus(), 0, [](const std::string& topic, const std::string& payload) {...});
//   if (auto e = c.Start()) ZLOG_WARN("mqtt: {}", e);   // bounded wait; keeps retrying
//   c.Publish(topic, payload, 0, false);
//   c.Stop();                                           // also done by the destructor
//
// Behaviour: Start waits at most `connect_wait` for the first connection (an error of
// kind TimedOut when it did not come; the client keeps trying).  While disconnected it
// tries again every `retry` (3 s).  Every subscription is made again on every connect.
// Messages are handed to the handlers on a delivery thread of the client's own, so a slow
// handler never stops the network thread (keep-alive); at most `queue_limit` messages
// wait there, further ones are dropped and counted.  The password is never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zucore/chan.h"
#include "zucore/error.h"

struct mosquitto;
struct mosquitto_message;

namespace zumqtt {

struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string client_id;
  std::string username;
  std::string password;  // a setting of the program; never logged
  int keepalive_s = 60;
  std::chrono::milliseconds connect_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds retry{std::chrono::seconds(3)};
  size_t queue_limit = 1024;
};

// One received message.  `qos` is the QoS at which the broker delivered it: the
// publisher's, capped by the subscription's.
struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

using Handler = std::function<void(const std::string& topic, const std::string& payload)>;
using MessageHandler = std::function<void(const Message& m)>;

class Client {
 public:
  explicit Client(Options o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Registers a subscription (made now when connected, and again on every connect).
  // Messages matching several filters go to each matching handler.  Any thread.
  void Subscribe(const std::string& filter, int qos, Handler h);
  // The same, for a handler that needs the whole message (its QoS, its retained flag).
  void Subscribe(const std::string& filter, int qos, MessageHandler h);
  // Messages that match no subscription (optional).
  void SetDefaultHandler(Handler h);
  // Called on the delivery thread after every successful connect.
  void SetOnConnect(std::function<void()> f);

  // Starts the network and delivery threads and waits for the first connection.
  zu::Error Start();
  // Publishes; an error when not connected or refused by the library.  Any thread.
  zu::Error Publish(const std::string& topic, const std::string& payload, int qos = 0, bool retain = false);
  bool Connected() const { return connected_.load(); }
  // Number of connects so far and of messages dropped because the delivery queue was full.
  uint64_t Connects() const { return connects_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }
  // Disconnects and joins both threads.  Idempotent.  Not from inside a handler or the
  // on-connect callback (it would wait for its own thread).
  void Stop();

 private:
  struct Sub {
    std::string filter;
    int qos;
    MessageHandler h;
  };
  struct Item {
    bool connect_event = false;
    Message m;
  };
  static void on_connect(struct mosquitto*, void* self, int rc);
  static void on_disconnect(struct mosquitto*, void* self, int rc);
  static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* m);
  void network_loop();
  void delivery_loop();
  void resubscribe();

  Options opt_;
  struct mosquitto* m_ = nullptr;
  std::mutex mu_;  // subs_, default_, on_connect_
  std::vector<Sub> subs_;
  Handler default_;
  std::function<void()> on_connect_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> connects_{0}, dropped_{0};
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  zu::Chan<Item> queue_;
  std::thread net_, deliver_;
  bool started_ = false;
};

}  // namespace zumqtt
