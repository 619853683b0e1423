#!/usr/bin/env bash
# Builds everything (installing what is missing first) and runs every test
# with GCC, then builds and runs the suite again with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, checks that a Release build
# of each compiler compiles, and gives every fuzz target a short, fixed run.
# Warnings are errors in every build here (QUOR_WERROR), so the code stays
# clean for both compilers at every optimisation level.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests
jobs=$(nproc)
export QUOR_WERROR=ON

# build DIR C-COMPILER C++-COMPILER [cmake options...]
build() {
  local dir=$1 cc=$2 cxx=$3; shift 3
  # CMake cannot switch the compiler of a configured folder: start it afresh.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?$cxx\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DQUOR_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_suite() {
  build "$@"
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 300
}

echo "== tests (GCC, RelWithDebInfo)" >&2
run_suite "$root/build" gcc g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer (clang, Debug)" >&2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$root/build-asan" clang clang++ -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=ON
# Release is where optimisers find new things to warn about (GCC 12's -O3
# -Wrestrict): both compilers build it, tests included, without running it.
echo "== Release builds (GCC and clang), compiled only" >&2
build "$root/build-release-gcc" gcc g++ -DCMAKE_BUILD_TYPE=Release
build "$root/build-release-clang" clang clang++ -DCMAKE_BUILD_TYPE=Release
echo "== fuzz targets, a fixed number of runs each over their seeds" >&2
"$root/scripts/fuzz.sh" --smoke

# Reached only when every stage passed (set -e): one closing line for all.
count() { ctest --test-dir "$1" -N | sed -n 's/^Total Tests: //p'; }
fuzz_targets=$(grep -c '^quor_fuzz_target(' "$root/fuzz/CMakeLists.txt")
echo "all: $(( $(count "$root/build") + $(count "$root/build-asan") + fuzz_targets )) passed, 0 failed"
