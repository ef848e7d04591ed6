#!/bin/sh
# The local DNS server under dnsperf, side by side with unbound, in one run.
#
#   tests/bench/dns_bench.sh BUILD_DIR
#
# BUILD_DIR holds bench/dns_bench (use a release build for figures). unbound
# serves 1000 names from a local zone on 127.0.0.1; dns_bench serves them
# through the fake_dns strategy and through the direct strategy asking that
# unbound (after one warm-up pass). dnsperf asks each PASSES times for every name.
# Everything runs on loopback under a time limit and is killed at the end.
set -eu
BUILD=${1:?usage: dns_bench.sh BUILD_DIR}
BENCH="$BUILD/bench/dns_bench"
PASSES=${PASSES:-500}
# Queries in flight at once: a deep queue overflows the sockets' buffers in
# bursts, and then unbound loses queries as well.
OUTSTANDING=${OUTSTANDING:-50}
NAMES=${NAMES:-1000}
WORK=$(mktemp -d /tmp/zorvik-dns-bench.XXXXXX)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

port() { python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

UNBOUND=$(port)
{
  echo "server:"
  echo "  verbosity: 0"; echo "  do-daemonize: no"; echo "  use-syslog: no"
  echo "  username: \"\""; echo "  chroot: \"\""; echo "  pidfile: \"\""
  echo "  directory: \"$WORK\""; echo "  num-threads: 1"; echo "  do-ip6: no"
  echo "  interface: 127.0.0.1@$UNBOUND"; echo "  access-control: 127.0.0.0/8 allow"
  echo "  local-zone: \".\" refuse"; echo "  local-zone: \"bench.\" static"
  i=0
  while [ $i -lt "$NAMES" ]; do
    echo "  local-data: \"n$i.bench. 3600 IN A 10.0.$((i / 256)).$((i % 256))\""
    i=$((i + 1))
  done
  echo "remote-control:"; echo "  control-enable: no"
} >"$WORK/unbound.conf"
timeout 600 unbound -d -c "$WORK/unbound.conf" >>"$WORK/peers.log" 2>&1 & PIDS="$PIDS $!"

i=0; : >"$WORK/names"
while [ $i -lt "$NAMES" ]; do echo "n$i.bench A" >>"$WORK/names"; i=$((i + 1)); done

timeout 600 "$BENCH" --serve 600 "127.0.0.1:$UNBOUND" >"$WORK/ports" 2>>"$WORK/peers.log" & PIDS="$PIDS $!"
i=0; while [ ! -s "$WORK/ports" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
FAKE=$(sed -n 's/.*fake=\([0-9]*\).*/\1/p' "$WORK/ports")
DIRECT=$(sed -n 's/.*direct=\([0-9]*\).*/\1/p' "$WORK/ports")
[ -n "$FAKE" ] || { echo "dns_bench --serve did not start" >&2; cat "$WORK/peers.log" >&2; exit 1; }
sleep 1

perf() {  # port passes -> "N queries/s, L lost of S"
  # A whole number of passes over the names (-n), so no query is cut off by
  # the end of the run and "lost" counts only queries without an answer.
  timeout 120 dnsperf -s 127.0.0.1 -p "$1" -d "$WORK/names" -n "$2" -c 8 -q "$OUTSTANDING" 2>&1 |
    awk '/Queries sent:/{s=$3} /Queries lost:/{l=$3} /Queries per second:/{q=$4}
         END{printf "%.0f queries/s, %s lost of %s\n", q, l, s}'
}
echo "unbound (local zone):        $(perf "$UNBOUND" "$PASSES")"
echo "fake_dns strategy:           $(perf "$FAKE" "$PASSES")"
perf "$DIRECT" 1 >/dev/null  # warm-up: every name once through the direct path
echo "direct strategy (warm):      $(perf "$DIRECT" "$PASSES")"
