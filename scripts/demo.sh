#!/usr/bin/env bash
# A self-contained demonstration of the engine on this machine:
#
#   scripts/demo.sh DRIVER
#
# DRIVER is the engine driver program (zorvik-engine). The script starts
# Debian's ss-server on 127.0.0.1 (a free port, a password made up now,
# aes-256-gcm, TCP and UDP) as the line, writes an environment record, a
# configuration, a small rule file and the line's record (its settings
# enciphered with the record's token, as the service delivers them) into a
# private temporary folder, and runs the driver in the foreground with them.
# The engine then serves SOCKS5 on 127.0.0.1:1086 (TCP and UDP), an HTTP proxy
# on 127.0.0.1:1088 and binds DNS on 127.0.0.1:1053 (UDP).
#
# Rules: 127.0.0.1 and ::1 go direct; everything else goes through the line.
# Lines typed on standard input go to the driver ("mode N" and so on).
# Ctrl-C or SIGTERM (to the script alone or to its whole process group) stops
# the engine, the line server, removes the folder and frees the ports; the
# status is 0 after such a stop. A local port already in
# use, a line server that will not start or an engine that ends by itself
# gives a message and a non-zero status.
set -uo pipefail
umask 077

say() { printf 'demo: %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

if [ "$#" -ne 1 ]; then
  echo "usage: $0 DRIVER   (DRIVER: the zorvik-engine program)" >&2
  exit 2
fi
driver=$(readlink -f -- "$1") || fail "no such driver: $1"
[ -x "$driver" ] || fail "not an executable program: $1"
for tool in ss-server openssl python3 ss od setpriv mkfifo; do
  command -v "$tool" >/dev/null 2>&1 ||
    fail "'$tool' is missing (scripts/deps.sh installs what the demo needs)"
done

# The engine's fixed local ports, as "protocol port".
local_ports=("tcp 1086" "udp 1086" "tcp 1088" "udp 1053")

work=""
ss_pid=""
driver_pid=""
reader_pid=""

# Waits up to $2 tenths of a second for process $1 to end; true once it has.
wait_gone() {
  local n
  for ((n = 0; n < $2; n++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$1" 2>/dev/null
}

# Ends process $1 with signal $2, then SIGKILL after $3 tenths of a second.
end_process() {
  [ -n "$1" ] || return 0
  kill "-$2" "$1" 2>/dev/null
  if ! wait_gone "$1" "$3"; then
    kill -KILL "$1" 2>/dev/null
    wait_gone "$1" 20
  fi
  wait "$1" 2>/dev/null
}

cleanup() {
  trap '' INT TERM USR1
  end_process "$driver_pid" INT 50
  # The reader ends when the driver's output does; let it print the last lines.
  if [ -n "$reader_pid" ] && ! wait_gone "$reader_pid" 20; then
    end_process "$reader_pid" KILL 10
  fi
  end_process "$ss_pid" TERM 30
  driver_pid="" reader_pid="" ss_pid=""
  if [ -n "$work" ]; then rm -rf -- "$work"; fi
  work=""
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Local ports of $1 ("tcp" or "udp") held by a listening socket, with the
# holder's name when the system tells it.
port_holder() {
  local flag=-Hltnp line
  [ "$1" = udp ] && flag=-Hlunp
  line=$(ss "$flag" "sport = :$2" 2>/dev/null | head -n 1)
  [ -n "$line" ] || return 0
  line=$(grep -o 'users:(("[^"]*"' <<<"$line" | cut -d '"' -f 2)
  printf '%s' "${line:-another program}"
}

json_text() {  # $1 as the content of a JSON string
  local s=${1//\\/\\\\}
  printf '%s' "${s//\"/\\\"}"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-demo.XXXXXX") || fail "cannot make a temporary folder"
chmod 700 "$work"
mkdir "$work/acl"

# The line: ss-server on a free loopback port. The password is in its
# configuration file (not on a command line others can read). A port found
# free can be taken before ss-server binds it: try again on another.
password=$(openssl rand -hex 16) || fail "openssl rand failed"
ss_port=""
for _ in 1 2 3 4 5; do
  port=$(python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') ||
    fail "cannot find a free port"
  cat >"$work/ss-server.json" <<EOF
{"server":"127.0.0.1","server_port":$port,"password":"$password","method":"aes-256-gcm","timeout":300}
EOF
  setpriv --pdeathsig TERM ss-server -c "$work/ss-server.json" -u -v \
    >"$work/ss-server.log" 2>&1 </dev/null &
  ss_pid=$!
  for ((n = 0; n < 50; n++)); do
    kill -0 "$ss_pid" 2>/dev/null || break
    if [ -n "$(ss -Hltn "sport = :$port")" ] && [ -n "$(ss -Hlun "sport = :$port")" ]; then
      ss_port=$port
      break
    fi
    sleep 0.1
  done
  [ -n "$ss_port" ] && break
  end_process "$ss_pid" TERM 10
  ss_pid=""
done
if [ -z "$ss_port" ]; then
  sed 's/^/  ss-server: /' "$work/ss-server.log" >&2
  fail "ss-server did not start"
fi

# The records the service would hand over. The token is the key that the
# line's settings are enciphered with (AES-128-CBC, zero IV, base64).
token=$(openssl rand -hex 8)
key_hex=$(printf '%s' "$token" | od -An -tx1 | tr -d ' \n')
# The stream half carries TCP, the datagram half the SOCKS5 UDP relay's traffic.
settings=$(printf '{"stream":{"type":"shadowsocks","method":"aes-256-gcm","password":"%s","relay":{"type":"tcp","addr":"127.0.0.1:%s"}},"datagram":{"addr":"127.0.0.1:%s","type":"shadowsocks","method":"aes-256-gcm","password":"%s","inner":{"type":"udp"}}}' \
  "$password" "$ss_port" "$ss_port" "$password" |
  openssl enc -aes-128-cbc -K "$key_hex" -iv 00000000000000000000000000000000 -base64 -A) ||
  fail "cannot encipher the line's settings"
unset password
cat >"$work/env.json" <<EOF
{"host":"https://127.0.0.1:9","rpath":"$(json_text "$work")","token":"$token",
 "user":{"uid":1,"flow":10485760,"pflow":0},
 "device":{"did":"demo","host":"demo","version":"demo","app_version":"demo",
  "app_sign":null,"platform":"linux"}}
EOF
cat >"$work/config.json" <<'EOF'
{"log":{"level":"i","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},
 "acl":{"main_rule_name":"main.acl"},"ctl":{"report_log":false,"proxy_mode":1}}
EOF
cat >"$work/outbound.json" <<EOF
{"id":1,"tag":"demo-ss","type":"share","settings":"enc://$settings"}
EOF
printf '[Rule]\nIP-CIDR,127.0.0.1/32,DIRECT\nIP-CIDR,::1/128,DIRECT\nFINAL,PROXY\n' \
  >"$work/acl/main.acl"

say "line: ss-server (aes-256-gcm) on 127.0.0.1:$ss_port; its log: $work/ss-server.log"
say "working files (removed at the end): $work"

# The driver's output goes through a reader that prints it, tells the user
# what to do once the engine has started, and tells this shell when the
# engine ends by itself ("Terminal|" that no stop of ours asked for). The
# reader ignores Ctrl-C and SIGTERM sent to the whole process group: it ends
# when the driver's output does, so the driver's last words still reach it.
main_pid=$$
reason=""
trap 'reason=${reason:-stop}' INT TERM
trap 'reason=${reason:-terminal}' USR1
mkfifo "$work/messages"
setpriv --pdeathsig TERM "$driver" --env "$work/env.json" --config "$work/config.json" \
  --outbound "$work/outbound.json" --rpath "$work" <&0 >"$work/messages" &
driver_pid=$!
(
  trap '' INT TERM
  announced=0
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in
      "Started|")
        if [ "$announced" -eq 0 ]; then
          announced=1
          say "the engine is up: SOCKS5 127.0.0.1:1086, HTTP proxy 127.0.0.1:1088. Try:"
          say "  curl --socks5-hostname 127.0.0.1:1086 https://example.com/"
          say "  curl -x http://127.0.0.1:1088 https://example.com/"
          say "press Ctrl-C to stop."
        fi
        ;;
      "Terminal|") kill -USR1 "$main_pid" 2>/dev/null ;;
    esac
  done
) <"$work/messages" &
reader_pid=$!

driver_status=0
while [ -z "$reason" ]; do
  wait "$driver_pid"
  driver_status=$?
  # A signal ends the wait early; only a driver that is gone ends the loop here.
  if [ -z "$reason" ] && ! kill -0 "$driver_pid" 2>/dev/null; then reason=exited; fi
done

# The driver ends with 3 when the engine ended its run by itself; it may be
# gone before the reader's word about "Terminal|" arrives.
if [ "$reason" = exited ] && [ "$driver_status" -eq 3 ]; then
  driver_pid=""
  reason=terminal
fi

if [ "$reason" = exited ]; then
  driver_pid=""
  cleanup
  trap - EXIT
  fail "the driver ended by itself with status $driver_status"
fi

if [ "$reason" = terminal ]; then
  # The engine gives up when it cannot bind its local ports; once it has let
  # go of its own sockets, whatever still holds one is the cause.
  cleanup
  trap - EXIT
  taken=()
  for entry in "${local_ports[@]}"; do
    read -r proto port <<<"$entry"
    holder=$(port_holder "$proto" "$port")
    [ -n "$holder" ] && taken+=("127.0.0.1:$port/${proto^^} is in use by $holder")
  done
  if [ "${#taken[@]}" -gt 0 ]; then
    for t in "${taken[@]}"; do printf 'demo: %s\n' "$t" >&2; done
    fail "the engine could not open its local ports: stop what holds them and run again"
  fi
  fail "the engine stopped by itself (see its messages above)"
fi

say "stopping"
# The driver answers SIGINT with a clean stop of the engine; see its status.
kill -INT "$driver_pid" 2>/dev/null
if ! wait_gone "$driver_pid" 50; then
  cleanup
  trap - EXIT
  fail "the driver did not stop within 5 s and was killed"
fi
wait "$driver_pid" 2>/dev/null
driver_status=$?
driver_pid=""
cleanup
trap - EXIT
[ "$driver_status" -eq 0 ] || fail "the driver ended with status $driver_status"
say "stopped; the local ports are free"
exit 0
