# Fish completion for vantle.
#
# Both syntaxes: the platform's (options beginning with "/") and, when the
# first word begins with "-", the host's (GNU-style options, "--" to end them).
# Before the target: the options, and after those that take one, their value
# (the architectures, a folder, desktop-file ids, the priority classes). The
# target: a program or a file. After the target: file names, since everything
# there goes to the target untouched.

# Whether the command line is in the host syntax.
function __vantle_host
    set -l words (commandline -opc)
    if test (count $words) -ge 2
        string match -qr -- '^-.' $words[2]
    else
        string match -q -- '-*' (commandline -ct)
    end
end

# The state of the host syntax: host-option, dir, value, machine, priority,
# progid, target or arguments.
function __vantle_host_state
    set -l state host-option
    for word in (commandline -opc)[2..-1]
        switch $state
            case host-option
                switch $word
                    case -d --dir '-[wb]*d'
                        set state dir
                    case -t --title '-[wb]*t' --node --affinity
                        set state value
                    case --machine
                        set state machine
                    case --priority
                        set state priority
                    case --app
                        set state progid
                    case --
                        set state target
                    case '-?*'
                    case '*'
                        set state arguments
                end
            case dir value machine priority progid
                set state host-option
            case target
                set state arguments
        end
    end
    if test $state = host-option; and not string match -q -- '-*' (commandline -ct)
        set state target
    end
    echo $state
end

# What the word being completed is: option, dir, value, machine, progid,
# target, program or arguments (or, in the host syntax, the states above).
function __vantle_state
    if __vantle_host
        __vantle_host_state
        return
    end
    set -l state option
    for word in (commandline -opc)[2..-1]
        switch $state
            case option
                switch (string lower -- $word)
                    case /d
                        set state dir
                    case /node /affinity
                        set state value
                    case /machine
                        set state machine
                    case /unix
                        set state unix
                    case /exec
                        set state program
                    case /progidopen
                        set state progid
                    case '/*' '"*'
                    case '*'
                        set state arguments
                end
            case dir value machine
                set state option
            case progid
                set state document
            case unix program document target
                set state arguments
        end
    end
    if test $state = option; and not string match -q -- '/*' (commandline -ct)
        set state target
    end
    echo $state
end

function __vantle_is
    test (__vantle_state) = $argv[1]
end

function __vantle_desktop_ids
    set -l dirs $XDG_DATA_HOME
    test -n "$dirs"; or set dirs ~/.local/share
    set -l data $XDG_DATA_DIRS
    test -n "$data"; or set data /usr/local/share:/usr/share
    for dir in $dirs (string split : -- $data)
        for file in $dir/applications/*.desktop
            string replace -r '\.desktop$' '' -- (basename $file)
        end
    end
end

complete -c vantle -f
complete -c vantle -n '__vantle_is option' -a /d -d 'Start the program in the given folder'
complete -c vantle -n '__vantle_is option' -a /b -d 'No new console for the program'
complete -c vantle -n '__vantle_is option' -a /i -d 'Accepted, no effect'
complete -c vantle -n '__vantle_is option' -a /min -d 'Start the program minimized'
complete -c vantle -n '__vantle_is option' -a /max -d 'Start the program maximized'
complete -c vantle -n '__vantle_is option' -a /low -d 'Idle priority class'
complete -c vantle -n '__vantle_is option' -a /belownormal -d 'Below normal priority class'
complete -c vantle -n '__vantle_is option' -a /normal -d 'Normal priority class'
complete -c vantle -n '__vantle_is option' -a /abovenormal -d 'Above normal priority class'
complete -c vantle -n '__vantle_is option' -a /high -d 'High priority class'
complete -c vantle -n '__vantle_is option' -a /realtime -d 'Realtime priority class'
complete -c vantle -n '__vantle_is option' -a /node -d 'Accepted with its value, no effect'
complete -c vantle -n '__vantle_is option' -a /affinity -d 'Accepted with its value, no effect'
complete -c vantle -n '__vantle_is option' -a /machine -d 'The machine the image must be of'
complete -c vantle -n '__vantle_is option' -a /wait -d 'Wait and exit with the program\'s exit code'
complete -c vantle -n '__vantle_is option' -a /w -d 'Wait and exit with the program\'s exit code'
complete -c vantle -n '__vantle_is option' -a /unix -d 'The target is a host file name'
complete -c vantle -n '__vantle_is option' -a /exec -d 'Run the program in this console and wait'
complete -c vantle -n '__vantle_is option' -a /progIDOpen -d 'Open a document with the given desktop application'
complete -c vantle -n '__vantle_is option' -a '/\?' -d 'The help text'
complete -c vantle -n '__vantle_is host-option' -a '-w --wait' -d 'Wait and exit with the program\'s exit code'
complete -c vantle -n '__vantle_is host-option' -a '-t --title' -d 'The title of the program\'s console'
complete -c vantle -n '__vantle_is host-option' -a '-d --dir' -d 'Start the program in the given folder'
complete -c vantle -n '__vantle_is host-option' -a '-b --no-console' -d 'No new console for the program'
complete -c vantle -n '__vantle_is host-option' -a '--min --max' -d 'Start the program minimized or maximized'
complete -c vantle -n '__vantle_is host-option' -a '--priority' -d 'The priority class'
complete -c vantle -n '__vantle_is host-option' -a '--low --belownormal --normal --abovenormal --high --realtime' -d 'A priority class'
complete -c vantle -n '__vantle_is host-option' -a '--node --affinity' -d 'Accepted with its value, no effect'
complete -c vantle -n '__vantle_is host-option' -a '--machine' -d 'The machine the image must be of'
complete -c vantle -n '__vantle_is host-option' -a '--exec' -d 'Run the program in this console and wait'
complete -c vantle -n '__vantle_is host-option' -a '--app' -d 'Open a document with the given desktop application'
complete -c vantle -n '__vantle_is host-option' -a '-h --help' -d 'The help text'
complete -c vantle -n '__vantle_is host-option' -a '--version' -d 'The version'
complete -c vantle -n '__vantle_is host-option' -a '--' -d 'The end of the options'
complete -c vantle -n '__vantle_is priority' -a 'low belownormal normal abovenormal high realtime'
complete -c vantle -n '__vantle_is machine' -a 'x86 amd64 arm arm64'
complete -c vantle -n '__vantle_is dir' -a '(__fish_complete_directories)'
complete -c vantle -n '__vantle_is progid' -a '(__vantle_desktop_ids)'
complete -c vantle -n '__vantle_is target; or __vantle_is program' -a '(__fish_complete_command)'
complete -c vantle -n '__vantle_is target; or __vantle_is program; or __vantle_is unix; or __vantle_is document; or __vantle_is arguments' -F
