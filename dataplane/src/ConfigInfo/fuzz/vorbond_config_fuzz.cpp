// Fuzzes the reading of /etc/vorbond.json as the daemon reads it: the file is parsed,
// repaired (vor_bond_config_info_json_try_fix, with the identity, firewall and network
// files it consults) and read strictly (vor_bond_config_info_read_file); every accepted
// record then goes to JSON and back, is validated and dumped, and its repaired tree must
// not change when repaired again.  The process runs in a network namespace of its own
// when it may (only "lo" there), so the repair's interface queries see no host interface.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "ConfigInfo/ConfigFile.h"
#include "ConfigInfo/GlobalConfigInfo.h"
#include "ConfigInfo/VorBondConfigInfo.h"
#include "ConfigInfo/VorBondConfigInfoFix.h"
#include "ConfigInfo/WansIfname.h"
#include "common/Object.h"
#include "common/json.h"
#include "common/system_info.h"

namespace {

const char* k_base = R"({"dev_id": 4,
  "lan_mod": {"lans": [{"type": "TUN", "tun": {"ifname": "tun0", "peer_ifname": "tun0p", "subnet": "172.16.0.0/16",
      "rt_table": "0x10", "fwmark": "0x10", "mtu": 1550, "is_hosted": false,
      "io": {"method": "TUN", "threads_num": 4, "buf_size": 4194304, "enable_recv_l4_checksum": false}}}]},
  "links": [{"ifname": "eth0", "layer": "L2", "enable_tunnel": true,
             "io": {"method": "XDP", "threads_num": 2, "buf_size": 4194304, "enable_recv_l4_checksum": false}}],
  "tunnel_peers": [{"dev_id": 1, "sock_addrs": [{"address": "vpn.example", "port": 8888}]}]})";

// The files the repair consults, as small fixed contents ("lo" is the one interface of the
// private namespace, so a veth of that name can host the LAN device).
const char* k_vor_json = R"({"dev_id": "0x12345678abcdbeef"})";
const char* k_firewall_json = R"({"access_control": {"IN": {"apply_op": "ALLOW", "allow_dev_ids": [3, 4]}}})";
const char* k_vorifcfg_json =
    R"({"network": {"veths": {"lo": {"address": "10.8.0.1/24", "mtu": 1400, "peer": {"name": "vor1", "mtu": 1400}}}}})";

// A file in memory, named by its /proc path.
struct MemFile {
  int fd = -1;
  std::string path;
  explicit MemFile(const char* name) {
    fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void set(const char* data, size_t n) const {
    if (ftruncate(fd, 0) != 0 || (n && pwrite(fd, data, n, 0) != static_cast<ssize_t>(n))) abort();
  }
};

MemFile* g_doc;
std::string g_firewall_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)unshare(CLONE_NEWNET);  // as root; otherwise the host's interfaces are queried (read only)
  g_system_info = {4, 1024, 2000, kernel_version_code_make(6, 1, 0)};
  g_agg_run_env = AGG_RUN_ENV_COMMON;
  vor_bond_config_worker_threads_num_set(4);
  std::memset(&g_vor_net_dev_names, 0, sizeof g_vor_net_dev_names);
  for (const char* n : {"eth0", "eth1"}) std::strcpy(g_vor_net_dev_names.wans[g_vor_net_dev_names.wans_num++], n);
  static MemFile doc("vorbond.json"), vor("vor.json"), firewall("firewall.json"), vorifcfg("vorifcfg.json");
  vor.set(k_vor_json, std::strlen(k_vor_json));
  firewall.set(k_firewall_json, std::strlen(k_firewall_json));
  vorifcfg.set(k_vorifcfg_json, std::strlen(k_vorifcfg_json));
  g_doc = &doc;
  g_firewall_path = firewall.path;
  g_vor_bond_fix_sources.vor_json_path = vor.path;
  g_vor_bond_fix_sources.vorifcfg_path = vorifcfg.path;
  ::unsetenv("DEVID");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  // The first byte: bits 0-3 pick what the text is, a whole file (0) or one member spliced
  // into a valid document so that mutations reach the deeper records and constraints (1-9);
  // bit 4 makes the device a server; bit 5 offers the older firewall file; bit 6 gives the
  // device id through DEVID.
  const uint8_t mode = data[0];
  data++;
  size--;
  static const char* const keys[] = {"dev_id", "lan_mod", "links", "up_flow_controller", "tunnel_mod",
                                     "tunnel_peers", "endpoint", "msg_ver", "router"};
  const uint32_t k = (mode & 15u) % (std::size(keys) + 1);
  if (k == 0) {
    g_doc->set(reinterpret_cast<const char*>(data), size);
  } else {
    // An exact-size copy without terminator: the parser must stay inside it.
    std::vector<char> text(data, data + size);
    JSONPtr part(json_parse_n(text.data(), text.size()));
    if (!part) return 0;
    JSONPtr json(json_parse(k_base));
    json_delete(json_object_remove(json.get(), keys[k - 1]));
    json_object_add(json.get(), keys[k - 1], part.release());
    static std::vector<char> printed(CONFIG_READ_JSON_TEXT_SIZE);
    if (json_print(json.get(), printed.data(), printed.size()) != 0) return 0;
    g_doc->set(printed.data(), std::strlen(printed.data()));
  }
  g_agg_role = (mode & 16) ? AGG_ROLE_SERVER : AGG_ROLE_CLIENT;
  g_vor_bond_fix_sources.firewall_path = (mode & 32) ? g_firewall_path : "/nonexistent/firewall.json";
  if (mode & 64) {
    ::setenv("DEVID", "00000000000004d2", 1);
  } else {
    ::unsetenv("DEVID");
  }

  auto* info = static_cast<VorBondConfigInfo*>(std::malloc(sizeof(VorBondConfigInfo)));
  ConfigReadArg arg{g_doc->path.c_str(), vor_bond_config_info_json_try_fix, nullptr, 0};
  ConfigReadResult res;
  JSON* repaired_raw = nullptr;
  const ConfigReadStatus status = vor_bond_config_info_read_file(info, &arg, &res, &repaired_raw);
  JSONPtr repaired(repaired_raw);
  switch (status) {
    case CONFIG_READ_PARSE_FAILED:
      if (repaired || res.message != g_doc->path + " parse failed") abort();
      break;
    case CONFIG_READ_INVALID:
      if (!repaired || res.error[0] == '\0' || std::strlen(res.error) >= CONFIG_READ_ERROR_SIZE ||
          res.message.find(res.error) == std::string::npos)
        abort();
      break;
    case CONFIG_READ_OK: {
      char err[256];
      if (!repaired || !object_is_valid_with_error(info, &g_type_VorBondConfigInfo, err, sizeof err)) abort();
      JSONPtr back(object_to_json(info, &g_type_VorBondConfigInfo));
      auto* again = static_cast<VorBondConfigInfo*>(std::malloc(sizeof(VorBondConfigInfo)));
      if (object_from_json_with_error(again, &g_type_VorBondConfigInfo, back.get(), err, sizeof err) != 0) abort();
      if (!object_is_equal_with_error(info, again, &g_type_VorBondConfigInfo, err, sizeof err)) abort();
      std::free(again);
      static char dump[1 << 16];
      snprintf_object(dump, sizeof dump, info, &g_type_VorBondConfigInfo);
      // A repaired file that reads is left as it is by another repair (compared as text:
      // the tree comparison takes the first of duplicate keys for all of them).
      JSONPtr twice(json_copy_new(repaired.get()));
      vor_bond_config_info_json_try_fix(twice.get());
      static std::vector<char> once_text(CONFIG_READ_JSON_TEXT_SIZE), twice_text(CONFIG_READ_JSON_TEXT_SIZE);
      if (json_print(repaired.get(), once_text.data(), once_text.size()) == 0 &&
          (json_print(twice.get(), twice_text.data(), twice_text.size()) != 0 ||
           std::strcmp(once_text.data(), twice_text.data()) != 0))
        abort();
      break;
    }
    default:
      abort();
  }
  std::free(info);
  return 0;
}
