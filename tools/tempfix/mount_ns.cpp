#include "tempfix/mount_ns.h"

namespace vortest {
namespace {

// The outer shell hands the work folder, the script and its arguments to a shell in a new
// mount namespace, which defines `overlay` and then runs the script.
const char kOuter[] = R"SH(
set -u
exec unshare -m --propagation private bash -c '
set -u
work=$1; script=$2; shift 2
mnt=$work/mnt
mkdir -p "$mnt" && mount -t tmpfs tmpfs "$mnt" || exit 91
overlay() {
  mkdir -p "$mnt/$1-upper" "$mnt/$1-work"
  if [ -d "$2" ]; then cp -a "$2/." "$mnt/$1-upper/" || exit 92; fi
  mount -t overlay overlay -o "lowerdir=/$1,upperdir=$mnt/$1-upper,workdir=$mnt/$1-work" "/$1" || exit 93
}
eval "$script"
exit 0
' inner "$@"
)SH";

}  // namespace

vor::ProcResult RunInMountNamespace(const std::string& work, const std::string& script,
                                    const std::vector<std::string>& args, vor::ProcOptions opt) {
  std::vector<std::string> argv = {"bash", "-c", kOuter, "harness", work, script};
  argv.insert(argv.end(), args.begin(), args.end());
  return vor::proc_run(argv, opt);
}

}  // namespace vortest
