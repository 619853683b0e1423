#!/usr/bin/env bash
# Builds vantle (installing what is missing first) and runs it with the
# arguments given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target vantle quorntdll >/dev/null
exec "$root/build/bin/vantle" "$@"
