#!/usr/bin/env bash
# cloudmove-tiles as a Slurm job array, on a one-node cluster that the test
# starts on this machine (munged, slurmctld and slurmd, with their key, config
# and state in the test's folder, and plugins that need no cgroups). The job
# script is the one the README shows, taken from the README itself: submitted
# once, it moves the survey like a single run; submitted again after one of its
# tasks was cancelled mid-way, with --resume-failed, it completes the survey.
#
# Usage: tiles_slurm_test.sh CLOUDMOVE_TILES CLOUDMOVE MAKE_SAMPLE README
# Exit status 77 (skipped) where the machine cannot start the daemons.
set -euo pipefail
command_under_test=$1
cloudmove=$2
make_sample=$3
readme=$4
# shellcheck source=tests/tiles_support.sh
. "$(dirname "$0")/tiles_support.sh"

daemons=()
teardown() {
  local pid try
  if [ ${#daemons[@]} -gt 0 ]; then
    # The jobs first, while the daemons that run them are still there.
    scancel --user="$(id -un)" >/dev/null 2>&1 || true
    for try in $(seq 60); do
      [ -n "$(squeue -h -o %i 2>/dev/null)" ] || break
      sleep 0.5
    done
  fi
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

skip() {
  echo "skipped: $1; cloudmove-tiles under Slurm is not tested here"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "slurmd runs jobs as root only here, and this is not root"
PATH=$PATH:/usr/sbin:/sbin
for program in munged slurmctld slurmd sbatch squeue scancel sinfo; do
  command -v "$program" >/dev/null || skip "no $program (Debian: slurm-wlm munge)"
done

# The job script, exactly as the README shows it: the sh block with #SBATCH lines.
cd "$work"
awk '/^```sh$/ { block = ""; inside = 1; next }
  /^```$/ && inside { inside = 0; if (block ~ /\n#SBATCH --array=/) { printf "%s", block; exit } next }
  inside { block = block $0 "\n" }' "$readme" >tiles.sh
grep -q '^#SBATCH --array=' tiles.sh || failed "no Slurm job script in $readme"

# Two free ports for the daemons.
port=$((20000 + $$ % 20000))
while [ -n "$(ss -Htan "( sport = :$port or sport = :$((port + 1)) )")" ]; do port=$((port + 2)); done

mkdir -m 700 munge
mkdir state spool log
head -c 1024 /dev/urandom >munge/munge.key
chmod 400 munge/munge.key
node=$(hostname -s)
cat >slurm.conf <<CONF
ClusterName=tiles
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
# The next task of an array starts as soon as the last one ends.
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
NodeName=$node NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=tiles Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$work/slurm.conf

munged -F --force --socket="$work/munge/socket" --key-file="$work/munge/munge.key" \
  --pid-file="$work/munge/pid" --seed-file="$work/munge/seed" --log-file="$work/log/munged.log" \
  >log/munged.out 2>&1 &
daemons+=($!)
for try in $(seq 50); do
  [ ! -S munge/socket ] || break
  sleep 0.1
done
[ -S munge/socket ] || skip "munged did not start: $(cat log/munged.out log/munged.log 2>/dev/null)"
slurmctld -D -f "$SLURM_CONF" >log/slurmctld.out 2>&1 &
daemons+=($!)
slurmd -D -f "$SLURM_CONF" >log/slurmd.out 2>&1 &
daemons+=($!)
for try in $(seq 120); do
  [ "$(sinfo -h -o %T 2>/dev/null)" != idle ] || break
  [ "$try" -lt 120 ] || skip "the cluster did not come up: $(tail -n 5 log/*)"
  sleep 0.5
done

# The survey beside the job script, as the README has it, and a single run to
# compare with.
# (two trees of tiles, so that some task has several)
make_survey survey
make_survey survey/more
PATH=$(dirname "$command_under_test"):$PATH
check cloudmove-tiles survey single "${args[@]}" >/dev/null
# every_output_as_single_run: each tile below moved equals the single run's.
every_output_as_single_run() {
  local tile
  while IFS= read -r tile; do
    cmp -s "single/$tile" "moved/$tile" || failed "moved/$tile differs from a single run's output"
  done < <(cd survey && find . -type f -printf '%P\n')
}
# array_ends JOB: waits until no task of the job is left.
array_ends() {
  local try
  for try in $(seq 1200); do
    [ -n "$(squeue -h -j "$1" -o %i 2>/dev/null)" ] || return 0
    sleep 0.5
  done
  failed "the job array $1 did not end"
}
# array_succeeds ARGS...: submits the job script with ARGS, waits until the
# array ends, and sets job; every task must have ended with exit status 0.
array_succeeds() {
  job=$(sbatch --parsable tiles.sh "$@") || failed "sbatch tiles.sh $*"
  array_ends "$job"
  scontrol -o show job "$job" >"$work/out"
  [ -s "$work/out" ] || failed "no task of sbatch tiles.sh $* is known"
  [ "$(grep -c 'JobState=COMPLETED .*ExitCode=0:0' "$work/out")" -eq "$(grep -c . "$work/out")" ] ||
    failed "a task of sbatch tiles.sh $* failed"
}

# The array moves every tile once, like the single run.
array_succeeds
every_output_as_single_run
tiles=$(cd survey && find . -type f | wc -l)
check [ "$(cat moved/.cloudmove-tiles/runs/*.results | grep -c $'^moved\t')" -eq "$tiles" ]

# Again into an empty folder, with a cloudmove that takes two seconds a tile;
# the task with the most tiles is cancelled while it moves them, and the survey
# is left incomplete.
busiest=$(grep -H 'tiles moved to' slurm-"${job}"_*.out | sed 's/^slurm-[0-9]*_\([0-9]*\)\.out:.*: \([0-9]*\) tiles moved.*/\2 \1/' |
  sort -n | tail -n 1 | cut -d ' ' -f 2)
[ -n "$busiest" ] || failed "no task of job $job moved tiles"
rm -rf moved slurm-*.out
# shellcheck disable=SC2016
{
  printf '#!/bin/sh\n'
  printf 'case $3 in %q/moved/*) sleep 2 ;; esac\n' "$work"
  printf 'exec %q "$@"\n' "$cloudmove"
} >slow-cloudmove
chmod +x slow-cloudmove
job=$(sbatch --parsable tiles.sh --cloudmove "$work/slow-cloudmove")
for try in $(seq 1200); do
  [ "$(squeue -h -j "${job}_$busiest" -o %T 2>/dev/null)" != RUNNING ] || break
  [ "$try" -lt 1200 ] || failed "task $busiest of job $job never ran"
  sleep 0.25
done
sleep 1
check scancel "${job}_$busiest"
array_ends "$job"
missing=0
while IFS= read -r tile; do
  [ -e "moved/$tile" ] || missing=$((missing + 1))
done < <(cd survey && find . -type f -printf '%P\n')
[ "$missing" -gt 0 ] || failed "the cancelled task $busiest had moved all its tiles"

# The same script with --resume-failed completes the survey.
array_succeeds --resume-failed
check grep -q "^cloudmove-tiles: shard $busiest/[0-9]*: resuming $missing of " "slurm-${job}_$busiest.out"
every_output_as_single_run

echo "cloudmove-tiles moved a survey as a Slurm job array, and resumed it after a cancelled task"
