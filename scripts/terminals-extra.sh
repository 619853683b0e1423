#!/usr/bin/env bash
# The real-terminal checks for the terminals too large for every test run:
# kitty, konsole and gnome-terminal (each pulls in its desktop's libraries).
# Installs them (and a session bus, which gnome-terminal's server needs),
# builds the tests, and runs the same checks as the test command's
# terminals_e2e_test on Xvfb with openbox, for these terminals only.
#
# Usage: scripts/terminals-extra.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
"$root/scripts/setup.sh" --tests
packages=(kitty konsole gnome-terminal dbus-x11 libgl1-mesa-dri)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target terminals_e2e_test vantle quor-relay
# Each terminal's server (gnome-terminal's) lives on this run's own bus.
QUOR_TERMINALS=kitty,konsole,gnome-terminal dbus-run-session -- "$build/bin/terminals_e2e_test"
