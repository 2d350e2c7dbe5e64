/*
 * Runs one mosquitto process per object. Start writes a configuration into the object's own
 * directory, launches the broker detached, learns its process id from the pid file and polls until
 * a TCP connection succeeds. Stop signals that process and waits for it to end; Start and the
 * destructor both call it first. The state they share is pid_, where 0 means that no process is
 * tracked and Stop has nothing to do.
 */
#include "brokerfix/broker_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.h"

namespace vortest {
namespace {

bool accepts(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Signal 0 only tests that the process exists, which a zombie still does. The state field in /proc
// tells the two apart, so a broker that has ended but was not reaped counts as gone and Stop does
// not wait for it.
bool running(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  st >> p >> comm >> state;
  return st && state != "Z";
}

}  // namespace

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. Returns 0 when
// either call fails.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

MosquittoBroker::MosquittoBroker() {
  char tmpl[] = "/tmp/vt-broker-XXXXXX";
  if (char* d = ::mkdtemp(tmpl)) dir_ = d;
}

MosquittoBroker::~MosquittoBroker() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string MosquittoBroker::log() const {
  std::ifstream f(dir_ + "/mosquitto.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// With port 0 each of the five attempts picks a new port, so losing one to another process costs a
// single attempt.
bool MosquittoBroker::Start(int port, const std::string& extra_conf) {
  Stop();
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start_once(port ? port : FreeLoopbackPort(), extra_conf)) return true;
    if (port) {
      // A fixed port (a restart): the old socket may still be closing.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return false;
}

bool MosquittoBroker::start_once(int port, const std::string& extra_conf) {
  std::string conf = dir_ + "/mosquitto.conf";
  std::string pidfile = dir_ + "/mosquitto.pid";
  // A pid file left by an earlier run would give the loop below the id of the old process.
  std::filesystem::remove(pidfile);
  {
    std::ofstream c(conf);
    c << "listener " << port << " " << host_ << "\n"
      << "allow_anonymous true\n"
      << "persistence false\n"
      << "user root\n"
      << "pid_file " << pidfile << "\n"
      << "log_dest file " << dir_ << "/mosquitto.log\n"
      << "log_type all\n"
      << extra_conf << "\n";
  }
  // "-d": the broker detaches, so the runner's call returns at once; its pid file says
  // which process to stop.
  vor::ProcOptions o;
  o.timeout = std::chrono::seconds(10);
  vor::ProcResult r = vor::proc_run({"mosquitto", "-c", conf, "-d"}, o);
  if (!r.ok()) {
    error_ = "mosquitto: " + r.describe() + " " + r.out + r.err;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // The pid file may not be there or filled yet; a failed read puts pid_ back to 0 so that the
    // next round tries again.
    if (pid_ == 0) {
      std::ifstream pf(pidfile);
      pf >> pid_;
      if (!pf) pid_ = 0;
    }
    if (pid_ > 0 && !running(pid_)) break;  // it died (port taken?)
    if (pid_ > 0 && accepts(host_, port)) {
      port_ = port;
      error_.clear();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "mosquitto did not accept connections on port " + std::to_string(port) + ": " + log();
  Stop();
  return false;
}

void MosquittoBroker::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Up to 300 waits of 10 ms, about 3 s, for a clean exit before SIGKILL.
  for (int i = 0; i < 300 && running(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running(pid_)) ::kill(pid_, SIGKILL);
  for (int i = 0; i < 300 && running(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_ = 0;
}

}  // namespace vortest
