// A real mosquitto broker on loopback for tests, started and stopped by the test.
//
//   vortest::MosquittoBroker broker;
//   ASSERT_TRUE(broker.Start()) << broker.error();      // a free port on 127.0.0.1
//   client.Connect("127.0.0.1", broker.port());
//   broker.Stop(); broker.Start(broker.port());          // restart on the same port
//
// Link `vortools` (include "brokerfix/broker_fixture.h").  Each broker gets its own
// temporary directory (configuration, pid and log file), removed by the destructor.
#pragma once

#include <string>

namespace vortest {

class MosquittoBroker {
 public:
  MosquittoBroker();
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker on `port` (0: a free port) and waits until it accepts
  // connections.  `extra_conf` lines are appended to its configuration (password_file,
  // ...).  False with error() on failure.
  bool Start(int port = 0, const std::string& extra_conf = "");
  // Stops it and waits until the process is gone.  Safe when not running.
  void Stop();

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& dir() const { return dir_; }  // its temporary directory
  const std::string& error() const { return error_; }
  // The broker's log so far (for failure messages).
  std::string log() const;

 private:
  bool start_once(int port, const std::string& extra_conf);
  std::string host_ = "127.0.0.1";
  std::string dir_;
  std::string error_;
  int port_ = 0;
  int pid_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace vortest
