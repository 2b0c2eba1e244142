# bash completion for kxsc: its options (read from `kxsc --help`, so they
# follow the kxsc that is installed), a file for -f, and the names of the
# queue managers (from `kxqm list`).

# The names of the queue managers kxqm lists (none when it cannot list).
_kx_qmgr_names() {
    "${1:-kxqm}" list 2>/dev/null | while read -r name _; do
        case "$name" in
            *[!A-Za-z0-9._%]* | '') ;;
            *) printf '%s\n' "$name" ;;
        esac
    done
}

_kxsc() {
    local cur="${COMP_WORDS[COMP_CWORD]}" prev=""
    ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
    local kxsc="${COMP_WORDS[0]}"
    case "$prev" in
        -f | --file)
            # One name a line, so that names with blanks stay whole;
            # directories get their slash.
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null || :
            return ;;
        -w | --wait)
            return ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$("$kxsc" --help 2>/dev/null |
            grep -o -- '--[a-z][a-z-]*' | sort -u)" -- "$cur"))
        return
    fi
    # One queue-manager name; kxqm sits beside kxsc.
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in
            -f | --file | -w | --wait) ((i++)) ;;
            -*) ;;
            *) return ;;
        esac
    done
    local kxqm=kxqm
    [[ "$kxsc" == */* && -x "${kxsc%/*}/kxqm" ]] && kxqm="${kxsc%/*}/kxqm"
    COMPREPLY=($(compgen -W "$(_kx_qmgr_names "$kxqm")" -- "$cur"))
}

complete -F _kxsc kxsc
