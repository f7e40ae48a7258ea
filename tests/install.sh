#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks what lands there:
#   install.sh BUILD_DIR SOURCE_DIR VERSION
# the exact list of files (and so nothing outside the prefix), their modes,
# and that the installed program runs and says the project's VERSION.
set -uo pipefail

build=$1
src=$2
project_version=$3
status=0
fail() {
  echo "$*"
  status=1
}

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
prefix=/opt/truvello-test-prefix

if ! out=$(DESTDIR="$dest" "${CMAKE:-cmake}" --install "$build" --prefix "$prefix" 2>&1); then
  echo "$out"
  exit 1
fi
[ ! -e "$prefix" ] || fail "$prefix was written outside DESTDIR"

want=$(
  {
    printf '%s\n' \
      bin/truvello-local \
      share/man/man1/truvello-local.1 \
      share/man/es/man1/truvello-local.1 \
      share/bash-completion/completions/truvello-local \
      share/zsh/vendor-completions/_truvello-local \
      share/fish/vendor_completions.d/truvello-local.fish \
      share/doc/truvello-local/README.md \
      share/doc/truvello-local/copyright \
      share/doc/truvello-local/disposable_domains.README.md
    # Every example but the results that scripts/run-example writes.
    (cd "$src/examples" && find . -type f ! -name results.csv | sed 's|^\./|share/doc/truvello-local/examples/|')
  } | sort
)
got=$(cd "$dest" && find . -type f -o -type l | sed "s|^\./${prefix#/}/||; s|^\./|OUTSIDE-PREFIX: /|" | sort)
if [ "$want" != "$got" ]; then
  fail "installed files differ (< wanted, > installed):"
  diff <(echo "$want") <(echo "$got") | grep '^[<>]'
fi

root=$dest$prefix
[ -x "$root/bin/truvello-local" ] || fail "bin/truvello-local is not executable"
while read -r f; do
  [ -e "$root/$f" ] || continue
  mode=$(stat -c %a "$root/$f")
  case $f in
    bin/*) [ "$mode" = 755 ] || fail "$f has mode $mode, want 755" ;;
    *) [ "$mode" = 644 ] || fail "$f has mode $mode, want 644" ;;
  esac
done <<<"$want"

# The page installed under es/ is the Spanish one.
grep -q '^\.SH OPCIONES' "$root/share/man/es/man1/truvello-local.1" ||
  fail "share/man/es/man1/truvello-local.1 is not the Spanish page"
cmp -s "$src/completions/truvello-local.bash" "$root/share/bash-completion/completions/truvello-local" ||
  fail "the bash completion installed is not completions/truvello-local.bash"

# The program runs from where it was installed.
version=$("$root/bin/truvello-local" version 2>&1) || fail "the installed program failed: $version"
[ "$version" = "$project_version" ] || fail "the installed program says version $version, the project $project_version"
"$root/bin/truvello-local" clean --list "$root/share/doc/truvello-local/examples/list.csv" --no-dns \
  >/dev/null 2>&1 || fail "the installed program could not clean the installed example list"

exit $status
