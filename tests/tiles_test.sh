#!/usr/bin/env bash
# cloudmove-tiles on this machine: wrong arguments and refusals that write
# nothing, a survey with a bad tile, odd names and upper-case extensions,
# folder names that a shell would run, resumes (a mended tile, an incomplete
# output, a tile that failed over a complete output, a tile added since),
# outputs judged complete rather than trusted by exit statuses, a cloudmove
# whose every word differs, three shards, an output folder inside the input
# folder, linked tiles and folders, work folders of interrupted runs, the
# survey manifest, the survey map, a GNU parallel that cannot run, and 120
# failures counted exactly on a terminal's progress line. Every output is
# compared with a single cloudmove run.
#
# Usage: tiles_test.sh CLOUDMOVE_TILES CLOUDMOVE MAKE_SAMPLE VERSION PROBE
#   PROBE: the probe tile that the build puts into cloudmove-tiles.
set -euo pipefail
command_under_test=$1
cloudmove=$2
make_sample=$3
version=$4
probe=$5
# shellcheck source=tests/tiles_support.sh
. "$(dirname "$0")/tiles_support.sh"
trap 'rm -rf "$work"' EXIT
cd "$work"

# run ARGS...: cloudmove-tiles.
run() {
  status=0
  "$command_under_test" "$@" >out 2>err || status=$?
}

# A cloudmove that logs each tile it is given to ran (through the link that
# cloudmove-tiles may make), and, for the tile $CUT_TILE, cuts its output short
# ($CUT=cut), removes it ($CUT=remove) or writes something else there
# ($CUT=garble), while exiting 0. With $SLOW set, it takes that many seconds
# a tile; with $IN_THE_WAY set, it puts a folder under that name first.
mkdir bin
{
  printf '#!/usr/bin/env bash\nwork=%q\ncloudmove=%q\n' "$work" "$cloudmove"
  cat <<'SCRIPT'
options=()
if [ "${1-}" = --quiet ]; then options=(--quiet); shift; fi
source=${1-}
[ ! -L "$source" ] || source=$(readlink "$source")
tile=""
case $source in "$work"/*/*) tile=${source#"$work"/*/}; printf '%s\n' "$tile" >>"$work/ran" ;; esac
[ -z "$tile" ] || [ -z "${SLOW-}" ] || sleep "$SLOW"
[ -z "$tile" ] || [ -z "${IN_THE_WAY-}" ] || { rm -f "$IN_THE_WAY" && mkdir "$IN_THE_WAY"; }
status=0
"$cloudmove" "${options[@]}" "$@" || status=$?
if [ -n "$tile" ] && [ "$tile" = "${CUT_TILE-}" ]; then
  case $CUT in
  cut) truncate -s -1 "$2" ;;
  remove) rm "$2" ;;
  garble) printf 'LASF' >"$2" ;;
  esac
fi
exit $status
SCRIPT
} >bin/cloudmove
# A cloudmove whose every word differs from the real one's (each letter moved
# 13 places on in the alphabet), with the real one's exit status and files.
{
  printf '#!/usr/bin/env bash\nset -o pipefail\n'
  printf '%q "$@" 2>&1 | tr A-Za-z N-ZA-Mn-za-m\n' "$cloudmove"
} >bin/reworded
# A program that is no cloudmove: it says so and fails.
printf '#!/bin/sh\necho "not a cloudmove"\nexit 3\n' >bin/impostor
chmod +x bin/cloudmove bin/reworded bin/impostor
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

# The probe tile inside cloudmove-tiles is the one that make_sample writes.
check "$make_sample" probe.las 1 0 >/dev/null
check cmp probe.las "$probe"
rm probe.las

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
  PATH=$tools "$command_under_test" "$@" >out 2>err || status=$?
  expect 2 "" "$message"
  [ "$(fingerprint)" = "$before" ] || failed "cloudmove-tiles $* changed files"
}
refused "$("$command_under_test" --help)"
refused "$("$command_under_test" --help)" survey moved "${args[@]}" 7
refused "cloudmove-tiles: unknown option --bogus (see --help)" --bogus survey moved "${args[@]}"
refused "cloudmove-tiles: --sshlogin needs a value (see --help)" --sshlogin
# Every value that cloudmove-tiles reads itself is checked before anything
# is written (the six numbers are cloudmove's to read).
for option in -j --jobs --sshlogin --ssh --cloudmove --shard --joblog --map; do
  refused "cloudmove-tiles: $option needs a value (see --help)" "$option" "" survey moved "${args[@]}"
done
for jobs in abc 0 -2 2x 1.5 " 2" 10000000; do
  refused "cloudmove-tiles: --jobs takes a number of tiles from 1 up, not $jobs" \
    --jobs "$jobs" survey moved "${args[@]}"
done
for logins in "a,,b" ",a" "0/node1" "2/" "1234567/node1"; do
  refused "cloudmove-tiles: --sshlogin takes machines as [N/]LOGIN apart by commas, not $logins" \
    --sshlogin "$logins" survey moved "${args[@]}"
done
for shard in 4/3 0/3 2 1/0 x/3; do
  refused "cloudmove-tiles: --shard takes K/N with 1 <= K <= N, not $shard" \
    --shard "$shard" survey moved "${args[@]}"
done
refused "cloudmove-tiles: --joblog $work/nowhere/log: $work/nowhere is not a folder" \
  --joblog nowhere/log survey moved "${args[@]}"
refused "cloudmove-tiles: --joblog $work/survey is a folder" --joblog survey survey moved "${args[@]}"
refused "cloudmove-tiles: --transfer needs --sshlogin" --transfer survey moved "${args[@]}"
# The map replaces what stands under its name: the name must say it is one.
for map in map.txt map map.svg.bak svg .svgz survey/north/n1.las; do
  refused "cloudmove-tiles: --map takes a file name ending in .svg, not $map" \
    --map "$map" survey moved "${args[@]}"
done
refused "cloudmove-tiles: --map $work/nowhere/map.svg: $work/nowhere is not a folder" \
  --map nowhere/map.svg survey moved "${args[@]}"
refused "cloudmove-tiles: --map $work/survey/north/n1.las/map.svg: $work/survey/north/n1.las is not a folder" \
  --map survey/north/n1.las/map.svg survey moved "${args[@]}"
refused "cloudmove-tiles: --map $work/moved.svg is the output folder" \
  --map moved.svg survey moved.svg "${args[@]}"
refused "cloudmove-tiles: --map $work/log.svg is the --joblog file" \
  --map log.svg --joblog log.svg survey moved "${args[@]}"
mkdir folder.svg
mkfifo fifo.svg
refused "cloudmove-tiles: --map $work/folder.svg is a folder" --map folder.svg survey moved "${args[@]}"
refused "cloudmove-tiles: --map $work/fifo.svg is not a file" --map fifo.svg survey moved "${args[@]}"
rmdir folder.svg
rm fifo.svg
if [ "$(id -u)" -ne 0 ]; then
  mkdir read-only
  chmod a-w read-only
  refused "cloudmove-tiles: --map $work/read-only/map.svg: cannot write in $work/read-only: Permission denied" \
    --map read-only/map.svg survey moved "${args[@]}"
  rmdir read-only
fi
refused "cloudmove-tiles: $work/nowhere is not a folder" nowhere moved "${args[@]}"
refused "cloudmove-tiles: $work/survey/north/n1.las is not a folder" survey/north/n1.las moved "${args[@]}"
refused "cloudmove-tiles: $work/survey/north/n1.las is not a folder" survey survey/north/n1.las "${args[@]}"
refused "cloudmove-tiles: $work holds $work/survey: outputs could overwrite tiles" survey . "${args[@]}"
refused "cloudmove-tiles: $work/survey holds $work/survey: outputs could overwrite tiles" \
  survey survey/ "${args[@]}"
refused "cloudmove-tiles: no rotation and no translation: nothing to do" survey moved 0 -0 0.0 -0e3 5 5
# A number is one only when its whole text is one; every other is named.
refused 'cloudmove-tiles: Z_translation is not a number: "2,5"
cloudmove-tiles: Rotation_angle is not a number: "3O"' survey moved 100 -50 2,5 3O 512330 5403230
refused 'cloudmove-tiles: X_translation is not a number: "nan"' survey moved nan -50 2.5 30 512330 5403230
refused "cloudmove-tiles: no .las file below $work/empty" empty moved "${args[@]}"
refused "cloudmove-tiles: $work/moved holds no survey manifest: nothing to resume; run without --resume-failed" \
  --resume-failed survey moved "${args[@]}"
refused "cloudmove-tiles: no cloudmove at $work/nowhere/cloudmove (give its path with --cloudmove)" \
  --cloudmove nowhere/cloudmove survey moved "${args[@]}"
refused "| not a cloudmove
cloudmove-tiles: the cloudmove at $work/bin/impostor does not move a probe tile (what it said is above)" \
  --cloudmove bin/impostor survey moved "${args[@]}"
refused "cloudmove-tiles: cannot create $work/survey/north/n1.las/moved/.cloudmove-tiles" \
  survey survey/north/n1.las/moved "${args[@]}"
mkdir -p lines/a
touch "lines/a/x"$'\n'"y.LAS" lines/fine.las
refused "cloudmove-tiles: a line break in a/x\\ny.LAS
cloudmove-tiles: rename the tiles above: a tile name is one line" lines moved "${args[@]}"
refused "cloudmove-tiles: a folder name with a line break" lines/a moved$'\n' "${args[@]}"
refused "cloudmove-tiles: Y_rotation_center is not a number: \"5403230"$'\n'"1\"" \
  survey moved 100 -50 2.5 30 512330 $'5403230\n1'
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
tools=$work/some-tools:/usr/bin:/bin
cp "$command_under_test" some-tools/cloudmove-tiles
command_under_test=$work/some-tools/cloudmove-tiles \
  refused "cloudmove-tiles: cloudmove not found (give its path with --cloudmove)" survey moved "${args[@]}"
tools=$PATH
rm -r some-tools

run --help
expect 0
check grep -qx 'Usage: cloudmove-tiles \[OPTIONS\] INPUT_DIR OUTPUT_DIR' out
run --version
expect 0 "cloudmove-tiles $version" ""

# The first run: every good tile moved like a single run, the bad one listed
# with cloudmove's message and the log that keeps its whole output, and the
# survey manifest written, leaving no hidden file behind.
run -j 2 survey moved "${args[@]}"
expect 1 "FAILED south/bad.las: $(said_of "$work/survey/south/bad.las")
cloudmove-tiles: 14 tiles moved, 1 failed; mend them and run again with --resume-failed" ""
check test ! -e moved/south/bad.las
check [ "$(cat "$(logged_at)")" = "$(cloudmove_said "$work/survey/south/bad.las")" ]
check [ -z "$(find moved/.cloudmove-tiles -name '.*' ! -name .cloudmove-tiles)" ]
same_as_single_runs survey moved
check [ "$(head -n 5 moved/.cloudmove-tiles/manifest)" = "cloudmove-tiles survey manifest
version $version
input $work/survey
numbers 100 -50 2.5 30 512330 5403230
tiles 15" ]
check [ "$(tail -n +6 moved/.cloudmove-tiles/manifest)" = "$(tiles_of survey)" ]
# The run leaves no work folder behind.
check [ -z "$(find moved/.cloudmove-tiles -name 'work.*')" ]

# A tile that fails over its complete output from an earlier run keeps that
# output, but counts as failed; so does a tile with an upper-case extension,
# which cloudmove reads through a lower-case link.
cp moved/north/n2.las n2-before.las
cp "moved/$upper_tile" upper-before.las
printf 'LASF' >survey/north/n2.las
printf 'LASF' >"survey/$upper_tile"
run survey moved "${args[@]}"
expect 1
check grep -qx 'FAILED north/n2.las: cloudmove ended with status 255:' out
check grep -qx "FAILED $upper_tile: cloudmove ended with status 255 (which read the tile as $work/moved/\\.cloudmove-tiles/work\\.[^/]*/[0-9]*\\.las):" out
check cmp n2-before.las moved/north/n2.las
check cmp upper-before.las "moved/$upper_tile"
check [ "$(tail -n 1 out)" = "cloudmove-tiles: 12 tiles moved, 3 failed; mend them and run again with --resume-failed" ]

# The resume moves exactly the tiles that need it, whatever way the same
# numbers are written: the three that failed (now mended), one whose output
# was cut short, and one added since the first run.
"$make_sample" survey/north/n2.las 500 1 >/dev/null
"$make_sample" "survey/$upper_tile" 400 2 >/dev/null
cp survey/north/n1.las survey/south/bad.las
truncate -s -1 moved/south/s1.las
mkdir survey/west
"$make_sample" survey/west/w1.las 77 2 >/dev/null
run --resume-failed "${logged[@]}" survey moved "${args_written_otherwise[@]}"
expect 0 "added since the first run: west/w1.las
cloudmove-tiles: resuming 5 of 16 tiles
cloudmove-tiles: 5 tiles moved to $work/moved" ""
check [ "$(ran)" = "$(printf '%s\n' north/n2.las south/bad.las south/s1.las "$upper_tile" west/w1.las | LC_ALL=C sort)" ]
same_as_single_runs survey moved
# An output under an upper-case name that was cut short is moved again too.
truncate -s -1 "moved/$upper_tile"
run --resume-failed "${logged[@]}" survey moved "${args[@]}"
expect 0 "cloudmove-tiles: resuming 1 of 16 tiles
cloudmove-tiles: 1 tile moved to $work/moved" ""
check [ "$(ran)" = "$upper_tile" ]
run --resume-failed "${logged[@]}" survey moved "${args[@]}"
expect 0 "cloudmove-tiles: nothing to resume: 16 of 16 tiles moved" ""
check [ -z "$(ran)" ]
same_as_single_runs survey moved

# Other numbers are refused, on a resume as on a new run, and touch nothing.
starting_over="give the same numbers, another output folder, or remove $work/moved/.cloudmove-tiles to start over"
refused "cloudmove-tiles: the survey in $work/moved is moved by 100 -50 2.5 30 512330 5403230, not by 100 -50 2.5 30.000000000000004 512330 5403230: $starting_over" \
  --resume-failed survey moved 100 -50 2.5 30.000000000000004 512330 5403230
refused "cloudmove-tiles: the survey in $work/moved is moved by 100 -50 2.5 30 512330 5403230, not by 100 -50 -0 30 512330 5403230: $starting_over" \
  survey moved 100 -50 -0 30 512330 5403230

# A tile counts as moved only when lasrefresh --check finds its output
# complete, whatever cloudmove's exit status; under its own name or, with an
# upper-case extension, before it is renamed into place.
for CUT_TILE in south/s1.las "$upper_tile"; do
  export CUT_TILE
  for CUT in cut remove garble; do
    export CUT
    run "${logged[@]}" survey "moved-$CUT" "${args[@]}"
    expect 1
    check grep -qx "FAILED $CUT_TILE: cloudmove ended well.*, but its output is not complete:" out
    check [ "$(tail -n 1 out)" = "cloudmove-tiles: 15 tiles moved, 1 failed; mend them and run again with --resume-failed" ]
    check [ ! -e "moved-$CUT/$CUT_TILE" ]
    rm -r "moved-$CUT"
  done
done
unset CUT CUT_TILE
rm -f ran

# A cloudmove that words every message otherwise: the survey is counted and
# checked alike, and a failed tile shows that cloudmove's whole output.
printf 'LASF' >survey/south/bad.las
run --cloudmove bin/reworded survey reworded "${args[@]}"
# (the first line is cloudmove-tiles' own)
reworded_said=$(said_of "$work/survey/south/bad.las" |
  while IFS= read -r line; do
    case $line in
    '| '*) printf '%s\n' "$line" | tr A-Za-z N-ZA-Mn-za-m ;;
    *) printf '%s\n' "$line" ;;
    esac
  done)
expect 1 "FAILED south/bad.las: $reworded_said
cloudmove-tiles: 15 tiles moved, 1 failed; mend them and run again with --resume-failed" ""
same_as_single_runs survey reworded
truncate -s -1 reworded/south/s1.las
cp survey/north/n1.las survey/south/bad.las
run --resume-failed --cloudmove bin/reworded survey reworded "${args[@]}"
expect 0 "cloudmove-tiles: resuming 2 of 16 tiles
cloudmove-tiles: 2 tiles moved to $work/reworded" ""
same_as_single_runs survey reworded

# One tile, one tile said.
mkdir single
"$make_sample" single/ONE.LAS 10 0 >/dev/null
run single single-moved "${args[@]}"
expect 0 "cloudmove-tiles: 1 tile moved to $work/single-moved" ""
same_as_single_runs single single-moved
run --resume-failed single single-moved "${args[@]}"
expect 0 "cloudmove-tiles: nothing to resume: 1 of 1 tile moved" ""

# --map (its pictures are tiles_map_test's): the output folder may hold the
# map before the run makes it, a resume with nothing to do draws the survey
# too, and the map is put in place whole, leaving nothing beside it. A map
# that cannot be written is named, and the exit status stays the survey's.
run --map single-map/survey.SVG single single-map "${args[@]}"
expect 0 "cloudmove-tiles: 1 tile moved to $work/single-map" ""
check test -s single-map/survey.SVG
rm single-map/survey.SVG
run --resume-failed --map single-map/survey.SVG single single-map "${args[@]}"
expect 0 "cloudmove-tiles: nothing to resume: 1 of 1 tile moved" ""
check test -s single-map/survey.SVG
check [ "$(ls -A single-map)" = "$(printf '.cloudmove-tiles\nONE.LAS\nsurvey.SVG')" ]
status=0
IN_THE_WAY=$work/single-map/survey.SVG "$command_under_test" "${logged[@]}" \
  --map single-map/survey.SVG single single-map "${args[@]}" >out 2>err || status=$?
expect 0 "cloudmove-tiles: 1 tile moved to $work/single-map" \
  "cloudmove-tiles: cannot write the map $work/single-map/survey.SVG: Is a directory"
check [ "$(ls -A single-map)" = "$(printf '.cloudmove-tiles\nONE.LAS\nsurvey.SVG')" ]
check [ -z "$(ls -A single-map/survey.SVG)" ]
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
  TMPDIR=$elsewhere "$command_under_test" --cloudmove "$cloudmove" --map moved-elsewhere.svg \
    survey moved-elsewhere "${args[@]}" >out 2>err || status=$?
  rm -rf "$elsewhere"
  expect 0 "cloudmove-tiles: $(tiles_of survey | wc -l) tiles moved to $work/moved-elsewhere" ""
  same_as_single_runs survey moved-elsewhere
  # The map too is copied beside its place, then renamed there.
  check test -s moved-elsewhere.svg
  check [ -z "$(find . -maxdepth 1 -name '.moved-elsewhere.svg*')" ]
else
  [ -z "$elsewhere" ] || rm -rf "$elsewhere"
  echo "skipped: no second file system for the temporary folder (/dev/shm)"
fi

# Folder names that a shell would run, expand or take as an option: each is
# moved, with a tile that fails and a resume of an incomplete output (where
# the shell program once ran a name), and nothing is ever run; a name with a
# line break is refused before anything is written.
# shellcheck disable=SC2016
for name in '$(touch evaluated)' '`touch evaluated`' 'a]b[c' '$HOME' '*' '-dash'; do
  mkdir -p "in $name/sub"
  "$make_sample" "in $name/sub/$name.las" 120 1 >/dev/null
  "$make_sample" "in $name/t.las" 130 3 >/dev/null
  printf 'LASF' >"in $name/sub/bad.las"
  run -- "in $name" "$name" "${args[@]}"
  expect 1
  check [ "$(tail -n 1 out)" = "cloudmove-tiles: 2 tiles moved, 1 failed; mend them and run again with --resume-failed" ]
  same_as_single_runs "in $name" "$name"
  truncate -s -1 -- "$name/t.las"
  cp "in $name/t.las" "in $name/sub/bad.las"
  run --resume-failed -- "in $name" "$name" "${args[@]}"
  expect 0 "cloudmove-tiles: resuming 2 of 3 tiles
cloudmove-tiles: 2 tiles moved to $work/$name" ""
  same_as_single_runs "in $name" "$name"
  rm -r -- "in $name" "$name"
done
check [ -z "$(find / -xdev -name evaluated -newer survey 2>/dev/null | head -n 1)" ]
mkdir "in"$'\n'"line"
"$make_sample" "in"$'\n'"line/t.las" 10 0 >/dev/null
refused "cloudmove-tiles: a folder name with a line break" "in"$'\n'"line" moved-line "${args[@]}"
refused "cloudmove-tiles: a folder name with a line break" survey "moved"$'\n'"line" "${args[@]}"
rm -r "in"$'\n'"line"

# An output folder inside the input folder is left out of the search, and
# said once: the second run moves the same two tiles, not four.
mkdir -p nest/a
"$make_sample" nest/a/one.las 50 0 >/dev/null
"$make_sample" nest/two.las 60 1 >/dev/null
run nest nest/moved "${args[@]}"
expect 0 "cloudmove-tiles: 2 tiles moved to $work/nest/moved" ""
run nest nest/moved "${args[@]}"
expect 0 "cloudmove-tiles: 2 tiles moved to $work/nest/moved" "cloudmove-tiles: left out moved/: it holds the outputs"
same_as_single_runs nest nest/moved a/one.las two.las
check [ "$(tail -n +6 nest/moved/.cloudmove-tiles/manifest)" = "a/one.las
two.las" ]
rm -r nest

# Tiles that are links and folders that are links are followed; a link back
# to a folder above it and a link that leads nowhere are named and skipped.
mkdir -p linked/real elsewhere
"$make_sample" elsewhere/far.las 70 2 >/dev/null
"$make_sample" linked/real/near.las 80 3 >/dev/null
ln -s ../../elsewhere/far.las linked/real/far-link.las
ln -s ../elsewhere linked/folder-link
ln -s .. linked/real/loop
ln -s nowhere.las linked/gone.las
run linked linked-moved "${args[@]}"
expect 0 "cloudmove-tiles: 3 tiles moved to $work/linked-moved" "cloudmove-tiles: skipped gone.las: a link that leads nowhere
cloudmove-tiles: skipped real/loop: a link to a folder that holds it"
same_as_single_runs linked linked-moved folder-link/far.las real/far-link.las real/near.las
check [ ! -L linked-moved/real/far-link.las ]
rm -r linked linked-moved elsewhere

# Work folders of interrupted runs of the survey are removed when a run
# starts, and named; a run that is still going keeps its own, even while
# another run of the same survey (another shard) starts and ends.
mkdir interrupted
for i in 1 2 3 4; do "$make_sample" "interrupted/t$i.las" $((40 + i)) 0 >/dev/null; done
SLOW=30 "$command_under_test" "${logged[@]}" interrupted interrupted-moved "${args[@]}" >out 2>err &
killed=$!
for _ in $(seq 100); do
  [ -z "$(find interrupted-moved/.cloudmove-tiles -maxdepth 1 -name 'work.*' 2>/dev/null)" ] || break
  sleep 0.1
done
sleep 0.5
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
left=$(find interrupted-moved/.cloudmove-tiles -maxdepth 1 -name 'work.*')
check [ -n "$left" ]
SLOW=3 "$command_under_test" "${logged[@]}" --shard 1/2 interrupted interrupted-moved "${args[@]}" >live-out 2>live-err &
live=$!
for _ in $(seq 100); do
  [ -e "$left" ] || break
  sleep 0.1
done
check [ ! -e "$left" ]
run --shard 2/2 interrupted interrupted-moved "${args[@]}"
expect 0
check [ ! -s err ]
status=0
wait "$live" || status=$?
check [ "$status" -eq 0 ]
check grep -qx "cloudmove-tiles: removed the work folder of an interrupted run: $work/$left" live-err
check [ "$(wc -l <live-err)" -eq 1 ]
same_as_single_runs interrupted interrupted-moved
check [ -z "$(find interrupted-moved/.cloudmove-tiles -maxdepth 1 -name 'work.*')" ]
rm -f ran live-out live-err

# A survey manifest that is empty (cut off by an earlier runner), or that
# cannot be read, is named as such, and nothing is written.
: >interrupted-moved/.cloudmove-tiles/manifest
refused "cloudmove-tiles: the survey manifest $work/interrupted-moved/.cloudmove-tiles/manifest is empty, so the survey's numbers are unknown: remove $work/interrupted-moved/.cloudmove-tiles to start over, or use another output folder" \
  --resume-failed interrupted interrupted-moved "${args[@]}"
rm interrupted-moved/.cloudmove-tiles/manifest
mkdir interrupted-moved/.cloudmove-tiles/manifest
refused "cloudmove-tiles: cannot read the survey manifest $work/interrupted-moved/.cloudmove-tiles/manifest: Is a directory" \
  interrupted interrupted-moved "${args[@]}"
rm -r interrupted interrupted-moved

# A GNU parallel that cannot run (here, an option that it does not know) is
# named as such, with what it said, and its tiles count as failed.
mkdir unrun
"$make_sample" unrun/t.las 30 0 >/dev/null
status=0
PARALLEL=--no-such-option "$command_under_test" unrun unrun-moved "${args[@]}" >out 2>err || status=$?
expect 1 "cloudmove-tiles: 0 tiles moved, 1 failed; mend them and run again with --resume-failed"
check grep -q '^cloudmove-tiles: GNU parallel ended with status 255 before 1 tile ran:$' err
check grep -q '^| .*no-such-option' err
rm -r unrun unrun-moved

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
check [ "$(grep -ac '^FAILED bad[0-9]*\.las: cloudmove ended with status 255:$' out)" -eq 120 ]
check grep -aq '^cloudmove-tiles: [0-9]* of 123 tiles done, [0-9]* failed, about [0-9]*:[0-5][0-9] left$' out
check grep -aq '^cloudmove-tiles: 123 of 123 tiles done, 120 failed$' out
check [ "$(tail -n 1 out)" = "cloudmove-tiles: 3 tiles moved, 120 failed; mend them and run again with --resume-failed" ]
same_as_single_runs many many-moved

echo "cloudmove-tiles moved its surveys like single runs and counted every tile"
