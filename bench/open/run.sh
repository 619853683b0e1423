#!/usr/bin/env bash
# Opening a document with its desktop application: `vantle /wait DOC` against
# `gio open DOC` and `xdg-open DOC`, all three with the same fixture desktop (a
# text document whose default application exits at once), no bus, no display.
# Prints the median of each. Usage: bench/open/run.sh [path/to/vantle] [runs]
set -eu
vantle=$(realpath "${1:-$(dirname "$0")/../../build/bin/vantle}")
runs=${2:-100}
[ -x "$vantle" ] || { echo "no vantle at $vantle" >&2; exit 1; }
for tool in hyperfine gio xdg-open python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

tree=$(mktemp -d "${TMPDIR:-/tmp}/quor-bench-open-XXXXXX")
trap 'rm -rf -- "$tree"' EXIT
mkdir -p "$tree/data/applications" "$tree/config" "$tree/run" "$tree/system-config"
chmod 700 "$tree/run"
cat > "$tree/data/applications/quickview.desktop" <<'ENTRY'
[Desktop Entry]
Type=Application
Name=quickview
Exec=/bin/true %f
MimeType=text/plain;
ENTRY
printf '[Default Applications]\ntext/plain=quickview.desktop\n' > "$tree/config/mimeapps.list"
# A relative name: the same words for all three (an absolute host path would
# read as an option to vantle).
doc="notes for the bench.txt"
printf 'some text\n' > "$tree/$doc"
cd "$tree"

# The system's MIME database (text/plain) but none of its associations'
# defaults: the fixture's mimeapps.list decides.
export XDG_DATA_HOME="$tree/data" XDG_CONFIG_HOME="$tree/config" XDG_DATA_DIRS=/usr/share
export XDG_CONFIG_DIRS="$tree/system-config" XDG_RUNTIME_DIR="$tree/run" GIO_USE_VFS=local
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION
# xdg-open consults the desktop's associations only when it believes a display
# exists (otherwise it tries text-mode browsers), so it alone is given a
# display name; nothing in the run connects to it.

hyperfine -N --warmup 5 --runs "$runs" --export-json "$tree/times.json" \
  --command-name 'vantle /wait DOC' "$vantle /wait '$doc'" \
  --command-name 'gio open DOC' "gio open '$doc'" \
  --command-name 'xdg-open DOC' "env DISPLAY=:99 xdg-open '$doc'" >/dev/null
python3 - "$tree/times.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f'{r["command"]:<18} median {r["median"] * 1000:8.2f} ms   (min {r["min"] * 1000:.2f}, max {r["max"] * 1000:.2f}, {len(r["times"])} runs)')
PY
