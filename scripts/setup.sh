#!/usr/bin/env bash
# setup.sh [--tests]: installs the Debian packages that building and running
# vantle need (and, with --tests, those the test command needs as well), only
# those that are missing. Runs apt-get update once, and only when something
# must be installed. scripts/run.sh asks for the first set, scripts/test.sh
# for both.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config     # the build
  libglib2.0-dev                       # GIO's headers for the shell part
  libglib2.0-0 shared-mime-info        # GIO and the MIME database at run time
)
if [ "${1:-}" = --tests ]; then
  packages+=(
    libgtest-dev                         # the tests
    libglib2.0-bin desktop-file-utils    # gio open / gio launch compared live, and the entries' MIME cache
    clang libclang-rt-14-dev             # the fuzz targets (libFuzzer, sanitizers); the second compiler
    valgrind                             # the memory checks of the main paths
    xvfb xterm xdotool x11-utils         # a real display and terminal window for the console tests
    openbox wmctrl sway                  # a window manager on it, and a headless Wayland compositor
    rxvt-unicode stterm xfce4-terminal alacritty foot  # the other terminals the launcher knows, tried for real
    tmux screen                          # the terminal multiplexers the console tests open windows in
    libx11-6                             # the display library the console tests' graphical probe links
    dpkg-dev fakeroot lintian file       # building and checking the Debian package
    zsh fish man-db                      # the shell completions and the manual page, tried as installed
    squashfs-tools erofs-utils           # read-only images with the same times, for the folder index's tests
  )
fi
if [ "${QUOR_BENCH_PACKAGES:-}" = 1 ]; then
  packages+=(libbenchmark-dev hyperfine xdg-utils libglib2.0-bin time)
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# sway refuses to run as root: the tests run it, and the launches on it, as
# this ordinary user.
if [ "${1:-}" = --tests ]; then
  id -u quor-test >/dev/null 2>&1 ||
    $sudo useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin quor-test
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
