#!/usr/bin/env bash
# Checks a built Debian package as a user would meet it:
#   package.sh DEB SOURCE_DIR
# its control fields (the dependencies computed from the program, libcurl4
# named for what is opened at run time), lintian with no error or warning,
# and the program run from the unpacked package: it cleans the example list
# into the expected results, and man renders both pages without a warning.
set -uo pipefail

deb=$1
src=$2
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

info=$(dpkg-deb --info "$deb") || {
  echo "$info"
  exit 1
}
echo "$info"
depends=$(dpkg-deb --field "$deb" Depends)
for want in libc6 libstdc++6 libcurl4 libssl3 libsimdjson zlib1g libexpat1; do
  [[ "$depends" == *"$want"* ]] || fail "Depends lacks $want: $depends"
done
[ "$(dpkg-deb --field "$deb" Version)" = "$(sed -n 's/^project(truvello-local VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] ||
  fail "the package's version is not the project's"
if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst|postinst|prerm|postrm'; then
  fail "the package has maintainer scripts"
fi

lintian --fail-on error,warning "$deb" || fail "lintian reported errors or warnings"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root" || exit 1
bin=$root/usr/bin/truvello-local
doc=$root/usr/share/doc/truvello-local
[ -f "$doc/copyright" ] || fail "no copyright file"
out=$root/results.csv
if "$bin" clean --list "$doc/examples/list.csv" --no-dns --out "$out" 2>"$root/summary.txt"; then
  cmp "$src/examples/expected-results.csv" "$out" || fail "the unpacked program's results differ from examples/expected-results.csv"
else
  cat "$root/summary.txt"
  fail "the unpacked program could not clean the example list"
fi

for page in "$root/usr/share/man/man1/truvello-local.1.gz" "$root/usr/share/man/es/man1/truvello-local.1.gz"; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
  [ "$(man -l "$page" 2>/dev/null | wc -l)" -gt 100 ] || fail "man -l $page renders less than a page"
done
exit $status
