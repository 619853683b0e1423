#!/bin/sh
# What a waiting launch costs: the wall time of `vantle /b /wait true`, found
# along this machine's PATH, and of the same program given by its full path,
# each with the folder index cold (no index file) and warm (the index of the
# run before), against `setsid -w true` (a bare fork, exec and wait),
# `timeout 100 true` and true run directly, as medians over many runs; and the
# peak resident memory of the waiting launcher against setsid's. The last
# lines are the ratios the launcher aims at.
#
# Usage: launch.sh [path/to/vantle] [runs] [path/to/another/vantle]
# The third argument adds rows for another build, for a before-and-after in
# the same run.
set -eu
vantle=${1:-$(dirname "$0")/../../build/bin/vantle}
runs=${2:-300}
baseline=${3:-}
prog=/bin/true
# Every argument beginning with "/" is an option to vantle: the host path goes
# in its drive-letter form.
prog_name='Z:\bin\true'

[ -x "$vantle" ] || { echo "no vantle at $vantle" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The index of these runs is kept here, not in the user's cache.
export XDG_CACHE_HOME="$tmp/cache"
mkdir "$XDG_CACHE_HOME"
"$vantle" /b /wait "$prog_name" || { echo "vantle /b /wait $prog_name failed" >&2; exit 2; }
# The same program alone in a small folder: the difference to the full-path
# row is what finding the name in a large folder such as /usr/bin costs.
# Folders changed in the last two seconds are never indexed: let it age.
mkdir "$tmp/small"
cp "$prog" "$tmp/small/true"
small_name="Z:$(echo "$tmp/small" | tr / '\\')\\true"
sleep 2.1

median_table() {
    python3 - "$@" <<'PY'
import json, sys
res = {}
for f in sys.argv[1:]:
    for r in json.load(open(f))["results"]:
        res[r["command"]] = r["median"] * 1000
for name, t in res.items():
    print(f"  {name:34} {t:7.3f}")
s = res["setsid"]
print("ratios of medians:")
for name, aim in (("vantle true, warm", "aim: at most 1.20"), ("vantle true, cold", "for comparison"),
                  ("vantle full path, warm", "aim: at most 1.10"), ("vantle full path, cold", "for comparison"),
                  ("vantle small folder, warm", "for comparison"),
                  ("baseline true", "the other build"), ("baseline full path", "the other build")):
    if name in res:
        print(f"  {name + ' / setsid':44} {res[name] / s:5.2f}   ({aim})")
PY
}

echo "wall time, median of $runs runs (ms):"
if command -v hyperfine >/dev/null 2>&1; then
    set -- -n "vantle true, warm" "$vantle /b /wait true" \
        -n "vantle full path, warm" "$vantle /b /wait '$prog_name'" \
        -n "vantle small folder, warm" "$vantle /b /wait '$small_name'" \
        -n setsid "setsid -w $prog" \
        -n timeout "timeout 100 $prog" \
        -n direct "$prog"
    if [ -n "$baseline" ]; then
        set -- "$@" -n "baseline true" "$baseline /b /wait true" \
            -n "baseline full path" "$baseline /b /wait '$prog_name'"
    fi
    hyperfine -N --style none --warmup 30 --runs "$runs" --export-json "$tmp/warm.json" "$@" >/dev/null 2>&1
    # Cold: the index removed before every run.
    hyperfine -N --style none --warmup 5 --runs "$runs" --export-json "$tmp/cold.json" \
        --prepare "rm -rf $XDG_CACHE_HOME/vantle" \
        -n "vantle true, cold" "$vantle /b /wait true" \
        -n "vantle full path, cold" "$vantle /b /wait '$prog_name'" >/dev/null 2>&1
    median_table "$tmp/warm.json" "$tmp/cold.json"
else
    echo "  (hyperfine is not installed)"
fi

# Peak resident set of the waiting process itself: GNU time reports the
# maximum over the process and the children it waited for, so the child is
# the trivial program in both cases and the launcher's own figure dominates.
peak() {
    best=
    for i in 1 2 3 4 5 6 7 8 9 10 11; do
        [ "$1" = cold ] && rm -rf "$XDG_CACHE_HOME/vantle"
        kb=$(/usr/bin/time -f %M "$2" /b /wait true 2>&1 >/dev/null | tail -1)
        best="$best $kb"
    done
    echo $best | tr ' ' '\n' | sort -n | sed -n 6p
}
if [ -x /usr/bin/time ]; then
    "$vantle" /b /wait true
    w=$(peak warm "$vantle")
    c=$(peak cold "$vantle")
    best=
    for i in 1 2 3 4 5 6 7 8 9 10 11; do
        best="$best $(/usr/bin/time -f %M setsid -w $prog 2>&1 >/dev/null | tail -1)"
    done
    s=$(echo $best | tr ' ' '\n' | sort -n | sed -n 6p)
    echo "peak resident memory, median of 11 runs (KiB):"
    echo "  vantle true, warm   $w"
    echo "  vantle true, cold   $c"
    echo "  setsid              $s"
    echo "  difference warm $((w - s)) KiB, cold $((c - s)) KiB (aim: at most 1024)"
else
    echo "peak resident memory: /usr/bin/time is not installed"
fi
