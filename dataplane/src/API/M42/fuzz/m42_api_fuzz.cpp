// Fuzzes the UDP configuration API's request handling from a loopback sender: header,
// validation and every handler, on a configuration file in a temporary directory (the
// status query, which needs the running message bus, is skipped).
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "API/M42/M42Api.h"
#include "ConfigInfo/VorBondConfigInfo.h"

namespace {

std::string g_dir;
std::string g_path;
std::string g_vorifcfg;
const char* kDoc =
    R"({"dev_id": 7, "links": [{"ifname": "giEth1", "enable_tunnel": true}, {"ifname": "giEth2", "enable_tunnel": false}],)"
    R"( "tunnel_peers": [{"dev_id": 9, "sock_addrs": [{"address": "10.0.0.1", "port": 8888}, {"address": "h", "port": 1}]}]})";

void setup() {
  char tmpl[] = "/tmp/m42-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  g_path = g_dir + "/vorbond.json";
  g_vorifcfg = g_dir + "/vorifcfg.json";
  vor_bond_config_worker_threads_num_set(4);
  M42ApiConfig c;
  c.config_path = g_path.c_str();
  c.vorifcfg_path = g_vorifcfg.c_str();
  c.config_min_interval_ms = 0;
  c.local_dev_id = 7;
  c.remote_dev_id = 9;
  c.shutdown_request = [](void*) {};
  m42_api_config_set(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (setup(), true);
  (void)once;
  if (size > M42_API_RECV_SIZE) return 0;
  if (size >= 4 && data[2] == OP_QUERY && data[3] == CLIENT_STATUS_QUERY) return 0;
  FILE* f = fopen(g_path.c_str(), "w");
  if (f == nullptr) abort();
  fputs(kDoc, f);
  fclose(f);
  // An exact-size copy, so that any read past the datagram is caught.
  std::vector<uint8_t> msg(data, data + size);
  struct sockaddr_in from {};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  m42_api_handle_datagram(-1, msg.data(), static_cast<uint32_t>(msg.size()), &from, 1);
  return 0;
}
