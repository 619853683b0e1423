#!/bin/sh
# What a waiting launch costs: the wall time of `vantle /b /wait PROG` against
# `setsid -w PROG` (a bare fork, exec and wait), `timeout 100 PROG` and PROG run
# directly, as medians over many runs; and the peak resident memory of the
# waiting launcher against setsid's.
#
# Usage: launch.sh [path/to/vantle] [runs]   (PROG is /bin/true)
set -eu
vantle=${1:-$(dirname "$0")/../../build/bin/vantle}
runs=${2:-300}
prog=/bin/true
# Every argument beginning with "/" is an option to vantle: the host path goes
# in its drive-letter form.
prog_name='Z:\bin\true'

[ -x "$vantle" ] || { echo "no vantle at $vantle" >&2; exit 2; }
"$vantle" /b /wait "$prog_name" || { echo "vantle /b /wait $prog_name failed" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The same program alone in a small folder: the difference to the first row is
# what finding the name in a large folder such as /usr/bin costs.
cp "$prog" "$tmp/true"
small_name="Z:$(echo "$tmp" | tr / '\\')\\true"

echo "wall time, median of $runs runs (ms):"
if command -v hyperfine >/dev/null 2>&1; then
    hyperfine -N --style none --warmup 30 --runs "$runs" --export-json "$tmp/t.json" \
        -n vantle "$vantle /b /wait '$prog_name'" \
        -n setsid "setsid -w $prog" \
        -n timeout "timeout 100 $prog" \
        -n direct "$prog" \
        -n "vantle, small folder" "$vantle /b /wait '$small_name'" >/dev/null
    python3 - "$tmp/t.json" <<'PY'
import json, sys
res = {r["command"]: r["median"] * 1000 for r in json.load(open(sys.argv[1]))["results"]}
for name in ("vantle", "setsid", "timeout", "direct", "vantle, small folder"):
    print(f"  {name:22} {res[name]:7.3f}")
print(f"  vantle / setsid = {res['vantle'] / res['setsid']:.2f} (aim: at most 1.20)")
PY
else
    echo "  (hyperfine is not installed)"
fi

# Peak resident set of the waiting process itself: GNU time reports the
# maximum over the process and the children it waited for, so the child is
# the trivial program in both cases and the launcher's own figure dominates.
peak() {
    best=
    for i in 1 2 3 4 5 6 7 8 9 10 11; do
        kb=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
        best="$best $kb"
    done
    echo $best | tr ' ' '\n' | sort -n | sed -n 6p
}
if [ -x /usr/bin/time ]; then
    v=$(peak "$vantle" /b /wait "$prog_name")
    s=$(peak setsid -w $prog)
    echo "peak resident memory, median of 11 runs (KiB):"
    echo "  vantle   $v"
    echo "  setsid   $s"
    echo "  difference $((v - s)) KiB (aim: at most 1024)"
else
    echo "peak resident memory: /usr/bin/time is not installed"
fi
