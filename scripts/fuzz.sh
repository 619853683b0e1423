#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) into build-fuzz and
# runs them.
#
#   scripts/fuzz.sh [seconds] [target...]   run every target (or the ones named)
#                                           for that many seconds each, all at
#                                           once; default 60
#   scripts/fuzz.sh --smoke [target...]     a short, fixed number of runs per
#                                           target over its seed corpus (the
#                                           test command uses this)
#
# Targets are those fuzz/CMakeLists.txt declares; seeds live in fuzz/corpus/<name>/.
# A timed run keeps what it learns in fuzz/corpus-run/<name>/ (not in git), its
# log in build-fuzz/fuzz-logs/<name>.log, and any finding (the input that
# failed) in build-fuzz/fuzz-findings/. The exit status is 1 when any target
# found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
smoke_runs=10000

mode=timed
seconds=60
if [ "${1:-}" = --smoke ]; then
  mode=smoke
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target that fuzz/CMakeLists.txt declares.
  mapfile -t targets < <(sed -n 's/^quor_fuzz_target(\([a-z0-9_]*\).*/\1/p' "$root/fuzz/CMakeLists.txt")
fi

"$root/scripts/setup.sh" --tests
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUOR_FUZZ=ON -DQUOR_TESTS=OFF -DQUOR_WERROR="${QUOR_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" quorntdll >/dev/null

# Sanitizer findings are crashes; the launcher's blocks live until the process
# ends by design, so leaks are not findings.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# libFuzzer options of a target: its dictionary, and silence for the targets
# whose code writes help texts and diagnostics on every run.
flags_of() {
  local name=$1
  local flags=(-timeout=10 -rss_limit_mb=2048)
  # Room for the 8190-character PATH limit of the search; 4 KiB elsewhere.
  case $name in
    search) flags+=(-max_len=20000) ;;
    *) flags+=(-max_len=4096) ;;
  esac
  [ -f "$root/fuzz/$name.dict" ] && flags+=("-dict=$root/fuzz/$name.dict")
  case $name in
    command_line|debug_options|search) flags+=(-close_fd_mask=3) ;;
  esac
  echo "${flags[@]}"
}

status=0
findings=$build/fuzz-findings
mkdir -p "$findings"

if [ $mode = smoke ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  for name in "${targets[@]}"; do
    mkdir -p "$scratch/$name"
    # New inputs go to the first directory (scratch), never into the seeds.
    # shellcheck disable=SC2046
    if "$build/bin/fuzz_$name" $(flags_of "$name") -runs=$smoke_runs -seed=1 \
         -artifact_prefix="$findings/$name-" \
         "$scratch/$name" "$root/fuzz/corpus/$name" >"$scratch/$name.log" 2>&1; then
      echo "fuzz smoke $name: ok ($(grep -o 'Done [0-9]* runs' "$scratch/$name.log" || echo done))" >&2
    else
      echo "fuzz smoke $name: FAILED" >&2
      tail -n 40 "$scratch/$name.log" >&2
      status=1
    fi
  done
  exit $status
fi

logs=$build/fuzz-logs
mkdir -p "$logs"
pids=()
for name in "${targets[@]}"; do
  mkdir -p "$root/fuzz/corpus-run/$name"
  echo "fuzz $name: ${seconds}s, log $logs/$name.log" >&2
  # shellcheck disable=SC2046
  "$build/bin/fuzz_$name" $(flags_of "$name") -max_total_time="$seconds" \
    -artifact_prefix="$findings/$name-" -print_final_stats=1 \
    "$root/fuzz/corpus-run/$name" "$root/fuzz/corpus/$name" >"$logs/$name.log" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  name=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $name: no finding ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' || echo '?') runs)" >&2
  else
    echo "fuzz $name: FINDING, see $logs/$name.log and $findings/" >&2
    status=1
  fi
done
exit $status
