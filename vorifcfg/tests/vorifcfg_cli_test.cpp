// The vorifcfg program as built, run inside a network namespace of the test with a private
// mount namespace: /etc is an overlay whose upper layer the test fills and reads back,
// /var/log is a test directory, and PATH starts with stand-ins for systemctl, netplan,
// brctl, ethtool, ip and sync that record their arguments.  /opt/vordeps/sbin (a tmpfs)
// holds the iptables tools, so the masquerade rule lands in the namespace's nat table.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/process.h"

namespace {

std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write(const std::string& path, const std::string& text, std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, mode);
}

// Runs the program; the overlay's upper layer lives on a tmpfs and is copied back to
// <work>/etc after the run.
const char* kHarness = R"SH(
set -u
work=$1; shift
ns=vt-ifcfg-cli-$$
ip netns add "$ns" || exit 90
trap 'ip netns del "$ns"' EXIT
ip netns exec "$ns" unshare -m --propagation private bash -s "$work" "$@" <<'INNER'
set -u
work=$1; shift
mnt=$work/mnt
mkdir -p "$mnt" "$work/log" && mount -t tmpfs tmpfs "$mnt" || exit 91
mkdir -p "$mnt/upper" "$mnt/work"
cp -a "$work/etc-in/." "$mnt/upper/" || exit 92
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$mnt/upper,workdir=$mnt/work" /etc || exit 93
mount --bind "$work/log" /var/log || exit 94
mount -t tmpfs tmpfs /opt || exit 95
mkdir -p /opt/vordeps/sbin && ln -s /usr/sbin/iptables /usr/sbin/iptables-save /usr/sbin/iptables-restore /opt/vordeps/sbin/
PATH="$work/bin:/usr/bin:/bin" "$@" >"$work/stdout" 2>"$work/stderr"
echo $? >"$work/rc"
iptables -t nat -S POSTROUTING >"$work/nat" 2>&1
umount /var/log /etc
cp -a "$mnt/upper/." "$work/etc/"
umount "$mnt"
INNER
)SH";

struct Outcome {
  int rc = -1;
  std::string out;
  std::string err;
  std::vector<std::string> calls;
};

// Gives each test its own work directory. A test fills etc-in, calls run(), then looks at the
// Outcome and at what the harness left: etc holds the upper layer copied back, log is what the
// program saw as /var/log, and nat lists the POSTROUTING rules. The etc directory is not emptied
// between runs of one test, so a file from an earlier run stays until a later one overwrites it.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-ifcfg-cli-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a string literal.
    ASSERT_TRUE(mkdtemp(tmpl));
    work_ = tmpl;
    const char* bin = std::getenv("VOR_BINARY_DIR");
    binary_ = std::string(bin ? bin : ".") + "/vorifcfg/vorifcfg";
    std::filesystem::create_directories(work_ + "/etc-in");
    std::filesystem::create_directories(work_ + "/etc");
    for (const char* p : {"systemctl", "brctl", "ethtool", "ip", "sync"}) stand_in(p, "exit 0");
    write(work_ + "/etc-in/vorifcfg.json", R"({"logLevel": 5})");
  }
  void TearDown() override { std::filesystem::remove_all(work_); }

  // A recording stand-in program with the given bash body.
  void stand_in(const std::string& name, const std::string& body) {
    // The call is recorded before the body runs, so a body that exits non-zero still leaves its
    // line. ${*:+ $*} adds a space and the arguments only when there are some: a bare sync is
    // recorded as "sync", without a trailing space.
    write(work_ + "/bin/" + name, "#!/bin/bash\necho \"" + name + "${*:+ $*}\" >> '" + work_ + "/calls'\n" + body + "\n",
          std::filesystem::perms(0755));
  }
  // Input and result are separate directories: text given to etc() shows up through etc_out() only
  // after a run has copied the upper layer back.
  void etc(const std::string& rel, const std::string& text) { write(work_ + "/etc-in/" + rel, text); }
  std::string etc_out(const std::string& rel) const { return read(work_ + "/etc/" + rel); }
  bool etc_out_exists(const std::string& rel) const { return std::filesystem::exists(work_ + "/etc/" + rel); }
  // The log file's name carries the local year, and tm_year counts from 1900, so 125 gives 2025.
  std::string log() const {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return read(work_ + "/log/vorifcfg_" + std::to_string(tm.tm_year + 1900) + ".log");
  }

  // Can be called several times in one test. Each run gets a new namespace and a new upper layer
  // filled from etc-in, so what the program changed in /etc is not input for the next run; the log
  // directory is shared between runs.
  Outcome run(std::vector<std::string> args) {
    std::filesystem::remove(work_ + "/calls");
    // bash -c takes the word after the script as $0, so work_ becomes $1, and the script's shift
    // leaves the program and its arguments in "$@".
    std::vector<std::string> argv = {"bash", "-c", kHarness, "harness", work_, binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    vor::ProcOptions opt;
    opt.timeout = std::chrono::seconds(120);
    opt.merge_stderr = true;
    auto r = vor::proc_run(argv, opt);
    // This checks the harness, not the program: a failed set-up step ends it with 90 to 95. The
    // program's own status is read from the rc file, so a run that is expected to fail still
    // passes here.
    EXPECT_TRUE(r.ok()) << r.describe() << "\n" << r.out;
    Outcome out;
    out.rc = std::atoi(read(work_ + "/rc").c_str());
    out.out = read(work_ + "/stdout");
    out.err = read(work_ + "/stderr");
    std::istringstream in(read(work_ + "/calls"));
    for (std::string l; std::getline(in, l);) out.calls.push_back(l);
    return out;
  }

  std::string work_;
  std::string binary_;
};

const char* kNetworkdRecord = R"({"network": {"renderer": "networkd", "version": 2,
  "ethernets": {"eth0": {"is_wan": true, "dhcp4": true}, "eth1": {"is_wan": false}},
  "wifis": {"wlan0": {"enable": true, "access-points": {"home": {"auth": {"key-management": "psk", "password": "12345678"}}}}},
  "bridges": {"br-lan0": {"interfaces": ["eth1"], "addresses": ["192.168.1.1/24"]}}}})";

// Joins the prefix that main prints with the text of Usage(), so a change to either has to be made
// here too.
const std::string kUsage = "init failed:\nUsage:\n\tvorifcfg <generate|apply> [path.json]\n";

}  // namespace

TEST_F(CliTest, BadCommandLinesPrintTheUsage) {
  // With the program name in front, these lists have 1, 4 and 2 entries. The first two fail on the
  // count, the last on the unknown action.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"generate", "a", "b"}, {"status"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, kUsage);
  }
}

TEST_F(CliTest, MissingSettingsFailStartUp) {
  std::filesystem::remove(work_ + "/etc-in/vorifcfg.json");
  Outcome r = run({"generate"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "init failed:\nopen /etc/vorifcfg.json: no such file or directory\n");
  // null and an object without logLevel start at level 0: even the failure line is filtered.
  for (const char* settings : {"null", "{}"}) {
    etc("vorifcfg.json", settings);
    r = run({"generate"});
    // No record was supplied, so the run gets through start-up and then fails in Exec, with
    // nothing printed.
    EXPECT_EQ(r.rc, 1) << settings;
    EXPECT_EQ(r.out, "") << settings;
  }
  etc("vorifcfg.json", "{not json");
  r = run({"generate"});
  EXPECT_EQ(r.rc, 1);
  // rfind with position 0 is a starts-with test; the JSON parser's own message after the prefix is
  // left open.
  EXPECT_EQ(r.out.rfind("init failed:\n", 0), 0u) << r.out;
}

TEST_F(CliTest, VersionNeedsTheRecord) {
  Outcome r = run({"--version"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "failed:open /etc/vorifcfg/vorifcfg.json: no such file or directory\n");
  etc("vorifcfg/vorifcfg.json", kNetworkdRecord);
  // A third argument is accepted with --version too, and Exec does not use it there.
  r = run({"--version", "whatever"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "vorifcfg Version: 3.1.6-1\n");
}

TEST_F(CliTest, GenerateWritesTheUnitsAndLogsYearly) {
  etc("vorifcfg/vorifcfg.json", kNetworkdRecord);
  Outcome r = run({"generate"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  // "finished\n" is 9 characters long; only the end is compared because the log puts other text
  // before the message.
  EXPECT_EQ(r.out.substr(r.out.size() - 9), "finished\n") << r.out;
  EXPECT_NE(etc_out("systemd/network/01-vorifcfg-eth0.network").find("DHCP=ipv4"), std::string::npos);
  EXPECT_NE(etc_out("systemd/network/01-vorifcfg-eth1.network").find("Bridge=br-lan0"), std::string::npos);
  EXPECT_NE(etc_out("wpa_supplicant/wpa_supplicant-wlan0.conf").find("psk=\"12345678\""), std::string::npos);
  EXPECT_EQ(etc_out("vorifcfg/vorifcfg.json"), kNetworkdRecord);  // the record file is not rewritten
  EXPECT_TRUE(r.calls.empty() || r.calls[0].rfind("systemctl", 0) != 0) << "nothing is applied";
  EXPECT_EQ(read(work_ + "/nat"), "-P POSTROUTING ACCEPT\n-A POSTROUTING -s 192.168.1.0/24 ! -o tun0 -m comment "
                                  "--comment br-lan0_srcmasq -j MASQUERADE\n");
  std::string l = log();
  EXPECT_NE(l.find(" info "), std::string::npos) << l;
  EXPECT_NE(l.find("finished"), std::string::npos) << l;
}

// An invalid stored item (a DHCP server on a /31) is left out and reported; the rest of
// the record is still written.
TEST_F(CliTest, InvalidStoredItemIsLeftOutAndTheRestWritten) {
  etc("vorifcfg/vorifcfg.json", R"({"network": {"renderer": "networkd",
    "bridges": {"br-lan0": {"addresses": ["10.0.0.1/31"], "dhcp-server": {"enable": true}}}}})");
  Outcome r = run({"generate"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  std::string br = etc_out("systemd/network/01-vorifcfg-br-lan0.network");
  EXPECT_NE(br.find("Address=10.0.0.1/31"), std::string::npos) << br;
  EXPECT_EQ(br.find("DHCPServer"), std::string::npos) << br;
  // The report goes to stderr and leaves the exit status at 0.
  EXPECT_NE(r.err.find("when mask is 31 or 32, dhcp cannot be enable: left out"), std::string::npos) << r.err;
}

TEST_F(CliTest, ApplyReachesNetworkdAndTheServices) {
  etc("vorifcfg/vorifcfg.json", kNetworkdRecord);
  stand_in("systemctl", "[ \"$1\" = is-enabled ] && echo enabled; exit 0");
  Outcome r = run({"apply"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  // The whole list is compared, so an added, missing or reordered call fails the test. The last
  // call takes out eth0, which the record does not list among the interfaces of br-lan0.
  std::vector<std::string> want = {"systemctl restart systemd-networkd", "systemctl is-enabled vorbond.service",
                                   "systemctl restart vorbond.service", "systemctl enable wpa_supplicant@wlan0",
                                   "systemctl restart wpa_supplicant@wlan0", "sync", "brctl delif br-lan0 eth0"};
  EXPECT_EQ(r.calls, want);
}

TEST_F(CliTest, ApplyRunsEvenWhenNetplanGenerateFails) {
  etc("vorifcfg/vorifcfg.json", kNetworkdRecord);
  // Only generate fails; other netplan calls reach the final exit 0. The apply call has to follow
  // all the same, and the run has to end with status 0.
  stand_in("netplan", "[ \"$1\" = generate ] && { echo 'bad yaml'; exit 1; }; exit 0");
  Outcome r = run({"apply"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(r.calls, (std::vector<std::string>{"netplan generate", "netplan apply", "brctl delif br-lan0 eth0"}));
  EXPECT_EQ(etc_out("netplan/50-cloud-init.yaml").find("network:\n    renderer: networkd\n"), 0u);

  stand_in("netplan", "[ \"$1\" = apply ] && { echo 'no'; exit 2; }; exit 0");
  r = run({"apply"});
  EXPECT_EQ(r.rc, 1);
  // The error joins the tool's output and its status with a comma: "no" and 2 give "no,exit status
  // 2".
  EXPECT_EQ(r.out, "failed:no,exit status 2\n");
}

TEST_F(CliTest, PathArgumentReplacesTheNamedEntries) {
  etc("vorifcfg/vorifcfg.json", kNetworkdRecord);
  // Names eth1 only. The harness leaves /tmp as it is, so the program finds the file under the
  // same path.
  write(work_ + "/given.json", R"({"network": {"ethernets": {"eth1": {"is_wan": true, "addresses": ["10.5.0.1/24"]}}}})");
  Outcome r = run({"generate", work_ + "/given.json"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  std::string eth1 = etc_out("systemd/network/01-vorifcfg-eth1.network");
  EXPECT_NE(eth1.find("Address=10.5.0.1/24"), std::string::npos) << eth1;
  // The given eth1 entry wins over the stored bridge membership: br-lan0 lists eth1 in the stored
  // record, yet no Bridge= line may remain. eth0, which the given file does not name, still comes
  // from the stored record.
  EXPECT_EQ(eth1.find("Bridge="), std::string::npos) << eth1;
  EXPECT_TRUE(etc_out_exists("systemd/network/01-vorifcfg-eth0.network"));

  // The stored record is still supplied and loads first, so the error is about the given path.
  r = run({"apply", work_ + "/missing.json"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "failed:open " + work_ + "/missing.json: no such file or directory\n");
}
