#!/usr/bin/env bash
# install_test.sh BUILD_DIR VERSION: `cmake --install` into a temporary prefix
# lays out a working tool, which runs from another folder, through a symbolic
# link on PATH, and finds its native layer in the installed tree.
build=$1 version=$2
. "$(dirname "$0")/common.sh"

prefix="$scratch/prefix with blank"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log" >&2; exit 1; }
native=$prefix/lib/vantle/lib/libquorntdll.so

for f in bin/vantle lib/vantle/bin/vantle lib/vantle/lib/libquorntdll.so share/man/man1/vantle.1.gz \
         share/bash-completion/completions/vantle share/zsh/site-functions/_vantle \
         share/fish/vendor_completions.d/vantle.fish share/doc/vantle/copyright; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
expect_eq "bin/vantle is a relative link" "$(readlink "$prefix/bin/vantle")" ../lib/vantle/bin/vantle
[ -x "$prefix/lib/vantle/bin/vantle" ] || fail "the program is not executable"

# The installed program by its path, from another folder.
status=0
run_installed "by path" "$prefix/bin/vantle" /b /wait Z:/bin/sh -c 'exit 3' || status=$?
expect_eq "exit status by path" "$status" 3

# Through a symbolic link of the user's own on PATH.
mkdir -p "$scratch/path"
ln -s "$prefix/bin/vantle" "$scratch/path/vantle"
status=0
PATH=$scratch/path:/usr/bin:/bin run_installed "through a link on PATH" vantle /b /wait sh -c 'exit 4' || status=$?
expect_eq "exit status through a link on PATH" "$status" 4

# Standard output of the child passes through, its arguments arrive intact.
out=$(cd "$scratch/elsewhere" && PATH=$scratch/path:/usr/bin:/bin vantle /b /wait printf '%s|' 'a b' /min '')
expect_eq "child's output" "$out" "a b|/min||"

# A document opens with the application the desktop associates with it, so
# the installed program reaches GIO and the MIME database as well.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
cat >"$XDG_DATA_HOME/applications/quor-exit7.desktop" <<'ENTRY'
[Desktop Entry]
Type=Application
Name=Exit seven
Exec=sh -c "exit 7" %f
MimeType=text/plain;
ENTRY
printf '[Default Applications]\ntext/plain=quor-exit7.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
echo notes >"$scratch/elsewhere/note.txt"
status=0
run_installed "a document" "$prefix/bin/vantle" /wait note.txt || status=$?
expect_eq "exit status of the document's application" "$status" 7

# The manual page renders without a warning and carries the version.
warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/vantle.1.gz" 2>&1 >"$scratch/man.txt") || true
expect_eq "manual page warnings" "$warnings" ""
grep -q "vantle $version" "$scratch/man.txt" || fail "the manual page does not show version $version"

finish
