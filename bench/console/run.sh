#!/bin/sh
# What a console of its own costs: the wall time of `vantle /wait true` in each
# situation, as medians over many runs, against `vantle /b /wait true` (no new
# console): at a terminal (a pseudo-terminal from script(1)) as its foreground
# job, detached without /wait, and in an xterm window on a virtual display
# (Xvfb), which is mostly the terminal's own start. Also the cost of deciding
# whether a program is graphical from a desktop with many entries.
#
# Usage: run.sh [path/to/vantle] [runs]
set -eu
vantle=${1:-$(dirname "$0")/../../build/bin/vantle}
runs=${2:-100}
prog='Z:/bin/true'
[ -x "$vantle" ] || { echo "no vantle at $vantle" >&2; exit 2; }
tmp=$(mktemp -d)
xvfb=
trap '[ -n "$xvfb" ] && kill $xvfb; rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp"

# One row: runs launches with the arguments given, inside a pseudo-terminal,
# the median in milliseconds.
cat > "$tmp/loop.sh" <<'LOOP'
#!/bin/sh
vantle=$1; runs=$2; shift 2
i=0
while [ $i -lt "$runs" ]; do
  s=$(date +%s%N); "$vantle" "$@" </dev/tty >/dev/tty 2>&1; e=$(date +%s%N)
  echo $(( (e - s) / 1000 ))
  i=$((i + 1))
done | sort -n | awk '{ a[NR] = $1 } END { printf "%.2f\n", a[int((NR + 1) / 2)] / 1000 }'
LOOP
chmod +x "$tmp/loop.sh"
row() {
  label=$1; shift
  median=$(script -qec "$tmp/loop.sh $vantle $*" /dev/null | tr -d '\r' | tail -1)
  printf '%-52s %8s ms\n' "$label" "$median"
}

echo "median wall time over $runs runs:"
DISPLAY= WAYLAND_DISPLAY= row "vantle /b /wait true (no new console)" "$runs" /b /wait "$prog"
DISPLAY= WAYLAND_DISPLAY= row "vantle /wait true (the terminal's foreground job)" "$runs" /wait "$prog"
DISPLAY= WAYLAND_DISPLAY= row "vantle true (detached, no wait)" "$runs" "$prog"

if command -v Xvfb >/dev/null && command -v xterm >/dev/null; then
  exec 3>"$tmp/display"
  Xvfb -displayfd 3 -noreset -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in 1 2 3 4 5 6 7 8 9 10; do [ -s "$tmp/display" ] && break; sleep 0.2; done
  display=:$(cat "$tmp/display")
  window_runs=$(( runs < 20 ? runs : 20 ))
  DISPLAY=$display TERMINAL=xterm row "vantle /wait true (an xterm window, $window_runs runs)" "$window_runs" /wait "$prog"
else
  echo "(no Xvfb or xterm: no window row)"
fi

# Deciding whether a program is graphical reads the desktop's entries: 350 of
# them here, 250 naming programs that do not exist and 100 naming one that does.
mkdir -p "$tmp/data/applications"
i=0
while [ $i -lt 350 ]; do
  if [ $i -lt 250 ]; then exe="app$i %U"; else exe="ls %F"; fi
  printf '[Desktop Entry]\nType=Application\nName=App %s\nExec=%s\nTerminal=false\n' $i "$exe" \
    > "$tmp/data/applications/app$i.desktop"
  i=$((i + 1))
done
if [ -n "$xvfb" ]; then
  XDG_DATA_DIRS="$tmp/data" DISPLAY=$display TERMINAL=xterm \
    row "vantle /wait true (window, 350 desktop entries)" "$window_runs" /wait "$prog"
fi
