"""Faults a user hits: a line server that dies mid-transfer, one that accepts
and never answers, a long run of short connections, and malformed clients
on every local port. The engine must end what it cannot serve, keep serving
the rest, and give back every descriptor (and its memory) afterwards."""

import contextlib
import os
import socket
import struct
import subprocess
import threading
import time

from cases_behaviour import (ENGINE, Background, dialer_via, source_echo, udp_exchange,
                             wait_file_size)
from harness import (DNS_PORT, ENGINE_SOCKETS, HTTP_PORT, SOCKS_PORT, Socks5Udp, case, check,
                     curl, engine_sockets, line_microsocks, line_sarnix, line_ss, listening, log,
                     sysctl, via)


def settle_fds(engine, target, limit=90.0):
    """Waits until the engine holds at most `target` descriptors; returns the
    last count (the caller checks it)."""
    until = time.monotonic() + limit
    while True:
        n = engine.fds()
        if n <= target or time.monotonic() >= until:
            return n
        time.sleep(0.5)


def check_good(front, who, dialer):
    """A good request through `front` works now, dialled by `dialer`."""
    seen = dialer_via(front, who)
    check(seen == dialer, f"{front}: dialled by {seen}, expected {dialer}")


# ---------------------------------------------------------------- dying line

@case
def fault_line_dies_mid_transfer(c):
    """The line server is killed under two 64 MiB downloads: both clients see
    the connection end with a short body (no hang, no success), and the
    engine goes on serving direct targets and another line."""
    origin = c.origin(files={"big": 64 << 20})
    who = c.who(host="127.0.0.1")
    direct = c.who(host="127.0.0.5")
    line_a = line_ss(c, "aes-256-gcm")
    line_b = line_microsocks(c)
    engine = c.engine(["IP-CIDR,127.0.0.5/32,DIRECT"], line_a)
    engine.started()
    check_good("socks5h", who, "ss-server")
    check_good("http", direct, ENGINE)
    fds_before = settle_fds(engine, engine.fds(), 0)

    fronts = ("socks5h", "http", "connect")
    files = {f: c.file(f"big-{f}") for f in fronts}
    downloads = {f: Background(lambda f=f: curl(
        via(f) + ["--limit-rate", "4M", origin.url("big")], limit=120, output=files[f]))
        for f in fronts}
    for path in files.values():
        wait_file_size(path, 4 << 20)
    for proc in line_a.procs:
        c.procs.kill(proc)
    killed_at = time.monotonic()
    for front, task in downloads.items():
        rc, _, err = task.result(limit=150)
        size = os.path.getsize(files[front])
        log(f"{front}: curl rc {rc} after {time.monotonic() - killed_at:.1f} s, "
            f"{size} of {64 << 20} bytes: {err.strip()}")
        # 18: body shorter than announced; 56: connection ended while receiving.
        check(rc in (18, 56), f"{front}: curl rc {rc} after the line died: {err}")
        check(size < 64 << 20, f"{front}: the whole body arrived")

    check(engine.alive(), "engine died with its line")
    for front in ("socks5h", "http", "connect"):
        check_good(front, direct, ENGINE)
        # --fail: the HTTP proxy answers a failed route with a 500.
        rc, _, err = curl(["--fail"] + via(front) + [who.url()], limit=20)
        check(rc in (22, 56, 97), f"{front}: through the dead line: curl rc {rc}: {err}")
    engine.switch(line_b)
    for front in ("socks5h", "http", "connect"):
        check_good(front, who, "microsocks")
    fds_after = settle_fds(engine, fds_before)
    log(f"descriptors: before {fds_before}, after {fds_after}")
    check(fds_after <= fds_before, f"descriptors: {fds_before} before, {fds_after} after")
    engine.stop()


# ---------------------------------------------------------------- silent line

class SilentServer:
    """Accepts, reads and throws away, never writes. Counts the connections
    it accepted and those its peer has closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.closed = 0
        self.lock = threading.Lock()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.conns.append(conn)
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        with self.lock:
            self.closed += 1

    def open(self):
        with self.lock:
            return self.accepted - self.closed

    def close(self):
        self.sock.close()
        with self.lock:
            for conn in self.conns:
                with contextlib.suppress(OSError):
                    conn.shutdown(socket.SHUT_RDWR)  # wakes the draining thread
                conn.close()


def engine_sockets_to(port):
    """The engine's TCP sockets to 127.0.0.1:port in any state but
    TIME-WAIT (a half-closed one still holds a descriptor and a task)."""
    out = subprocess.run(["ss", "-Htanp", "dst", f"127.0.0.1:{port}"],
                         capture_output=True, text=True, timeout=10).stdout
    return sum(1 for line in out.splitlines() if f'"{ENGINE}"' in line)


def silent_server(c):
    s = SilentServer()
    c._closers.append(s.close)
    return s


@case
def fault_silent_line_server(c):
    """Lines whose server accepts and never answers (Shadowsocks, SOCKS5):
    clients give up after a short time; the engine then lets go of every
    descriptor it held for them and of the line connections, and keeps
    serving direct targets."""
    # The clients' closed sockets go quickly; the engine's accepted sockets
    # probe idle peers with keep-alive.
    sysctl("net.ipv4.tcp_fin_timeout", 2)
    direct = c.who(host="127.0.0.5")
    target = c.who(host="127.0.0.1")
    ss_silent, socks_silent = silent_server(c), silent_server(c)
    ss_settings = {"stream": {"type": "shadowsocks", "method": "aes-256-gcm", "password": "p",
                              "relay": {"type": "tcp", "addr": f"127.0.0.1:{ss_silent.port}"}}}
    socks_settings = {"stream": {"type": "socks5",
                                 "relay": {"type": "tcp",
                                           "addr": f"127.0.0.1:{socks_silent.port}"}}}
    engine = c.engine(["IP-CIDR,127.0.0.5/32,DIRECT"], ss_settings)
    engine.started()
    for front in ("socks5h", "http", "connect"):
        check_good(front, direct, ENGINE)
    fds_before, threads_before = engine.fds(), engine.threads()

    # Clients that give up after 3 s (curl: 28), and clients that wait 12 s.
    # A Shadowsocks client never hears from its server before the first
    # payload bytes, so its clients only ever time out; the SOCKS5 handshake
    # has 5 s, after which the engine refuses the client: a SOCKS5 failure
    # reply (curl: 97), a 500 on the HTTP port, to a request or a CONNECT
    # (22 with --fail).
    phases = [("shadowsocks", None, ss_silent, {}),
              ("socks5", socks_settings, socks_silent, {"socks5h": 97, "http": 22, "connect": 22})]
    for name, settings, server, patient in phases:
        if settings:
            engine.switch(settings)
            for front in ("socks5h", "http", "connect"):
                check_good(front, direct, ENGINE)
        clients = [(front, 3, 28) for front in ("socks5h", "socks5", "http", "connect")
                   for _ in range(3)] + [(front, 12, rc) for front, rc in patient.items()]
        started = time.monotonic()

        def attempt(item):
            front, limit, _ = item
            rc, _, err = curl(["--fail"] + via(front) + [target.url()], limit=limit)
            return front, limit, rc, err.strip()

        results = [Background(lambda item=item: attempt(item)) for item in clients]
        outcomes = [r.result(limit=60) for r in results]
        for (front, limit, want), (_, _, rc, err) in zip(clients, outcomes):
            check(rc == want, f"{name} via {front}, giving up after {limit} s: curl rc {rc} "
                              f"(expected {want}): {err}")
        log(f"{name}: curl outcomes {sorted({(f, l, rc) for f, l, rc, _ in outcomes})}; "
            f"line connections accepted {server.accepted}, still open {server.open()}")
        for front in ("socks5h", "http"):
            check_good(front, direct, ENGINE)
        fds_mid = settle_fds(engine, fds_before)
        line_open = engine_sockets_to(server.port)
        log(f"{name}: descriptors before {fds_before}, after {fds_mid} "
            f"({time.monotonic() - started:.0f} s); threads before {threads_before}, "
            f"after {engine.threads()}; engine sockets to the line {line_open}, "
            f"line connections not ended by the engine {server.open()}")
        check(fds_mid <= fds_before,
              f"{name}: descriptors {fds_before} before, {fds_mid} after the clients gave up")
        check(line_open == 0, f"{name}: {line_open} line connections still held")
        check(engine.threads() <= threads_before,
              f"{name}: threads {threads_before} before, {engine.threads()} after")
    check(engine.alive(), "engine died")
    engine.stop()


# ---------------------------------------------------------------- many connections

def one_request(front, origin, limit=10):
    """One small GET with its own connection through the engine; raw sockets
    so that a thousand of them take seconds. Returns the response body."""
    with socket.create_connection(("127.0.0.1", SOCKS_PORT if front == "socks" else HTTP_PORT),
                                  timeout=limit) as s:
        if front == "socks":
            s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(origin.host) +
                      struct.pack("!H", origin.port))
            head = b""
            while len(head) < 12:
                chunk = s.recv(12 - len(head))
                check(chunk, f"socks5 reply cut short: {head!r}")
                head += chunk
            check(head[:4] == b"\x05\x00\x05\x00", f"socks5 refused: {head!r}")
            path = "/hello"
        else:
            path = origin.url("hello")
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {origin.host}:{origin.port}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    check(data.startswith(b"HTTP/1.1 200") and data.endswith(b"\r\n\r\nhello\n"),
          f"{front} {origin.host}: response {data[:200]!r}")
    return data


@case
def fault_thousand_short_connections(c):
    """Two rounds of 1,000 short connections in a row, through SOCKS and HTTP,
    through the line and direct: the descriptors come back to their start
    and the memory after the second round stays where the first left it."""
    line_origin = c.origin(host="127.0.0.1")
    direct = c.origin(host="127.0.0.5")
    settings = line_ss(c, "aes-256-gcm")
    # A small quarantine, so that freed memory is reused as it would be
    # without the address sanitizer.
    asan = os.environ.get("ASAN_OPTIONS", "")
    engine = c.engine(["IP-CIDR,127.0.0.5/32,DIRECT"], settings,
                      env={"ASAN_OPTIONS": (asan + ":" if asan else "") +
                           "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"})
    engine.started()

    def run_round(n):
        for i in range(n):
            one_request("socks" if i % 2 == 0 else "http",
                        line_origin if (i // 2) % 2 == 0 else direct)

    run_round(100)  # warm-up: pools, thread stacks, allocator arenas
    fds0 = settle_fds(engine, engine.fds(), 0)
    rss0 = engine.rss_kib()
    numbers = []
    for rnd in (1, 2):
        t0 = time.monotonic()
        run_round(1000)
        took = time.monotonic() - t0
        fds = settle_fds(engine, fds0, 60)
        rss = engine.rss_kib()
        numbers.append((fds, rss))
        log(f"round {rnd}: 1000 connections in {took:.1f} s; descriptors {fds0} at the start, "
            f"{fds} after; RSS {rss0} KiB at the start, {rss} KiB after")
        check(fds <= fds0, f"round {rnd}: descriptors {fds0} at the start, {fds} after")
    (_, rss1), (_, rss2) = numbers
    margin = max(2048, rss1 // 20)  # 2 MiB or 5 %
    check(rss2 <= rss1 + margin,
          f"RSS grew from {rss1} KiB after round 1 to {rss2} KiB after round 2 "
          f"(margin {margin} KiB)")
    check(engine.alive(), "engine died")
    engine.stop()


@case
def fault_thousand_pooled_connections_then_switch(c):
    """1,000 short connections through a Shadowsocks line over a pooled
    Sarnix session: they share a handful of sessions (128 streams each); a
    session that has given out its streams ends once they have, and once the
    line is switched away the last one ends too and the descriptors come back
    to where they were before the first pooled connection.

    The baseline is taken after a few connections have run on every worker
    loop: a loop's poller and timer descriptors appear with its first
    connection and stay for the engine's life."""
    origin = c.origin(host="127.0.0.1")
    # ss-server ends a connection as soon as its target does (v2ray waits up
    # to a second for the other direction, which would set the pace here).
    line = line_sarnix(c, "ss")
    other = line_ss(c, "aes-256-gcm")
    engine = c.engine(["FINAL,PROXY"], line)
    engine.started()

    def sessions():
        text = line.log()
        return text.count("HANDSHAKE hops=2"), text.count("SESSIONEND")

    def wait_sessions(want_open, limit=60.0):
        until = time.monotonic() + limit
        while True:
            made, ended = sessions()
            if made - ended <= want_open or time.monotonic() >= until:
                return made, ended
            time.sleep(0.2)

    for i in range(16):  # every worker loop takes connections at least twice
        one_request("socks" if i % 2 == 0 else "http", origin)
    engine.switch(other, tag="t3", id=7)
    made, ended = wait_sessions(0)
    check(made >= 1 and ended == made, f"warm-up: {made} sessions made, {ended} ended")
    warm = made
    fds0 = settle_fds(engine, engine.fds(), 0)
    engine.switch(line, tag="t4", id=8)

    t0 = time.monotonic()
    for i in range(1000):
        one_request("socks" if i % 2 == 0 else "http", origin)
    took = time.monotonic() - t0
    made, ended = sessions()
    pooled = made - warm
    log(f"1000 pooled connections in {took:.1f} s over {pooled} sessions; descriptors {fds0} "
        f"before, {engine.fds()} with the pool")
    check(1 <= pooled <= 1000 // 128 + 2, f"{pooled} sessions for 1000 connections")
    check("BAD" not in line.log(), f"the server refused something: {line.log()[-2000:]}")
    # Sessions that have given out all their streams end with their last one.
    made, ended = wait_sessions(1)
    check(made - ended == 1, f"{made - ended} sessions still open before the switch")
    engine.switch(other)
    made, ended = wait_sessions(0)
    check(made == ended, f"{made - ended} sessions still open after the switch")
    fds = settle_fds(engine, fds0, 60)
    check(fds <= fds0, f"descriptors {fds0} before the pooled connections, {fds} after the switch")
    check(engine.alive(), "engine died")
    engine.stop()


# ---------------------------------------------------------------- malformed clients

def exchange(port, data, linger=0.3, limit=5.0):
    """Sends `data`, then reads what comes back until the engine closes or
    `linger` passes in silence; returns (reply bytes, whether it closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            return b"", True
        s.settimeout(linger)
        reply = b""
        until = time.monotonic() + limit
        while time.monotonic() < until:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return reply, False
            except ConnectionResetError:
                return reply, True
            if not chunk:
                return reply, True
            reply += chunk
        return reply, False


@case
def fault_malformed_clients(c):
    """Garbage, truncated handshakes, an oversize header and half requests on
    the TCP ports; garbage datagrams on the SOCKS UDP relay and the DNS port.
    After each, a good request on the same port works; at the end the engine
    holds no more descriptors than at the start."""
    origin = c.origin(host="127.0.0.1")
    who = c.who(host="127.0.0.1")
    echo = source_echo(c, "127.0.0.1")
    engine = c.engine([], line_ss(c, "aes-256-gcm"))
    engine.started()
    good = {SOCKS_PORT: "socks5h", HTTP_PORT: "http"}
    for front in good.values():
        check_good(front, who, "ss-server")
    udp = Socks5Udp()
    udp_exchange(udp, "127.0.0.1", echo.port, b"warm-up")
    fds_before = engine.fds()

    huge = b"X-Big: " + b"a" * (256 << 10) + b"\r\n"
    request = f"GET {origin.url('hello')} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode()
    # (name, port, bytes sent, what the engine must answer: a prefix of its
    # reply, or None for "closes or answers nothing")
    table = [
        ("random bytes", SOCKS_PORT, bytes(range(256)) * 4, None),
        ("truncated socks5 greeting", SOCKS_PORT, b"\x05\x02\x00", None),
        ("socks5 greeting without methods", SOCKS_PORT, b"\x05\x00", None),
        ("truncated socks5 request", SOCKS_PORT, b"\x05\x01\x00\x05\x01\x00\x01\x7f", b"\x05\x00"),
        # An address the request cannot carry is a general failure (1).
        ("socks5 unknown address type", SOCKS_PORT, b"\x05\x01\x00\x05\x01\x00\x09" + b"\0" * 6,
         b"\x05\x00\x05\x01"),
        ("socks5 zero-length name", SOCKS_PORT, b"\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50",
         b"\x05\x00"),
        ("truncated socks4 request", SOCKS_PORT, b"\x04\x01\x00", None),
        ("socks4 user id without end", SOCKS_PORT, b"\x04\x01\x00\x50\x7f\0\0\x01" + b"u" * 4096,
         None),
        ("http garbage on the socks port", SOCKS_PORT, b"GARBAGE \x00\xff\r\n\r\n", None),
        ("oversize header on the socks port", SOCKS_PORT, request + huge + b"\r\n", None),
        ("random bytes", HTTP_PORT, bytes(range(255, -1, -1)) * 4, None),
        ("request line only garbage", HTTP_PORT, b"\x00\x01\x02 / HTTP/9.9\r\n\r\n", None),
        ("oversize header", HTTP_PORT, request + huge + b"\r\n", None),
        ("bad target", HTTP_PORT, b"GET http://[::1 HTTP/1.1\r\nHost: [::1\r\n\r\n",
         b"HTTP/1.1 400"),
        ("connect to a bracket", HTTP_PORT, b"CONNECT [ HTTP/1.1\r\n\r\n", None),
        ("bad chunked body", HTTP_PORT,
         request + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", None),
    ]
    for name, port, data, want in table:
        reply, closed = exchange(port, data)
        if want is not None:
            check(reply.startswith(want), f"{name} on {port}: reply {reply[:80]!r}")
        log(f"{name} on {port}: {len(data)} bytes sent, reply {reply[:40]!r}, "
            f"{'closed' if closed else 'left open'}")
        check(engine.alive(), f"engine died after {name} on {port}")
        check_good(good[port], who, "ss-server")

    # Half requests left idle while good requests go on beside them.
    idle = []
    for port, data in ((SOCKS_PORT, b"\x05\x01"), (SOCKS_PORT, b"\x05\x01\x00\x05\x01\x00\x03"),
                       (HTTP_PORT, request[:20]), (HTTP_PORT, request),
                       (SOCKS_PORT, b"GET http://127.0.0.1/ HT")):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(data)
        idle.append(s)
    for front in ("socks5h", "socks5", "socks4", "http", "connect"):
        check_good(front, who, "ss-server")

    # Datagrams: to the SOCKS relay from a stranger and from the associated
    # client itself, and to the DNS port.
    junk = [b"", b"\x00", b"\x00\x00\x00", b"\x00\x00\x01\x01\x7f\x00\x00\x01\x00\x07x",  # fragment
            b"\x00\x00\x00\x09" + b"\x00" * 10,  # unknown address type
            b"\x00\x00\x00\x03\xff" + b"a" * 8,  # name longer than the datagram
            b"\x00\x00\x00\x04" + b"\x00" * 8,  # IPv6 address cut short
            bytes(range(256)) * 5, os.urandom(1500), os.urandom(60000)]
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for data in junk:
            stranger.sendto(data, udp.relay)
            udp.sock.sendto(data, udp.relay)
            stranger.sendto(data, ("127.0.0.1", DNS_PORT))
    finally:
        stranger.close()
    time.sleep(0.5)
    check(engine.alive(), "engine died after the garbage datagrams")
    check(engine_sockets() == ENGINE_SOCKETS, f"sockets after the datagrams: {listening()}")
    for size in (1, 512, 1400):
        payload = os.urandom(size)
        head, body = udp_exchange(udp, "127.0.0.1", echo.port, payload)
        check(body == payload, f"{size}-byte datagram after the garbage: not byte-exact")
    udp2 = Socks5Udp()
    try:
        head, body = udp_exchange(udp2, "127.0.0.1", echo.port, b"a new association")
        check(body == b"a new association", "new association after the garbage")
    finally:
        udp2.close()
    udp.close()

    for s in idle:
        s.close()
    fds_after = settle_fds(engine, fds_before, 60)
    log(f"descriptors: before {fds_before}, after {fds_after}")
    check(fds_after <= fds_before, f"descriptors: {fds_before} before, {fds_after} after")
    engine.stop()
