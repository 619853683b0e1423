#!/usr/bin/env zsh
# zsh_complete.zsh COMPLETIONS_DIR LINE: the candidates zsh's completion
# system lists at the end of LINE, one a line. An interactive zsh on a
# pseudo-terminal (zpty) of a thousand columns runs compinit with
# COMPLETIONS_DIR first in fpath; the line is typed there and its choices
# listed (list-choices) by the real completion functions, and the listing is
# read back from the terminal: candidates side by side, or one a line with
# its description after " -- ".
zmodload zsh/zpty || exit 1
setopt extendedglob
dir=$1 line=$2

zpty vantle_comp zsh -f -i
trap "zpty -d vantle_comp 2>/dev/null" EXIT
zpty -w vantle_comp "stty cols 1000 rows 1000; fpath=(${(q)dir} \$fpath)"
zpty -w vantle_comp 'PROMPT= RPROMPT=; LISTMAX=100000; unsetopt list_types; autoload -U compinit && compinit -u -D'
# The line is typed only once the line editor reads the terminal (its
# line-init hook says so): typed earlier, the terminal would still read it a
# line at a time, and take ^D for the end of input. The markers are split in
# what is typed, so that only the output matches.
zpty -w vantle_comp 'bindkey "^D" list-choices; zle-line-init() { print -u2 -rn -- "<ZLE-""READY>" }; zle -N zle-line-init'
zpty -r -m vantle_comp out '*<ZLE-READY>*' || exit 1
zpty -n -w vantle_comp "$line"$'\C-d'
zpty -n -w vantle_comp $'\C-u''print -r -- DO""NE'$'\n'
zpty -r -m vantle_comp out '*DONE*' || exit 1
zpty -d vantle_comp

# The terminal's control sequences go; the listing stands between the line
# as typed and the line drawn again after it.
local esc=$'\e' cr=$'\r' nl=$'\n'
out=${out//${esc}\[[0-9;?]#[A-Za-z]/}
out=${out//$cr/$nl}
local -a lines listing
lines=("${(@f)out}")
# The line drawn again has no blanks at its end.
local i first=0 last=0 typed=${line%%[[:space:]]#}
for (( i = 1; i <= $#lines; i++ )); do
  if [[ ${lines[i]%%[[:space:]]#} == "$typed" ]]; then
    if (( first )); then last=$i; break; fi
    first=$i
  fi
done
(( first && last )) || exit 1
for l in "${(@)lines[first+1,last-1]}"; do
  [[ -n ${l// /} ]] || continue
  if [[ $l == *' -- '* ]]; then listing+=(${l%% *}); else listing+=(${=l}); fi
done
print -rl -- $listing
