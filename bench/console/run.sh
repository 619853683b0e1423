#!/bin/sh
# What a console of its own costs: the wall time of `vantle /wait true` in each
# situation, as medians over many runs, against `vantle /b /wait true` (no new
# console): at a terminal (a pseudo-terminal from script(1)) as its foreground
# job, detached without /wait, and in a terminal window, against the same
# terminal started directly with the same command and title (median of 20):
# xterm on a virtual X display (Xvfb), and foot on a headless Wayland
# compositor (sway, run as the user quor-test when this runs as root, since
# sway refuses root). Also the cost of deciding whether a program is
# graphical from a desktop with many entries.
#
# Usage: run.sh [path/to/vantle] [runs]
set -eu
vantle=${1:-$(dirname "$0")/../../build/bin/vantle}
runs=${2:-100}
prog='Z:/bin/true'
[ -x "$vantle" ] || { echo "no vantle at $vantle" >&2; exit 2; }
tmp=$(mktemp -d)
xvfb=
sway=
trap '[ -n "$xvfb" ] && kill $xvfb; [ -n "$sway" ] && kill $sway; rm -rf "$tmp"' EXIT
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

# The same loop around a command started directly: the terminal alone.
cat > "$tmp/direct.sh" <<'DIRECT'
#!/bin/sh
runs=$1; shift
i=0
while [ $i -lt "$runs" ]; do
  s=$(date +%s%N); "$@" </dev/null >/dev/null 2>&1; e=$(date +%s%N)
  echo $(( (e - s) / 1000 ))
  i=$((i + 1))
done | sort -n | awk '{ a[NR] = $1 } END { printf "%.2f\n", a[int((NR + 1) / 2)] / 1000 }'
DIRECT
chmod +x "$tmp/direct.sh"
direct() {
  label=$1; shift
  printf '%-52s %8s ms\n' "$label" "$("$tmp/direct.sh" "$@")"
}
# A window against the terminal started directly, one run of each in turn,
# so that a load that changes meanwhile weighs on both alike: the two medians.
# pair.sh RUNS VANTLE-AND-ARGS... -- TERMINAL-AND-ARGS... (no spaces inside)
cat > "$tmp/pair.sh" <<'PAIR'
#!/bin/sh
runs=$1; shift
v=; while [ "$1" != -- ]; do v="$v $1"; shift; done; shift
i=0
while [ $i -lt "$runs" ]; do
  s=$(date +%s%N); "$@" </dev/null >/dev/null 2>&1; e=$(date +%s%N); echo "d $(( (e - s) / 1000 ))"
  s=$(date +%s%N); $v </dev/null >/dev/null 2>&1; e=$(date +%s%N); echo "v $(( (e - s) / 1000 ))"
  i=$((i + 1))
done >"$0.times"
for k in d v; do
  grep "^$k " "$0.times" | cut -d' ' -f2 | sort -n | awk '{ a[NR] = $1 } END { printf "%.2f ", a[int((NR + 1) / 2)] / 1000 }'
done
echo
PAIR
chmod +x "$tmp/pair.sh"
# pair NAME RUNS VANTLE-ARGS -- TERMINAL-COMMAND: both rows and the difference.
pair() {
  name=$1; n=$2; shift 2
  set -- $("$tmp/pair.sh" "$n" "$@")
  printf '%-52s %8s ms\n' "$name directly ($n runs, in turn)" "$1" "vantle /wait true in a $name window" "$2"
  awk -v d="$1" -v v="$2" 'BEGIN { printf "%-52s %8.2f ms\n", "  the window costs more by", v - d }'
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
  # Twice each, alternating, so that a load that changes meanwhile shows.
  DISPLAY=$display TERMINAL=xterm pair xterm "$window_runs" "$vantle" /wait "$prog" -- xterm -T /bin/true -e /bin/true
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

# foot on a headless sway, as an ordinary user.
if command -v sway >/dev/null && command -v foot >/dev/null; then
  as=
  if [ "$(id -u)" -eq 0 ]; then
    if id -u quor-test >/dev/null 2>&1; then
      as="setpriv --reuid=quor-test --regid=quor-test --clear-groups"
      chmod 755 "$tmp"
    else
      as=none
    fi
  fi
  if [ "$as" != none ]; then
    way=$tmp/wayland
    mkdir -m 700 "$way" "$way/run" "$way/home"
    [ -n "$as" ] && chown -R quor-test: "$way" && chmod 755 "$way"
    printf 'output HEADLESS-1 resolution 1024x768\n' > "$way/config"
    $as env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$way/run" HOME="$way/home" WLR_BACKENDS=headless \
      WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 sway -c "$way/config" >/dev/null 2>&1 &
    sway=$!
    for _ in $(seq 50); do ls "$way/run" | grep -q '^wayland-[0-9]*$' && break; sleep 0.1; done
    socket=$(ls "$way/run" | grep '^wayland-[0-9]*$' | head -1)
    runs_w=$(( runs < 20 ? runs : 20 ))
    cp "$tmp/pair.sh" "$way/pair.sh"
    set -- $($as env -u DISPLAY XDG_RUNTIME_DIR="$way/run" WAYLAND_DISPLAY="$socket" HOME="$way/home" \
      XDG_CACHE_HOME="$way/home" TERMINAL=foot "$way/pair.sh" "$runs_w" "$vantle" /wait "$prog" -- \
      foot -T /bin/true /bin/true)
    printf '%-52s %8s ms\n' "foot directly ($runs_w runs, in turn)" "$1" "vantle /wait true in a foot window" "$2"
    awk -v d="$1" -v v="$2" 'BEGIN { printf "%-52s %8.2f ms\n", "  the window costs more by", v - d }'
  else
    echo "(running as root without the user quor-test: no foot row; scripts/setup.sh makes it)"
  fi
else
  echo "(no sway or foot: no Wayland row)"
fi
