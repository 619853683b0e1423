#!/usr/bin/env bash
# Builds vantle (installing what building and running need first, nothing of
# the test toolchain) in build-run/, without the tests, and runs it with the
# arguments given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build-run" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_TESTS=OFF >/dev/null
cmake --build "$root/build-run" --target vantle quorntdll >/dev/null
exec "$root/build-run/bin/vantle" "$@"
