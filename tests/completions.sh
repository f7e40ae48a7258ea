#!/usr/bin/env bash
# Checks the shell completions in completions/:
#   completions.sh SOURCE_DIR BINARY
# drives the bash one through a table of command lines, and checks that the
# flags that the bash, zsh and fish ones offer for clean and rehearse are
# those that `BINARY COMMAND -h` prints. zsh and fish are checked where they
# are installed (scripts/install-deps installs them).
set -uo pipefail

src=$1
bin=$2
status=0
fail() {
  echo "$*"
  status=1
}

# The flags that -h prints for a command, as --flag, sorted.
help_flags() {
  LC_ALL=C "$bin" "$1" -h 2>&1 | awk '/^  -[a-z]/ { print "-" $1 }' | sort
}

# shellcheck source=/dev/null
source "$src/completions/truvello-local.bash"

# What the bash completion offers for a command line whose last word is the
# one being completed: one per line, sorted.
bash_offers() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _truvello_local 2>/dev/null
  if ((${#COMPREPLY[@]} > 0)); then printf '%s\n' "${COMPREPLY[@]}" | sort; fi
}

# check EXPECTED WORD...: EXPECTED lists the offers separated by "|".
check() {
  local want=$1 got
  shift
  want=$(tr '|' '\n' <<<"$want" | sed '/^$/d' | sort)
  got=$(bash_offers "$@")
  if [ "$want" != "$got" ]; then
    fail "bash: '$*' offers [${got//$'\n'/|}], want [${want//$'\n'/|}]"
  fi
}

# File names: one with a space, one directory, one that does not match.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/alpha-dir"
touch "$dir/a list.csv" "$dir/alpha.jsonl" "$dir/beta.csv"
cd "$dir" || exit 1

check "--version|-V|clean|help|rehearse|version" truvello-local ""
check "--version" truvello-local --v
check "rehearse" truvello-local re
check "--lang|--list" truvello-local clean --l
check "--sheet|--signups|--state|--summary-json" truvello-local rehearse --s
check "--no-dns|--now" truvello-local clean --dry-run --n
check "" truvello-local version --
check "" truvello-local nonsense --
check "en|es" truvello-local clean --lang ""
check "en|es" truvello-local rehearse -lang e
check "en|es" truvello-local clean --lang = ""
check "es" truvello-local clean --lang = es
check "" truvello-local clean --budget ""
check "" truvello-local rehearse --outcome-column ""
check "a list.csv|alpha-dir|alpha.jsonl" truvello-local clean --list a
check "a list.csv|alpha-dir|alpha.jsonl" truvello-local clean -list a
check "beta.csv" truvello-local rehearse --signups = b
check "a list.csv|alpha-dir|alpha.jsonl|beta.csv" truvello-local clean --list x.csv --out ""
check "beta.csv" truvello-local clean --history b
check "beta.csv" truvello-local rehearse --state b

for cmd in clean rehearse; do
  want=$(help_flags "$cmd")
  if [ -z "$want" ]; then
    fail "$bin $cmd -h printed no flags"
    continue
  fi
  got=$(bash_offers truvello-local "$cmd" --list x.csv --)
  [ "$want" = "$got" ] || fail "bash: flags of $cmd differ from -h:" "$(diff <(echo "$want") <(echo "$got"))"

  if command -v zsh >/dev/null; then
    # The file's flag arrays, read by zsh with the completion functions
    # stubbed out.
    got=$(zsh -fc '
      _arguments() { return 1 }
      _describe() { :; }
      source "$1"
      for f in $common_flags ${(P)2}; do print -r -- ${f%%[=\[]*}; done' \
      zsh "$src/completions/_truvello-local" "${cmd}_flags" | sort)
    [ "$want" = "$got" ] || fail "zsh: flags of $cmd differ from -h:" "$(diff <(echo "$want") <(echo "$got"))"
  fi

  if command -v fish >/dev/null; then
    got=$(fish -N -c 'source $argv[1]; complete -C "truvello-local $argv[2] --"' \
      "$src/completions/truvello-local.fish" "$cmd" | cut -f1 | sort)
    [ "$want" = "$got" ] || fail "fish: flags of $cmd differ from -h:" "$(diff <(echo "$want") <(echo "$got"))"
  fi
done

if command -v zsh >/dev/null; then
  zsh -n "$src/completions/_truvello-local" || fail "zsh -n failed"
else
  echo "zsh is not installed: its completion was not checked"
fi
if command -v fish >/dev/null; then
  fish -n "$src/completions/truvello-local.fish" || fail "fish -n failed"
  got=$(fish -N -c 'source $argv[1]; complete -C "truvello-local clean --lang "' "$src/completions/truvello-local.fish" | cut -f1 | sort)
  [ "$got" = $'en\nes' ] || fail "fish: --lang offers [$got], want en and es"
else
  echo "fish is not installed: its completion was not checked"
fi

exit $status
