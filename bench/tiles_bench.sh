#!/usr/bin/env bash
# Throughput of cloudmove-tiles against GNU parallel running cp on the same
# tiles, and against GNU parallel running cloudmove itself on them (the floor
# of cloudmove-tiles: what it adds is the survey's bookkeeping and checks),
# and its wall time against the floor followed by one sync (what a durable
# survey costs at least: cloudmove-tiles syncs its outputs before they take
# their names). The four alternate round by round, each writing new outputs
# into an empty folder, page cache warm; a ratio is a throughput over cp's
# (or the floor's) in the same round: 1.0 moves the survey as fast as copying
# it. The last column is the processor time of cloudmove-tiles and everything
# it starts over that of the floor: what the survey's bookkeeping costs, which
# a busy machine blurs less than wall time.
#
# Usage: tiles_bench.sh [--tiles N] [--mb MB] [--rounds R] [--jobs "1 2 3 4"] [--dir DIR] BUILD_DIR
#   BUILD_DIR: a build folder (cmake --preset default or bench) holding
#   cloudmove/cloudmove-tiles, cloudmove/cloudmove and examples/make_sample.
set -euo pipefail

tiles=64
mb=20
rounds=5
jobs_list="1 2 3 4"
dir=${TMPDIR:-/tmp}
while [ $# -gt 1 ]; do
  case $1 in
  --tiles) tiles=$2 ;;
  --mb) mb=$2 ;;
  --rounds) rounds=$2 ;;
  --jobs) jobs_list=$2 ;;
  --dir) dir=$2 ;;
  *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
[ $# -eq 1 ] || { sed -n '2,12s/^# \{0,1\}//p' "$0" >&2; exit 2; }
build=$1
for program in cloudmove/cloudmove-tiles cloudmove/cloudmove examples/make_sample; do
  [ -x "$build/$program" ] || { echo "no $build/$program: build first" >&2; exit 2; }
done
command -v parallel >/dev/null || { echo "GNU parallel is needed" >&2; exit 2; }

work=$(mktemp -d "$dir/tiles-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PARALLEL_HOME=$work/parallel
mkdir -p "$PARALLEL_HOME" "$work/survey"

# One tile of point format 3 (34-byte records) and copies of it: the speed of
# a tile does not depend on its points.
points=$((mb * 1000000 / 34))
"$build/examples/make_sample" "$work/survey/tile0001.las" "$points" 3 >/dev/null
for ((i = 2; i <= tiles; i++)); do
  cp "$work/survey/tile0001.las" "$(printf '%s/survey/tile%04d.las' "$work" "$i")"
done
echo "$tiles tiles of $(($(stat -c %s "$work/survey/tile0001.las") / 1000000)) MB," \
  "$rounds rounds, $(nproc) cores; medians of the seconds and of the ratios per round"

# seconds COMMAND...: runs it with its output thrown away, and prints its wall
# time and the processor time of it and all its descendants.
seconds() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>"$work/stderr"; } 2>"$work/time" ||
    { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time"
}
median() {
  sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

copy() {
  parallel --will-cite -j "$1" cp {} "$work/out/" ::: "$work"/survey/*.las
}
floor() {
  parallel --will-cite -j "$1" "$build/cloudmove/cloudmove" {} "$work/out/{/}" \
    100 -50 2.5 30 512330 5403230 ::: "$work"/survey/*.las
}
floor_synced() {
  floor "$1" && sync
}
move() {
  "$build/cloudmove/cloudmove-tiles" -j "$1" "$work/survey" "$work/out" 100 -50 2.5 30 512330 5403230
}
# timed COMMAND JOBS: the seconds of one run into an empty output folder.
timed() {
  rm -rf "$work/out" && mkdir "$work/out" && sync
  seconds "$@"
}

timed copy 2 >/dev/null # warms the page cache
printf '%-3s %8s %11s %14s %17s %17s %9s %17s %23s\n' -j "cp (s)" "floor (s)" "floor+sync (s)" \
  "cloudmove-tiles" "throughput / cp" "/ floor" "wall / floor+sync" "processor time / floor"
for jobs in $jobs_list; do
  : >"$work/times"
  for ((round = 1; round <= rounds; round++)); do
    c=$(timed copy "$jobs")
    f=$(timed floor "$jobs")
    s=$(timed floor_synced "$jobs")
    t=$(timed move "$jobs")
    # wall and processor seconds of cp, the floor, the floor and a sync, and
    # cloudmove-tiles
    echo "$c $f $s $t" |
      awk '{ print $1, $3, $5, $7, $1 / $7, $3 / $7, $7 / $5, $8 / $4 }' >>"$work/times"
  done
  # field N: the median of the Nth figure of the rounds.
  field() { awk -v n="$1" '{ print $n }' "$work/times" | median; }
  # and the range of the round-by-round ratio N
  range() { awk -v n="$1" '{ print $n }' "$work/times" | sort -g | sed -n '1p;$p' | paste -sd- ; }
  printf '%-3s %8s %11s %14s %17s %16sx %8sx %16sx %22sx\n' "$jobs" "$(field 1)" "$(field 2)" \
    "$(field 3)" "$(field 4)" "$(field 5)" "$(field 6)" "$(field 7)" "$(field 8)"
  printf '%-3s %8s %11s %14s %17s %17s %9s %17s %23s\n' "" "" "" "" "range:" "$(range 5)" \
    "$(range 6)" "$(range 7)" "$(range 8)"
done
