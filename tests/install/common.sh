# Shared by the install tests: a scratch folder removed on exit, a user of
# its own (HOME and the XDG folders inside it), and checks that say what
# failed.
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home XDG_CACHE_HOME=$scratch/home/.cache XDG_CONFIG_HOME=$scratch/home/.config \
  XDG_DATA_HOME=$scratch/home/.local/share XDG_RUNTIME_DIR=$scratch/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The program must find its native layer by itself, not through the tests' path.
unset LD_LIBRARY_PATH

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# expect_eq WHAT ACTUAL EXPECTED
expect_eq() { [ "$2" = "$3" ] || fail "$1: got '${2:0:300}', expected '$3'"; }
finish() {
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
  echo "all checks passed"
}

# run_installed WHAT PROGRAM [ARGS...]: runs it from a folder of its own and
# checks that its native layer module came from the installed tree ($native).
run_installed() {
  local what=$1; shift
  local log=$scratch/ld.log status=0
  mkdir -p "$scratch/elsewhere"
  (cd "$scratch/elsewhere" && LD_DEBUG=libs LD_DEBUG_OUTPUT=$log "$@") || status=$?
  grep -h "calling init: .*libquorntdll.so" "$log".* >"$scratch/init" 2>/dev/null || true
  local loaded
  loaded=$(sed 's/.*calling init: //' "$scratch/init" | head -n 1)
  rm -f "$log".*
  if [ -z "$loaded" ]; then
    fail "$what: the native layer module was not loaded"
  elif [ "$(realpath "$loaded")" != "$(realpath "$native")" ]; then
    fail "$what: the native layer module came from $loaded, not $native"
  fi
  return $status
}
