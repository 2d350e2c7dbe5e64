// Runs the built vorbond inside the caller's network namespace with /etc overlaid and /var
// and /run bound to a work tree, in a private mount namespace of its own:
//   ip netns exec <ns> bash -c kVorbondHarness harness <work> <vorbond> <signal> [hold]
#pragma once

// $1 work tree, $2 the daemon, $3 the signal to end it with, $4 (optional) at most this many
// seconds to keep it running until the file <work>/stop appears.  Files under <work>/etc are
// laid over /etc (a file named "<x>.absent" hides <x>); <work>/var and <work>/run take the
// places of /var and /run.  While the daemon runs, the namespace's state goes to
// <work>/running; its exit status to <work>/rc.
inline constexpr const char* kVorbondHarness = R"SH(
set -u
work=$1
unshare -m --propagation private bash -s "$@" <<'INNER'
set -u
work=$1; bin=$2; sig=$3; hold=${4:-0}
mnt=$work/mnt
mkdir -p "$mnt" && mount -t tmpfs tmpfs "$mnt" || exit 91
mkdir -p "$mnt/upper" "$mnt/work"
cp -a "$work/etc/." "$mnt/upper/"
find "$mnt/upper" -name '*.absent' | while read -r f; do rm "$f"; mknod "${f%.absent}" c 0 0; done
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$mnt/upper,workdir=$mnt/work" /etc || exit 92
mount --bind "$work/var" /var || exit 93
mount --bind "$work/run" /run || exit 94
"$bin" >"$work/stdout" 2>"$work/stderr" &
pid=$!
for i in $(seq 1 300); do
  grep -q 'started' /var/log/vorbond.log 2>/dev/null && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if kill -0 $pid 2>/dev/null; then
  { iptables -t mangle -S; iptables -t raw -S; ip rule show; ip -o addr show; ip -d -o link show; ip route show table all;
    echo "ip_forward=$(cat /proc/sys/net/ipv4/ip_forward)"; } >"$work/running" 2>&1
  for i in $(seq 1 $((hold * 10))); do
    [ -e "$work/stop" ] && break
    sleep 0.1
  done
  kill -"$sig" $pid
fi
wait $pid
echo $? >"$work/rc"
INNER
)SH";
