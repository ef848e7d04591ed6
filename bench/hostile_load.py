#!/usr/bin/env python3
"""Hostile clients and a hostile line against the engine driver, run by hand on
a release build; prints what was served and what the engine held afterwards.

    bench/hostile_load.py [--engine build/release/ffi/zorvik-engine]
                          [--stuck 2000] [--mutated 6000] [--datagrams 40000]
                          [--tunnels 2000] [--line-conns 300]

It re-executes itself in a network namespace of its own (`unshare -n`; the
engine's local ports are fixed) and starts the engine with the usual soft
limit of 1,024 descriptors. The battery, in order:

  stuck     clients that connect to 1086 and 1088 and send nothing, half a
            greeting, half a request or half a request head, and stay; a
            good SOCKS5 and a good HTTP CONNECT client must still be served
            (the time each took is shown), and the stuck ones must be closed
            by the engine once the request time limit has passed;
  mutated   SOCKS4/4a/5 and HTTP requests with random bytes changed, cut or
            added, each sent and half-closed, the answer read to the end; a
            fresh good request after every thousand;
  datagrams junk to the SOCKS5 UDP relay (1086) and the DNS socket (1053);
  tunnels   many concurrent tunnels through the SOCKS port, then closed;
  line      a SOCKS5 line whose server answers with junk, cut replies and
            replies announcing huge lengths; every client must be answered
            or closed.

The battery runs several rounds (--rounds, default 3). After each round every
fresh request must still be served and the engine's descriptors must be back
where they were at the start; after the last its RSS must be within 10 % of
where it was after the first round, the warm-up. Non-zero exit when any of
that fails.
"""

import argparse
import concurrent.futures
import os
import random
import resource
import select
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
sys.path.insert(0, HERE)

import harness  # noqa: E402
from harness import check, log  # noqa: E402
from e2e_bench import MODE_DIRECT, MODE_GLOBAL, Holder, settled_rss, socks5_connect  # noqa: E402

NETNS_FLAG = "ZORVIK_HOSTILE_NETNS"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class Server:
    """A loopback TCP server that hands each connection to `serve` in a
    thread of its own; counts the connections it saw."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.port = self.server.getsockname()[1]
        self.seen = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.seen += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def close(self):
        self.server.close()


class Echo(Server):
    """Echoes every connection until it closes."""

    def serve(self, conn):
        conn.settimeout(60)
        with conn:
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass


class JunkLine(Server):
    """A SOCKS5 "line server" that answers each connection with one of: junk,
    a reply cut short, a reply whose name length runs past its end, a method
    choice followed by a reply of an unknown address type, or silence then
    close. Counts the connections it saw."""

    ANSWERS = [
        lambda: os.urandom(random.randint(1, 4096)),
        lambda: b"\x05\x00\x05\x00\x00\x01\x7f",
        lambda: b"\x05\x00\x05\x00\x00\x03\xff" + b"a" * 20,
        lambda: b"\x05\x00\x05\x00\x00\x09" + os.urandom(64),
        lambda: b"\x05\xff",
        lambda: b"",
    ]

    def serve(self, conn):
        with conn:
            try:
                conn.settimeout(10)
                conn.recv(512)
                conn.sendall(random.choice(self.ANSWERS)())
                conn.shutdown(socket.SHUT_WR)
                conn.recv(512)
            except OSError:
                pass

    def settings(self):
        return {"stream": {"type": "socks5",
                           "relay": {"type": "tcp", "addr": f"127.0.0.1:{self.port}"}}}


def good_socks(echo_port, limit=10.0):
    """Seconds a SOCKS5 CONNECT and one echoed message took."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", harness.SOCKS_PORT), timeout=limit) as s:
        socks5_connect(s, "127.0.0.1", echo_port, limit)
        s.sendall(b"ping")
        check(s.recv(4) == b"ping", "no echo through the SOCKS tunnel")
    return time.monotonic() - t0


def good_http(echo_port, limit=10.0):
    """Seconds an HTTP CONNECT and one echoed message took."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", harness.HTTP_PORT), timeout=limit) as s:
        s.sendall(f"CONNECT 127.0.0.1:{echo_port} HTTP/1.1\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 4096:
            chunk = s.recv(1)
            check(chunk, "the HTTP proxy closed before answering CONNECT")
            head += chunk
        check(head.startswith(b"HTTP/1.1 200"), f"CONNECT answered {head[:40]!r}")
        s.sendall(b"ping")
        check(s.recv(4) == b"ping", "no echo through the HTTP tunnel")
    return time.monotonic() - t0


STUCK_SOCKS = [b"", b"\x05", b"\x05\x01\x00", b"\x05\x01\x00\x05\x01\x00\x01\x7f",
               b"\x04\x01\x00\x50\x7f", b"CONNECT 127.0.0.1:80 HTTP/1.1\r\nHo"]
STUCK_HTTP = [b"", b"GET http://a.test/ HTTP/1.1\r\nHost: a.t", b"CONNECT 127.0.0.1:1 HTTP/1.1"]


def stuck_phase(n, echo_port, timeout_s):
    log(f"stuck: {n} clients that never finish their request")
    conns = []
    for i in range(n):
        port, sent = ((harness.SOCKS_PORT, STUCK_SOCKS[i % len(STUCK_SOCKS)]) if i % 2 == 0
                      else (harness.HTTP_PORT, STUCK_HTTP[i % len(STUCK_HTTP)]))
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if sent:
            s.sendall(sent)
        conns.append(s)
    socks_t = good_socks(echo_port)
    http_t = good_http(echo_port)
    log(f"  with {n} stuck clients: SOCKS5 client served in {socks_t:.3f} s, "
        f"HTTP client in {http_t:.3f} s")
    # Every stuck client must see the engine close it once the limit has passed.
    t0 = time.monotonic()
    open_ = {s.fileno(): s for s in conns}
    poller = select.poll()
    for fd in open_:
        poller.register(fd, select.POLLIN)
    until = t0 + timeout_s + 30
    while open_ and time.monotonic() < until:
        for fd, _ in poller.poll(1000):
            try:
                data = open_[fd].recv(4096)
            except OSError:
                data = b""
            if not data:
                poller.unregister(fd)
                open_.pop(fd).close()
    closed_after = time.monotonic() - t0
    left = len(open_)
    for s in open_.values():
        s.close()
    log(f"  {n - left} of {n} closed by the engine within {closed_after:.1f} s")
    check(left == 0, f"{left} stuck clients still open after the time limit")
    check(socks_t < 1.0 and http_t < 1.0, "a good client waited 1 s or more")
    return socks_t, http_t


def mutate(data, rng):
    b = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        op = rng.randrange(5)
        at = rng.randrange(len(b) + 1)
        if op == 0 and b:
            b[min(at, len(b) - 1)] = rng.randrange(256)
        elif op == 1:
            b[at:at] = os.urandom(rng.randint(1, 300))
        elif op == 2:
            del b[at:]
        elif op == 3 and b:
            b[min(at, len(b) - 1)] ^= 1 << rng.randrange(8)
        else:
            b[at:at] = bytes([0xff]) * rng.randint(1, 8)
    return bytes(b)


def one_mutated(port, data):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            for _ in range(10000):
                if not s.recv(65536):
                    break
        return True
    except OSError:
        return True  # a reset is an answer too; only a hang is not
    except Exception:
        return False


def mutated_phase(n, echo_port, seed):
    log(f"mutated: {n} SOCKS and {n} HTTP requests with random changes")
    rng = random.Random(seed)
    socks_bases = [b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack("!H", echo_port),
                   b"\x05\x01\x00\x05\x01\x00\x03\x09localhost" + struct.pack("!H", echo_port),
                   b"\x04\x01" + struct.pack("!H", echo_port) + b"\x7f\x00\x00\x01u\x00",
                   b"\x04\x01" + struct.pack("!H", echo_port) + b"\x00\x00\x00\x01\x00localhost\x00",
                   b"\x05\x02\x00\x02\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"]
    http_bases = [f"CONNECT 127.0.0.1:{echo_port} HTTP/1.1\r\nHost: x\r\n\r\nping".encode(),
                  f"GET http://127.0.0.1:{echo_port}/ HTTP/1.1\r\nHost: a\r\n"
                  "Connection: keep-alive, X\r\nX: y\r\nContent-Length: 4\r\n\r\nabcd".encode(),
                  b"POST / HTTP/1.0\r\nHost: 127.0.0.1:9\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"ffffffff\r\nab\r\n"]
    work = [(harness.SOCKS_PORT, mutate(rng.choice(socks_bases), rng)) for _ in range(n)]
    work += [(harness.HTTP_PORT, mutate(rng.choice(http_bases), rng)) for _ in range(n)]
    rng.shuffle(work)
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(64) as pool:
        for start in range(0, len(work), 1000):
            results = list(pool.map(lambda w: one_mutated(*w), work[start:start + 1000]))
            check(all(results), "a mutated request was not answered or closed")
            good_socks(echo_port)
            good_http(echo_port)
    log(f"  {len(work)} mutated requests answered or closed in {time.monotonic() - t0:.1f} s; "
        "a fresh request served after every thousand")


def datagram_phase(n, echo_port):
    log(f"datagrams: {n} junk datagrams to 1086 and 1053")
    rng = random.Random(7)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i in range(n):
            port = harness.SOCKS_PORT if i % 2 == 0 else harness.DNS_PORT
            size = rng.choice([1, 3, 10, 64, 512, 1400])
            data = os.urandom(size)
            if i % 4 == 0 and size >= 10:  # a plausible header with junk behind it
                data = b"\x00\x00" + bytes([rng.randrange(3)]) + b"\x03\xff" + data[5:]
            try:
                s.sendto(data, ("127.0.0.1", port))
            except OSError:
                pass
            if i % 256 == 255:
                time.sleep(0.002)
    good_socks(echo_port)


def tunnel_phase(n):
    log(f"tunnels: {n} concurrent tunnels, then closed")
    holder = Holder()
    socks = []
    try:
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", harness.SOCKS_PORT), timeout=10)
            socks5_connect(s, "127.0.0.1", holder.port)
            socks.append(s)
        holder.wait_for(n)
    finally:
        for s in socks:
            s.close()
        holder.close()


def line_phase(engine, n, echo_port):
    log(f"line: {n} connections through a line that answers with junk")
    line = JunkLine()
    try:
        engine.switch(line.settings())
        engine.mode(MODE_GLOBAL)
        time.sleep(0.3)
        req = b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack("!H", echo_port)
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            results = list(pool.map(lambda _: one_mutated(harness.SOCKS_PORT, req), range(n)))
        check(all(results), "a client of the junk line was left hanging")
        log(f"  the junk line saw {line.seen} connections; every client was answered or closed")
    finally:
        engine.mode(MODE_DIRECT)
        time.sleep(0.3)
        line.close()


def settle_fds(pid, want, limit=60.0):
    until = time.monotonic() + limit
    n = harness.fd_count(pid)
    while n > want and time.monotonic() < until:
        time.sleep(0.5)
        n = harness.fd_count(pid)
    return n


def engine_fd_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return line.split()[3]
    return "?"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--engine", default=os.path.join(ROOT, "build/release/ffi/zorvik-engine"))
    p.add_argument("--stuck", type=int, default=2000)
    p.add_argument("--mutated", type=int, default=6000)
    p.add_argument("--datagrams", type=int, default=40000)
    p.add_argument("--tunnels", type=int, default=2000)
    p.add_argument("--line-conns", type=int, default=300)
    p.add_argument("--request-timeout", type=float, default=10.0,
                   help="the build's ZORVIK_REQUEST_TIMEOUT_MS in seconds")
    p.add_argument("--seed", type=int, default=33)
    p.add_argument("--rounds", type=int, default=3,
                   help="battery rounds; the first is the warm-up the others are measured against")
    args = p.parse_args()
    if not os.path.exists(args.engine):
        p.error(f"no engine driver at {args.engine}")
    if os.environ.get(NETNS_FLAG) != "1":
        env = dict(os.environ, **{NETNS_FLAG: "1", "ZORVIK_INTEROP_NETNS": "1"})
        os.execvpe("unshare", ["unshare", "-n", PYTHON, os.path.abspath(__file__)] + sys.argv[1:],
                   env)
    harness.enter_namespace()
    harness.sysctl("net.ipv4.tcp_tw_reuse", 1)
    harness.sysctl("net.ipv4.ip_local_port_range", "20000 65000")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    check(hard == resource.RLIM_INFINITY or hard > 3 * max(args.stuck, args.tunnels) + 1000,
          f"hard descriptor limit {hard} is too low for this run")

    c = harness.Case({"engine": args.engine})
    echo = Echo()
    failed = False
    try:
        # The engine starts with the common default soft limit and raises it itself.
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        idle = {"stream": {"type": "socks5", "relay": {"type": "tcp", "addr": "127.0.0.1:9"}}}
        engine = c.engine(["DOMAIN,unused.invalid,REJECT"], idle, mode=MODE_DIRECT)
        engine.started()
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        log(f"engine pid {engine.pid}, descriptor limit after start: "
            f"{engine_fd_limit(engine.pid)} (started under 1024)")

        for _ in range(50):
            good_socks(echo.port)
            good_http(echo.port)
        time.sleep(1.0)
        fds_start = harness.fd_count(engine.pid)
        log(f"after start: {fds_start} descriptors, RSS {settled_rss(engine.pid)} KiB")

        # The first round is the warm-up: what the allocator keeps after it
        # (per-thread arenas, free lists) is reused by the next rounds, so
        # growth after it is what the engine holds on to.
        for r in range(args.rounds):
            log(f"--- round {r + 1} of {args.rounds}")
            socks_t, http_t = stuck_phase(args.stuck, echo.port, args.request_timeout)
            mutated_phase(args.mutated, echo.port, args.seed + r)
            datagram_phase(args.datagrams, echo.port)
            tunnel_phase(args.tunnels)
            line_phase(engine, args.line_conns, echo.port)
            good_socks(echo.port)
            good_http(echo.port)
            fds = settle_fds(engine.pid, fds_start)
            rss = settled_rss(engine.pid)
            log(f"after round {r + 1}: {fds} descriptors, RSS {rss} KiB")
            check(fds <= fds_start, f"descriptors not back: {fds} against {fds_start}")
            if r == 0:
                fds0, rss0 = fds, rss
        fds1, rss1 = fds, rss
        growth = (rss1 - rss0) / rss0 * 100
        log(f"at the end: {fds1} descriptors (after the warm-up round {fds0}), RSS {rss1} KiB "
            f"({growth:+.1f} % against the warm-up)")
        print(f"\nstuck clients {args.stuck}: good SOCKS5 {socks_t:.3f} s, good HTTP {http_t:.3f} s;"
              f" mutated {2 * args.mutated}; datagrams {args.datagrams}; tunnels {args.tunnels};"
              f" junk-line clients {args.line_conns}\n"
              f"descriptors {fds0} -> {fds1}; RSS {rss0} -> {rss1} KiB ({growth:+.1f} %)")
        check(growth <= 10.0, f"RSS grew {growth:.1f} % over the warm-up")
        check(engine.alive(), "the engine died")
    except Exception as e:  # noqa: BLE001
        failed = True
        log(f"FAILED: {e}")
        log("--- engine stderr ---\n" + c.procs.log_text("engine")[-3000:])
    finally:
        echo.close()
        c.close(keep=False)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
