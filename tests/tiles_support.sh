# shellcheck shell=bash
# Sourced by the cloudmove-tiles tests: a work folder, surveys, and checks.
# The tests set $cloudmove and $make_sample, and use what this file sets.
# shellcheck disable=SC2034,SC2154

work=$(mktemp -d)
# GNU parallel keeps state in ~/.parallel: the tests keep theirs here.
export HOME=$work/home PARALLEL_HOME=$work/parallel
mkdir -p "$HOME" "$PARALLEL_HOME"

# The test's numbers, and the same numbers written otherwise.
args=(100 -50 2.5 30 512330 5403230)
args_written_otherwise=(1e2 -50.0 2.50 +30 512330.000 5.40323e6)

# The names that a shell or GNU parallel could get wrong.
odd_folder="it's \$HOME \"q\" ü"
odd_tiles=("a b.las" "it's.las" "do\$HOME.las" "q\"x\".las" "é\\n.las" "back\`tick\`.las" " lead.las")

# Tiles as software on other systems names them: an extension in other cases.
upper_tile=upper/A.LAS
upper_tiles=("$upper_tile" upper/b.Las)

# make_survey FOLDER: tiles of all four point formats in a folder tree, with
# odd names and upper-case extensions; every tile has another size, so that no
# two are alike.
make_survey() {
  local folder=$1 i=0 tile
  mkdir -p "$folder/north" "$folder/south/east" "$folder/$odd_folder" "$folder/upper"
  for tile in north/n1.las north/n2.las south/s1.las south/east/e1.las south/east/e2.las \
    "${odd_tiles[@]/#/$odd_folder/}" "${upper_tiles[@]}"; do
    i=$((i + 1))
    "$make_sample" "$folder/$tile" $((90 + 31 * i)) $((i % 4)) >/dev/null
  done
}

# Each command of the tests writes its output to out and err in the work
# folder, and its exit status to $status.
touch "$work/out" "$work/err"

# failed WHAT: ends the test, showing the last command's output.
failed() {
  printf 'FAILED: %s\n' "$1"
  echo "--- standard output:"; cat "$work/out"
  echo "--- standard error:"; cat "$work/err"
  exit 1
}

# check COMMAND...: the command must succeed.
check() {
  "$@" || failed "$(printf '%q ' "$@")"
}

# expect STATUS [OUT [ERR]]: the exit status and, where given, the exact
# standard output and standard error of the last command. In standard output,
# the path of a failed tile's log reads "LOG".
expect() {
  [ "$status" -eq "$1" ] || failed "exit status $status, not $1"
  [ $# -lt 2 ] || [ "$(output_said)" = "$2" ] ||
    failed "standard output is not:"$'\n'"$2"
  [ $# -lt 3 ] || [ "$(cat "$work/err")" = "$3" ] ||
    failed "standard error is not:"$'\n'"$3"
}

# output_said: the last command's standard output, a log's path read "LOG".
output_said() {
  sed 's|^  log: /.*/\.cloudmove-tiles/runs/[^/]*\.logs/[0-9]*\.log$|  log: LOG|' "$work/out"
}

# logged_at: the log of the last failed tile that the last command named.
logged_at() {
  sed -n 's/^  log: //p' "$work/out" | tail -n 1
}

# same_as_single_runs SURVEY MOVED [TILE...]: each TILE (default: every tile
# of SURVEY whose name does not begin with "bad") below MOVED equals a single
# cloudmove run of it with the test's numbers, byte for byte.
same_as_single_runs() {
  local survey=$1 moved=$2 tile
  [[ $survey == /* ]] || survey=$PWD/$survey
  [[ $moved == /* ]] || moved=$PWD/$moved
  shift 2
  local names=("$@")
  if [ ${#names[@]} -eq 0 ]; then
    mapfile -t names < <(cd "$survey" && find . -iname '*.las' ! -name 'bad*' -printf '%P\n')
  fi
  for tile in "${names[@]}"; do
    # cloudmove takes its input under a lower-case .las name only.
    ln -sf "$survey/$tile" "$work/tile.las"
    "$cloudmove" "$work/tile.las" "$work/single.las" "${args[@]}" >/dev/null ||
      failed "a single run of $tile"
    cmp -s "$work/single.las" "$moved/$tile" || failed "$moved/$tile differs from a single run"
  done
}

# cloudmove_said TILE: what cloudmove says of a tile that it refuses, whole.
cloudmove_said() {
  "$cloudmove" --quiet "$1" "$work/refused.las" "${args[@]}" 2>&1 || true
}

# said_of TILE: what cloudmove-tiles shows of a tile that cloudmove refuses:
# the status, cloudmove's lines that are not empty, each behind "| ", and the
# log that keeps its whole output.
said_of() {
  local status=0
  "$cloudmove" --quiet "$1" "$work/refused.las" "${args[@]}" >"$work/said" 2>&1 || status=$?
  printf 'cloudmove ended with status %s:\n' "$status"
  sed '/^$/d; s/^/| /' "$work/said"
  printf '  log: LOG\n'
}
