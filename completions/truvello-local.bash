# bash completion for truvello-local                        -*- shell-script -*-
# Commands, the flags of each command (in their --flag form), file names after
# the flags that take a file, and the languages after --lang.

_truvello_local() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    if ((COMP_CWORD > 0)); then prev=${COMP_WORDS[COMP_CWORD - 1]}; fi
    # bash splits "--lang=es" into "--lang", "=", "es".
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "clean rehearse version help --version -V" -- "$cur")
        return
    fi

    local common="--api-url --budget --dry-run --email-column --excel --history --lang --no-dns --now --out --poll-interval --sheet --state --summary-json --wait"
    local flags
    case ${COMP_WORDS[1]} in
        clean) flags="$common --keep-columns --list --only" ;;
        rehearse) flags="$common --outcome-column --signups" ;;
        *) return ;;
    esac

    # The program takes -flag as well as --flag.
    local opt=""
    if [[ $prev == -* ]]; then
        opt=${prev#--}
        opt=${opt#-}
    fi
    case $opt in
        list | history | signups | out | state | summary-json)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        lang)
            mapfile -t COMPREPLY < <(compgen -W "en es" -- "$cur")
            return
            ;;
        only)
            mapfile -t COMPREPLY < <(compgen -W "send do_not_send review not_checked" -- "$cur")
            return
            ;;
        api-url | budget | email-column | now | outcome-column | poll-interval | sheet | wait)
            # A value of the user's own.
            return
            ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
}
complete -F _truvello_local truvello-local
