#!/bin/sh
# Runs a command inside a fresh network and mount namespace whose only DNS
# server is an unbound on 127.0.0.1:53 serving unbound.conf beside this
# script, or the file of that directory that TRUVELLO_DNS_ZONE names;
# /etc/resolv.conf and /etc/hosts are replaced there by bind mounts that the
# host never sees. The command finds TRUVELLO_DNS_NETNS=1 set.
# Usage (as root): [TRUVELLO_DNS_ZONE=NAME.conf] run-in-netns.sh COMMAND [ARG...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  exec unshare --net --mount -- "$0" --inside "$@"
fi
shift

# unshare made every mount private to this namespace.
ip link set lo up
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The search list names a zone where every name exists: a lookup that
# wrongly applied it would find addresses for names that have none.
printf 'nameserver 127.0.0.1\nsearch bench-a.test\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount --bind "$here/hosts" /etc/hosts

zone=${TRUVELLO_DNS_ZONE:-unbound.conf}
case $zone in */*) echo "run-in-netns: TRUVELLO_DNS_ZONE names a file beside this script" >&2; exit 2 ;; esac
unbound -d -c "$here/$zone" >"$work/unbound.log" 2>&1 &
pid=$!
tries=0
until [ -n "$(ss -Hlun 'sport = :53' 2>/dev/null)" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "run-in-netns: unbound did not start:" >&2
    cat "$work/unbound.log" >&2
    exit 1
  fi
  sleep 0.05
done

rc=0
TRUVELLO_DNS_NETNS=1 "$@" || rc=$?
exit "$rc"
