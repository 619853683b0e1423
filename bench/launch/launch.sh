#!/bin/sh
# What a waiting launch costs: the wall time of `vantle /b /wait true`, found
# along this machine's PATH, and of the same program given by its full path,
# each with the folder index cold (no index file) and warm (the index of the
# run before), as medians over many rounds (rounds.c: each round starts every
# row once, in turn, so that the machine's other work weighs on all rows
# alike), against:
#  - `setsid -w true`. Under a benchmark's runner setsid does not lead a
#    process group, so it makes no child: it execs true in its own process and
#    has nothing to wait for. Two execs, no fork.
#  - `setsid -f -w true`: fork, exec and wait, what setsid does when it leads
#    its own process group (typed at an interactive shell, which makes every
#    command a group of its own).
#  - spawn_wait (built beside vantle by the benchmarks): the least a launcher
#    that waits can do, posix_spawn and waitpid in a tiny program.
#  - `timeout 100 true` and true run directly.
# A waiting launcher needs a child, and on an idle machine with many CPUs the
# child and the waits cost wake-ups of other CPUs that the two execs of a
# plain setsid never pay: so the same rows are timed again with every process
# kept on one CPU, where what is left is the launcher's own work.
# Then the peak resident memory of the waiting launcher against setsid's. The
# ratios the launcher aims at come at the end of each table.
#
# Usage: launch.sh [path/to/vantle] [runs] [path/to/another/vantle]
# The third argument adds rows for another build, for a before-and-after in
# the same run.
set -eu
vantle=${1:-$(dirname "$0")/../../build/bin/vantle}
runs=${2:-300}
baseline=${3:-}
prog=/bin/true
spawn_wait=$(dirname "$vantle")/spawn_wait
# Every argument beginning with "/" is an option to vantle: the host path goes
# in its drive-letter form.
prog_name='Z:\bin\true'

[ -x "$vantle" ] || { echo "no vantle at $vantle" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The index of these runs is kept here, not in the user's cache.
export XDG_CACHE_HOME="$tmp/cache"
mkdir "$XDG_CACHE_HOME" "$tmp/cache-baseline"
"$vantle" /b /wait "$prog_name" || { echo "vantle /b /wait $prog_name failed" >&2; exit 2; }
# The same program alone in a small folder: the difference to the full-path
# row is what finding the name in a large folder such as /usr/bin costs.
# A folder changed within the tick of its reading (a few milliseconds) is
# not indexed: let it age past that.
mkdir "$tmp/small"
cp "$prog" "$tmp/small/true"
small_name="Z:$(echo "$tmp/small" | tr / '\\')\\true"
sleep 0.05

rounds=$(dirname "$vantle")/rounds
[ -x "$rounds" ] && [ -x "$spawn_wait" ] ||
    { echo "no rounds or spawn_wait beside $vantle: build the benchmarks (-DQUOR_BENCH=ON)" >&2; exit 2; }

# The table of medians read from standard input (microseconds, a tab, the
# label), in milliseconds, and the ratios.
cat > "$tmp/table.py" <<'PY'
import sys
res = {}
for line in sys.stdin:
    t, name = line.rstrip("\n").split("\t", 1)
    res[name] = float(t) / 1000
for name, t in res.items():
    print(f"  {name:34} {t:7.3f}")
rows = (("vantle true, warm", "aim: at most 1.20"), ("vantle true, cold", "for comparison"),
        ("vantle full path, warm", "aim: at most 1.10"), ("vantle full path, cold", "for comparison"),
        ("vantle small folder, warm", "for comparison"),
        ("baseline true", "the other build"), ("baseline full path", "the other build"))
for base in ("setsid", "setsid, forking", "spawn_wait"):
    print(f"ratios of medians to {base}:")
    for name, note in rows:
        if name in res:
            note = note if base == "setsid" or note == "the other build" else "for comparison"
            print(f"  {name + ' / ' + base:48} {res[name] / res[base]:5.2f}   ({note})")
PY
median_table() { python3 "$tmp/table.py"; }

# Times the rows in rounds under the given prefix (empty, or taskset for one
# CPU) and prints the table: first the warm rows with every other command,
# then the cold ones (the index removed before each of their runs) with the
# baselines again, in rounds of their own so that no cold run empties the
# index under a warm one.
timed_rows() {
    bases() {
        set -- "$@" setsid "$(command -v setsid) -w $prog" \
            "setsid, forking" "$(command -v setsid) -f -w $prog" \
            spawn_wait "$spawn_wait $prog"
        ROUNDS_COLD_DIR="$XDG_CACHE_HOME/vantle" $pin "$rounds" "$runs" 20 "$@"
    }
    set -- "vantle true, warm" "$vantle /b /wait true" \
        "vantle full path, warm" "$vantle /b /wait $prog_name" \
        "vantle small folder, warm" "$vantle /b /wait $small_name" \
        timeout "$(command -v timeout) 100 $prog" \
        direct "$prog"
    if [ -n "$baseline" ]; then
        # An index of its own: builds with different index formats would
        # replace each other's at every run, and neither would be warm.
        set -- "$@" "baseline true" "XDG_CACHE_HOME=$tmp/cache-baseline $baseline /b /wait true" \
            "baseline full path" "XDG_CACHE_HOME=$tmp/cache-baseline $baseline /b /wait $prog_name"
    fi
    bases "$@" | median_table
    echo " the index cold:"
    bases "cold:vantle true, cold" "$vantle /b /wait true" \
        "cold:vantle full path, cold" "$vantle /b /wait $prog_name" | median_table
}

# One CPU for the pinned table: the last one this process may use.
one_cpu=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')

echo "wall time, median of $runs rounds (ms):"
pin=
timed_rows
if command -v taskset >/dev/null 2>&1; then
    echo
    echo "the same on one CPU (taskset -c $one_cpu), median of $runs rounds (ms):"
    pin="taskset -c $one_cpu"
    timed_rows
fi
echo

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
