#!/usr/bin/env bash
# App with the real engine against the fake service, on this machine:
#
#   scripts/app_demo.sh [BUILD_DIR]     (default build/release)
#
# Starts Debian's ss-server as the service's line (a free loopback port, a
# password made up now), a small web origin, the fake service (its lines all
# lead to that ss-server) and the host program with App, signed in with a
# stored token. In the window: pick a line on the home page, press Connect,
# then try the printed curl commands through the engine's local ports
# (SOCKS 127.0.0.1:1086, HTTP 127.0.0.1:1088). Closing the program with
# Ctrl-C here, or quitting it, ends everything and removes the working folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
host=$build/macos/Runner/zorvik
service=$build/tools/fake-service/zorvik-fake-service
for f in "$host" "$service"; do
  [ -x "$f" ] || { echo "demo: $f is missing; build first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
done
for tool in ss-server python3 curl; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zorvik-app-demo.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  local n
  for ((n = 0; n < 100; n++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

for port in 1086 1088; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "demo: port $port is taken; the engine needs it" >&2
    exit 1
  fi
done

ss_port=$(free_port)
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '{"server":"127.0.0.1","server_port":%s,"password":"%s","method":"aes-256-gcm"}\n' \
  "$ss_port" "$password" >"$work/ss-server.json"
ss-server -c "$work/ss-server.json" -v >"$work/ss-server.log" 2>&1 &
pids+=($!)
wait_port "$ss_port" || { echo "demo: ss-server did not start" >&2; exit 1; }

origin_port=$(free_port)
mkdir -p "$work/www"
echo "hello from the origin, through the line" >"$work/www/index.html"
python3 -m http.server "$origin_port" --bind 127.0.0.1 --directory "$work/www" \
  >"$work/origin.log" 2>&1 &
pids+=($!)
wait_port "$origin_port" || { echo "demo: the origin did not start" >&2; exit 1; }

"$service" --ss-line "127.0.0.1:$ss_port,aes-256-gcm,$password" --ca-out "$work/ca.pem" \
  >"$work/service.out" 2>&1 &
pids+=($!)
for ((n = 0; n < 100; n++)); do
  grep -q '^self-signed ' "$work/service.out" 2>/dev/null && break
  sleep 0.1
done
mapfile -t api < <(sed -n 's/^host //p' "$work/service.out")
[ "${#api[@]}" -ge 3 ] || { echo "demo: the fake service did not start" >&2; cat "$work/service.out" >&2; exit 1; }

# A stored session, so that App signs in at launch.
mkdir -p "$work/config/zorvik"
printf '[General]\ntoken=fake-token\nproxy_model=global_proxy\n' >"$work/config/zorvik/preferences.ini"

echo "demo: line ss-server on 127.0.0.1:$ss_port (log: $work/ss-server.log)"
echo "demo: service ${api[0]} (backup resolve hosts ${api[1]} ${api[2]})"
echo "demo: pick a line, press Connect, then:"
echo "  curl --socks5-hostname 127.0.0.1:1086 http://127.0.0.1:$origin_port/"
echo "  curl -x http://127.0.0.1:1088 http://127.0.0.1:$origin_port/"

env XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  ZORVIK_APP_GROUP_ROOT="$work/group" \
  ZORVIK_API_HOST="${api[0]}" ZORVIK_RESOLVE_HOSTS="${api[1]},${api[2]}" \
  ZORVIK_EXTRA_ROOTS="$work/ca.pem" \
  "$host" &
host_pid=$!
pids+=("$host_pid")
wait "$host_pid" || true
