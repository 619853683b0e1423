#!/usr/bin/env bash
# package_test.sh BUILD_DIR VERSION: the Debian package (cpack -G DEB) has the
# package's dependencies, passes lintian without errors, and, unpacked into a
# temporary root (never installed on the machine), its program runs from
# there and finds its native layer there.
build=$1 version=$2
. "$(dirname "$0")/common.sh"

for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

(cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; exit 1; }
deb=$scratch/out/vantle_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "FAIL: no package $deb" >&2; ls "$scratch/out" >&2; exit 1; }

expect_eq "package name" "$(dpkg-deb -f "$deb" Package)" vantle
expect_eq "package version" "$(dpkg-deb -f "$deb" Version)" "$version"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in "libglib2.0-0" "shared-mime-info" "libc6"; do
  case ", $depends" in
    *", $dep"*|*"| $dep"*) ;;
    *) fail "Depends lacks $dep: $depends" ;;
  esac
done

# Errors fail the test; what lintian leaves (warnings, notes) is shown.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1; then
  fail "lintian reports errors"
fi
grep -v "running with root privileges" "$scratch/lintian.log" >&2 || true

root=$scratch/root
dpkg-deb -x "$deb" "$root"
native=$root/usr/lib/vantle/lib/libquorntdll.so
for f in usr/bin/vantle usr/share/man/man1/vantle.1.gz usr/share/bash-completion/completions/vantle \
         usr/share/zsh/vendor-completions/_vantle usr/share/fish/vendor_completions.d/vantle.fish \
         usr/share/doc/vantle/copyright usr/share/doc/vantle/changelog.gz; do
  [ -e "$root/$f" ] || fail "$f is not in the package"
done
[ -e "$root/usr/share/zsh/site-functions" ] && fail "the package keeps zsh's upstream folder"

status=0
run_installed "the unpacked program" "$root/usr/bin/vantle" /b /wait Z:/bin/sh -c 'exit 5' || status=$?
expect_eq "exit status of the unpacked program" "$status" 5
mkdir -p "$scratch/path"
ln -s "$root/usr/bin/vantle" "$scratch/path/vantle"
status=0
PATH=$scratch/path:/usr/bin:/bin run_installed "the unpacked program on PATH" vantle /b /wait sh -c 'exit 6' || status=$?
expect_eq "exit status of the unpacked program on PATH" "$status" 6

finish
