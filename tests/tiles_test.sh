#!/usr/bin/env bash
# cloudmove-tiles on this machine: refusals, a survey with a bad tile and odd
# names, resumes (a mended tile, an incomplete output, a tile that failed over a
# complete output, a tile added since), outputs checked by their size rather
# than by exit statuses, three shards, and 120 failures counted exactly on a
# terminal's progress line. Every output is compared with a single cloudmove run.
#
# Usage: tiles_test.sh CLOUDMOVE_TILES CLOUDMOVE MAKE_SAMPLE VERSION
set -euo pipefail
command_under_test=$1
cloudmove=$2
make_sample=$3
version=$4
# shellcheck source=tests/tiles_support.sh
. "$(dirname "$0")/tiles_support.sh"
trap 'rm -rf "$work"' EXIT
cd "$work"

# run ARGS...: cloudmove-tiles.
run() {
  status=0
  "$command_under_test" "$@" >out 2>err || status=$?
}

# A cloudmove that logs each tile it is given to ran, and, for the tile
# $CUT_TILE, cuts its output short ($CUT=cut), removes it ($CUT=remove) or
# writes something else there ($CUT=garble), while exiting 0.
mkdir bin
cat >bin/cloudmove <<SCRIPT
#!/usr/bin/env bash
tile=\${1#$work/*/}
[ \$# -eq 0 ] || printf '%s\n' "\$tile" >>"$work/ran"
status=0
"$cloudmove" "\$@" || status=\$?
if [ "\$tile" = "\${CUT_TILE-}" ]; then
  case \$CUT in
  cut) truncate -s -1 "\$2" ;;
  remove) rm "\$2" ;;
  garble) printf 'LASF' >"\$2" ;;
  esac
fi
exit \$status
SCRIPT
chmod +x bin/cloudmove
logged=(--cloudmove "$work/bin/cloudmove")
# ran: the tiles that the last run gave to cloudmove, sorted, one a line.
ran() {
  LC_ALL=C sort ran 2>/dev/null || true
  rm -f ran
}
# tiles_of SURVEY: its tiles, sorted, one a line.
tiles_of() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort)
}
# fingerprint: every file and folder of the test but out and err, with sizes,
# times and contents.
fingerprint() {
  find . \( -path ./out -o -path ./err \) -prune -o -printf '%p %s %T@\n' | LC_ALL=C sort
  find . \( -path ./out -o -path ./err \) -prune -o -type f -exec md5sum {} +
}

make_survey survey
printf 'LASF' >survey/south/bad.las
mkdir empty

# refused MESSAGE ARGS...: exit status 2, the message on standard error, and
# nothing written anywhere; cloudmove-tiles runs with $tools as its PATH.
tools=$PATH
refused() {
  local message=$1 before
  shift
  before=$(fingerprint)
  status=0
  PATH=$tools "$BASH" "$command_under_test" "$@" >out 2>err || status=$?
  expect 2 "" "$message"
  [ "$(fingerprint)" = "$before" ] || failed "cloudmove-tiles $* changed files"
}
refused "$("$command_under_test" --help)"
refused "cloudmove-tiles: unknown option --bogus (see --help)" --bogus survey moved "${args[@]}"
refused "cloudmove-tiles: --sshlogin needs a value (see --help)" --sshlogin
for shard in 4/3 0/3 2 1/0 x/3; do
  refused "cloudmove-tiles: --shard takes K/N with 1 <= K <= N, not $shard" \
    --shard "$shard" survey moved "${args[@]}"
done
refused "cloudmove-tiles: --transfer needs --sshlogin" --transfer survey moved "${args[@]}"
refused "cloudmove-tiles: $work/nowhere is not a folder" nowhere moved "${args[@]}"
refused "cloudmove-tiles: $work/survey/north/n1.las is not a folder" survey/north/n1.las moved "${args[@]}"
refused "cloudmove-tiles: $work/survey/north/n1.las is not a folder" survey survey/north/n1.las "${args[@]}"
refused "cloudmove-tiles: $work holds $work/survey: outputs could overwrite tiles" survey . "${args[@]}"
refused "cloudmove-tiles: $work/survey holds $work/survey: outputs could overwrite tiles" \
  survey survey/ "${args[@]}"
refused "cloudmove-tiles: no rotation and no translation: nothing to do" survey moved 0 -0 0.0 nan 5 5
refused "cloudmove-tiles: no .las file below $work/empty" empty moved "${args[@]}"
refused "cloudmove-tiles: $work/moved holds no survey manifest: nothing to resume; run without --resume-failed" \
  --resume-failed survey moved "${args[@]}"
refused "cloudmove-tiles: no working cloudmove at $work/nowhere/cloudmove (give its path with --cloudmove)" \
  --cloudmove nowhere/cloudmove survey moved "${args[@]}"
refused "cloudmove-tiles: cannot create $work/survey/north/n1.las/moved/.cloudmove-tiles" \
  survey survey/north/n1.las/moved "${args[@]}"
mkdir -p lines/a
touch "lines/a/x"$'\n'"y.las" lines/fine.las
refused "cloudmove-tiles: a line break in a/x\\ny.las
cloudmove-tiles: rename the tiles above: a tile name is one line" lines moved "${args[@]}"
refused "cloudmove-tiles: a folder name with a line break" lines/a moved$'\n' "${args[@]}"
rm -r lines
# Missing tools: GNU parallel, rsync for --transfer, and a cloudmove when none
# lies beside cloudmove-tiles or on PATH.
mkdir some-tools
ln -s "$(command -v parallel)" some-tools/parallel
tools=$work/nowhere
refused "cloudmove-tiles: GNU parallel is needed (Debian: apt-get install parallel)" survey moved "${args[@]}"
tools=$work/some-tools
refused "cloudmove-tiles: --transfer needs rsync on this machine (Debian: apt-get install rsync)" \
  --transfer --sshlogin : survey moved "${args[@]}"
cp "$command_under_test" some-tools/cloudmove-tiles
command_under_test=$work/some-tools/cloudmove-tiles tools=$work/some-tools:/usr/bin:/bin \
  refused "cloudmove-tiles: cloudmove not found (give its path with --cloudmove)" survey moved "${args[@]}"
tools=$PATH
rm -r some-tools

run --help
expect 0
check grep -qx 'Usage: cloudmove-tiles \[OPTIONS\] INPUT_DIR OUTPUT_DIR' out
run --version
expect 0 "cloudmove-tiles $version" ""

# The first run: every good tile moved like a single run, the bad one listed
# with cloudmove's message, and the survey manifest written.
run -j 2 survey moved "${args[@]}"
expect 1 "FAILED south/bad.las: $work/survey/south/bad.las is not a valid .las file; $work/survey/south/bad.las is not a valid LAS file
cloudmove-tiles: 12 tiles moved, 1 failed; mend them and run again with --resume-failed" ""
check test ! -e moved/south/bad.las
same_as_single_runs survey moved
check [ "$(head -n 5 moved/.cloudmove-tiles/manifest)" = "cloudmove-tiles survey manifest
version $version
input $work/survey
numbers 100 -50 2.5 30 512330 5403230
tiles 13" ]
check [ "$(tail -n +6 moved/.cloudmove-tiles/manifest)" = "$(tiles_of survey)" ]

# A tile that fails over its complete output from an earlier run keeps that
# output, but counts as failed.
cp moved/north/n2.las n2-before.las
printf 'LASF' >survey/north/n2.las
run survey moved "${args[@]}"
expect 1
check grep -q '^FAILED north/n2.las: ' out
check cmp n2-before.las moved/north/n2.las
check [ "$(tail -n 1 out)" = "cloudmove-tiles: 11 tiles moved, 2 failed; mend them and run again with --resume-failed" ]

# The resume moves exactly the tiles that need it, whatever way the same
# numbers are written: the two that failed (now mended), one whose output
# was cut short, and one added since the first run.
"$make_sample" survey/north/n2.las 500 1 >/dev/null
cp survey/north/n1.las survey/south/bad.las
truncate -s -1 moved/south/s1.las
mkdir survey/west
"$make_sample" survey/west/w1.las 77 2 >/dev/null
run --resume-failed "${logged[@]}" survey moved "${args_written_otherwise[@]}"
expect 0 "added since the first run: west/w1.las
cloudmove-tiles: resuming 4 of 14 tiles
cloudmove-tiles: 4 tiles moved to $work/moved" ""
check [ "$(ran)" = "north/n2.las
south/bad.las
south/s1.las
west/w1.las" ]
same_as_single_runs survey moved
run --resume-failed "${logged[@]}" survey moved "${args[@]}"
expect 0 "cloudmove-tiles: nothing to resume: all 14 tiles are moved" ""
check [ -z "$(ran)" ]

# Other numbers are refused, on a resume as on a new run, and touch nothing.
starting_over="give the same numbers, another output folder, or remove $work/moved/.cloudmove-tiles to start over"
refused "cloudmove-tiles: the survey in $work/moved is moved by 100 -50 2.5 30 512330 5403230, not by 100 -50 2.5 30.000000000000004 512330 5403230: $starting_over" \
  --resume-failed survey moved 100 -50 2.5 30.000000000000004 512330 5403230
refused "cloudmove-tiles: the survey in $work/moved is moved by 100 -50 2.5 30 512330 5403230, not by 100 -50 -0 30 512330 5403230: $starting_over" \
  survey moved 100 -50 -0 30 512330 5403230

# A tile counts as moved only when its output is as long as its header says,
# whatever cloudmove's exit status.
size=$(stat -c %s moved/south/s1.las)
export CUT_TILE=south/s1.las
for CUT in cut remove garble; do
  export CUT
  run "${logged[@]}" survey "moved-$CUT" "${args[@]}"
  case $CUT in
  cut) why="its output is incomplete: $((size - 1)) bytes where its header announces $size" ;;
  remove) why="no output" ;;
  garble) why="its output is not a LAS file" ;;
  esac
  expect 1 "FAILED south/s1.las: cloudmove ended well but $why
cloudmove-tiles: 13 tiles moved, 1 failed; mend them and run again with --resume-failed" ""
done
unset CUT CUT_TILE
rm -f ran

# Three shards cover the survey, each tile once; a slice keeps its tiles when
# the survey grows.
for k in 1 2 3; do
  run --shard "$k/3" "${logged[@]}" survey sharded "${args[@]}"
  ran >"slice$k"
  expect 0 "cloudmove-tiles: shard $k/3: $(wc -l <"slice$k") tiles moved to $work/sharded" ""
done
check [ "$(LC_ALL=C sort slice1 slice2 slice3)" = "$(tiles_of survey)" ]
same_as_single_runs survey sharded
"$make_sample" survey/added.las 66 3 >/dev/null # sorts first
for k in 1 2 3; do
  run --shard "$k/3" "${logged[@]}" survey sharded "${args[@]}"
  ran >"grown$k"
  expect 0
  check [ -z "$(comm -23 "slice$k" "grown$k")" ]
done
check [ "$(LC_ALL=C sort grown1 grown2 grown3)" = "$(tiles_of survey)" ]

# The temporary folder on one file system and the output on another (a
# cluster's usual case: /tmp local, the survey on a shared disk).
elsewhere=$(mktemp -d /dev/shm/tiles-test.XXXXXX 2>/dev/null) || elsewhere=""
if [ -n "$elsewhere" ] && [ "$(stat -c %d "$elsewhere")" != "$(stat -c %d "$work")" ]; then
  status=0
  TMPDIR=$elsewhere "$command_under_test" --cloudmove "$cloudmove" survey moved-elsewhere "${args[@]}" \
    >out 2>err || status=$?
  rm -rf "$elsewhere"
  expect 0 "cloudmove-tiles: $(tiles_of survey | wc -l) tiles moved to $work/moved-elsewhere" ""
  same_as_single_runs survey moved-elsewhere
else
  [ -z "$elsewhere" ] || rm -rf "$elsewhere"
  echo "skipped: no second file system for the temporary folder (/dev/shm)"
fi

# 120 failures are counted one by one, on a terminal too, where a progress
# line shows the tiles done and failed.
mkdir many
for i in $(seq -w 1 120); do printf 'LASF' >"many/bad$i.las"; done
for i in 1 2 3; do "$make_sample" "many/good$i.las" $((50 * i)) 0 >/dev/null; done
status=0
script -qec "$(printf '%q ' "$command_under_test" -j 2 many many-moved "${args[@]}")" /dev/null \
  >terminal 2>err || status=$?
# Each line the terminal shows, the progress line's steps as lines of their own.
tr '\r' '\n' <terminal | sed 's/\x1b\[K//g' | grep -v '^$' >out
expect 1
check [ "$(grep -ac "^FAILED bad[0-9]*\.las: $work/many/bad[0-9]*\.las is not a valid .las file; " out)" -eq 120 ]
check grep -aq '^cloudmove-tiles: [0-9]* of 123 tiles done, [0-9]* failed, about [0-9]*:[0-5][0-9] left$' out
check grep -aq '^cloudmove-tiles: 123 of 123 tiles done, 120 failed$' out
check [ "$(tail -n 1 out)" = "cloudmove-tiles: 3 tiles moved, 120 failed; mend them and run again with --resume-failed" ]
same_as_single_runs many many-moved

echo "cloudmove-tiles moved its surveys like single runs and counted every tile"
