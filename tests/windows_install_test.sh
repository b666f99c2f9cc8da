#!/usr/bin/env bash
# The Windows build as a Windows developer gets it: installs it into a
# temporary prefix, checks what the DLL and the commands export and import,
# and builds the example consumer (examples/consumer/main.c) against the
# installed library with the same toolchain, as C and as C++, through the DLL
# and its import library and through the static library. Every program must
# read the sample tile under EMULATOR (wine); only the DLL's users may load it.
# The package is named by its folder: a cross build looks for packages of the
# target under the MinGW root alone.
#
# Usage: windows_install_test.sh BUILD_DIR SOURCE_DIR TOOLCHAIN_FILE OBJDUMP EMULATOR...
set -euo pipefail
build=$1
source=$2
toolchain=$3
objdump=$4
shift 4
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/libKorvana_LiDAR.dll lib/libKorvana_LiDAR.dll.a lib/libKorvana_LiDAR.a \
  include/Korvana_LiDAR.h lib/cmake/Korvana_LiDAR/Korvana_LiDARConfig.cmake \
  bin/cloudmove.exe bin/lasrefresh.exe; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done

# The names in a PE file's export table, and the DLLs that it imports.
exports() { "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p' | LC_ALL=C sort; }
imports() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }

api=$(sed -n 's/^[[:space:]]*\([a-zA-Z_0-9]*\);$/\1/p' "$source/Korvana_LiDAR/Korvana_LiDAR.exports" |
  LC_ALL=C sort)
for binary in bin/libKorvana_LiDAR.dll bin/cloudmove.exe; do
  [ "$(exports "$prefix/$binary")" = "$api" ] ||
    fail "$binary does not export exactly the library's routines: $(exports "$prefix/$binary" | tr '\n' ' ')"
done
# Nothing of MinGW's runtime is needed beside the programs: they run on any Windows.
for binary in bin/libKorvana_LiDAR.dll bin/cloudmove.exe bin/lasrefresh.exe; do
  if imports "$prefix/$binary" | grep -qiE 'libstdc\+\+|libgcc|libwinpthread'; then
    fail "$binary needs MinGW's runtime DLLs: $(imports "$prefix/$binary" | tr '\n' ' ')"
  fi
done

strict="-Wall -Wextra -Wpedantic -Werror"
for language in C CXX; do
  as_cxx=OFF
  [ "$language" = CXX ] && as_cxx=ON
  for linkage in shared static; do
    static=OFF
    [ "$linkage" = static ] && static=ON
    name="$language consumer, $linkage"
    out=$work/$language-$linkage
    if ! cmake -S "$source/examples/consumer" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DKorvana_LiDAR_DIR="$prefix/lib/cmake/Korvana_LiDAR" -DLAS_SUMMARY_AS_CXX=$as_cxx -DLAS_SUMMARY_STATIC=$static \
      -DCMAKE_"$language"_FLAGS="$strict" >"$out.log" 2>&1 ||
      ! cmake --build "$out" >>"$out.log" 2>&1; then
      cat "$out.log"
      fail "$name did not build"
      continue
    fi
    # Windows finds a DLL beside the program that loads it.
    cp "$prefix/bin/libKorvana_LiDAR.dll" "$out/"
    if ! "${emulator[@]}" "$out/las_summary.exe" "$source/examples/sample.las" |
      grep -q "file type 8, 4000 points"; then
      fail "$name did not read the sample"
    fi
    loads=static
    imports "$out/las_summary.exe" | grep -qx 'libKorvana_LiDAR.dll' && loads=shared
    [ "$loads" = "$linkage" ] || fail "$name links the library $loads, not $linkage"
  done
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) of the installed Windows build failed"
  exit 1
fi
echo "the installed Windows library works from C and C++, through its DLL and statically"
