#!/usr/bin/env bash
# cloudmove-tiles across two ssh "machines": network namespaces made by the
# test, each with its own sshd on its own address, reached from a third
# namespace that runs cloudmove-tiles. Each machine runs two sshds: one sees
# this machine's files (a shared filesystem), the other lives in a mount
# namespace where the survey's folder is hidden, so that its jobs can only
# work on what --transfer sends. A third sshd on the second machine lacks rsync,
# a fourth on the first machine has a cloudmove that moves tiles otherwise, and
# an ssh that drops connections shows that no tile fails for the transport.
# Every output is compared with a single local cloudmove run.
#
# Usage: tiles_ssh_test.sh CLOUDMOVE_TILES CLOUDMOVE MAKE_SAMPLE SSHD
# Exit status 77 (skipped) where network namespaces cannot be made.
set -euo pipefail
command_under_test=$1
cloudmove=$2
make_sample=$3
sshd=$4
# The machines get an empty /root of their own: the test's folder must lie elsewhere.
export TMPDIR=/tmp
# shellcheck source=tests/tiles_support.sh
. "$(dirname "$0")/tiles_support.sh"

namespaces=()
sshd_pids=()
teardown() {
  local namespace pid
  for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for namespace in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$namespace" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for pid in "${sshd_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for namespace in "${namespaces[@]}"; do ip netns delete "$namespace" 2>/dev/null || true; done
  rm -rf "$work"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

skip() {
  echo "skipped: $1; cloudmove-tiles across machines is not tested here"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
client=cmt$$-client
ip netns add "$client" 2>"$work/err" || skip "ip netns add failed: $(cat "$work/err")"
namespaces+=("$client")

data=$work/data
ssh_dir=$work/ssh
mkdir -p "$data" "$ssh_dir" "$work/bin"
# A cloudmove at a path that every machine sees, and one that moves every
# tile a millimetre further east.
cp "$cloudmove" "$work/bin/cloudmove"
{
  printf '#!/bin/sh\n'
  # shellcheck disable=SC2016
  printf '%q "$1" "$2" "$3" "$4.001" "$5" "$6" "$7" "$8" "$9"\n' "$cloudmove"
} >"$work/bin/odd-cloudmove"
chmod +x "$work/bin/odd-cloudmove"
cloudmove=$work/bin/cloudmove
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/id"
cp "$ssh_dir/id.pub" "$ssh_dir/authorized_keys"
touch "$ssh_dir/not-a-program"

# machine N PORT NAME [hide-data] [hide-rsync] [odd-cloudmove]: an sshd for
# root, bound to the machine's address only, in a mount namespace with an empty
# /root and /run of its own, where the survey's folder or rsync may be hidden,
# or the cloudmove replaced by one that moves tiles by other numbers.
machine() {
  local n=$1 port=$2 name=$3 mounts="mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd"
  mounts+=" && mount -t tmpfs tmpfs /root"
  shift 3
  for hide in "$@"; do
    case $hide in
    hide-data) mounts+=" && mount -t tmpfs tmpfs $data" ;;
    hide-rsync) mounts+=" && mount --bind $ssh_dir/not-a-program $(command -v rsync)" ;;
    odd-cloudmove) mounts+=" && mount --bind $work/bin/odd-cloudmove $cloudmove" ;;
    esac
  done
  cat >"$ssh_dir/$name.conf" <<CONF
ListenAddress 10.213.$n.2:$port
HostKey $ssh_dir/host_key
AuthorizedKeysFile $ssh_dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
CONF
  ip netns exec "cmt$$-m$n" unshare --mount --propagation private \
    sh -c "$mounts && exec $sshd -D -e -f $ssh_dir/$name.conf" 2>"$ssh_dir/$name.log" &
  sshd_pids+=($!)
}
for n in 1 2; do
  namespace=cmt$$-m$n
  ip netns add "$namespace"
  namespaces+=("$namespace")
  ip link add "to-m$n" netns "$client" type veth peer name eth0 netns "$namespace"
  ip -n "$client" address add "10.213.$n.1/24" dev "to-m$n"
  ip -n "$client" link set "to-m$n" up
  ip -n "$namespace" address add "10.213.$n.2/24" dev eth0
  ip -n "$namespace" link set eth0 up
  ip -n "$namespace" link set lo up
  machine "$n" 22 "m$n"
  machine "$n" 2222 "m$n-own" hide-data
done
machine 2 2223 m2-bare hide-data hide-rsync
machine 1 2224 m1-odd odd-cloudmove

cat >"$ssh_dir/config" <<CONF
Host m1 m1-own m1-closed m1-odd
  HostName 10.213.1.2
Host m2 m2-own m2-bare
  HostName 10.213.2.2
Host *-own
  Port 2222
Host *-bare
  Port 2223
Host *-closed
  Port 2299
Host *-odd
  Port 2224
Host *
  User root
  IdentityFile $ssh_dir/id
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  GlobalKnownHostsFile /dev/null
  LogLevel ERROR
  BatchMode yes
  ConnectTimeout 10
CONF
ssh_command="ssh -F $ssh_dir/config"

# on HOST COMMAND...: runs a command on a machine (whose shell is bash).
on() {
  local host=$1
  shift
  timeout 30 ip netns exec "$client" ssh -F "$ssh_dir/config" "$host" "$(printf '%q ' "$@")"
}
for host in m1 m1-own m1-odd m2 m2-own m2-bare; do
  for try in $(seq 50); do
    ! on "$host" true 2>/dev/null || break
    [ "$try" -lt 50 ] || { cat "$ssh_dir"/*.log; failed "no ssh login on $host"; }
    sleep 0.2
  done
done

# run ARGS...: cloudmove-tiles from the client namespace, bounded in time so
# that the test always ends by itself and tears down what it made.
run() {
  status=0
  timeout 120 ip netns exec "$client" "$command_under_test" --ssh "$ssh_command" \
    --cloudmove "$cloudmove" "$@" >"$work/out" 2>"$work/err" || status=$?
}
# hosts MOVED: the machines of the last run's job log, sorted, one a line.
hosts() {
  cut -f 2 "$1"/.cloudmove-tiles/runs/*.joblog | tail -n +2 | LC_ALL=C sort -u
}

cd "$data"
# The folders' own names are odd too: they reach the machines in commands.
survey="the survey's \$files"
shared="moved \"shared\" \$HOME"
transferred="moved 'transferred' ü"
make_survey "$survey"
printf 'LASF' >"$survey/south/bad.las"
first_tile=$(cd "$survey" && find . -type f -printf '%P\n' | LC_ALL=C sort | head -n 1)
bad_tile="FAILED south/bad.las: $(said_of "$data/$survey/south/bad.las")"
# With --transfer, cloudmove reads the bad tile under the name it travels by.
bad_tile_sent="^FAILED south/bad\.las: cloudmove ended with status 255\( on m[12]-own\)\{0,1\} (which read the tile as [0-9]*\.las):$"
moved_but_bad="cloudmove-tiles: 14 tiles moved, 1 failed; mend them and run again with --resume-failed"

# The machines with their own filesystem cannot read this one's files: a job
# there that reads a local path fails, and the run below would show it.
check on m1 test -f "$data/$survey/$first_tile"
check on m1-own test ! -e "$data/$survey/$first_tile"
check on m2-own test ! -e "$data/$survey/$first_tile"

# A shared filesystem: the jobs run cloudmove on the real paths.
run --sshlogin 1/m1,1/m2 "$survey" "$shared" "${args[@]}"
expect 1
check [ ! -s "$work/err" ]
# (which machine took the bad tile is GNU parallel's choice)
check [ "$(output_said | sed 's/^\(FAILED .* status 255\) on m[12]:$/\1:/')" = "$bad_tile
$moved_but_bad" ]
same_as_single_runs "$survey" "$shared"
check [ "$(hosts "$shared")" = "m1
m2" ]

# Machines that do not share the files are refused up front, before a tile
# runs and before anything is written.
run --sshlogin m1-own "$survey" refused "${args[@]}"
expect 2 "" "cloudmove-tiles: m1-own: cannot see $data/$survey/$first_tile
cloudmove-tiles: a machine of --sshlogin lacks what the tiles need (above)"
check [ ! -e refused ]

# No shared filesystem: every tile is sent, moved, brought back, and the
# remote copies are removed; this machine takes tiles too.
run --transfer --sshlogin 1/m1-own,1/m2-own,1/: "$survey" "$transferred" "${args[@]}"
expect 1
check grep -q "$bad_tile_sent" "$work/out"
check [ "$(tail -n 1 "$work/out")" = "$moved_but_bad" ]
same_as_single_runs "$survey" "$transferred"
check [ "$(hosts "$transferred")" = ":
m1-own
m2-own" ]
check [ -z "$(find "$transferred/.cloudmove-tiles" -name 'work.*')" ]
check [ -z "$(on m1-own find /root -type f)" ]
check [ -z "$(on m2-own find /root -type f)" ]

# A resume over --transfer: the mended tile, an incomplete output, a new tile.
cp "$survey/north/n1.las" "$survey/south/bad.las"
truncate -s 1000 "$transferred/north/n2.las"
mkdir "$survey/west"
"$make_sample" "$survey/west/w1.las" 77 2 >/dev/null
run --resume-failed --transfer --sshlogin 1/m1-own,1/m2-own "$survey" "$transferred" "${args[@]}"
expect 0 "added since the first run: west/w1.las
cloudmove-tiles: resuming 3 of 16 tiles
cloudmove-tiles: 3 tiles moved to $data/$transferred" ""
same_as_single_runs "$survey" "$transferred"

# Connections that the machines drop on the way (as an sshd does under load)
# cost tries, never tiles: a tile that did not arrive, whose output did not
# come back, or whose job never ran, runs again.
cat >"$work/bin/dropping-ssh" <<SCRIPT
#!/bin/sh
# Drops the first two connections of each kind: the folder made for a tile,
# a tile sent, an output brought back.
case "\$*" in
*"rsync --server --sender"*) kind=return ;;
*"rsync --server"*) kind=send ;;
*"exec mkdir"*) kind=folder ;;
*) exec ssh "\$@" ;;
esac
n=\$(flock "$work/dropped.lock" sh -c 'n=\$((\$(cat "$work/dropped.\$1" 2>/dev/null || echo 0) + 1)); echo \$n >"$work/dropped.\$1"; echo \$n' - "\$kind")
if [ "\$n" -le 2 ]; then
  echo "kex_exchange_identification: Connection closed by remote host" >&2
  exit 255
fi
exec ssh "\$@"
SCRIPT
chmod +x "$work/bin/dropping-ssh"
status=0
timeout 300 ip netns exec "$client" "$command_under_test" --ssh "$work/bin/dropping-ssh -F $ssh_dir/config" \
  --cloudmove "$cloudmove" --transfer --sshlogin 2/m1-own,2/m2-own "$survey" dropped "${args[@]}" \
  >"$work/out" 2>"$work/err" || status=$?
expect 0 "cloudmove-tiles: 16 tiles moved to $data/dropped" ""
same_as_single_runs "$survey" dropped
for kind in folder send return; do
  check [ "$(cat "$work/dropped.$kind")" -gt 2 ]
done

# What the tiles need is checked on every machine, and named when missing.
needs="cloudmove-tiles: a machine of --sshlogin lacks what the tiles need (above)"
run --transfer --sshlogin m2-bare "$survey" refused "${args[@]}"
expect 2 "" "cloudmove-tiles: m2-bare: no working rsync
$needs"
mkdir bin
cp "$cloudmove" bin/cloudmove
run --transfer --sshlogin m1-own --cloudmove "$data/bin/cloudmove" "$survey" refused "${args[@]}"
expect 2
check grep -qx "cloudmove-tiles: m1-own: no working cloudmove at $data/bin/cloudmove; it said of a probe tile:" "$work/err"
check [ "$(tail -n 1 "$work/err")" = "$needs" ]
# A machine whose cloudmove runs, but moves tiles otherwise than this one's.
run --sshlogin m1,m1-odd "$survey" refused "${args[@]}"
expect 2 "" "cloudmove-tiles: m1-odd: its cloudmove at $cloudmove moves a probe tile otherwise than this machine's
$needs"
run --transfer --sshlogin m1-closed "$survey" refused "${args[@]}"
expect 2
check grep -q '^cloudmove-tiles: m1-closed: ssh: connect to host 10.213.1.2 port 2299: Connection refused$' "$work/err"
check [ "$(tail -n 1 "$work/err")" = "$needs" ]
check [ ! -e refused ]

echo "cloudmove-tiles moved a survey on two machines, with and without a shared filesystem"
