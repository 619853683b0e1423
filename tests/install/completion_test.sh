#!/usr/bin/env bash
# completion_test.sh SOURCE_DIR BUILD_DIR: the completions of bash, fish and
# zsh offer what stands at each place of a command line (options and their
# values before the target, programs and files as the target, files after
# it), and they and the manual page know every option of the help text.
src=$1 build=$2
. "$(dirname "$0")/common.sh"
completions=$src/completions
for shell in bash fish zsh; do
  command -v $shell >/dev/null || { echo "FAIL: $shell is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# A fixture where each kind of candidate gives a different set for "qsub": a
# folder, a file, a program on PATH, and two desktop entries.
work=$scratch/work
mkdir -p "$work/qsub" "$scratch/bin" "$XDG_DATA_HOME/applications" "$scratch/data" \
  "$scratch/one/applications" "$scratch/two/applications"
: >"$work/qsubfile"
printf '#!/bin/sh\n' >"$scratch/bin/qsubprog"
chmod +x "$scratch/bin/qsubprog"
: >"$XDG_DATA_HOME/applications/org.example.Viewer.desktop"
: >"$XDG_DATA_HOME/applications/qsub.editor.desktop"
: >"$scratch/one/applications/qsub.first.desktop"
: >"$scratch/two/applications/qsub.second.desktop"
export XDG_DATA_DIRS=$scratch/data PATH=$scratch/bin:/usr/bin:/bin
cd "$work"

# The candidates each shell offers for a command line (words after "vantle",
# the last one being completed), sorted, one a line, folders without their
# final slash.
complete_bash() {
  bash --norc --noprofile -c '
    . "$1"; shift
    COMP_WORDS=(vantle "$@"); COMP_CWORD=$#
    _vantle
    printf "%s\n" "${COMPREPLY[@]}"' - "$completions/vantle.bash" "$@"
}
complete_fish() {
  local line="vantle $*" w
  [ -n "${*: -1}" ] || line+=" "
  # Fish also lists fuzzy matches, which it shows only when nothing matches the
  # word's start: keep the start matches when there are any.
  local all starts
  all=$(fish --no-config -c 'source $argv[1]; complete -C -- $argv[2]' "$completions/vantle.fish" "$line" | cut -f1)
  starts=$(while IFS= read -r w; do [[ ${w,,} == "${*: -1}"* ]] && printf '%s\n' "$w"; done <<<"$all")
  printf '%s\n' "${starts:-$all}"
}
# zsh's completion system run for real: an interactive zsh on a
# pseudo-terminal with compinit, the line typed and completed with Tab
# (zsh_complete.zsh).
complete_zsh() {
  local line="vantle $*"
  zsh -f "$(dirname "$0")/zsh_complete.zsh" "$completions" "$line"
}
candidates() { "complete_$1" "${@:2}" | sed 's|/$||' | sort -u | tr '\n' ' ' | sed 's/ $//'; }

# expected candidates | the words after "vantle" as typed (the last is being
# completed). Leading words NAME=value set a variable for the case, -NAME
# unsets it. Unset, XDG_DATA_DIRS means /usr/local/share:/usr/share, where
# xterm (scripts/setup.sh) puts its desktop entries.
cases=(
  "/machine /max|/ma"
  "/machine /max|/MA"
  "amd64 arm arm64 x86|/machine|"
  "amd64 arm arm64|/b|/Machine|a"
  "qsub|/d|qsub"
  "qsub qsubfile qsubprog|qsub"
  "qsub qsubfile qsubprog|/b|/low|/machine|amd64|qsub"
  "qsub qsubfile qsubprog|/exec|qsub"
  "qsub qsubfile|/unix|qsub"
  "org.example.Viewer qsub.editor|/progIDOpen|"
  "qsub.editor|/progidopen|qsub"
  "qsub.editor qsub.first qsub.second|XDG_DATA_DIRS=$scratch/one:$scratch/two|/progIDOpen|qsub"
  "qsub.editor qsub.second|XDG_DATA_DIRS=$scratch/nowhere:$scratch/two|/progIDOpen|qsub"
  "debian-uxterm debian-xterm|-XDG_DATA_DIRS|/progIDOpen|debian-"
  "qsub.editor|-XDG_DATA_HOME|/progIDOpen|qsub"
  "qsub qsubfile|/progIDOpen|qsub.editor|qsub"
  "qsub qsubfile|/wait|qsubprog|qsub"
  "qsub qsubfile|/wait|qsubprog|/min|qsub"
  "/w /wait|/node|3|/w"
  "|/affinity|"
  "/min|'\"title\"'|/mi"
  "/min|/b|'\"two words\"'|/mi"
  "qsub qsubfile|\"title\"|qsub"
  "/?|/?"
  "-h|-h"
  "|/b|--"
  "-- --abovenormal --affinity --app --belownormal --dir --exec --help --high --low --machine --max --min --no-console --node --normal --priority --realtime --title --version --wait|--"
  "--priority|--pri"
  "--machine --max --min|-w|--m"
  "amd64 arm arm64 x86|-w|--machine|"
  "high|-b|--priority|h"
  "qsub|-w|-d|qsub"
  "qsub|--dir|qsub"
  "qsub qsubfile qsubprog|-w|--low|qsub"
  "qsub qsubfile qsubprog|-w|--|qsub"
  "org.example.Viewer qsub.editor|-w|--app|"
  "|-w|-t|"
  "qsub qsubfile|-w|qsubprog|qsub"
  "qsub qsubfile|-w|qsubprog|-b|qsub"
)
for shell in bash fish zsh; do
  for c in "${cases[@]}"; do
    IFS='|' read -r -a words <<<"${c#*|}"
    # In fish "?" is a wildcard: a typed "/?" lists every option with its
    # letter in place of it.
    [ $shell = fish ] && [ "${c#*|}" = "/?" ] && continue
    # read drops a final empty field: the word being completed is empty then.
    [ "${c: -1}" = "|" ] && words+=("")
    env=()
    while [[ ${words[0]} =~ ^(-[A-Z_]+|[A-Z_]+=.*)$ ]]; do env+=("${words[0]}"); words=("${words[@]:1}"); done
    expect_eq "$shell: ${env[*]} vantle ${words[*]}" "$(
      for e in "${env[@]}"; do if [[ $e == -* ]]; then unset "${e#-}"; else export "${e?}"; fi; done
      candidates $shell "${words[@]}")" "${c%%|*}"
  done
done

# Every option of the help text (and /w), offered by every shell where an
# option may stand, and described in the manual page; the same for the host
# syntax's options, read from its help text (text 107) and offered after "-".
mapfile -t options < <(sed -n 's/^ *\(101, \)\?"\(\/[A-Za-z?]*\) .*/\2/p' "$src/programs/vantle/vantle.rc")
options+=(/w)
[ ${#options[@]} -ge 19 ] || fail "only ${#options[@]} options read from the help text"
mapfile -t host_options < <(sed -n '/^ *107, /,/^$/p' "$src/programs/vantle/vantle.rc" |
  sed -n 's/^ *\(107, \)\?" *\(-.*\)/\2/p' | sed 's/\\n"$//; s/  .*//; s/=[A-Z]*//g; s/ [A-Z][A-Z]*\b//g; s/,/ /g' |
  tr ' ' '\n' | grep '^-')
[ ${#host_options[@]} -ge 25 ] || fail "only ${#host_options[@]} host options read from the help text: ${host_options[*]}"
zcat -f "$build/packaging/vantle.1.gz" | MANWIDTH=200 man -l - 2>/dev/null >"$scratch/man.txt"
for shell in bash fish zsh; do
  offered=" $(candidates $shell /) "
  for o in "${options[@]}"; do
    [[ ${offered,,} == *" ${o,,} "* ]] || fail "$shell does not offer $o"
  done
  offered=" $(candidates $shell -) "
  for o in "${host_options[@]}"; do
    [[ $offered == *" $o "* ]] || fail "$shell does not offer $o"
  done
done
for o in "${options[@]}" "${host_options[@]}"; do
  grep -qiF -- "$o" "$scratch/man.txt" || fail "the manual page does not describe $o"
done
# And nothing is offered that the help text does not name.
for shell in bash fish zsh; do
  for o in $(candidates $shell -); do
    printf '%s\n' "${host_options[@]}" | grep -qxF -- "$o" || fail "$shell offers $o, which the help text does not name"
  done
done

finish
