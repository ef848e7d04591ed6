#!/bin/sh
# Throughput of the local proxy servers against plain relays, on loopback.
#
#   tests/bench/proxy_bench.sh BUILD_DIR
#
# BUILD_DIR holds bench/proxy_bench (use a release build for figures). Every
# peer runs on 127.0.0.1 with ports picked by the kernel, each under a time
# limit, and all are killed at the end.
#   iperf3 through the SOCKS port (behind a socat SOCKS4A front), 1 and 8
#     streams, against a socat front relaying through a second plain socat;
#   wrk through the HTTP proxy against wrk straight to nginx;
#   the connection set-up rate (proxy_bench's own benchmark).
set -eu
BUILD=${1:?usage: proxy_bench.sh BUILD_DIR}
BENCH="$BUILD/bench/proxy_bench"
SECS=${SECS:-5}
WORK=$(mktemp -d /tmp/zorvik-proxy-bench.XXXXXX)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() {
  i=0
  while [ $i -lt 100 ]; do
    if python3 -c 'import socket,sys;socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2)' "$1" 2>/dev/null; then return 0; fi
    i=$((i + 1)); sleep 0.1
  done
  echo "port $1 did not open" >&2; return 1
}
bg() { "$@" >>"$WORK/peers.log" 2>&1 & PIDS="$PIDS $!"; }

timeout 600 "$BENCH" --serve 600 >"$WORK/ports" 2>>"$WORK/peers.log" & PIDS="$PIDS $!"
i=0; while [ ! -s "$WORK/ports" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
SOCKS=$(sed -n 's/.*socks=\([0-9]*\).*/\1/p' "$WORK/ports")
HTTP=$(sed -n 's/.*http=\([0-9]*\).*/\1/p' "$WORK/ports")
[ -n "$SOCKS" ] || { echo "proxy_bench --serve did not start" >&2; exit 1; }

IPERF=$(port); bg timeout 600 iperf3 -s -B 127.0.0.1 -p "$IPERF"; wait_port "$IPERF"
FRONT=$(port); bg timeout 600 socat TCP-LISTEN:"$FRONT",bind=127.0.0.1,reuseaddr,fork \
  SOCKS4A:127.0.0.1:127.0.0.1:"$IPERF",socksport="$SOCKS"
RELAY=$(port); bg timeout 600 socat TCP-LISTEN:"$RELAY",bind=127.0.0.1,reuseaddr,fork \
  TCP:127.0.0.1:"$IPERF"
PLAIN=$(port); bg timeout 600 socat TCP-LISTEN:"$PLAIN",bind=127.0.0.1,reuseaddr,fork \
  TCP:127.0.0.1:"$RELAY"
wait_port "$FRONT"; wait_port "$RELAY"; wait_port "$PLAIN"

iperf() {  # port streams -> Gbit/s received
  timeout 60 iperf3 -c 127.0.0.1 -p "$1" -P "$2" -t "$SECS" -J 2>/dev/null |
    python3 -c 'import json,sys;print("%.2f"%(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}
for n in 1 8; do
  echo "iperf3 $n stream(s): zorvik $(iperf "$FRONT" "$n") Gbit/s, socat $(iperf "$PLAIN" "$n") Gbit/s"
done

NGINX=$(port)
mkdir -p "$WORK/www"; chmod 755 "$WORK" "$WORK/www"
head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/www/index.html"; chmod 644 "$WORK/www/index.html"
cat >"$WORK/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1; pid $WORK/nginx.pid;
error_log $WORK/nginx.err; events { worker_connections 1024; }
http { access_log off; server { listen 127.0.0.1:$NGINX; root $WORK/www; } }
CONF
bg timeout 600 /usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf"; wait_port "$NGINX"
cat >"$WORK/proxy.lua" <<LUA
request = function() return wrk.format("GET", "http://127.0.0.1:$NGINX/index.html") end
LUA
rps() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'; }
DIRECT=$(timeout 60 wrk -t2 -c32 -d"${SECS}s" "http://127.0.0.1:$NGINX/index.html" | rps)
PROXIED=$(timeout 60 wrk -t2 -c32 -d"${SECS}s" -s "$WORK/proxy.lua" "http://127.0.0.1:$HTTP/" | rps)
echo "wrk 2 threads 32 connections: through the HTTP proxy $PROXIED req/s, straight to nginx $DIRECT req/s"

timeout 120 "$BENCH" --benchmark_filter=BM_SocksTunnelSetup
