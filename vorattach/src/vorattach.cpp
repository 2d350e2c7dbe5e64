/*
 * Samples the bridge's byte counters on each pass and, on every ninth, publishes a message with
 * the bridge's address, rates and neighbours. Reporter::Pass drives both halves, which share the
 * record pub_: MeasureRate leaves the latest rates there, and PublishStep adds the rest, writes
 * the record to a file and runs mosquitto_pub on it. The hosts come from the ip command, pass
 * through ParseNeighbours and are then pinged. The counter base and the call count live outside
 * pub_, so clearing the record after a publication does not disturb them. Only the pings use extra
 * threads, and these never touch the record.
 */
#include "vorattach.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/process.h"
#include "common/system_cmd.h"

namespace vorattach {
namespace {

// Largest neighbour listing read: the listing is read whole (a few dozen hosts already
// pass 4 KiB), up to what the JSON layer reads from a file.
constexpr size_t kNeighOutputMax = JSON_FILE_BUF_SIZE;

// The match is exact and case-sensitive, so states such as FAILED or INCOMPLETE drop out.
bool kept_state(const char* s) {
  for (const char* k : {"REACHABLE", "STALE", "DELAY", "PROBE", "PERMANENT"})
    if (std::string_view(s) == k) return true;
  return false;
}

bool is_ipv4(const char* s) {
  in_addr a;
  return std::string_view(s).size() <= 15 && ::inet_pton(AF_INET, s, &a) == 1;
}

bool is_mac(std::string_view s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Positions 2, 5, 8, 11 and 14 must be colons and the rest hex digits. The cast is needed
    // because isxdigit is undefined for negative char values.
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The first number of a statistics file, modulo 2^32.  -1: the file cannot be opened;
// 0: read (`v` set) or unreadable (`v` unchanged).
int read_counter(const std::string& path, uint32_t& v) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return -1;
  unsigned long long n = 0;
  if (std::fscanf(f, "%llu", &n) == 1) v = static_cast<uint32_t>(n);
  std::fclose(f);
  return 0;
}

}  // namespace

std::string TopicFor(const char* devid) {
  if (!devid) return "";
  std::string t = std::string("local/devid/") + devid + "/msg/device/link";
  if (t.size() > 1023) t.resize(1023);
  return t;
}

// Faults have two weights: an entry of the wrong shape rejects the whole list and leaves out
// empty, while a neighbour with a missing or unsuitable address is only skipped.
int ParseNeighbours(std::string_view text, std::vector<AttachEntry>& out) {
  out.clear();
  JSONPtr root(json_parse_n(text.data(), text.size()));
  if (!root) {
    LOG_ERROR("json parse fail!!!");
    return -1;
  }
  if (!json_is_array(root.get())) return -1;
  uint32_t n = json_array_length(root.get());
  LOG_NOTICE("length %u", n);
  uint32_t beyond = 0;
  for (uint32_t i = 0; i < n; ++i) {
    JSON* e = json_array_get(root.get(), i);
    if (!json_is_object(e)) {
      LOG_NOTICE("ret111");
      out.clear();
      return -1;
    }
    JSON* state = json_object_get(e, "state");
    if (!json_is_array(state) || json_array_length(state) == 0) {
      LOG_NOTICE("ret222");
      out.clear();
      return -1;
    }
    const char* first = json_string_get(json_array_get(state, 0));
    if (!first) {
      LOG_NOTICE("ret333");
      out.clear();
      return -1;
    }
    // Tested before the addresses, so a neighbour in another state is dropped without a log line.
    if (!kept_state(first)) continue;
    const char* dst = json_string_get(json_object_get(e, "dst"));
    const char* lladdr = json_string_get(json_object_get(e, "lladdr"));
    if (!dst || !lladdr) {
      LOG_NOTICE("ret555");
      continue;
    }
    // The record holds IPv4 hosts only; an IPv6 neighbour is no overflow, just not reported.
    if (!is_ipv4(dst) || !is_mac(lladdr)) {
      LOG_NOTICE("skip neighbour %s %s: not an IPv4 host", dst, lladdr);
      continue;
    }
    // Checked after the filters, so beyond counts reportable hosts only: 130 good ones give 127
    // kept and 3 beyond.
    if (out.size() >= kMaxHosts) {
      ++beyond;
      continue;
    }
    out.push_back({dst, lladdr});
  }
  if (beyond) LOG_NOTICE("hosts beyond %u not reported: %u", kMaxHosts, beyond);
  return static_cast<int>(out.size());
}

namespace {

JSONPtr message_tree(const Pub& pub) {
  JSONPtr root(json_object_new());
  JSON* r = root.get();
  json_object_add(r, "uuid", str_to_json(pub.uuid.c_str()));
  json_object_add(r, "timestamp", u32_to_json(pub.timestamp));
  json_object_add(r, "role", str_to_json(pub.role.c_str()));
  json_object_add(r, "cmd", str_to_json(pub.cmd.c_str()));
  JSON* data = json_object_new();
  JSON* attachs = json_array_new();
  for (const auto& a : pub.attachs) {
    JSON* o = json_object_new();
    json_object_add(o, "ip", str_to_json(a.ip.c_str()));
    json_object_add(o, "mac", str_to_json(a.mac.c_str()));
    json_array_add(attachs, o);
  }
  json_object_add(data, "attachs", attachs);
  // The message carries the interface as an array, though the record holds just one.
  JSON* intfs = json_array_new();
  JSON* i = json_object_new();
  json_object_add(i, "ifname", str_to_json(pub.interface.ifname.c_str()));
  json_object_add(i, "ip", str_to_json(pub.interface.ip.c_str()));
  json_object_add(i, "type", str_to_json(pub.interface.type.c_str()));
  json_object_add(i, "upload", u32_to_json(pub.interface.upload));
  json_object_add(i, "download", u32_to_json(pub.interface.download));
  json_array_add(intfs, i);
  json_object_add(data, "interfaces", intfs);
  json_object_add(r, "data", data);
  return root;
}

}  // namespace

std::string MessageText(const Pub& pub) {
  // 127 hosts take well under 16 KiB.
  std::string buf(64 * 1024, '\0');
  if (json_print(message_tree(pub).get(), buf.data(), buf.size()) != 0) return "";
  // The buffer is filled with zeros to its full 64 KiB; cut it to the printed text.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

int BridgeAddress(const std::string& ifname, std::string& out) {
  out.clear();
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    LOG_ERROR("getifaddrs error");
    return -1;
  }
  int ret = 0;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    // An entry may have no address at all, so the null test must come before the family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || ifname != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
      LOG_NOTICE("inet_ntop null");
      out = "0.0.0.0/0";
      LOG_NOTICE("%s no ip!!!", ifname.c_str());
      // The 1 stays even if a later address prints well and replaces the text in out.
      ret = 1;
      continue;
    }
    unsigned bits = 0;
    if (a->ifa_netmask) bits = std::popcount(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    out = std::string(text) + "/" + std::to_string(bits);
  }
  ::freeifaddrs(list);
  return ret;
}

Reporter::Reporter(Settings s) : s_(std::move(s)) {
  if (!s_.unix_now) s_.unix_now = [] { return static_cast<uint32_t>(std::time(nullptr)); };
  if (!s_.sleep) s_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // Zero would keep the loop in ping_all from ever moving forward.
  if (s_.ping_parallel == 0) s_.ping_parallel = 1;
}

void Reporter::MeasureRate() {
  // Starting from the old values makes an unreadable counter look unchanged: its rate becomes 0
  // instead of a huge jump.
  uint32_t rx = prev_rx_, tx = prev_tx_;
  if (read_counter(s_.stats_dir + "/rx_bytes", rx) != 0) {
    LOG_NOTICE("open fp1 error");
    // Leaving early keeps the counters and the tick of the last good pass together, so the next
    // pass divides by the full time between them.
    return;
  }
  if (read_counter(s_.stats_dir + "/tx_bytes", tx) != 0) {
    LOG_NOTICE("open fp2 error");
    return;
  }
  tick32_t now = s_.tick();
  // A tick of 0 means no base yet, so the first pass only records one.
  if (now != 0 && prev_tick_ != 0) {
    uint32_t elapsed = now - prev_tick_;  // wrap-around difference
    if (elapsed != 0) {
      // 10000 ticks make a second: 250000 bytes in 12500 ticks give 200000 bytes per second. The
      // 32-bit subtraction survives one counter wrap, as 4294967000 to 704 is 1000 bytes, and the
      // 64-bit product cannot overflow.
      uint64_t up = static_cast<uint64_t>(static_cast<uint32_t>(tx - prev_tx_)) * 10000u / elapsed;
      uint64_t dn = static_cast<uint64_t>(static_cast<uint32_t>(rx - prev_rx_)) * 10000u / elapsed;
      // Also catches a counter that restarts: 5000000 falling to 0 within a second looks like
      // about 4.29 billion bytes. The limit keeps the casts below lossless.
      if (up > kMaxRate || dn > kMaxRate) {
        // The old base stays: the next pass measures over the longer interval.
        LOG_ERROR("delta_up or delta_dn out of range!!!");
        return;
      }
      pub_.interface.upload = static_cast<uint32_t>(up);
      pub_.interface.download = static_cast<uint32_t>(dn);
      LOG_INFO("rx:%u, tx:%u", pub_.interface.download, pub_.interface.upload);
    }
  }
  prev_rx_ = rx;
  prev_tx_ = tx;
  prev_tick_ = now;
}

// The ping results are dropped and the host list stays as it was. With the defaults, 127 hosts
// make 8 batches, the last of 15, so up to about 32 s can pass here.
void Reporter::ping_all() {
  // Side by side and bounded: a LAN of silent hosts costs one ping time, not one per host.
  const auto& hosts = pub_.attachs;
  for (size_t base = 0; base < hosts.size(); base += s_.ping_parallel) {
    size_t end = std::min(hosts.size(), base + s_.ping_parallel);
    std::vector<std::thread> batch;
    for (size_t i = base; i < end; ++i) {
      CmdArgs argv = {vordeps_bin("ping"), "-c", "1", hosts[i].ip, "-I", s_.bridge, "-W", "3"};
      LOG_NOTICE("%s", system_cmd_text(argv).c_str());
      // The thread gets its own copy of argv, since the loop's variable is gone before the ping
      // ends.
      batch.emplace_back([argv, limit = s_.ping_limit] {
        vor::ProcOptions o;
        o.timeout = limit;
        o.max_output = 4096;
        (void)vor::proc_run(argv, o);
      });
    }
    // Must come before batch is destroyed: destroying a thread that is still joinable ends the
    // process.
    for (auto& t : batch) t.join();
  }
}

int Reporter::collect_hosts() {
  std::vector<char> buf(kNeighOutputMax);
  int n = run_cmd_get_output_str(buf.data(), buf.size(),
                                 {vordeps_bin("ip"), "-j", "neighbor", "show", "dev", s_.bridge});
  if (n < 0) {
    LOG_ERROR("run_cmd_get_out_str fail!!!");
    return -1;
  }
  // A full buffer means the listing may have been cut, so it is refused rather than parsed in
  // part.
  if (static_cast<size_t>(n) >= buf.size()) {
    LOG_ERROR("neighbour list longer than %zu bytes", buf.size() - 1);
    return -1;
  }
  int count = ParseNeighbours(std::string_view(buf.data(), static_cast<size_t>(n)), pub_.attachs);
  if (count < 0) {
    pub_.attachs.clear();
    return -1;
  }
  ping_all();
  return count;
}

// The count restarts before any work, so a failed attempt is followed by the next one nine calls
// later, not at once.
bool Reporter::PublishStep() {
  if (++calls_ < 9) return false;
  calls_ = 0;
  pub_.interface.ifname = s_.bridge;
  pub_.interface.type = "bridge";
  int ret = BridgeAddress(s_.bridge, pub_.interface.ip);
  LOG_NOTICE("ret1 %d", ret);
  if (ret < 0) return true;

  pub_.timestamp = s_.unix_now();
  pub_.uuid.clear();
  {
    std::ifstream f(s_.uuid_path);
    char id[36];
    // Takes the 36 characters of the id without the newline after them. If the read fails, the
    // message goes out with an empty uuid.
    if (f.read(id, sizeof id) && f.gcount() == 36) pub_.uuid.assign(id, 36);
  }
  pub_.role = "vorattach";
  pub_.cmd = "device_link";
  // A failed host listing does not stop the message; it is sent with no hosts.
  if (collect_hosts() < 0) pub_.attachs.clear();
  LOG_NOTICE("count: %u", static_cast<unsigned>(pub_.attachs.size()));

  if (json_dump_to_file(message_tree(pub_).get(), s_.report_path.c_str()) != 0) {
    LOG_ERROR("write %s failed", s_.report_path.c_str());
  } else {
    s_.sleep(std::chrono::seconds(1));
    CmdArgs argv = {vordeps_bin("mosquitto_pub"), "-t", s_.topic, "-f", s_.report_path};
    vor::ProcResult r = vor::proc_run(argv);
    if (r.ok()) {
      LOG_INFO("run system command: %s", system_cmd_text(argv).c_str());
    } else {
      LOG_ERROR("run system command failed: %s (%s)", system_cmd_text(argv).c_str(), r.describe().c_str());
    }
  }
  // Reached after a failed write or publish too, so a lost message is not sent again.
  pub_ = Pub();
  return true;
}

// A pass lasts longer than its one-second pause when it pings and publishes; the rates stay right
// because MeasureRate divides by the measured ticks.
void Reporter::Pass() {
  MeasureRate();
  s_.sleep(std::chrono::seconds(1));
  PublishStep();
}

}  // namespace vorattach
