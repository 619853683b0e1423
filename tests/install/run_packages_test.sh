#!/usr/bin/env bash
# run_packages_test.sh SOURCE_DIR: what scripts/run.sh installs on a fresh
# machine, where no package is installed yet: the package tools are stood in
# for by ones that report every package missing and record what apt-get is
# asked to install, then refuse, so that nothing is installed or built. The
# packages of building and running are asked for, none of the test
# toolchain's; scripts/test.sh's set holds the test toolchain.
src=$1
. "$(dirname "$0")/common.sh"
fake=$scratch/fake-bin
mkdir -p "$fake"
cat >"$fake/dpkg-query" <<'SH'
#!/bin/sh
exit 1
SH
cat >"$fake/apt-get" <<'SH'
#!/bin/sh
[ "$1" = update ] && exit 0
for a in "$@"; do case $a in -*|install) ;; *) echo "$a" >>"$QUOR_FAKE_APT_LOG" ;; esac; done
exit 1
SH
cat >"$fake/sudo" <<'SH'
#!/bin/sh
exec "$@"
SH
# The test command's own user is not made here.
cat >"$fake/useradd" <<'SH'
#!/bin/sh
exit 0
SH
chmod +x "$fake"/*

# asked SCRIPT [ARGS...]: the packages the script asks apt-get for, sorted.
asked() {
  local log=$scratch/apt.log
  rm -f "$log"
  # The copy of the scripts keeps run.sh from building in the source tree
  # should it go on.
  rm -rf "$scratch/tree" && mkdir -p "$scratch/tree/scripts" && cp "$src"/scripts/*.sh "$scratch/tree/scripts/"
  if PATH=$fake:$PATH QUOR_FAKE_APT_LOG=$log bash "$scratch/tree/scripts/$1" "${@:2}" >/dev/null 2>&1; then
    fail "$1 went on although apt-get failed"
  fi
  [ -f "$log" ] && sort "$log" | tr '\n' ' ' | sed 's/ $//'
}

test_toolchain=(libgtest-dev libglib2.0-bin desktop-file-utils clang libclang-rt-14-dev valgrind xvfb xterm xdotool x11-utils openbox wmctrl sway
  rxvt-unicode stterm xfce4-terminal alacritty foot tmux screen libx11-6
  dpkg-dev fakeroot lintian file zsh fish man-db squashfs-tools erofs-utils)
run_set=$(asked run.sh)
expect_eq "run.sh installs" "$run_set" "cmake g++ libglib2.0-0 libglib2.0-dev ninja-build pkg-config shared-mime-info"
test_set=" $(asked test.sh) "
for p in "${test_toolchain[@]}"; do
  [[ " $run_set " != *" $p "* ]] || fail "run.sh installs $p, which only the tests need"
  [[ $test_set == *" $p "* ]] || fail "test.sh does not install $p"
done
for p in $run_set; do
  [[ $test_set == *" $p "* ]] || fail "test.sh does not install $p, which the build needs"
done
finish
