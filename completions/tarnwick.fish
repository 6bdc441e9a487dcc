# Fish completion of tarnwick: the commands, --json, the fixed options,
# ssh-config's --install and --uninstall, .py and .sh scripts, local files
# for scp and ":" for its remote side. It never runs the program, so nothing
# reaches the service while typing.

function __tarnwick_scripts --description 'the .py and .sh files, and the folders on the way to them'
    set -l token (commandline -ct)
    for path in $token*
        if test -d $path
            printf '%s/\n' $path
        else if string match -qr '\.(py|sh)$' -- $path
            printf '%s\tscript\n' $path
        end
    end
end

function __tarnwick_complete
    set -l words (commandline -opc)
    set -e words[1]
    set -l token (commandline -ct)
    set -l count (count $words)
    set -l first 1
    test $count -ge 1; and test "$words[1]" = --json; and set first 2
    # The cursor's place after the command word: 0 on the command word itself.
    set -l at (math $count + 1 - $first)

    if test $at -eq 0
        if test $first -eq 1; and string match -q -- '-*' $token
            printf '%s\t%s\n' \
                --json 'write the result as one JSON object' \
                --help 'print the help text' \
                --version 'print the version' \
                --licenses 'print the notices of the libraries linked in'
            return
        end
        # ssh, scp, tunnel, ssh-config and forward refuse --json.
        test $first -eq 1; and printf '%s\t%s\n' ssh 'open a terminal on the machine, or run one command there'
        printf '%s\t%s\n' \
            exec 'run one command on the machine' \
            new 'take a lease and print the machine ID' \
            resume 'take a lease on the saved machine' \
            list 'show the machine, its state and the end of the lease' \
            info 'show the machine, its state and the end of the lease' \
            stop 'end the lease' \
            start 'send a script run to the machine without following it' \
            attach 'follow the latest run to its end' \
            doctor 'check and time each step on the way to the machine'
        test $first -eq 1; and printf '%s\t%s\n' scp 'copy one file to or from the machine' \
            tunnel 'carry an OpenSSH connection to the machine on standard input and output' \
            ssh-config 'print the OpenSSH configuration that uses the tunnel' \
            forward 'carry local ports to ports on the machine'
        __tarnwick_scripts
        return
    end

    switch $words[$first]
        case ssh exec
            # [id] [--] command...: the remote command is not completed here.
            set -l word (math $first + 1)
            if test $at -gt 1; and string match -q -- 'tw_*' $words[$word]
                set word (math $word + 1)
            end
            test $word -eq (math $count + 1); and printf '%s\n' --
        case scp
            # One side is local, the other [id]:path: a word with a ':' is remote.
            string match -q -- '*:*' $token; and return
            if test $at -eq 1
                __fish_complete_path $token
                test -z "$token"; and printf ':\tpath on the machine\n'
            else if test $at -eq 2
                if string match -q -- '*:*' $words[(math $first + 1)]
                    __fish_complete_path $token
                else if test -z "$token"
                    printf ':\tpath on the machine\n'
                else if string match -qr -- '^tw_[0-9a-f]{16}$' $token
                    printf '%s:\tpath on the machine\n' $token
                end
            end
        case ssh-config
            # --install or --uninstall, then the optional ID, which is not completed.
            if test $at -eq 1; and test $first -eq 1
                printf '%s\t%s\n' \
                    --install 'keep the block in ~/.ssh/tarnwick.conf, included from ~/.ssh/config' \
                    --uninstall 'take the block out of ~/.ssh again'
            end
        case start
            # A script, then its arguments, which are local files.
            if test $at -eq 1
                __tarnwick_scripts
            else
                __fish_complete_path $token
            end
        case '*.py' '*.sh'
            __fish_complete_path $token
    end
end

complete -c tarnwick -f -a '(__tarnwick_complete)'
