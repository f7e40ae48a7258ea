#!/usr/bin/env bash
# DNS under Wine: inside the test namespace of tests/dns/run-in-netns.sh
# (its unbound the only server, its hosts file), the Linux program and the
# Windows program clean a list of the test zone's domains and must write the
# same bytes.
#   tests/dns/run-in-netns.sh tests/windows/dns-same-output.sh LINUX_PROGRAM WINDOWS_PROGRAM
set -euo pipefail
[ "${TRUVELLO_DNS_NETNS:-}" = 1 ] || { echo "run me through tests/dns/run-in-netns.sh" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
linux=$(realpath "$1") windows=$(realpath "$2")

# Wine opens sockets in its wineserver, so the program's queries leave from
# the network of the server it talks to. A client finds the server of its
# prefix through a folder under /tmp (Debian's Wine writes that folder's name
# into the prefix), which this mount namespace still sees: with the prefix of
# the round outside, whose server is running there, every query would go to
# the host's loopback. So the namespace gets a prefix of its own, made once,
# and a server for it that starts in here. The prefix's hosts file becomes the
# namespace's for as long as the mount namespace lasts.
export WINEPREFIX=$root/build/wine-netns
"$root/scripts/wine-run" --start
trap '"$root/scripts/wine-run" --stop' EXIT
mount --bind /etc/hosts "$WINEPREFIX/drive_c/windows/system32/drivers/etc/hosts"
own_net=$(readlink /proc/self/ns/net)
server_here=0
for pid in $(pgrep -x wineserver64 || true); do
  [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$own_net" ] && server_here=1
done
if [ $server_here = 0 ]; then
  echo "no wineserver runs inside the test namespace: the Windows program's queries would leave it" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"; "$root/scripts/wine-run" --stop' EXIT
{
  echo email
  for d in nullmx.test twomx.test mx.test a-only.test aaaa-only.test hosts-only.test txt-only.test missing.test \
    cname.test refused.test bench-mx.test x.bench-a.test; do
    echo "ana@$d"
    echo "luis@$d"
  done
} >"$work/list.csv"
failed=0
for lang in en es; do
  (cd "$work" && "$linux" clean --list list.csv --lang $lang --out linux.csv >linux.out 2>linux.err) || echo $? >"$work/linux.code"
  (cd "$work" && "$windows" clean --list list.csv --lang $lang --out windows.csv >windows.out 2>windows.err) ||
    echo $? >"$work/windows.code"
  # Answers from the zone, not failures alike on both sides.
  if ! grep -q ',domain_null_mx,' "$work/linux.csv" || ! grep -q ',domain_no_mail_host,' "$work/linux.csv"; then
    echo "the test zone did not answer:" && cat "$work/linux.csv" "$work/linux.err"
    failed=1
  fi
  for f in csv out err code; do
    [ -e "$work/linux.$f" ] || [ -e "$work/windows.$f" ] || continue
    if ! cmp -s "$work/linux.$f" "$work/windows.$f"; then
      echo "DIFFERENT ($lang, $f):"
      diff "$work/linux.$f" "$work/windows.$f" | head -20 || true
      failed=1
    fi
  done
  rm -f "$work"/linux.* "$work"/windows.*
  [ $failed = 1 ] || echo "same: DNS decisions of $(($(wc -l <"$work/list.csv") - 1)) addresses ($lang)"
done
exit $failed
