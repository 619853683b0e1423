# Bash completion for vantle. Needs nothing but bash itself.
#
# Both syntaxes: the platform's (options beginning with "/") and, when the
# first word begins with "-", the host's (GNU-style options, "--" to end them).
# Before the target: the options, and after those that take one, their value
# (the architectures, a folder, desktop-file ids, the priority classes). The
# target: a program or a file. After the target: file names, since everything
# there goes to the target untouched.

_vantle_options='/d /b /i /min /max /low /belownormal /normal /abovenormal /high /realtime
/node /affinity /machine /wait /w /unix /exec /progIDOpen /?'
_vantle_host_options='-w --wait -t --title -d --dir -b --no-console --min --max --priority --low
--belownormal --normal --abovenormal --high --realtime --node --affinity --machine --exec --app
-h --help --version --'

# Desktop-file ids, where the desktop looks for them.
_vantle_desktop_ids()
{
    local dir file dirs
    # XDG_DATA_DIRS is a list of folders separated by ":".
    IFS=: read -r -a dirs <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
    for dir in "${XDG_DATA_HOME:-$HOME/.local/share}" "${dirs[@]}"; do
        [ -n "$dir" ] || continue
        for file in "$dir"/applications/*.desktop; do
            [ -e "$file" ] || continue
            file=${file##*/}
            printf '%s\n' "${file%.desktop}"
        done
    done
}

_vantle()
{
    local cur=${COMP_WORDS[COMP_CWORD]} word state=option i=1 host=
    COMPREPLY=()
    # The host syntax: chosen by a first word that begins with "-".
    if (( COMP_CWORD == 1 )); then
        [[ $cur == -* ]] && host=1
    else
        [[ ${COMP_WORDS[1]} == -?* ]] && host=1
    fi
    # Walk the words before the one being completed to learn what it is.
    while (( i < COMP_CWORD )); do
        word=${COMP_WORDS[i]}
        if [ -n "$host" ]; then
            case $state in
                option)
                    case $word in
                        -d|--dir|-[wb]*d) state=dir ;;
                        -t|--title|-[wb]*t|--node|--affinity) state=value ;;
                        --machine) state=machine ;;
                        --priority) state=priority ;;
                        --app) state=progid ;;
                        --) state=target ;;
                        -?*) ;;
                        *) state=arguments ;;
                    esac ;;
                dir|value|machine|priority|progid) state=option ;;
                target) state=arguments ;;
            esac
            (( i++ ))
            continue
        fi
        case $state in
            option)
                case ${word,,} in
                    /d) state=dir ;;
                    /node|/affinity) state=value ;;
                    /machine) state=machine ;;
                    /unix) state=unix ;;
                    /exec) state=program ;;
                    /progidopen) state=progid ;;
                    # An option, or a title: a word that reaches the program
                    # with a double quote first ('"t"', \"t\", "\"t\"").
                    /*|\'\"*|\\\"*|\"\\\"*) ;;
                    *) state=arguments ;;
                esac ;;
            dir|value|machine) state=option ;;
            progid) state=document ;;
            unix|program|document|target) state=arguments ;;
        esac
        (( i++ ))
    done
    # A word that does not begin with the syntax's option prefix where an
    # option may stand is the target.
    if [ -n "$host" ] && [ $state = option ]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$_vantle_host_options" -- "$cur")
            return
        fi
        state=target
    fi
    if [ $state = option ] && [[ $cur != /* ]]; then
        state=target
    fi
    # One candidate a line, so that names with blanks stay whole.
    case $state in
        option)
            # Option names ignore case.
            local o
            for o in $_vantle_options; do
                [[ ${o,,} == "${cur,,}"* ]] && COMPREPLY+=("$o")
            done ;;
        dir) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
        machine) mapfile -t COMPREPLY < <(compgen -W 'x86 amd64 arm arm64' -- "$cur") ;;
        priority) mapfile -t COMPREPLY < <(compgen -W 'low belownormal normal abovenormal high realtime' -- "$cur") ;;
        value) ;;
        progid)
            local id
            while IFS= read -r id; do
                [[ $id == "$cur"* ]] && COMPREPLY+=("$id")
            done < <(_vantle_desktop_ids | sort -u) ;;
        target|program)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -c -- "$cur" | sort -u; compgen -f -- "$cur") ;;
        *) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    esac
}
complete -F _vantle vantle
