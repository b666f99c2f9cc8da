#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on a seed corpus written by the
# project's own LAS writer. Any finding ends the script with a failure; the
# inputs that made a target fail are kept in BUILD_DIR/crashes/TARGET/ (emptied
# at the start of each run) and listed at the end with the command that
# replays each.
#
# Usage: tests/fuzz/run_fuzzers.sh BUILD_DIR [SECONDS_EACH [SEED]]
set -euo pipefail
build=$1
seconds=${2:-30}
seed=${3:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets' scratch files (fuzz_support.h) go to memory where it can take
# them: a completed run syncs its output to the disk, which on tmpfs costs
# nothing, and on a disk would cost each input a few milliseconds.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
crashes=$build/crashes
rm -rf "$crashes"

"$build/tests/fuzz/make_seeds" "$work/corpus"
status=0
for target in "$build"/tests/fuzz/fuzz_*; do
  name=$(basename "$target")
  mkdir -p "$work/corpus/$name" "$crashes/$name"
  echo "== $name: ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -seed="$seed" -print_final_stats=1 \
      -artifact_prefix="$crashes/$name/" "$work/corpus/$name" >"$work/$name.log" 2>&1; then
    echo "$name found a fault:"
    tail -n 40 "$work/$name.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/$name.log" || true
  fi
done
if [ $status -ne 0 ]; then
  echo "== inputs that made a target fail, kept in $crashes:"
  for input in "$crashes"/*/*; do
    [ -e "$input" ] || continue
    echo "$(wc -c <"$input") bytes: $build/tests/fuzz/$(basename "$(dirname "$input")") $input"
  done
fi
exit $status
