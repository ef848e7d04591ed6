"""Lines whose leaf is a Kelmor tunnel, end to end through the engine. The
test gateway (program "kelmor") runs in a network namespace of its own with a
TUN device; the line's real server listens in that namespace on the tunnel
side (10.0.0.1), which nothing but the tunnel reaches. A veth pair joins the
gateway's namespace to the engine's: the engine logs in over it, and the
origins listen on the engine's end of it, so an origin sees a connection that
came out of the tunnel arrive from the gateway's end (172.31.N.2)."""

import os
import re
import socket
import struct
import subprocess
import threading
import time

from harness import (SOCKS_PORT, Failure, Socks5Udp, _line, case, check, curl, log, parallel,
                     sha256_file, socks5_connect_reply, via, wait_log, write_random_file)

TUN_SERVER = "10.0.0.1"  # the kernel's end of the gateway's TUN device
TUNNEL_IP = "10.0.0.2"  # the address every gateway hands out
BLACK_HOLE = "10.0.0.99"  # routed into the TUN device, answered by nobody
BIG = 64 << 20
SMALL = 1 << 20
CONCURRENT = 50
UDP_LIMIT = 16356  # the largest datagram a tunnel carries
SS_UDP_OVERHEAD = 16 + 7 + 16  # aes-128-gcm: salt, IPv4 target, tag
SS_METHOD, SS_PASSWORD = "aes-128-gcm", "zorvik-ss-password"
RULES = ["IP-CIDR,172.31.0.0/16,PROXY", "FINAL,PROXY"]


def engine(c, line):
    """The engine with its log records on its standard error."""
    e = c.engine(RULES, line, env={"ZORVIK_ENGINE_LOG": "stderr"})
    e.started()
    return e


def wait_engine_log(c, text, count=1, limit=20.0):
    until = time.monotonic() + limit
    while c.procs.log_text("engine").count(text) < count:
        check(time.monotonic() < until, f"engine: no {count} log record(s) with {text!r}: "
                                        f"{c.procs.log_text('engine')[-1500:]}")
        time.sleep(0.05)


def socks_connect(host, port, limit=30.0):
    """A SOCKS5 CONNECT on the engine's port: (reply code, seconds taken)."""
    t0 = time.monotonic()
    code = socks5_connect_reply(host, port, limit)
    return code, time.monotonic() - t0


def http_status(url, limit=30.0):
    """The status the engine's HTTP port answers for a GET of `url`: (status, seconds)."""
    t0 = time.monotonic()
    rc, body, err = curl(via("http") + ["-o", "/dev/null", "-w", "%{http_code}", url], limit=limit)
    return int(body or b"0"), time.monotonic() - t0


def echoed(client, host, port, payload, side, tries=3):
    """Sends `payload` through the SOCKS5 UDP association to the echo server
    and returns what comes back; a datagram lost on the way (UDP, a loaded
    machine) is sent again, at most `tries` times in all, and said so. A
    failure shows the end of the gateway's (GatewaySide `side`) log."""
    for attempt in range(tries):
        client.send(host, port, payload)
        reply = client.recv()
        if reply is not None:
            if attempt:
                log(f"{len(payload)}-byte datagram: echoed after {attempt + 1} sends")
            return reply[1]
    raise Failure(f"no echo of a {len(payload)}-byte datagram after {tries} sends; "
                  f"the gateway: {side.gw_log()[-1500:]}")


def curl_errors(err):
    """curl's own error lines in its standard error (between progress meters)."""
    return re.findall(r"curl: [(][0-9]+[)][^\r\n]*", err)


def run(argv, limit=30, check_ok=True):
    r = subprocess.run(argv, capture_output=True, timeout=limit)
    if check_ok and r.returncode != 0:
        raise Failure(f"{' '.join(argv)} failed: {r.stderr.decode(errors='replace')}")
    return r


class GatewaySide:
    """A namespace joined to the engine's by a veth pair (engine's end
    172.31.N.1, gateway's end 172.31.N.2) with the Kelmor test gateway, its
    TUN device (10.0.0.1/24) and the line servers behind it. Every login gets
    10.0.0.2."""

    def __init__(self, c, n, users, fragment_over=1200):
        self.c = c
        self.ns = f"zvkel{os.getpid()}n{n}"
        self.host = f"172.31.{n}.1"
        self.addr = f"172.31.{n}.2"
        self.ports = iter(range(30000 + 100 * n, 30100 + 100 * n))
        run(["ip", "netns", "add", self.ns])
        c._closers.append(self.close)
        veth = f"zvk{n}"
        run(["ip", "link", "add", veth + "a", "type", "veth", "peer", "name", veth + "b",
             "netns", self.ns])
        run(["ip", "addr", "add", f"{self.host}/24", "dev", veth + "a"])
        # Large datagrams cross the pair and the TUN device whole (ss-server
        # sets DF); the gateway splits what goes into the tunnel into IPv4
        # fragments of 1500 bytes, which it sends on as FRAGMENT halves.
        run(["ip", "link", "set", veth + "a", "mtu", "65535", "up"])
        for argv in (["link", "set", "lo", "up"],
                     ["addr", "add", f"{self.addr}/24", "dev", veth + "b"],
                     ["link", "set", veth + "b", "mtu", "65535", "up"],
                     ["route", "add", "default", "via", self.host]):
            run(["ip", "-n", self.ns] + argv)
        self.gw_name = f"kelmor-gw-{n}"
        argv = [c.program("kelmor"), "-tag", os.environ["ZORVIK_KELMOR_TAG"],
                "-listen", f"{self.addr}:0", "-tun", "kz0", "-tun-addr", f"{TUN_SERVER}/24",
                "-ip", TUNNEL_IP, "-same-ip", "-quiet", "-fragment-over", str(fragment_over),
                "-split", "1500"]
        for u in users:
            argv += ["-user", u]
        self.gw = self.start(self.gw_name, argv, stdin=subprocess.PIPE)
        self.gw_port = int(wait_log(c, self.gw_name, r"LISTEN (\d+)\n").group(1))
        run(["ip", "-n", self.ns, "link", "set", "kz0", "mtu", "65535"])

    def start(self, name, argv, **kw):
        return self.c.procs.start(name, ["ip", "netns", "exec", self.ns] + argv, **kw)

    def port(self):
        return next(self.ports)

    def wait_listen(self, port, udp=False, limit=15.0):
        want = f"{TUN_SERVER}:{port}"
        until = time.monotonic() + limit
        while time.monotonic() < until:
            out = run(["ip", "netns", "exec", self.ns, "ss", "-Hlun" if udp else "-Hltn"]).stdout
            if any(line.split()[3] == want for line in out.decode().splitlines()
                   if len(line.split()) > 3):
                return
            time.sleep(0.05)
        raise Failure(f"nothing listens on {want} in the gateway's namespace after {limit} s")

    def leaf(self, port, user="ann", password="pw", encrypt="aes", target=TUN_SERVER):
        return {"type": "kelmor", "addr": f"{target}:{port}",
                "server": f"{self.addr}:{self.gw_port}", "username": user,
                "password": password, "encrypt": encrypt}

    def control(self, command):
        """A control line to the gateway; returns once it has acted on it."""
        before = self.gw_log().count(f"CONTROL {command.split()[0]} ")
        self.gw.stdin.write((command + "\n").encode())
        self.gw.stdin.flush()
        until = time.monotonic() + 10
        while self.gw_log().count(f"CONTROL {command.split()[0]} ") <= before:
            check(time.monotonic() < until, f"gateway did not act on {command!r}")
            time.sleep(0.02)

    def stats(self):
        """The gateway's counters: {"data": DATA packets received, "fragments":
        FRAGMENTs sent, "stray": stray packets sent}."""
        self.control("stats")
        f = self.gw_log().rsplit("STATS ", 1)[1].split()
        return {f[0]: int(f[1]), f[2]: int(f[3]), f[4]: int(f[5])}

    def gw_log(self):
        return self.c.procs.log_text(self.gw_name)

    def logins(self, user):
        return self.gw_log().count(f"LOGIN {user} {TUNNEL_IP}\n")

    def wait_logins(self, user, count, limit=30.0):
        until = time.monotonic() + limit
        while self.logins(user) < count:
            check(time.monotonic() < until,
                  f"{user}: {self.logins(user)} logins of {count}: {self.gw_log()[-1500:]}")
            time.sleep(0.05)

    def tunnel_connections(self):
        """TCP connections of the namespace's kernel with the tunnel's far end, by state."""
        out = run(["ip", "netns", "exec", self.ns, "ss", "-Htan", "dst", TUNNEL_IP]).stdout
        states = {}
        for line in out.decode().splitlines():
            states[line.split()[0]] = states.get(line.split()[0], 0) + 1
        return states

    def open_tunnel_connections(self):
        return sum(v for k, v in self.tunnel_connections().items() if k != "TIME-WAIT")

    def wait_tunnel_connections(self, at_most, limit=60.0):
        until = time.monotonic() + limit
        while (n := self.open_tunnel_connections()) > at_most:
            check(time.monotonic() < until,
                  f"{n} connections through the tunnel still open, {at_most} expected: "
                  f"{self.tunnel_connections()}")
            time.sleep(0.2)

    def check_clean(self):
        """The gateway checks every field it receives; it found nothing wrong."""
        text = self.gw_log()
        at = text.find("BAD ")
        check(at < 0, f"gateway: {text[at:at + 300]}")

    def close(self):
        run(["ip", "netns", "del", self.ns], check_ok=False)


# ---------------------------------------------------------------- line servers in the namespace

# ss-server reads datagrams into a buffer of about twice the packet size its
# --mtu gives (1397 bytes by default): a larger MTU lets it take 16 KiB.
def line_ss(side, leaf_user="ann", udp=True, encrypt="aes"):
    port = side.port()
    name = f"ss-server-{port}"
    proc = side.start(name, ["ss-server", "-s", TUN_SERVER, "-p", str(port), "-k", SS_PASSWORD,
                             "-m", SS_METHOD, "-t", "120"]
                       + (["-u", "--mtu", "9000"] if udp else []))
    side.wait_listen(port)
    if udp:
        side.wait_listen(port, udp=True)
    stream = {"type": "shadowsocks", "method": SS_METHOD, "password": SS_PASSWORD,
              "relay": side.leaf(port, user=leaf_user, encrypt=encrypt)}
    datagram = None
    if udp:
        datagram = {"addr": f"{TUN_SERVER}:{port}", "type": "shadowsocks", "method": SS_METHOD,
                    "password": SS_PASSWORD, "inner": {"type": "udp"}}
    return _line(side.c, "kelmor-ss", stream, [proc], port, [name], datagram)


def line_vless(side):
    import json
    from harness import VLESS_UUID
    port = side.port()
    config = {"log": {"loglevel": "warning"},
              "inbounds": [{"listen": TUN_SERVER, "port": port, "protocol": "vless",
                            "settings": {"clients": [{"id": VLESS_UUID}], "decryption": "none"},
                            "streamSettings": {"network": "tcp"}}],
              "outbounds": [{"protocol": "freedom"}]}
    path = side.c.file(f"v2ray-{port}.json")
    with open(path, "w") as f:
        json.dump(config, f)
    name = f"v2ray-{port}"
    proc = side.start(name, ["v2ray", "-config", path])
    side.wait_listen(port)
    stream = {"type": "vless", "uuid": VLESS_UUID, "relay": side.leaf(port, encrypt="xor")}
    return _line(side.c, "kelmor-vless", stream, [proc], port, [name])


def line_danted(side):
    port = side.port()
    c = side.c
    conf = c.file(f"danted-{port}.conf")
    with open(conf, "w") as f:
        f.write(f"logoutput: {c.file(f'danted-{port}.log')}\n"
                f"internal: {TUN_SERVER} port = {port}\n"
                f"external: {side.addr}\n"
                "clientmethod: none\n"
                "socksmethod: none\n"
                "user.privileged: root\n"
                "user.unprivileged: nobody\n"
                "client pass { from: 10.0.0.0/24 to: 0.0.0.0/0 }\n"
                "socks pass { from: 10.0.0.0/24 to: 0.0.0.0/0 command: connect }\n")
    name = f"danted-{port}"
    proc = side.start(name, ["danted", "-f", conf, "-N", "1", "-p", c.file(f"danted-{port}.pid")])
    side.wait_listen(port)
    stream = {"type": "socks5", "relay": side.leaf(port, encrypt="none")}
    return _line(c, "kelmor-danted", stream, [proc], port, [name])


RESET_PEER = r"""
import socket, struct, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2])))
srv.listen(16)
print("READY", flush=True)
while True:
    c, _ = srv.accept()
    try:
        c.settimeout(20)
        c.recv(3)                                  # greeting (no authentication)
        c.sendall(b"\x05\x00")
        head = c.recv(4)                           # CONNECT and the target, whatever it is
        rest = {1: 6, 4: 18}.get(head[3]) or c.recv(1)[0] + 2
        c.recv(rest)
        c.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
        c.recv(65536)                              # the HTTP request
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + b"x" * (1 << 20))
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    c.close()                                      # a reset, in the middle of the body
"""


def line_reset(side):
    """A SOCKS5 server that answers every request with the head and the first
    MiB of an 8 MiB body, then resets the connection."""
    port = side.port()
    name = f"reset-peer-{port}"
    proc = side.start(name, ["python3", "-c", RESET_PEER, TUN_SERVER, str(port)])
    side.wait_listen(port)
    return _line(side.c, "kelmor-reset", {"type": "socks5", "relay": side.leaf(port)},
                 [proc], port, [name])


# ---------------------------------------------------------------- checks

def check_came_through(origin, side, fronts=("socks5h", "connect", "http")):
    """The origin sees every front's connection arrive from the gateway's
    namespace, that is, out of the tunnel."""
    for front in fronts:
        rc, body, err = curl(via(front) + [origin.url("addr")], limit=30)
        check(rc == 0, f"{front}: curl failed ({rc}): {err}")
        check(body == f"{side.addr}\n".encode(),
              f"{front}: the origin saw {body!r}, expected {side.addr} (the tunnel's far end)")


def download(c, front, origin, name="big", limit=300, extra=()):
    out = c.file(f"down-{front}-{name}-{threading.get_ident()}")
    rc, _, err = curl(via(front) + list(extra) + [origin.url(name)], limit=limit, output=out)
    check(rc == 0, f"download via {front}: curl failed ({rc}): {err}")
    size = os.path.getsize(out)
    ok = sha256_file(out) == origin.digests[name]
    os.unlink(out)
    check(ok, f"download via {front}: {size} bytes, content differs from {name}")


def check_bulk(c, origin, upload, digest):
    """64 MiB down through the SOCKS port and the HTTP port and 64 MiB up
    through HTTP CONNECT, all at once, byte-exact."""
    def one(i):
        if i < 2:
            download(c, ("socks5h", "http")[i], origin)
            return
        rc, body, err = curl(via("connect") + ["-H", "Expect:", "-T", upload, origin.sink.url()],
                             limit=300)
        check(rc == 0, f"upload via connect: curl failed ({rc}): {err}")
        check(body == f"{digest} {BIG}\n".encode(), f"upload: sink received {body!r}")

    parallel(3, one)


def check_concurrent(c, origin, side):
    """50 transfers at once, half through the SOCKS port and half through the
    HTTP port, each on its own connection: 1 MiB files and /addr, byte-exact."""
    def batch(i):
        front = ("socks5h", "http")[i]
        args = via(front) + ["--parallel", "--parallel-immediate", "--parallel-max",
                             str(CONCURRENT), "--no-keepalive"]
        wanted = []
        for k in range(CONCURRENT // 2):
            out = c.file(f"small-{front}-{k}")
            if k % 2 == 0:
                args += [origin.url("small"), "-o", out]
                wanted.append((out, origin.digests["small"]))
            else:
                args += [origin.url("addr"), "-o", out]
                wanted.append((out, None))
        rc, _, err = curl(args, limit=240)
        check(rc == 0, f"{front}: parallel transfers failed ({rc}): "
                       f"{curl_errors(err)}")
        for out, want in wanted:
            check(os.path.exists(out), f"{front}: {out} missing")
            if want is None:
                with open(out, "rb") as f:
                    got = f.read()
                check(got == f"{side.addr}\n".encode(), f"{front}: /addr gave {got!r}")
            else:
                check(sha256_file(out) == want, f"{front}: {out} differs")
            os.unlink(out)

    parallel(2, batch)


def check_streams_closed(origin, side, n=20):
    """Connections through the SOCKS port end in the tunnel too: after n at
    once, the line server's side of each is closed again (the HTTP port's
    pooled upstream connections, which stay, are counted in the baseline)."""
    time.sleep(1)
    base = side.open_tunnel_connections()
    args = via("socks5h") + ["--parallel", "--parallel-immediate", "--no-keepalive"]
    for _ in range(n):
        args += ["-o", "/dev/null", origin.url("addr")]
    rc, _, err = curl(args, limit=60)
    check(rc == 0, f"{n} parallel transfers failed ({rc}): "
                   f"{curl_errors(err)}")
    side.wait_tunnel_connections(base)


def run_line(c, starter):
    side = GatewaySide(c, 1, ["ann:pw:"])
    origin = c.origin(host=side.host, files={"big": BIG, "small": SMALL})
    upload = c.file("upload")
    digest = write_random_file(upload, BIG)
    line = starter(side)
    e = engine(c, line)
    check_came_through(origin, side)
    t0 = time.monotonic()
    check_bulk(c, origin, upload, digest)
    t1 = time.monotonic()
    check_concurrent(c, origin, side)
    t2 = time.monotonic()
    check_came_through(origin, side)
    check_streams_closed(origin, side)
    check(side.logins("ann") == 1, f"{side.logins('ann')} logins for one tunnel")
    check(all(p.poll() is None for p in line.procs), f"a line server died: {line.log()[-1500:]}")
    side.check_clean()
    log(f"{line.kind}: 3 x 64 MiB in {t1 - t0:.1f} s, {CONCURRENT} at once in {t2 - t1:.1f} s")
    e.stop()


@case
def kelmor_line_ss(c):
    """Shadowsocks (ss-server) over a Kelmor leaf (aes data method)."""
    run_line(c, lambda side: line_ss(side, udp=False))


@case
def kelmor_line_vless(c):
    """VLESS (v2ray) over a Kelmor leaf (xor data method)."""
    run_line(c, line_vless)


@case
def kelmor_line_socks5(c):
    """SOCKS5 (danted) over a Kelmor leaf (no data cipher)."""
    run_line(c, line_danted)


@case
def kelmor_faults(c):
    """A refused port, a black-holed SYN and a reset in the middle of a
    transfer, through the SOCKS and the HTTP port: the client gets an answer
    that names the failure in bounded time, never a hang. (The texts behind
    them reach no client; the engine keeps no record of a failed connection.)"""
    side = GatewaySide(c, 1, ["ann:pw:"])
    origin = c.origin(host=side.host)
    line = line_ss(side, udp=False)
    closed = side.port()  # nothing listens there
    e = engine(c, dict(line, stream=dict(line["stream"], relay=side.leaf(closed))))
    # The leaf's dial ends in a reset to the SYN: "connection refused".
    code, spent = socks_connect(side.host, origin.port)
    check(code == 5 and spent < 15, f"refused port: socks5 reply {code} after {spent:.1f} s")
    status, spent = http_status(origin.url("hello"))
    check(500 <= status < 600 and spent < 15, f"refused port: HTTP {status} after {spent:.1f} s")

    hole = side.port()
    e.switch(dict(line, stream=dict(line["stream"], relay=side.leaf(hole, target=BLACK_HOLE))))
    # The SYN goes nowhere: the engine's 5-second dial limit ends it (before
    # the tunnel stream's own 10 seconds) as "timed out".
    code, spent = socks_connect(side.host, origin.port)
    check(code == 3 and 4 < spent < 30, f"black hole: socks5 reply {code} after {spent:.1f} s")
    status, spent = http_status(origin.url("hello"))
    check(500 <= status < 600 and 4 < spent < 30, f"black hole: HTTP {status} after {spent:.1f} s")
    log(f"black hole: answered after {spent:.1f} s")

    reset = line_reset(side)
    e.switch(reset)
    for front in ("socks5h", "http"):
        t0 = time.monotonic()
        out = c.file(f"reset-{front}")
        rc, _, err = curl(via(front) + [origin.url("hello")], limit=60, output=out)
        spent = time.monotonic() - t0
        got = os.path.getsize(out) if os.path.exists(out) else 0
        check(rc != 0 and spent < 40 and got < 8 << 20,
              f"{front}: reset mid-stream: curl {rc} after {spent:.1f} s, {got} bytes")
        log(f"reset via {front}: curl {rc} after {spent:.1f} s with {got} bytes: {err.strip()}")
    side.check_clean()
    e.stop()


@case
def kelmor_udp(c):
    """The SOCKS5 UDP port over a Shadowsocks line whose leaf is Kelmor: the
    line's datagrams up to the tunnel's 16,356 bytes pass both ways (split by
    the stacks into IPv4 fragments, which the gateway sends on as FRAGMENT
    halves), one byte more is refused by the engine."""
    side = GatewaySide(c, 1, ["ann:pw:"])
    echo = c.udp_echo(host=side.host)
    line = line_ss(side)
    e = engine(c, line)
    client = Socks5Udp(limit=10.0)
    try:
        largest = UDP_LIMIT - SS_UDP_OVERHEAD
        for size in (1, 1300, 5000, largest):
            payload = os.urandom(size)
            got = echoed(client, side.host, echo.port, payload, side)
            check(got == payload, f"{size}-byte datagram came back as {len(got)} different bytes")
        stats = side.stats()
        check(stats["fragments"] > 0, f"the gateway sent no FRAGMENT: {stats}")
        received = echo.received
        client.send(side.host, echo.port, os.urandom(largest + 1))
        client.sock.settimeout(3.0)
        check(client.recv() is None, "an answer to the oversized datagram")
        client.sock.settimeout(10.0)
        check(echo.received == received, "the oversized datagram reached the echo server")
        # Refused before the tunnel: not one packet of it reached the gateway
        # (the tunnel is idle but for ECHO, which is not DATA).
        check(side.stats()["data"] == stats["data"], "the oversized datagram entered the tunnel")
        log(f"datagrams: {stats}")
        payload = os.urandom(100)
        got = echoed(client, side.host, echo.port, payload, side)
        check(got == payload, "the association does not carry on after the refusal")
    finally:
        client.close()
    side.check_clean()
    e.stop()


@case
def kelmor_two_tunnels(c):
    """Two lines to two gateways that both hand out 10.0.0.2, in use at the
    same time in one engine (a line switch keeps the open connections on the
    old line): a download through each, a UDP association on the second, a
    relogin of each tunnel in the middle; nothing crosses or breaks. Packets
    the gateways address to another tunnel address are dropped. Then the first
    gateway moves its tunnel to 10.0.0.3: the first download ends with an
    error (its connection belonged to the old address), the second goes on."""
    one = GatewaySide(c, 1, ["ann:pw:"])
    two = GatewaySide(c, 2, ["ben:pw2:"])
    origin = c.origin(host=one.host, files={"big": BIG})
    echo = c.udp_echo(host=one.host)
    line1 = line_ss(one, udp=False)
    line2 = line_ss(two, leaf_user="ben")
    line2["stream"]["relay"]["password"] = "pw2"
    e = engine(c, line1)
    check_came_through(origin, one, fronts=("socks5h",))
    outcome = {}

    def slow_download(front):
        try:
            # Slow enough (about 20 s) to be under way through every step below.
            download(c, front, origin, extra=["--limit-rate", "3M"])
            outcome[front] = None
        except BaseException as e:  # noqa: BLE001 - reported below
            outcome[front] = e

    def under_way(front):
        """Waits until the download through `front` has its first MiB."""
        until = time.monotonic() + 30
        while not any(n.startswith(f"down-{front}-") and
                      os.path.getsize(c.file(n)) > (1 << 20) for n in os.listdir(c.workdir)):
            check(time.monotonic() < until and front not in outcome,
                  f"the download via {front} does not start: {outcome}")
            time.sleep(0.05)

    first = threading.Thread(target=slow_download, args=("socks5h",))
    first.start()
    under_way("socks5h")  # a line switch restarts the listeners
    e.switch(line2)
    check_came_through(origin, two, fronts=("socks5h",))
    second = threading.Thread(target=slow_download, args=("http",))
    second.start()
    under_way("http")
    client = Socks5Udp(limit=10.0)
    try:
        def udp_round(tag):
            payload = tag + os.urandom(1000)
            got = echoed(client, one.host, echo.port, payload, one)
            check(got == payload, "a datagram came back changed")

        udp_round(b"before")
        check(first.is_alive() and second.is_alive(),
              f"a download ended before the relogins: {outcome}")
        # Relogins in the middle of both downloads; the address stays 10.0.0.2,
        # so the tunnels keep their connections.
        for side, user in ((one, "ann"), (two, "ben")):
            side.control("close")
            side.wait_logins(user, 2)
        udp_round(b"after")
        check(first.is_alive() and second.is_alive(),
              f"a download ended during the relogins: {outcome}")
        # Packets for 10.0.0.130 from both gateways: dropped and logged.
        for side in (one, two):
            side.control("stray")
        wait_engine_log(c, "kelmor: dropped a packet for 10.0.0.130 (tunnel address "
                        f"{TUNNEL_IP})", count=2)
        client.sock.settimeout(2.0)
        while (late := client.recv()) is not None:  # at most late echoes of resent datagrams
            check(b"stray" not in late[1], f"a datagram for another address got through: {late!r}")
        client.sock.settimeout(10.0)
        udp_round(b"last")
        # The first tunnel gets a new address at its next login, and again at
        # the one after (a tunnel with connections tries once more).
        check(first.is_alive() and second.is_alive(),
              f"a download ended before the move: {outcome}")
        one.control("ip 10.0.0.3")
        one.control("close")
        until = time.monotonic() + 30
        while one.gw_log().count("LOGIN ann 10.0.0.3\n") < 2:
            check(time.monotonic() < until, f"no second login at 10.0.0.3: {one.gw_log()[-800:]}")
            time.sleep(0.05)
        first.join(60)
        check(not first.is_alive(), "the download on the moved tunnel hangs")
        check(outcome["socks5h"] is not None, "the download on the moved tunnel went on")
        log(f"moved tunnel: {outcome['socks5h']}")
        check(second.is_alive(), "the download on the other tunnel ended with the move")
        udp_round(b"moved")
    finally:
        client.close()
    second.join(400)
    check(not second.is_alive(), "the download on the other tunnel hangs")
    if outcome["http"] is not None:
        raise outcome["http"]
    check_came_through(origin, two, fronts=("socks5h", "http"))
    for side in (one, two):
        side.check_clean()
    e.stop()
