// The built vorprov in a private mount namespace: /etc is an overlay that the test fills,
// and "reboot" is a recording stand-in both first on PATH and bound over the system's own
// reboot program, so no run can reboot the machine.
#include <gtest/gtest.h>


#include <filesystem>

#include "common/process.h"
#include "prov_helpers.h"
#include "tempfix/mount_ns.h"
#include "tempfix/temp_fixture.h"
#include "vorprov/vorprov.h"

using namespace std::chrono_literals;

namespace {

// Runs the program $1 times ($2), a recording stand-in bound over the reboot program, then
// copies the overlay's upper layer of /etc out to <work>/etc.
const char* kHarness = R"SH(
bin=$1; runs=$2
real=$(readlink -f "$(command -v reboot || echo /usr/sbin/reboot)")
overlay etc "$work/etc-in"
if [ -e "$real" ]; then mount --bind "$work/bin/reboot" "$real" || exit 94; fi
for i in $(seq "$runs"); do
  PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" "$bin" >>"$work/stdout" 2>>"$work/stderr"
  echo "run $i: $?" >>"$work/calls"
done
cp -a "$mnt/etc-upper/." "$work/etc/"
)SH";

TEST(VorprovCli, ANewRecordRebootsOnceAndTheNextBootChangesNothing) {
  vortest::TempDir work;
  vortest::WriteText(work / "bin/reboot", "#!/bin/bash\necho \"reboot $*\" >> '" + work.path() + "/calls'\n", 0755);
  vortest::WriteText(work / "etc-in/vor.json", R"({"area":"","role":""})");
  std::string ca = "-----BEGIN CERTIFICATE-----\nvortest\n-----END CERTIFICATE-----\n";
  vortest::WriteText(work / "etc-in/vor/provision.json.new",
                     R"({"area":"eu","role":"device","aptSource":"deb http://pkg.example/vor bookworm main",)"
                     R"("fileSha256":[")" + vorprov::FileDigest("etc/vor/ssl/ca.crt", ca) + R"("],"fileContent":[")" +
                         vorprov_test::Base64(ca) + R"("]})");
  std::filesystem::create_directories(work / "etc");
  std::string binary = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vorprov";
  auto r = vortest::RunInMountNamespace(work.path(), kHarness, {binary, "2"},
                                        vor::ProcOptions{.timeout = 60s, .input = "", .merge_stderr = true, .env = {"DEVID=7"}});
  ASSERT_TRUE(r.ok()) << r.describe() << r.out;
  EXPECT_EQ(vortest::ReadText(work / "calls"), "reboot \nrun 1: 0\nrun 2: 0\n");
  EXPECT_EQ(vortest::ReadText(work / "etc/vor/ssl/ca.crt"), ca);
  EXPECT_EQ(vortest::ReadText(work / "etc/apt/sources.list.d/tarvex.list"), "deb http://pkg.example/vor bookworm main\n");
  EXPECT_NE(vortest::ReadText(work / "etc/vor.json").find("\"area\":\"eu\""), std::string::npos);
  EXPECT_FALSE(vortest::Exists(work / "etc/vor/provision.json.new"));
  std::string log = vortest::ReadText(work / "stderr");
  EXPECT_NE(log.find("Version: 1.0.20-1"), std::string::npos) << log;
  EXPECT_NE(log.find("reboot -> <nil>[\"\"]"), std::string::npos) << log;
}

}  // namespace
