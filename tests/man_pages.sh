#!/usr/bin/env bash
# Checks the manual pages (doc/truvello-local.1 and doc/truvello-local.es.1).
#   man_pages.sh lint SOURCE_DIR
#       both linters report nothing at warning level or above;
#   man_pages.sh flags SOURCE_DIR BINARY
#       each page documents exactly the flags that `clean -h` and
#       `rehearse -h` print, each with the default that -h shows, and names
#       the version that `BINARY version` prints in its title line.
set -euo pipefail

mode=$1
src=$2
pages=("$src/doc/truvello-local.1" "$src/doc/truvello-local.es.1")
status=0

lint() {
  local page out
  for page in "${pages[@]}"; do
    out=$(mandoc -T lint -W warning "$page" 2>&1) || true
    if [ -n "$out" ]; then
      echo "$out"
      status=1
    fi
    out=$(groff -man -ww -z -K utf8 "$page" 2>&1) || true
    if [ -n "$out" ]; then
      echo "groff on $page:"
      echo "$out"
      status=1
    fi
  done
}

# "flag<TAB>default" for every flag that `BINARY COMMAND -h` prints; the
# default is empty where -h shows none.
help_flags() {
  LC_ALL=C "$1" "$2" -h 2>&1 | awk '
    /^  -[a-z]/ { if (name != "") print name "\t" def; name = substr($1, 2); def = ""; next }
    /\(default / {
      d = $0; sub(/.*\(default /, "", d); sub(/\)[^)]*$/, "", d); gsub(/"/, "", d); def = d
    }
    END { if (name != "") print name "\t" def }' | sort
}

# "scope<TAB>flag<TAB>text" for every flag entry of the options section of
# a page, where scope is clean, rehearse or both (from the .SS title) and
# text is the entry with its escapes and macro names taken out.
page_flags() {
  awk '
    function flush() { if (flag != "") print scope "\t" flag "\t" text; flag = "" }
    /^\.SH/ { flush(); inopts = ($0 ~ /^\.SH "?(OPTIONS|OPCIONES)"?$/); scope = "both"; next }
    !inopts { next }
    /^\.SS/ {
      flush()
      scope = ($0 ~ / clean/) ? "clean" : ($0 ~ / rehearse/) ? "rehearse" : "both"
      next
    }
    /^\.TP/ { flush(); want = 1; next }
    want && /^\.B[IR]? +\\-\\-[a-z]/ {
      want = 0; line = $0; gsub(/\\-/, "-", line)
      match(line, /--[a-z-]+/); flag = substr(line, RSTART + 2, RLENGTH - 2); text = ""
      next
    }
    { want = 0 }
    flag != "" { line = $0; gsub(/\\-/, "-", line); sub(/^\.[A-Z]+ /, "", line); text = text " " line }
    END { flush() }' "$1"
}

flags() {
  local bin=$3 page cmd want got entry def f
  local version
  version=$("$bin" version)
  for page in "${pages[@]}"; do
    grep -q "^\\.TH .*\"truvello-local $version\"" "$page" ||
      { echo "$page: the .TH line does not name truvello-local $version"; status=1; }
    local entries
    entries=$(page_flags "$page")
    for cmd in clean rehearse; do
      want=$(help_flags "$bin" "$cmd" | cut -f1)
      if [ -z "$want" ]; then
        echo "$bin $cmd -h printed no flags"
        status=1
        continue
      fi
      got=$(awk -F'\t' -v c="$cmd" '$1 == "both" || $1 == c { print $2 }' <<<"$entries" | sort)
      if [ "$want" != "$got" ]; then
        echo "$page: the flags of $cmd differ from '$cmd -h' (< -h, > page):"
        diff <(echo "$want") <(echo "$got") | grep '^[<>]' || true
        status=1
      fi
      while IFS=$'\t' read -r f def; do
        [ -n "$def" ] || continue
        entry=$(awk -F'\t' -v c="$cmd" -v f="$f" '($1 == "both" || $1 == c) && $2 == f { print $3 }' <<<"$entries")
        if [ -n "$entry" ] && [[ "$entry" != *"$def"* ]]; then
          echo "$page: --$f of $cmd does not give its default $def"
          status=1
        fi
      done < <(help_flags "$bin" "$cmd")
    done
  done
}

case $mode in
  lint) lint ;;
  flags) flags "$@" ;;
  *) echo "usage: $0 lint|flags SOURCE_DIR [BINARY]" >&2; exit 2 ;;
esac
exit $status
