#!/usr/bin/env bash
# Runs vantle under valgrind on one of its main paths and passes when vantle
# ends with that path's status and valgrind finds no memory error and no block
# lost, definitely or possibly (it exits with 9 then).
#
# Usage: run_valgrind.sh VALGRIND VANTLE SUPPRESSIONS PATH
#   wait     a program with /wait
#   bare     a bare name found on PATH
#   missing  a program that does not exist (status 1)
#   unix     /unix on a file, opened through the desktop by a test application
#   debug    QUORDEBUG=+all on a waited program
set -u
valgrind=$1 vantle=$(realpath "$2") suppressions=$(realpath "$3") path=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Nothing of the real user's: a home and desktop data of the test's own. The
# system's MIME database stays readable, so that a .txt file is text/plain.
export HOME=$tmp/home XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config XDG_CONFIG_DIRS=$tmp/config \
  XDG_DATA_HOME=$tmp/data XDG_DATA_DIRS=/usr/share XDG_RUNTIME_DIR=$tmp/run PATH=/usr/bin:/bin
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset QUORDEBUG DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

expected=0
case $path in
wait) args=(/wait Z:/bin/true) ;;
bare) args=(/b /wait true) ;;
missing) args=("Z:$tmp/missing-program") expected=1 ;;
unix)
  printf 'notes\n' >"$tmp/notes.txt"
  printf '[Desktop Entry]\nType=Application\nName=quor-valgrind\nMimeType=text/plain;\nExec=true %%f\n' \
    >"$XDG_DATA_HOME/applications/quor-valgrind.desktop"
  printf '[Default Applications]\ntext/plain=quor-valgrind.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
  args=(/wait /unix "$tmp/notes.txt")
  ;;
debug)
  export QUORDEBUG=+all
  args=(/b /wait true)
  ;;
*)
  echo "unknown path $path" >&2
  exit 2
  ;;
esac

cd "$tmp" || exit 2
"$valgrind" -q --leak-check=full --errors-for-leak-kinds=definite,possible --error-exitcode=9 \
  --suppressions="$suppressions" "$vantle" "${args[@]}" >"$tmp/out" 2>"$tmp/err"
status=$?
# Quiet, valgrind writes only what it found (or could not do); status 1 alone
# could be its own failure as well as vantle's.
if [ "$status" -ne "$expected" ] || grep -q '^==[0-9]*== ' "$tmp/err"; then
  echo "vantle ${args[*]}: status $status, expected $expected (9: valgrind found errors)"
  echo "--- standard output"
  cat "$tmp/out"
  echo "--- standard error"
  grep -v ':trace:' "$tmp/err"
  exit 1
fi
echo "vantle ${args[*]}: status $status, valgrind clean"
