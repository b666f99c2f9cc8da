#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks that the library needs
# nothing of the C++ runtime, and builds the example consumer
# (examples/consumer/main.c) against the installed library in every way a user
# may: as C and as C++, static and shared, through the CMake package and
# through plain pkg-config, with no flag beyond what those give. Every program
# must read the sample tile; a static one must not load the library at run
# time, a shared one must; each is compiled without fused multiply-adds
# (-ffp-contract=off), as the library is.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >/dev/null
archive=$(find "$prefix" -name libKorvana_LiDAR.a)
libdir=$(dirname "$archive")
shared=$libdir/libKorvana_LiDAR.so
linkages=(static)
[ -e "$shared" ] && linkages+=(shared)  # a build with -DKORVANA_SHARED=OFF has none

# Undefined symbols that only the C++ runtime defines: mangled names
# (operator new, std::...), the ABI and the unwinder of exceptions. The
# library's own internal functions, mangled too, are defined by another of
# its members.
cxx_runtime='^(_Z|__cxa_|__gxx_personality|_Unwind_)'
own=$(nm --defined-only --portability "$archive" | awk '{print $1}' | sort -u)
needs=$(nm --undefined-only --portability "$archive" | awk '{print $1}' | grep -E "$cxx_runtime" |
  sort -u | comm -23 - <(echo "$own") || true)
[ -z "$needs" ] || fail "the static library needs the C++ runtime: $(echo "$needs" | c++filt | tr '\n' ' ')"
needed() { readelf --dynamic "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
if [ -e "$shared" ] && needed "$shared" | grep -q 'libstdc++'; then
  fail "the shared library loads libstdc++"
fi

# An installation without the shared library: what a static-only one looks
# like to the linker and to pkg-config.
static_prefix=$work/static-prefix
cmake --install "$build" --prefix "$static_prefix" >/dev/null
rm -f "${static_prefix}${libdir#"$prefix"}"/libKorvana_LiDAR.so*

# check NAME PROGRAM LINKAGE: runs PROGRAM on the sample and checks whether it
# loads the library (LINKAGE shared) or carries it (static).
check() {
  local name=$1 program=$2 linkage=$3
  if ! LD_LIBRARY_PATH=$libdir "$program" "$source/examples/sample.las" |
    grep -q "file type 8, 4000 points"; then
    fail "$name did not read the sample"
  fi
  local loads=static
  if needed "$program" | grep -q '^libKorvana_LiDAR\.so\.'; then loads=shared; fi
  [ "$loads" = "$linkage" ] || fail "$name links the library $loads, not $linkage"
}

strict=(-Wall -Wextra -Wpedantic -Werror)
exact=-ffp-contract=off
for language in C CXX; do
  as_cxx=OFF
  compile=(cc -std=c11)
  if [ "$language" = CXX ]; then
    as_cxx=ON
    compile=(c++ -std=c++17 -x c++)
  fi
  for linkage in "${linkages[@]}"; do
    static=OFF
    pc_prefix=$prefix
    if [ "$linkage" = static ]; then
      static=ON
      pc_prefix=$static_prefix
    fi
    name="$language consumer, $linkage, CMake package"
    out=$work/cmake-$language-$linkage
    if cmake -S "$source/examples/consumer" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" \
      -DLAS_SUMMARY_AS_CXX=$as_cxx -DLAS_SUMMARY_STATIC=$static \
      -DCMAKE_"$language"_FLAGS="${strict[*]}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      >"$out.log" 2>&1 && cmake --build "$out" >>"$out.log" 2>&1; then
      check "$name" "$out/las_summary" "$linkage"
      grep -q -- "$exact" "$out/compile_commands.json" ||
        fail "$name is compiled without $exact"
    else
      cat "$out.log"
      fail "$name did not build"
    fi

    name="$language consumer, $linkage, pkg-config"
    out=$work/pc-$language-$linkage
    export PKG_CONFIG_PATH=${pc_prefix}${libdir#"$prefix"}/pkgconfig
    pkg-config --cflags Korvana_LiDAR | grep -q -- "$exact" ||
      fail "pkg-config's flags for the library lack $exact"
    # shellcheck disable=SC2046
    if "${compile[@]}" "${strict[@]}" $(pkg-config --cflags Korvana_LiDAR) \
      "$source/examples/consumer/main.c" -x none -o "$out" $(pkg-config --libs Korvana_LiDAR); then
      check "$name" "$out" "$linkage"
    else
      fail "$name did not build"
    fi
  done
done

# The installed header and the package's metadata carry one version.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
header_version=$(printf '#include "Korvana_LiDAR.h"\nKORVANA_LIDAR_VERSION_STRING\n' |
  cc -E -P $(pkg-config --cflags Korvana_LiDAR) - | tail -n 1 | tr -d '" ')
package_version=$(pkg-config --modversion Korvana_LiDAR)
[ "$header_version" = "$package_version" ] ||
  fail "the header says version $header_version, the package $package_version"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) of the installed library failed"
  exit 1
fi
echo "the installed library works from C and C++ (${linkages[*]}), through CMake and pkg-config"
