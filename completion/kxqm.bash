# bash completion for kxqm: its commands, each command's options (read
# from the usage lines of `kxqm --help`, so they follow the kxqm that is
# installed), and the names of the queue managers (from `kxqm list`).

# The names of the queue managers kxqm lists (none when it cannot list).
_kx_qmgr_names() {
    "${1:-kxqm}" list 2>/dev/null | while read -r name _; do
        case "$name" in
            *[!A-Za-z0-9._%]* | '') ;;
            *) printf '%s\n' "$name" ;;
        esac
    done
}

# The usage entries of `kxqm --help`, one a line: "create NAME [--default]
# ...", continued lines joined to theirs.
_kxqm_usage() {
    "$1" --help 2>/dev/null | awk '
        /^usage: kxqm / { sub(/^usage: /, ""); entry = $0; started = 1; next }
        started && /^ +kxqm / { print entry; sub(/^ +/, ""); entry = $0; next }
        started && /^ +\[/ { entry = entry " " $0; next }
        started { print entry; exit }'
}

_kxqm() {
    local cur="${COMP_WORDS[COMP_CWORD]}" prev=""
    ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
    local kxqm="${COMP_WORDS[0]}"
    local usage
    usage="$(_kxqm_usage "$kxqm")"

    # The command, the user subcommand, and how many other words (not
    # options, not an option's value) come before the one completed.
    local command="" sub="" operands=0 i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        case "$word" in
            --port | --address | --listen | --tls-cert | --tls-key | \
                --wait | --bindings-group | --heartbeat-interval | --role | \
                -p | -a | -l | -w | -g)
                ((i++)) ;;
            -*) ;;
            *)
                if [[ -z "$command" ]]; then
                    command="$word"
                elif [[ "$command" == user && -z "$sub" ]]; then
                    sub="$word"
                else
                    ((operands++))
                fi ;;
        esac
    done

    case "$prev" in
        --tls-cert | --tls-key)
            # One name a line, so that names with blanks stay whole;
            # directories get their slash.
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null || :
            return ;;
        --bindings-group | -g)
            COMPREPLY=($(compgen -g -- "$cur"))
            return ;;
        --role)
            COMPREPLY=($(compgen -W "admin monitor app" -- "$cur"))
            return ;;
        --port | --address | --listen | --wait | --heartbeat-interval | \
            -p | -a | -l | -w)
            return ;;
    esac

    if [[ -z "$command" ]]; then
        local commands
        commands="$(printf '%s\n' "$usage" | awk '$2 !~ /^-/ { print $2 }' |
            sort -u)"
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    local entries
    entries="$(printf '%s\n' "$usage" | awk -v c="$command" '$2 == c')"
    if [[ "$command" == user && -z "$sub" ]]; then
        COMPREPLY=($(compgen -W "$(printf '%s\n' "$entries" |
            awk '{ gsub(/\|/, " ", $3); print $3 }')" -- "$cur"))
        return
    fi
    if [[ "$cur" == -* ]]; then
        [[ -n "$sub" ]] && entries="$(printf '%s\n' "$entries" |
            awk -v s="$sub" '$3 ~ "(^|\\|)" s "($|\\|)"')"
        COMPREPLY=($(compgen -W "$(printf '%s\n' "$entries" |
            grep -o -- '--[a-z][a-z-]*' | sort -u)" -- "$cur"))
        return
    fi
    # user role NAME USER ROLE: the role.
    if [[ "$command" == user && "$sub" == role ]] && ((operands == 2)); then
        COMPREPLY=($(compgen -W "admin monitor app" -- "$cur"))
        return
    fi
    # The first operand names a queue manager, except a new one's.
    if ((operands == 0)) && [[ "$command" != create && "$command" != list ]] &&
        [[ "$entries" == *NAME* ]]; then
        COMPREPLY=($(compgen -W "$(_kx_qmgr_names "$kxqm")" -- "$cur"))
    fi
}

complete -F _kxqm kxqm
