"""Tun mode with a real tun device: the engine's device is moved into a
network namespace of the clients' own whose routes all lead into it, so curl
and Python clients there reach the origins (on the loopback interface of
the engine's namespace) only through the engine's tun inbound."""

import os
import socket
import subprocess
import time

from harness import (Failure, UdpEcho, _line, _tcp, case, check, fd_count, free_port, log,
                     rss_kib, wait_tcp)

TUN = "zvtun0"
ORIGIN = "10.99.0.5"
DNS = "10.10.0.2"


def run(argv, limit=60, check_ok=True):
    r = subprocess.run(argv, capture_output=True, timeout=limit)
    if check_ok and r.returncode != 0:
        raise Failure(f"{' '.join(argv)} failed: {r.stderr.decode(errors='replace')}")
    return r


def origin_address(address=ORIGIN):
    """A local address of the engine's namespace (on its loopback interface),
    which the clients reach only through the tun."""
    run(["ip", "addr", "add", f"{address}/32", "dev", "lo"])


class Clients:
    """The clients' namespace holding the engine's tun device."""

    def __init__(self, c, engine):
        self.ns = f"zvtun{os.getpid()}"
        self.etc = f"/etc/netns/{self.ns}"
        run(["ip", "netns", "add", self.ns])
        c._closers.append(self.close)
        # `ip netns exec` shows this resolv.conf to the clients.
        os.makedirs(self.etc, exist_ok=True)
        with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
            f.write(f"nameserver {DNS}\noptions timeout:5 attempts:2\n")
        until = time.monotonic() + 15
        while run(["ip", "link", "show", TUN], check_ok=False).returncode != 0:
            check(time.monotonic() < until and engine.alive(), "the engine made no tun device")
            time.sleep(0.05)
        run(["ip", "link", "set", TUN, "netns", self.ns])
        for argv in (["link", "set", "lo", "up"],
                     ["addr", "add", "10.10.0.1/24", "dev", TUN],
                     ["-6", "addr", "add", "fd00:10::1/64", "dev", TUN, "nodad"],
                     ["link", "set", TUN, "up"],
                     ["route", "add", "default", "dev", TUN],
                     ["-6", "route", "add", "default", "dev", TUN]):
            run(["ip", "-n", self.ns] + argv)

    def run(self, argv, limit=120, check_ok=True):
        return run(["ip", "netns", "exec", self.ns] + argv, limit, check_ok)

    def python(self, code, limit=120):
        r = self.run(["python3", "-c", code], limit, check_ok=False)
        out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
        check(r.returncode == 0, f"client failed: {out}")
        return r.stdout.decode(errors="replace").strip()

    def curl(self, args, limit=120):
        r = self.run(["curl", "-sS", "--max-time", str(limit)] + args, limit + 30, check_ok=False)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def close(self):
        run(["ip", "netns", "del", self.ns], check_ok=False)
        for name in ("resolv.conf",):
            try:
                os.remove(os.path.join(self.etc, name))
            except FileNotFoundError:
                pass
        try:
            os.rmdir(self.etc)
        except OSError:
            pass


def line_ss_with_hosts(c, hosts):
    """ss-server (TCP and UDP, verbose) that resolves names from `hosts` (a
    mount namespace of its own shows it as /etc/hosts)."""
    path = c.file("hosts")
    with open(path, "w") as f:
        f.write("127.0.0.1 localhost\n" + "".join(f"{ip} {name}\n" for name, ip in hosts.items()))
    port = free_port()
    name = f"ss-server-{port}"
    password, method = "zorvik-ss-password", "aes-256-gcm"
    proc = c.procs.start(name, ["unshare", "-m", "sh", "-c",
                                'mount --bind "$1" /etc/hosts && shift && exec "$@"', "sh", path,
                                "ss-server", "-v", "-s", "127.0.0.1", "-p", str(port), "-k",
                                password, "-m", method, "-u", "-t", "120"])
    wait_tcp(port)
    stream = {"type": "shadowsocks", "method": method, "password": password, "relay": _tcp(port)}
    datagram = {"addr": f"127.0.0.1:{port}", "type": "shadowsocks", "method": method,
                "password": password, "inner": {"type": "udp"}}
    return _line(c, "ss", stream, [proc], port, [name], datagram)


def tun_engine(c, rules, line, **kw):
    engine = c.engine(rules, line, tun=TUN, **kw)
    clients = Clients(c, engine)
    engine.started()
    return engine, clients


def download_check(clients, origin, name):
    out = clients.run(["sh", "-c", f"curl -sS --max-time 120 {origin.url(name)} | sha256sum"],
                      limit=180).stdout.decode().split()[0]
    check(out == origin.digests[name], f"64 MiB through the tun: sha256 {out}, expected "
                                       f"{origin.digests[name]}")


PY_GET = """
import socket, hashlib
s = socket.create_connection(({host!r}, {port}), timeout=60)
s.sendall(b"GET /{path} HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n")
data = b""
while True:
    chunk = s.recv(1 << 16)
    if not chunk:
        break
    data += chunk
body = data.split(b"\\r\\n\\r\\n", 1)[1]
print(hashlib.sha256(body).hexdigest())
"""


@case
def tun_tcp_direct_and_through_a_line_byte_exact(c):
    origin_address()
    origin = c.origin(host=ORIGIN, files={"big": 64 << 20})
    who = c.who(host=ORIGIN)
    line = line_ss_with_hosts(c, {})
    engine, clients = tun_engine(c, [f"IP-CIDR,{ORIGIN}/32,DIRECT", "FINAL,PROXY"], line)
    download_check(clients, origin, "big")
    got = clients.python(PY_GET.format(host=ORIGIN, port=origin.port, path="big"))
    check(got == origin.digests["big"], f"Python client through the tun: sha256 {got}")
    code, body, err = clients.curl([who.url()])
    check(code == 0 and body.strip() == "zorvik-engine", f"direct: dialled by {body!r} {err}")
    # The same through the line.
    engine.command("mode 0")
    time.sleep(0.5)
    code, body, err = clients.curl([who.url()])
    check(code == 0 and body.strip() == "ss-server", f"line: dialled by {body!r} {err}")
    download_check(clients, origin, "big")


@case
def tun_dns_gives_fake_addresses_and_names_are_routed_by_name(c):
    origin_address()
    who = c.who(host=ORIGIN)
    line = line_ss_with_hosts(c, {"origin.test": ORIGIN})
    engine, clients = tun_engine(c, ["FINAL,PROXY"], line)
    out = clients.run(["kdig", "+time=5", "+retry=1", f"@{DNS}", "origin.test"]).stdout.decode()
    check("status: NOERROR" in out and "198.18." in out, f"no fake address: {out}")
    code, body, err = clients.curl([f"http://origin.test:{who.port}/who"])
    check(code == 0 and body.strip() == "ss-server", f"dialled by {body!r}: {err}")
    log = line.log()
    check(f"origin.test:{who.port}" in log, f"the line did not connect by name: {log[-2000:]}")


@case
def tun_rejected_target_gets_a_reset(c):
    origin_address()
    origin = c.origin(host=ORIGIN)
    line = line_ss_with_hosts(c, {})
    engine, clients = tun_engine(c, [f"IP-CIDR,{ORIGIN}/32,REJECT", "FINAL,DIRECT"], line)
    # The reset follows the handshake at once, so it may already meet connect().
    out = clients.python(f"""
import socket
try:
    s = socket.create_connection(({ORIGIN!r}, {origin.port}), timeout=20)
    data = s.recv(10)
    print("closed" if not data else "data")
except ConnectionResetError:
    print("reset")
""")
    check(out == "reset", f"rejected connection ended with {out!r}, expected a reset")


@case
def tun_udp_echo_and_fake_destination_answers_from_itself(c):
    origin_address()
    echo = UdpEcho(host=ORIGIN)
    c._closers.append(echo.close)
    line = line_ss_with_hosts(c, {"echo.test": ORIGIN})
    engine, clients = tun_engine(c, [f"IP-CIDR,{ORIGIN}/32,DIRECT", "FINAL,PROXY"], line)
    out = clients.python(f"""
import socket, subprocess
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
ok = 0
for i in range(20):
    s.sendto(b"ping%d" % i, ({ORIGIN!r}, {echo.port}))
    try:
        data, peer = s.recvfrom(100)
    except socket.timeout:
        continue
    assert peer == ({ORIGIN!r}, {echo.port}), peer
    ok += data == b"ping%d" % i
print(ok)
""")
    check(int(out) >= 18, f"UDP echo through the tun: {out} of 20 answered")
    # A name's fake address on a connected socket (as QUIC and DNS stubs use):
    # the replies must come from the fake address, not the origin's.
    out = clients.run(["kdig", "+short", "+time=5", f"@{DNS}", "echo.test"]).stdout.decode()
    fake = out.strip().splitlines()[0] if out.strip() else ""
    check(fake.startswith("198.18."), f"no fake address for echo.test: {out!r}")
    out = clients.python(f"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(({fake!r}, {echo.port}))
s.settimeout(5)
ok = 0
for i in range(20):
    s.send(b"q%d" % i)
    try:
        ok += s.recv(100) == b"q%d" % i
    except (socket.timeout, ConnectionRefusedError):
        pass
print(ok)
""")
    check(int(out) >= 18, f"connected UDP to a fake address: {out} of 20 answered")


@case
def tun_dns_relay_answers_servfail_when_the_server_is_silent(c):
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    c._closers.append(silent.close)
    line = line_ss_with_hosts(c, {})
    engine, clients = tun_engine(
        c, ["FINAL,DIRECT"], line,
        local_dns={"strategy": "direct", "direct_dns": f"127.0.0.1:{silent.getsockname()[1]}"})
    start = time.monotonic()
    out = clients.run(["kdig", "+time=30", "+retry=0", f"@{DNS}", "origin.test"],
                      limit=60).stdout.decode()
    took = time.monotonic() - start
    check("status: SERVFAIL" in out and "origin.test." in out and " rd " in out + " ",
          f"no SERVFAIL with the question: {out}")
    check(took >= 9, f"SERVFAIL after {took:.1f} s, expected the 10 s limit")


@case
def tun_leaks_nothing_after_many_connections_and_datagrams(c):
    origin_address()
    origin = c.origin(host=ORIGIN)
    echo = UdpEcho(host=ORIGIN)
    c._closers.append(echo.close)
    line = line_ss_with_hosts(c, {})
    # A small quarantine, so that freed memory is reused as it would be
    # without the address sanitizer.
    asan = os.environ.get("ASAN_OPTIONS", "")
    engine, clients = tun_engine(c, ["FINAL,DIRECT"], line,
                                 env={"ASAN_OPTIONS": (asan + ":" if asan else "") +
                                      "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"})
    script = f"""
import socket, sys
def tcp(n):
    for i in range(n):
        s = socket.create_connection(({ORIGIN!r}, {origin.port}), timeout=20)
        s.sendall(b"GET /hello HTTP/1.0\\r\\n\\r\\n")
        while s.recv(4096):
            pass
        s.close()
def udp(n):
    # One source port for every run: the warm-up's association serves the measured runs too.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 40999))
    s.settimeout(2)
    got = 0
    for start in range(0, n, 100):
        for i in range(start, min(n, start + 100)):
            s.sendto(b"x" * 100, ({ORIGIN!r}, {echo.port}))
        for i in range(start, min(n, start + 100)):
            try:
                s.recv(200)
                got += 1
            except socket.timeout:
                break
    print(got)
tcp(int(sys.argv[1]))
udp(int(sys.argv[2]))
"""
    path = c.file("load.py")
    with open(path, "w") as f:
        f.write(script)
    clients.run(["python3", path, "200", "2000"], limit=300)  # warm-up
    time.sleep(2)
    fds0 = fd_count(engine.pid)

    def pcbs():
        return {k: v for k, v in engine.counts().items() if k.startswith("lwip_")}

    # lwIP's listener and UDP socket for the origin's ports were made by the
    # warm-up and stay while the tun serves; connections and the rest must not.
    pcbs0 = pcbs()
    numbers = []
    # Two rounds, 10,000 connections and 100,000 datagrams in all: the
    # descriptors and lwIP's control blocks come back to their start, and the
    # memory after the second round stays where the first left it.
    for rnd in (1, 2):
        r = clients.run(["python3", path, "5000", "50000"], limit=900)
        got = int(r.stdout.decode().strip())
        check(got >= 49500, f"round {rnd}: only {got} of 50000 datagrams came back")
        until = time.monotonic() + 60
        while time.monotonic() < until:
            now = pcbs()
            if fd_count(engine.pid) <= fds0 and all(now[k] <= pcbs0[k] for k in pcbs0):
                break
            time.sleep(1)
        fds, rss, now = fd_count(engine.pid), rss_kib(engine.pid), pcbs()
        log(f"round {rnd}: descriptors {fds0} at the start, {fds} after; lwIP {pcbs0} at "
            f"the start, {now} after; RSS {rss} KiB")
        check(fds <= fds0, f"round {rnd}: descriptors {fds0} at the start, {fds} after")
        check(all(now[k] <= pcbs0[k] for k in pcbs0),
              f"round {rnd}: lwIP control blocks {pcbs0} at the start, {now} after")
        numbers.append(rss)
    margin = max(2048, numbers[0] // 20)  # 2 MiB or 5 %
    check(numbers[1] <= numbers[0] + margin,
          f"RSS grew from {numbers[0]} KiB after round 1 to {numbers[1]} KiB after round 2")
