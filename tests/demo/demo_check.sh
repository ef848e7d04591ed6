#!/usr/bin/env bash
# Runs scripts/demo.sh with the engine driver, in a network namespace of its
# own (the engine's local ports are fixed), the way a user does:
#   1. Ctrl-C (SIGINT to the demo's process group) after curl, through both
#      local ports, reached an nginx origin: 127.0.0.2 through the line (the
#      ss-server log shows the connection), 127.0.0.1 direct (it does not),
#      and a SOCKS5 UDP datagram went through the line to a UDP echo; the
#      demo ends with 0, its ports, ss-server and its folder are gone and the
#      line's password never reached the output;
#   2. SIGTERM to the demo alone, and SIGTERM to its whole process group (as a
#      service manager or a closing terminal sends it): the same clean end;
#   3. the HTTP port already taken: the demo names the port, ends non-zero and
#      leaves nothing behind;
#   4. a driver that fails at once: the same.
#
#   demo_check.sh DRIVER DEMO_SCRIPT
set -uo pipefail

if [ -z "${ZORVIK_DEMO_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: cannot make a network namespace"
    exit 77
  fi
  exec timeout -k 5 170 unshare -n env ZORVIK_DEMO_NETNS=1 bash "$0" "$@"
fi

driver=$1
demo=$2
export PATH="$PATH:/usr/sbin:/sbin"
ip link set lo up || exit 1
# Job control: every background job gets a process group of its own, as a
# command started from a terminal does (and SIGINT is not ignored in it).
set -m

scratch=$(mktemp -d)
pids=()
finish() {
  local p dir
  # Every job is a process group of its own: a demo that had to be killed
  # takes its driver and ss-server along, and its folder is removed here.
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  cat "$scratch"/*.out 2>/dev/null |
    sed -n 's/^demo: working files (removed at the end): //p' |
    while IFS= read -r dir; do
      case "$dir" in */zorvik-demo.*) rm -rf -- "$dir" ;; esac
    done
  rm -rf -- "$scratch"
}
trap finish EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

free_port() {
  python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to $2 tenths of a second for file $1 to hold a line equal to $3.
wait_line() {
  local n
  for ((n = 0; n < $2; n++)); do
    grep -qxF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to $2 tenths of a second for process $1 to end, then reaps it and
# leaves its status in $status; false (and SIGKILL) when it did not end.
status=0
wait_exit() {
  local n
  for ((n = 0; n < $2; n++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      status=$?
      return 0
    fi
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null
  wait "$1"
  status=$?
  return 1
}

# True when no ss-server runs with the configuration file $1.
no_ss_server_of() {
  local pid
  for pid in $(pgrep -x ss-server); do
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$1" && return 1
  done
  return 0
}

ss_server_of_runs() { ! no_ss_server_of "$1"; }

# True when file $2 does not hold the fixed text $1.
lacks() { ! grep -qF -- "$1" "$2"; }

# Listening sockets in this namespace other than the origins'.
listeners() {
  ss -Hltnu | grep -v -e ":$origin_port\b" -e ":$echo_port\b" || true
}

origin_port=$(free_port)
cat >"$scratch/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $scratch/nginx.pid;
error_log $scratch/nginx.err;
events { worker_connections 64; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$origin_port;
    listen 127.0.0.2:$origin_port;
    location / { return 200 "demo origin \$server_addr\n"; }
  }
}
EOF
setpriv --pdeathsig KILL nginx -p "$scratch" -c "$scratch/nginx.conf" \
  >"$scratch/nginx.out" 2>&1 </dev/null &
pids+=($!)
for ((n = 0; n < 50; n++)); do
  [ -n "$(ss -Hltn "sport = :$origin_port")" ] && break
  sleep 0.1
done
if [ -z "$(ss -Hltn "sport = :$origin_port")" ]; then
  cat "$scratch/nginx.out" "$scratch/nginx.err"
  echo "FAIL: nginx did not start"
  exit 1
fi

# A UDP origin on 127.0.0.2 that answers "echo: " and what it got.
echo_port=$(free_port)
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.2", int(sys.argv[1])))
s.settimeout(1)
end = time.monotonic() + 170
while time.monotonic() < end:
    try:
        data, peer = s.recvfrom(65535)
    except socket.timeout:
        continue
    s.sendto(b"echo: " + data, peer)' "$echo_port" &
pids+=($!)

# Starts the demo in the background (with driver $2, this build's by default);
# its output goes to $scratch/$1.out.
start_demo() {
  "$demo" "${2:-$driver}" >"$scratch/$1.out" 2>&1 </dev/null &
  demo_pid=$!
  pids+=("$demo_pid")
}

# The folder the demo works in, from its own words.
work_dir() {
  sed -n 's/^demo: working files (removed at the end): //p' "$scratch/$1.out"
}

# What must hold after a demo run ended: nothing of it is left.
check_left_nothing() {  # $1 run name, $2 work folder, $3 listeners expected besides the origin
  check "$1: the working folder is removed" test -n "$2" -a ! -e "$2"
  check "$1: no ss-server of the demo left" no_ss_server_of "$2/ss-server.json"
  check "$1: only the expected sockets listen (ports 1086, 1088, 1053 free)" \
    test "$(listeners | awk '{print $1, $5}' | sort | tr '\n' ' ')" = "$3"
}

# 1. A user's session: start, two curl commands, Ctrl-C.
start_demo ctrl-c
if wait_line "$scratch/ctrl-c.out" 600 "Started|"; then
  work=$(work_dir ctrl-c)
  check "the demo's ss-server runs" ss_server_of_runs "$work/ss-server.json"
  check "the working folder is private (0700)" test "$(stat -c %a "$work")" = 700
  password=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["password"])' \
    "$work/ss-server.json")
  for way in "--socks5-hostname 127.0.0.1:1086" "-x http://127.0.0.1:1088"; do
    # shellcheck disable=SC2086
    body=$(timeout 20 curl -sS -m 15 --noproxy '' $way "http://127.0.0.2:$origin_port/" 2>&1)
    check "curl $way to 127.0.0.2: the origin's body" \
      test "$body" = "demo origin 127.0.0.2"
    # shellcheck disable=SC2086
    body=$(timeout 20 curl -sS -m 15 --noproxy '' $way "http://127.0.0.1:$origin_port/" 2>&1)
    check "curl $way to 127.0.0.1: the origin's body" \
      test "$body" = "demo origin 127.0.0.1"
  done
  reply=$(timeout 20 python3 "$(dirname "$0")/socks5_udp.py" 1086 127.0.0.2 "$echo_port" \
    "demo datagram" 2>&1)
  check "a SOCKS5 UDP round trip to 127.0.0.2 through the line (got: $reply)" \
    test "$reply" = "echo: demo datagram"
  check "127.0.0.2 was reached through the line (twice)" \
    test "$(grep -c "connect to 127.0.0.2:$origin_port\$" "$work/ss-server.log")" -eq 2
  check "the datagram went through the line" \
    grep -qF "[udp] cache miss: 127.0.0.2:$echo_port " "$work/ss-server.log"
  check "127.0.0.1 was reached directly, not through the line" \
    lacks "connect to 127.0.0.1:$origin_port" "$work/ss-server.log"
  kill -INT -- "-$demo_pid"
  check "Ctrl-C: the demo ends within 10 s" wait_exit "$demo_pid" 100
  check "Ctrl-C: the demo's status is 0 (it was $status)" test "$status" -eq 0
  check "Ctrl-C: the engine said its last word" grep -qxF "Terminal|" "$scratch/ctrl-c.out"
  check "the line's password is not in the output" lacks "$password" "$scratch/ctrl-c.out"
  check_left_nothing ctrl-c "$work" ""
else
  echo "FAIL: the demo did not start within 60 s"
  failures=$((failures + 1))
  kill -INT -- "-$demo_pid" 2>/dev/null
  wait_exit "$demo_pid" 100
fi

# 2. SIGTERM to the demo's own process only.
start_demo sigterm
if wait_line "$scratch/sigterm.out" 600 "Started|"; then
  work=$(work_dir sigterm)
  kill -TERM "$demo_pid"
  check "SIGTERM: the demo ends within 10 s" wait_exit "$demo_pid" 100
  check "SIGTERM: the demo's status is 0 (it was $status)" test "$status" -eq 0
  check_left_nothing sigterm "$work" ""
else
  echo "FAIL: the demo did not start within 60 s (second run)"
  failures=$((failures + 1))
  wait_exit "$demo_pid" 1
fi

# 2b. SIGTERM to the demo's whole process group: the demo, the driver, the
# message reader and ss-server all get it at once.
start_demo group-term
if wait_line "$scratch/group-term.out" 600 "Started|"; then
  work=$(work_dir group-term)
  kill -TERM -- "-$demo_pid"
  check "group SIGTERM: the demo ends within 10 s" wait_exit "$demo_pid" 100
  check "group SIGTERM: the demo's status is 0 (it was $status)" test "$status" -eq 0
  check "group SIGTERM: the engine said its last word" \
    grep -qxF "Terminal|" "$scratch/group-term.out"
  check "group SIGTERM: no failure reported" lacks "demo: the driver" "$scratch/group-term.out"
  check_left_nothing group-term "$work" ""
else
  echo "FAIL: the demo did not start within 60 s (group SIGTERM run)"
  failures=$((failures + 1))
  wait_exit "$demo_pid" 1
fi

# 3. The HTTP proxy's port is taken by another program.
python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 1088)); s.listen(); time.sleep(120)' &
holder=$!
pids+=("$holder")
for ((n = 0; n < 50; n++)); do
  [ -n "$(ss -Hltn "sport = :1088")" ] && break
  sleep 0.1
done
start_demo taken
check "port taken: the demo ends within 60 s" wait_exit "$demo_pid" 600
check "port taken: the demo's status is not 0" test "$status" -ne 0
check "port taken: the demo names the port and its holder" \
  grep -qF "demo: 127.0.0.1:1088/TCP is in use by python3" "$scratch/taken.out"
check_left_nothing taken "$(work_dir taken)" "tcp 127.0.0.1:1088 "
kill -KILL "$holder" 2>/dev/null

# 4. A driver that fails at once (as on a bad input file).
start_demo broken /bin/false
check "broken driver: the demo ends within 20 s" wait_exit "$demo_pid" 200
check "broken driver: the demo's status is not 0" test "$status" -ne 0
check "broken driver: the demo says so" \
  grep -qF "demo: the driver ended by itself with status 1" "$scratch/broken.out"
check_left_nothing broken "$(work_dir broken)" ""

if [ "$failures" -ne 0 ]; then
  for run in ctrl-c sigterm group-term taken broken; do
    echo "---- output of the demo run '$run'"
    cat "$scratch/$run.out" 2>/dev/null
  done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
