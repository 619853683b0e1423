#!/usr/bin/env bash
# Builds everything (installing what is missing first) and runs every test,
# then builds and runs the suite again with AddressSanitizer and
# UndefinedBehaviorSanitizer, and gives every fuzz target a short, fixed run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

echo "== tests" >&2
run_suite "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer" >&2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=ON
echo "== fuzz targets, a fixed number of runs each over their seeds" >&2
"$root/scripts/fuzz.sh" --smoke

# Reached only when every stage passed (set -e): one closing line for all.
count() { ctest --test-dir "$1" -N | sed -n 's/^Total Tests: //p'; }
fuzz_targets=$(grep -c '^quor_fuzz_target(' "$root/fuzz/CMakeLists.txt")
echo "all: $(( $(count "$root/build") + $(count "$root/build-asan") + fuzz_targets )) passed, 0 failed"
