#!/usr/bin/env python3
"""End-to-end benchmark of the engine driver against reference programs, side
by side on this machine, with every server on loopback.

    bench/e2e_bench.py [--engine build/release/ffi/zorvik-engine] [--duration 3]
                       [--rounds 3] [--output TABLE.md]
                       [--only direct,ss,vless,shadowtls,xhttp,setup,memory]
                       [--before OLD-ENGINE]

It re-executes itself in a network namespace of its own (`unshare -n`; the
engine's local ports are fixed) and prints a Markdown table
(metric | zorvik | reference | ratio | target). Each measurement runs in short
rounds, ours and the reference back to back (their order alternating), and the
table gives the medians. Not run by the test command: the figures depend on the
machine and its load. With --before, every section runs first with an older
engine driver (a build of an earlier commit) and then with --engine, in the
same namespace and the same invocation, and the table has both columns.

The load comes from this same script in helper roles (one process each, so
neither side shares an interpreter with the measuring process):
  _source PORT      a TCP server that, once a client sends one byte, sends
                    1 MiB chunks until the client goes away;
  _blast ...        N client streams (optionally through a SOCKS5 port) that
                    read from a _source for a fixed time and report the bytes;
  _connect ...      tunnel set-up: connect, SOCKS5 CONNECT, one HTTP/1.0
                    request to nginx, read to the end, close; as fast as it can.
"""

import argparse
import asyncio
import contextlib
import json
import os
import re
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))

import harness  # noqa: E402
from harness import Failure, check, free_port, log, wait_tcp  # noqa: E402

NETNS_FLAG = "ZORVIK_BENCH_NETNS"
CHUNK = 1 << 20
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
SS_PASSWORD = "zorvik-bench-password"
CLK_TCK = os.sysconf("SC_CLK_TCK")
SECTION_NAMES = {"direct": "direct relay", "ss": "Shadowsocks", "vless": "VLESS",
                 "shadowtls": "ShadowTLS", "xhttp": "VLESS over XHTTP", "sarnix": "VLESS over Sarnix",
                 "setup": "tunnel set-up", "memory": "memory per tunnel"}
# The packet-up upload's pacing ceiling with the default settings: one POST of
# at most 1000000 bytes per 30 ms.
PACKET_UP_CEILING = 1000000 * 8 / 0.030
# Latency the Sarnix peer adds to what it sends, for the 64-streams-against-one
# run at a round trip where a stream's window bounds it.
SARNIX_DELAY_MS = 20
MODE_GLOBAL, MODE_DIRECT = 0, 2  # proxy modes: everything through the line / direct
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


# ---------------------------------------------------------------- helper roles

def socks5_connect(sock, host, port, limit=10.0):
    """The SOCKS5 no-auth greeting and a CONNECT to an IPv4 target, one step
    at a time as a well-behaved client does."""
    sock.settimeout(limit)
    sock.sendall(b"\x05\x01\x00")
    if recv_exact(sock, 2) != b"\x05\x00":
        raise ConnectionError("socks5 greeting refused")
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port))
    head = recv_exact(sock, 4)
    if head[1] != 0:
        raise ConnectionError(f"socks5 connect refused: {head[1]}")
    recv_exact(sock, {1: 4, 4: 16}.get(head[3], 0) + 2)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed early")
        data += chunk
    return data


def open_stream(socks_port, target_port, limit=10.0):
    if socks_port:
        s = socket.create_connection(("127.0.0.1", socks_port), timeout=limit)
        socks5_connect(s, "127.0.0.1", target_port, limit)
    else:
        s = socket.create_connection(("127.0.0.1", target_port), timeout=limit)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def role_source(port, lifetime):
    payload = os.urandom(CHUNK)
    server = socket.create_server(("127.0.0.1", port), backlog=4096)
    server.settimeout(1.0)

    def serve(conn):
        with conn:
            conn.settimeout(30)
            try:
                if not conn.recv(1):
                    return
                view = memoryview(payload)
                while True:
                    conn.sendall(view)
            except OSError:
                return

    until = time.monotonic() + lifetime
    while time.monotonic() < until:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def role_blast(socks_port, target_port, streams, seconds, chunk):
    """Opens every stream first, then reads from all of them for `seconds`:
    prints {"bytes": total, "seconds": wall time of the reading}."""
    socks = [open_stream(socks_port, target_port) for _ in range(streams)]
    counts = [0] * streams
    errors = []
    start = threading.Barrier(streams + 1, timeout=30)

    def read(i):
        s = socks[i]
        buf = bytearray(chunk)
        view = memoryview(buf)
        try:
            start.wait()
            s.sendall(b"g")
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                n = s.recv_into(view)
                if n == 0:
                    errors.append(f"stream {i} ended early")
                    return
                counts[i] += n
        except (OSError, threading.BrokenBarrierError) as e:
            errors.append(f"stream {i}: {e}")

    threads = [threading.Thread(target=read, args=(i,)) for i in range(streams)]
    for t in threads:
        t.start()
    start.wait()
    began = time.monotonic()
    for t in threads:
        t.join(seconds + 60)
    wall = time.monotonic() - began
    for s in socks:
        s.close()
    print(json.dumps({"bytes": sum(counts), "seconds": wall, "errors": errors[:5],
                      "streams": streams, "min_stream": min(counts)}), flush=True)


def role_sink(port, lifetime):
    """A TCP server that reads frames (a 4-byte big-endian length, then that
    many bytes) until an empty frame, then answers with the count of payload
    bytes it received (8 bytes, big-endian). The end is marked in the stream
    itself: a half-close does not cross every proxy."""
    server = socket.create_server(("127.0.0.1", port), backlog=4096)
    server.settimeout(1.0)

    def serve(conn):
        with conn:
            conn.settimeout(60)
            buf = bytearray(CHUNK)
            view = memoryview(buf)
            total = 0
            try:
                while True:
                    (n,) = struct.unpack("!I", recv_exact(conn, 4))
                    if n == 0:
                        break
                    while n:
                        got = conn.recv_into(view[:min(n, len(buf))])
                        if got == 0:
                            return
                        n -= got
                        total += got
                conn.sendall(struct.pack("!Q", total))
            except (OSError, ConnectionError):
                return

    until = time.monotonic() + lifetime
    while time.monotonic() < until:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def role_push(socks_port, target_port, streams, seconds, chunk):
    """Sends frames on every stream for `seconds`, then the empty frame, and
    waits for the sink's count: prints {"bytes": counted by the sink,
    "seconds": wall time until the last count came back}."""
    socks = [open_stream(socks_port, target_port, limit=60) for _ in range(streams)]
    counts = [0] * streams
    errors = []
    payload = memoryview(struct.pack("!I", chunk) + os.urandom(chunk))
    start = threading.Barrier(streams + 1, timeout=30)

    def push(i):
        s = socks[i]
        try:
            start.wait()
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                s.sendall(payload)
            s.sendall(struct.pack("!I", 0))
            counts[i] = struct.unpack("!Q", recv_exact(s, 8))[0]
        except (OSError, ConnectionError, threading.BrokenBarrierError) as e:
            errors.append(f"stream {i}: {e}")

    threads = [threading.Thread(target=push, args=(i,)) for i in range(streams)]
    for t in threads:
        t.start()
    start.wait()
    began = time.monotonic()
    for t in threads:
        t.join(seconds + 120)
    wall = time.monotonic() - began
    for s in socks:
        s.close()
    print(json.dumps({"bytes": sum(counts), "seconds": wall, "errors": errors[:5],
                      "streams": streams, "min_stream": min(counts)}), flush=True)


REQUEST = b"GET /hello HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"


def role_connect(socks_port, target_port, concurrency, seconds):
    """Tunnel set-up as fast as `concurrency` clients can: prints the count of
    completed exchanges, the failures and each one's latency in microseconds."""

    async def one():
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", socks_port or target_port)
        try:
            if socks_port:
                writer.write(b"\x05\x01\x00")
                if await reader.readexactly(2) != b"\x05\x00":
                    raise ConnectionError("greeting refused")
                writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                             struct.pack("!H", target_port))
                head = await reader.readexactly(10)
                if head[1] != 0:
                    raise ConnectionError(f"connect refused {head[1]}")
            writer.write(REQUEST)
            body = await reader.read(-1)
            if not body.endswith(b"\r\n\r\nhello\n"):
                raise ConnectionError(f"bad answer {body[:40]!r}")
        finally:
            writer.close()

    async def worker(until, latencies, failures):
        while time.monotonic() < until:
            t0 = time.perf_counter()
            try:
                await asyncio.wait_for(one(), 10)
                latencies.append(int((time.perf_counter() - t0) * 1e6))
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                failures.append(str(e) or type(e).__name__)

    async def main():
        latencies, failures = [], []
        began = time.monotonic()
        until = began + seconds
        await asyncio.gather(*(worker(until, latencies, failures) for _ in range(concurrency)))
        return latencies, failures, time.monotonic() - began

    latencies, failures, wall = asyncio.run(main())
    print(json.dumps({"latencies": latencies, "failures": len(failures),
                      "failure_samples": failures[:3], "seconds": wall}), flush=True)


# ---------------------------------------------------------------- measuring

def cpu_seconds(pid, children=False):
    """utime+stime of a process (all its threads); with `children`, also of
    its reaped children (socat serves each connection in a child)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / CLK_TCK


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def wait_children_gone(pid, limit=10.0):
    until = time.monotonic() + limit
    while children_of(pid) and time.monotonic() < until:
        time.sleep(0.02)


class Bench:
    def __init__(self, args):
        self.args = args
        self.c = harness.Case({"engine": args.engine, "shadowtls": args.shadowtls_peer,
                               "xhttp": args.xhttp_peer, "sarnix": args.sarnix_peer})
        self.procs = self.c.procs
        self.rows = []
        self.failed = []
        self.script = os.path.abspath(__file__)
        self.engine = None
        self.source_port = None
        self.origin = None
        self.sink_port = None
        self.limit = 600

    # -- helpers in their own processes

    def helper(self, *argv, limit=120):
        """Runs a helper role to its end; its JSON report."""
        out = subprocess.run([PYTHON, self.script] + [str(a) for a in argv],
                             capture_output=True, text=True, timeout=limit)
        check(out.returncode == 0, f"helper {argv[0]} failed: {out.stderr[-2000:]}")
        return json.loads(out.stdout.strip().splitlines()[-1])

    def start_source(self):
        self.source_port = free_port()
        self.procs.start("source", [PYTHON, self.script, "_source",
                                    str(self.source_port), str(self.limit)])
        wait_tcp(self.source_port)

    def start_engine(self):
        # No rule matches the benchmark's targets: the proxy mode alone sends
        # them through the line (global) or straight to the target (direct).
        rules = ["DOMAIN,unused.invalid,REJECT"]
        self.idle_line = {"stream": {"type": "socks5",
                                     "relay": {"type": "tcp", "addr": "127.0.0.1:9"}}}
        self.engine = self.c.engine(rules, self.idle_line, mode=MODE_DIRECT)
        self.engine.started()

    def set_mode(self, mode):
        self.engine.mode(mode)
        time.sleep(0.3)  # the command has no answer; it applies to the next connection

    def use_line(self, settings):
        """Sends every target through `settings`' line (a line switch)."""
        self.engine.switch(settings)
        self.set_mode(MODE_GLOBAL)

    def use_direct(self):
        self.set_mode(MODE_DIRECT)

    def blast(self, socks_port, streams, seconds=None, chunk=CHUNK, target_port=None):
        return self.helper("_blast", socks_port, target_port or self.source_port, streams,
                           seconds or self.args.duration, chunk)

    def throughput(self, pid, socks_port, streams, children=False, extra_pid=None,
                   target_port=None):
        """One run of `streams` streams through a SOCKS5 port (or straight to
        `target_port`, a plain relay): (received bits/s, CPU ns per byte of
        `pid`, CPU s of `extra_pid`)."""
        before = cpu_seconds(pid, children)
        extra_before = cpu_seconds(extra_pid) if extra_pid else 0.0
        r = self.blast(socks_port, streams, target_port=target_port)
        check(not r["errors"], f"streams failed: {r['errors']}")
        check(r["bytes"] > 0 and r["min_stream"] > 0, f"a stream moved nothing: {r}")
        if children:
            wait_children_gone(pid)
        else:
            time.sleep(0.2)  # let the relay see the streams close
        cpu = cpu_seconds(pid, children) - before
        extra = cpu_seconds(extra_pid) - extra_before if extra_pid else 0.0
        return r["bytes"] * 8 / r["seconds"], cpu * 1e9 / r["bytes"], extra

    def paired(self, name, ours, reference):
        """Rounds of ours() and reference() back to back, their order
        alternating; lists of their results."""
        a, b = [], []
        for i in range(self.args.rounds):
            if i % 2 == 0:
                a.append(ours())
                b.append(reference())
            else:
                b.append(reference())
                a.append(ours())
            log(f"  {name} round {i + 1}: zorvik {fmt_run(a[-1])} | reference {fmt_run(b[-1])}")
        return a, b

    def add(self, metric, ref_name, ours, reference, unit, lower_better=False, digits=2):
        """A table row; the ratio is always zorvik / reference."""
        if lower_better:
            metric += " (lower is better)"
        ratio = f"{ours / reference:.2f}×" if reference else "—"
        self.rows.append((metric, f"{ours:.{digits}f} {unit}",
                          f"{reference:.{digits}f} {unit} ({ref_name})", ratio, "—"))
        log(f"  => {metric}: zorvik {ours:.{digits}f} {unit}, "
            f"{ref_name} {reference:.{digits}f} {unit}, ratio {ratio}")

    def note_server_load(self, server, a, b):
        """Says so when the shared (single-threaded) line server was busy most
        of a run: then it, not the client, may set the pace of both."""
        for who, runs in (("zorvik", a), ("reference", b)):
            busy = median([x[2] for x in runs]) / self.args.duration
            if busy > 0.9:
                log(f"  note: {server} used {busy:.0%} of a CPU in the {who} runs: "
                    "it may be what limits them")

    def add_throughput_rows(self, label, ref_name, a, b, cpu_of="client"):
        self.add(f"{label}: throughput", ref_name,
                 median([x[0] for x in a]) / 1e9, median([x[0] for x in b]) / 1e9, "Gbit/s")
        self.add(f"{label}: {cpu_of} CPU per byte", ref_name,
                 median([x[1] for x in a]), median([x[1] for x in b]), "ns/B", lower_better=True)

    # -- the sections

    def direct(self):
        log("direct relay: our SOCKS port against a plain socat relay")
        relay_port = free_port()
        socat = self.procs.start("socat-relay", [
            "socat", "-b", "65536",
            f"TCP-LISTEN:{relay_port},bind=127.0.0.1,reuseaddr,fork,backlog=1024",
            f"TCP:127.0.0.1:{self.source_port}"], limit=self.limit)
        wait_tcp(relay_port)
        socat_pid = harness.child_pid(socat)
        wait_children_gone(socat_pid)
        self.use_direct()
        base = self.blast(0, 1)
        ceiling = base["bytes"] * 8 / base["seconds"] / 1e9
        log(f"  loopback ceiling of the load generator (no relay): {ceiling:.2f} Gbit/s")
        self.rows.append(("load generator alone (no relay), 1 stream: throughput",
                          "—", f"{ceiling:.2f} Gbit/s (no relay)", "—", "—"))
        for streams in (1, 8):
            a, b = self.paired(
                f"direct {streams} stream(s)",
                lambda: self.throughput(self.engine.pid, harness.SOCKS_PORT, streams),
                lambda: self.throughput(socat_pid, 0, streams, children=True,
                                        target_port=relay_port))
            label = f"direct relay, {streams} stream{'s' if streams > 1 else ''}"
            self.add_throughput_rows(label, "socat", a, b, cpu_of="relay")
        self.procs.kill(socat)

    def shadowsocks(self):
        for method in ("aes-128-gcm", "aes-256-gcm"):
            log(f"Shadowsocks {method}: our engine against ss-local, same ss-server")
            line = harness.line_ss(self.c, method, password=SS_PASSWORD, udp=False)
            server_pid = harness.child_pid(line.procs[0])
            local_port = free_port()
            local = self.procs.start(f"ss-local-{method}", [
                "ss-local", "-s", "127.0.0.1", "-p", str(line.port), "-b", "127.0.0.1",
                "-l", str(local_port), "-k", SS_PASSWORD, "-m", method], limit=self.limit)
            wait_tcp(local_port)
            local_pid = harness.child_pid(local)
            self.use_line(dict(line))
            a, b = self.paired(
                f"ss {method}",
                lambda: self.throughput(self.engine.pid, harness.SOCKS_PORT, 1,
                                        extra_pid=server_pid),
                lambda: self.throughput(local_pid, local_port, 1, extra_pid=server_pid))
            # The line server decrypts what we send: if it did no work, the
            # engine did not use the line.
            check(all(x[2] > 0 for x in a), "ss-server did no work for the engine's streams")
            self.add_throughput_rows(f"Shadowsocks {method}, 1 stream", "ss-local", a, b)
            self.note_server_load("ss-server", a, b)
            self.procs.kill(local)
            for proc in line.procs:
                self.procs.kill(proc)

    def vless(self):
        # Over TCP too: it separates the VLESS layer's cost from the TLS layer's.
        failures = []
        for tls in (True, False):
            try:
                self.vless_run(tls)
            except (Failure, OSError, subprocess.SubprocessError, ValueError) as e:
                reason = str(e).strip().splitlines()[-1][:160]
                log(f"  VLESS {'over TLS' if tls else 'over TCP'} failed: {e}")
                self.rows.append((f"VLESS {'over TLS' if tls else 'over TCP'}: not measured",
                                  f"failed: {reason}", "—", "—", "—"))
                failures.append(reason)
        if failures:
            self.failed.append("vless")

    def vless_run(self, tls):
        label = "VLESS over TLS" if tls else "VLESS over TCP"
        log(f"{label}: our engine against a v2ray client, same v2ray server")
        line = harness.line_vless(self.c, tls=tls, uuid=UUID)
        server_pid = harness.child_pid(line.procs[0])
        local_port = free_port()
        stream = {"network": "tcp"}
        if tls:
            stream = {"network": "tcp", "security": "tls", "tlsSettings": {
                "serverName": "localhost",
                "certificates": [{"usage": "verify", "certificateFile": self.c.ca.ca}]}}
        client_conf = {
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": local_port, "protocol": "socks",
                          "settings": {"auth": "noauth", "udp": False}}],
            "outbounds": [{"protocol": "vless", "settings": {"vnext": [{
                "address": "127.0.0.1", "port": line.port,
                "users": [{"id": UUID, "encryption": "none"}]}]},
                "streamSettings": stream}]}
        name = f"v2ray-client-{local_port}"
        path = self.c.file(name + ".json")
        with open(path, "w") as f:
            json.dump(client_conf, f)
        client = self.procs.start(name, ["v2ray", "-config", path], limit=self.limit)
        try:
            wait_tcp(local_port)
            client_pid = harness.child_pid(client)
            self.use_line(dict(line))
            a, b = self.paired(
                label,
                lambda: self.throughput(self.engine.pid, harness.SOCKS_PORT, 1,
                                        extra_pid=server_pid),
                lambda: self.throughput(client_pid, local_port, 1, extra_pid=server_pid))
            check(all(x[2] > 0 for x in a), "the v2ray server did no work for the engine")
            self.add_throughput_rows(f"{label}, 1 stream", "v2ray", a, b)
        finally:
            self.procs.kill(client)
            for proc in line.procs:
                self.procs.kill(proc)

    def shadowtls(self):
        """Shadowsocks over ShadowTLS against the same Shadowsocks line
        without it, both through our engine to the same ss-server: what the
        ShadowTLS layer costs after the handshake."""
        for version in ("v3", "v2"):
            log(f"ShadowTLS {version}: Shadowsocks over ShadowTLS against plain Shadowsocks, "
                "same ss-server")
            line = harness.line_ss_shadowtls(self.c, version, method="aes-256-gcm",
                                             password=SS_PASSWORD)
            peer_pid = harness.child_pid(line.procs[0])
            plain = {"stream": {"type": "shadowsocks", "method": "aes-256-gcm",
                                "password": SS_PASSWORD,
                                "relay": {"type": "tcp", "addr": f"127.0.0.1:{line.ss_port}"}}}

            def over(settings, extra):
                self.use_line(settings)
                return self.throughput(self.engine.pid, harness.SOCKS_PORT, 1, extra_pid=extra)

            try:
                a, b = self.paired(f"ss over ShadowTLS {version}",
                                   lambda: over(dict(line), peer_pid),
                                   lambda: over(plain, None))
                check(all(x[2] > 0 for x in a), "the ShadowTLS server did no work for the engine")
                label = f"Shadowsocks aes-256-gcm over ShadowTLS {version}, 1 stream"
                self.add_throughput_rows(label, "same line without ShadowTLS", a, b)
                ratio = median([x[0] for x in a]) / median([x[0] for x in b])
                metric, ours, ref, shown, _ = self.rows[-2]
                self.rows[-2] = (metric, ours, ref, shown, "≥ 0.90×" + (" met" if ratio >= 0.9 else
                                                                         " missed"))
                self.note_server_load("the ShadowTLS test server", a, b)
            finally:
                for proc in line.procs:
                    self.procs.kill(proc)

    def push_throughput(self, pid, socks_port, streams):
        """One upload run through a SOCKS5 port: (bits/s counted by the sink,
        CPU ns per byte of `pid`)."""
        before = cpu_seconds(pid)
        r = self.helper("_push", socks_port, self.sink_port, streams, self.args.duration, CHUNK)
        check(not r["errors"], f"streams failed: {r['errors']}")
        check(r["bytes"] > 0 and r["min_stream"] > 0, f"a stream moved nothing: {r}")
        time.sleep(0.2)
        return r["bytes"] * 8 / r["seconds"], (cpu_seconds(pid) - before) * 1e9 / r["bytes"]

    def xhttp(self):
        """VLESS over XHTTP on HTTP/2 over TLS (the Go XHTTP server in front of
        v2ray's VLESS inbound) against VLESS over TLS to v2ray, both through
        our engine, one stream each way; the packet-up upload against its
        pacing ceiling; the set-up latency of streams on a warm pool."""
        log("VLESS over XHTTP: our engine, each mode against VLESS over TLS")
        if self.sink_port is None:
            self.sink_port = free_port()
            self.procs.start("sink", [PYTHON, self.script, "_sink", str(self.sink_port),
                                      str(self.limit)])
            wait_tcp(self.sink_port)
        tls_line = dict(harness.line_vless(self.c, tls=True, uuid=UUID))
        lines = {mode: dict(harness.line_vless_xhttp(self.c, mode))
                 for mode in ("stream-one", "stream-up", "packet-up")}
        pid = self.engine.pid

        def down(settings):
            self.use_line(settings)
            return self.throughput(pid, harness.SOCKS_PORT, 1)

        def up(settings):
            self.use_line(settings)
            return self.push_throughput(pid, harness.SOCKS_PORT, 1)

        for mode, what, fn in (("stream-one", "download", down), ("stream-up", "upload", up),
                               ("packet-up", "download", down)):
            a, b = self.paired(f"xhttp {mode} {what}", lambda: fn(lines[mode]),
                               lambda: fn(tls_line))
            self.add_throughput_rows(f"VLESS over XHTTP {mode} {what}, 1 stream",
                                     "our VLESS over TLS", a, b)
        runs = [up(lines["packet-up"]) for _ in range(self.args.rounds)]
        ours = median([x[0] for x in runs])
        self.rows.append(("VLESS over XHTTP packet-up upload, 1 stream: throughput",
                          f"{ours / 1e9:.3f} Gbit/s",
                          f"{PACKET_UP_CEILING / 1e9:.3f} Gbit/s (pacing ceiling)",
                          f"{ours / PACKET_UP_CEILING:.2f}×", "≥ 0.85×"))
        log(f"  => packet-up upload {ours / 1e9:.3f} Gbit/s of a "
            f"{PACKET_UP_CEILING / 1e9:.3f} Gbit/s ceiling")

        # Set-up on a warm pool: SOCKS5 CONNECT and one small HTTP/1.0
        # exchange with nginx, one at a time, over stream-one, against the
        # same over VLESS over TLS (v2ray's own closing pace is in both; the
        # open alone is in bench/xhttp_bench.cpp).
        if self.origin is None:
            self.origin = self.c.origin()

        def setups(settings):
            self.use_line(settings)
            self.helper("_connect", harness.SOCKS_PORT, self.origin.port, 1, 1)  # warm up
            r = self.helper("_connect", harness.SOCKS_PORT, self.origin.port, 1,
                            self.args.duration)
            check(r["failures"] == 0, f"set-ups failed: {r['failure_samples']}")
            return sorted(r["latencies"])

        lat, ref = setups(lines["stream-one"]), setups(tls_line)
        self.use_direct()
        self.add("VLESS over XHTTP stream-one on a warm pool: set-up and one exchange, p99",
                 "our VLESS over TLS", percentile(lat, 99) / 1000, percentile(ref, 99) / 1000,
                 "ms", lower_better=True, digits=3)

    def sarnix(self):
        """VLESS over a pooled Sarnix session (the Go multiplexing peer in front
        of v2ray) side by side with VLESS over plain TCP to the same v2ray, one
        stream each way; then 64 streams at once over each, against one stream
        over Sarnix. Every run also gives the CPU per byte of v2ray and of the
        Sarnix peer, so that the table says which side sets the pace."""
        log("VLESS over Sarnix: against VLESS over TCP to the same v2ray, 1 and 64 streams")
        line = harness.line_sarnix(self.c, "vless")
        server_pid = harness.child_pid(line.procs[1])  # v2ray, behind the Sarnix peer
        peer_pid = harness.child_pid(line.procs[0])  # the Sarnix peer itself
        plain = dict(line)
        plain["stream"] = dict(line["stream"])
        plain["stream"]["relay"] = {"type": "tcp", "addr": f"127.0.0.1:{line.inner_port}"}

        def run(settings, streams, servers=(server_pid, peer_pid)):
            """(bits/s, engine ns/B, v2ray ns/B, Sarnix peer ns/B); `servers` are
            the v2ray and Sarnix peer processes behind the line."""
            v2ray, peer = servers
            self.use_line(settings)
            peer0 = cpu_seconds(peer)
            bits, ns, extra = self.throughput(self.engine.pid, harness.SOCKS_PORT, streams,
                                              extra_pid=v2ray)
            moved = bits / 8 * self.args.duration
            return bits, ns, extra * 1e9 / moved, (cpu_seconds(peer) - peer0) * 1e9 / moved

        def med(runs, i):
            return median([x[i] for x in runs])

        def target(row, ratio, goal):
            metric, ours, ref, shown, _ = self.rows[row]
            self.rows[row] = (metric, ours, ref, shown,
                              f"≥ {goal:.2f}×" + (" met" if ratio >= goal else " missed"))

        one, plain_one = self.paired("sarnix 1 stream", lambda: run(dict(line), 1),
                                     lambda: run(plain, 1))
        check(all(x[2] > 0 for x in one), "the v2ray server did no work for the engine")
        self.add_throughput_rows("VLESS over Sarnix, 1 stream", "VLESS over TCP (zorvik)", one,
                                 plain_one)
        target(-2, med(one, 0) / med(plain_one, 0), 0.8)
        # Upload: the sub-stream's writes (credit leased to the writer's side).
        if self.sink_port is None:
            self.sink_port = free_port()
            self.procs.start("sink", [PYTHON, self.script, "_sink", str(self.sink_port),
                                      str(self.limit)])
            wait_tcp(self.sink_port)

        def push(settings):
            self.use_line(settings)
            return self.push_throughput(self.engine.pid, harness.SOCKS_PORT, 1)

        up, plain_up = self.paired("sarnix upload 1 stream", lambda: push(dict(line)),
                                   lambda: push(plain))
        self.add_throughput_rows("VLESS over Sarnix upload, 1 stream", "VLESS over TCP (zorvik)",
                                 up, plain_up)
        many, plain_many = self.paired("sarnix 64 streams", lambda: run(dict(line), 64),
                                       lambda: run(plain, 64))
        self.add("VLESS over Sarnix: 64 streams at once, aggregate throughput", "1 stream",
                 med(many, 0) / 1e9, med(one, 0) / 1e9, "Gbit/s")
        target(-1, med(many, 0) / med(one, 0), 3.0)
        self.add_throughput_rows("VLESS over Sarnix, 64 streams at once",
                                 "VLESS over TCP (zorvik), 64 streams", many, plain_many)
        # The servers' own cost per byte: v2ray serves both lines; the Go
        # Sarnix peer (one goroutine reads the connection, one writes it) is
        # in the Sarnix path only.
        for label, ours, ref in (("1 stream", one, plain_one), ("64 streams", many, plain_many)):
            self.add(f"v2ray server CPU per byte, {label}: Sarnix line", "plain TCP line",
                     med(ours, 2), med(ref, 2), "ns/B", lower_better=True)
        self.rows.append(("Sarnix test server (Go yamux) CPU per byte, 1 stream / 64 streams",
                          f"{med(one, 3):.2f} / {med(many, 3):.2f} ns/B", "—", "—", "—"))
        log(f"  => Sarnix peer {med(one, 3):.2f} / {med(many, 3):.2f} ns/B (1 / 64 streams)")
        for proc in line.procs:
            self.procs.kill(proc)
        # The same with latency: the Sarnix peer holds what it sends for
        # SARNIX_DELAY_MS, so one stream moves at most its window (2 MiB) per
        # round trip, and 64 streams share one session. The loopback rows
        # above have no such bound: there one stream is as fast as the two
        # servers behind the line let it be.
        slow = harness.line_sarnix(self.c, "vless", delay_ms=SARNIX_DELAY_MS)
        slow_servers = (harness.child_pid(slow.procs[1]), harness.child_pid(slow.procs[0]))

        def run_slow(streams):
            return run(dict(slow), streams, slow_servers)

        many_slow, one_slow = self.paired(f"sarnix {SARNIX_DELAY_MS} ms 64 streams against 1",
                                          lambda: run_slow(64), lambda: run_slow(1))
        self.add(f"VLESS over Sarnix, {SARNIX_DELAY_MS} ms added latency: 64 streams at once, "
                 "aggregate throughput", "1 stream", med(many_slow, 0) / 1e9,
                 med(one_slow, 0) / 1e9, "Gbit/s")
        target(-1, med(many_slow, 0) / med(one_slow, 0), 3.0)
        window_limit = 2 * 1024 * 1024 * 8 / (SARNIX_DELAY_MS / 1000)
        log(f"  => one stream's window bound at {SARNIX_DELAY_MS} ms: "
            f"{window_limit / 1e9:.2f} Gbit/s")
        for proc in slow.procs:
            self.procs.kill(proc)

    def setup_rate(self):
        log("tunnel set-up rate: connect, SOCKS5 CONNECT, one HTTP/1.0 exchange with nginx, close")
        if self.origin is None:
            self.origin = self.c.origin()
        self.use_direct()
        relay_port = free_port()
        socat = self.procs.start("socat-setup", [
            "socat", f"TCP-LISTEN:{relay_port},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
            f"TCP:127.0.0.1:{self.origin.port}"], limit=self.limit)
        wait_tcp(relay_port)

        socat_pid = harness.child_pid(socat)

        def run(socks_port, target_port, pid=None, children=False):
            """(tunnels/s, p50 ms, p99 ms, CPU µs per tunnel of `pid`)."""
            cpu_before = cpu_seconds(pid, children) if pid else 0.0
            # Several client processes, so the load generator is not the limit.
            procs = self.args.setup_clients
            outs = []
            threads = [threading.Thread(target=lambda: outs.append(self.helper(
                "_connect", socks_port, target_port, self.args.setup_concurrency // procs,
                self.args.duration))) for _ in range(procs)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(self.args.duration + 120)
            check(len(outs) == procs, "a set-up client did not report")
            lat = sorted(x for o in outs for x in o["latencies"])
            failures = sum(o["failures"] for o in outs)
            check(lat, f"no tunnel completed: {[o['failure_samples'] for o in outs]}")
            wall = max(o["seconds"] for o in outs)
            if failures:
                log(f"    {failures} failed set-ups: {[o['failure_samples'] for o in outs]}")
            cpu = 0.0
            if pid:
                if children:
                    wait_children_gone(pid)
                cpu = (cpu_seconds(pid, children) - cpu_before) * 1e6 / len(lat)
            return (len(lat) / wall, percentile(lat, 50) / 1000, percentile(lat, 99) / 1000, cpu)

        for ref_name, ref_port in (("socat", relay_port), ("direct", self.origin.port)):
            ref_pid = socat_pid if ref_name == "socat" else None
            a, b = self.paired(f"set-up vs {ref_name}",
                               lambda: run(harness.SOCKS_PORT, self.origin.port, self.engine.pid),
                               lambda: run(0, ref_port, ref_pid, children=True))
            what = "socat relay" if ref_name == "socat" else "no relay"
            conc = self.args.setup_concurrency
            self.add(f"tunnel set-up rate, {conc} concurrent", what, median([x[0] for x in a]),
                     median([x[0] for x in b]), "tunnels/s", digits=0)
            self.add("tunnel set-up p50 latency", what, median([x[1] for x in a]),
                     median([x[1] for x in b]), "ms", lower_better=True)
            self.add("tunnel set-up p99 latency", what, median([x[2] for x in a]),
                     median([x[2] for x in b]), "ms", lower_better=True)
            if ref_pid:
                self.add("relay CPU per tunnel", what, median([x[3] for x in a]),
                         median([x[3] for x in b]), "µs", lower_better=True, digits=0)
        self.procs.kill(socat)

    def restart_engine(self):
        """A fresh engine process, so that one run's freed (but kept) heap
        does not hide the next run's growth."""
        self.engine.stop()
        self.start_engine()

    def warm_up(self, target_port):
        # The first tunnels allocate what every later one reuses (thread
        # caches, pools): open and close a few before the baseline; only a
        # few, since their freed memory would be reused by the measured ones.
        warm = [open_stream(harness.SOCKS_PORT, target_port) for _ in range(4)]
        for s in warm:
            s.close()
        time.sleep(1.0)

    def memory(self):
        log("memory per connection: engine RSS with N idle, then N active tunnels")
        self.restart_engine()
        holder = Holder()
        try:
            self.warm_up(holder.port)
            n = self.args.idle
            before = settled_rss(self.engine.pid)
            socks = []
            try:
                for _ in range(n):
                    socks.append(open_stream(harness.SOCKS_PORT, holder.port))
                holder.wait_for(n + 4)
                time.sleep(1.0)
                after = settled_rss(self.engine.pid)
            finally:
                for s in socks:
                    s.close()
            per = (after - before) * 1024 / n / 1000
            log(f"  RSS {before} KiB -> {after} KiB with {n} idle tunnels")
            self.rows.append((f"memory per idle tunnel (N={n}, engine RSS delta / N)",
                              f"{per:.1f} KB", "—", "—", "< 20 KB"))
        finally:
            holder.close()

        self.restart_engine()
        n = self.args.active
        seconds = max(4, self.args.duration * 2)
        self.warm_up(self.source_port)
        before = settled_rss(self.engine.pid)
        blaster = subprocess.Popen(
            [PYTHON, self.script, "_blast", str(harness.SOCKS_PORT), str(self.source_port),
             str(n), str(seconds), "65536"], stdout=subprocess.PIPE, text=True)
        try:
            samples = []
            time.sleep(seconds / 2)  # every stream is open and moving by then
            until = time.monotonic() + seconds / 2
            while blaster.poll() is None and time.monotonic() < until:
                samples.append(harness.rss_kib(self.engine.pid))
                time.sleep(0.2)
            out, _ = blaster.communicate(timeout=seconds + 60)
        finally:
            if blaster.poll() is None:
                blaster.kill()
                blaster.wait(10)
        r = json.loads(out.strip().splitlines()[-1])
        check(not r["errors"] and r["min_stream"] > 0, f"active streams failed: {r}")
        check(samples, "no RSS sample while the streams ran")
        during = statistics.median(samples)
        per = (during - before) * 1024 / n / 1000
        log(f"  RSS {before} KiB -> {during} KiB (median of {len(samples)} samples) with {n} "
            f"active tunnels ({r['bytes'] * 8 / r['seconds'] / 1e9:.2f} Gbit/s in all)")
        self.rows.append((f"memory per active tunnel (N={n} moving data, RSS delta / N)",
                          f"{per:.1f} KB", "—", "—", "—"))

    def run(self):
        sections = self.args.only.split(",")
        self.start_source()
        if "vless" in sections or "shadowtls" in sections or "xhttp" in sections:
            self.c.test_ca()  # before the engine starts, so that it trusts the CA
        self.start_engine()
        for name in ("direct", "ss", "vless", "shadowtls", "xhttp", "sarnix", "setup", "memory"):
            if name not in sections:
                continue
            try:
                {"direct": self.direct, "ss": self.shadowsocks, "vless": self.vless,
                 "shadowtls": self.shadowtls, "xhttp": self.xhttp, "sarnix": self.sarnix,
                 "setup": self.setup_rate,
                 "memory": self.memory}[name]()
            except (Failure, OSError, subprocess.SubprocessError, ValueError) as e:
                # One section failing (a line that does not carry, a peer that
                # does not start) leaves the others' figures standing.
                reason = str(e).strip().splitlines()[-1][:160]
                log(f"  section {name} failed: {e}")
                self.rows.append((f"{SECTION_NAMES[name]}: not measured", f"failed: {reason}",
                                  "—", "—", "—"))
                self.failed.append(name)
                if self.engine is None or not self.engine.alive():
                    raise
        self.engine.stop()

    def table(self):
        lines = ["| metric | zorvik | reference | ratio | target |",
                 "|---|---|---|---|---|"]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(lines) + "\n"


class Holder:
    """Accepts connections and holds them, silent, until closed."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.server.settimeout(0.5)
        self.port = self.server.getsockname()[1]
        self.conns = []
        self.accepted = 0
        self._stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.conns.append(conn)
            self.accepted += 1

    def wait_for(self, n, limit=30.0):
        until = time.monotonic() + limit
        while self.accepted < n and time.monotonic() < until:
            time.sleep(0.05)
        check(self.accepted >= n, f"only {self.accepted} of {n} tunnels reached the holder")

    def close(self):
        self._stop = True
        self.thread.join(5)
        self.server.close()
        for c in self.conns:
            c.close()


def settled_rss(pid, limit=3.0):
    """RSS once two readings 0.2 s apart agree within 1%."""
    last = harness.rss_kib(pid)
    until = time.monotonic() + limit
    while time.monotonic() < until:
        time.sleep(0.2)
        now = harness.rss_kib(pid)
        if abs(now - last) <= last / 100:
            return now
        last = now
    return last


def median(xs):
    return statistics.median(xs)


def percentile(sorted_xs, p):
    i = min(len(sorted_xs) - 1, max(0, round(p / 100 * (len(sorted_xs) - 1))))
    return sorted_xs[i]


def fmt_run(x):
    return "(" + ", ".join(f"{v:.3g}" for v in x) + ")"


# ---------------------------------------------------------------- main

def reexec_in_namespace():
    env = dict(os.environ, **{NETNS_FLAG: "1", "ZORVIK_INTEROP_NETNS": "1"})
    argv = ["unshare", "-n", PYTHON, os.path.abspath(__file__)] + sys.argv[1:]
    os.execvpe("unshare", argv, env)


def main():
    if len(sys.argv) > 1 and sys.argv[1].startswith("_"):
        role, rest = sys.argv[1], [int(a) for a in sys.argv[2:]]
        {"_source": role_source, "_blast": role_blast, "_connect": role_connect,
         "_sink": role_sink, "_push": role_push}[role](*rest)
        return 0
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--engine", default=os.path.join(ROOT, "build/release/ffi/zorvik-engine"),
                   help="the engine driver (a release build)")
    p.add_argument("--xhttp-peer",
                   default=os.path.join(ROOT, "build/release/tests/peers/xhttp/bin/xhttp_peer"),
                   help="the Go XHTTP server of the tests (for the xhttp section)")
    p.add_argument("--duration", type=int, default=3, help="seconds of each run")
    p.add_argument("--rounds", type=int, default=3, help="paired rounds per measurement")
    p.add_argument("--output", help="also write the table to this file")
    p.add_argument("--only", default="direct,ss,vless,shadowtls,xhttp,sarnix,setup,memory",
                   help="comma-separated sections: "
                        "direct,ss,vless,shadowtls,xhttp,sarnix,setup,memory")
    p.add_argument("--shadowtls-peer",
                   default=os.path.join(ROOT, "build/release/tests/peers/shadowtls/bin/shadowtls_peer"),
                   help="the ShadowTLS test server (built with the tests)")
    p.add_argument("--sarnix-peer",
                   default=os.path.join(ROOT, "build/release/tests/peers/sarnix/bin/sarnix_peer"),
                   help="the Sarnix test server (Go)")
    p.add_argument("--idle", type=int, default=2000, help="idle tunnels of the memory run")
    p.add_argument("--active", type=int, default=200, help="active tunnels of the memory run")
    p.add_argument("--setup-clients", type=int, default=4,
                   help="client processes of the set-up run")
    p.add_argument("--setup-concurrency", type=int, default=64,
                   help="concurrent set-ups in all")
    p.add_argument("--before", help="an older engine driver, measured first, for a "
                   "before/after table")
    args = p.parse_args()
    unknown = set(args.only.split(",")) - set(SECTION_NAMES)
    if unknown:
        p.error(f"unknown sections {sorted(unknown)}; known: {', '.join(SECTION_NAMES)}")
    if args.rounds < 1 or args.duration < 1:
        p.error("--rounds and --duration must be at least 1")
    for engine in filter(None, (args.engine, args.before)):
        if not os.path.exists(engine):
            p.error(f"no engine driver at {engine} (build the release preset's zorvik-engine)")
    if "xhttp" in args.only.split(",") and "ZORVIK_PROOF_CONTEXT" not in os.environ:
        # The XHTTP server checks the signature with the engine build's setting.
        cache = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.engine))),
                             "CMakeCache.txt")
        with open(cache) as f:
            for entry in f:
                if entry.startswith("ZORVIK_PROOF_CONTEXT:"):
                    os.environ["ZORVIK_PROOF_CONTEXT"] = entry.split("=", 1)[1].rstrip("\n")
    # The Sarnix peer checks the handshake with the build's contexts.
    settings_h = os.path.join(os.path.dirname(os.path.dirname(args.engine)),
                              "generated/zorvik/build_settings.hpp")
    with contextlib.suppress(OSError):
        with open(settings_h) as f:
            text = f.read()
        for var, name in (("ZORVIK_SARNIX_IDENTITY_CONTEXT", "sarnix_identity_context"),
                          ("ZORVIK_PROOF_CONTEXT", "proof_context")):
            m = re.search(name + r' = "([^"]*)"', text)
            if m:
                os.environ.setdefault(var, m.group(1))
    if os.environ.get(NETNS_FLAG) != "1":
        reexec_in_namespace()
    harness.enter_namespace()
    # Many short tunnels in a row: let connects reuse TIME_WAIT ports, and
    # give the relays enough descriptors for the idle-tunnel run.
    harness.sysctl("net.ipv4.tcp_tw_reuse", 1)
    harness.sysctl("net.ipv4.ip_local_port_range", "20000 65000")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    check(hard == resource.RLIM_INFINITY or hard > 2 * args.idle + 1000,
          f"too few descriptors ({hard}) for {args.idle} idle tunnels: lower --idle")
    before = None
    if args.before:
        log(f"=== before: {args.before}")
        before = run_bench(argparse.Namespace(**dict(vars(args), engine=args.before)))
        log(f"=== after: {args.engine}")
    bench = run_bench(args)
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    engines = f"engine {args.engine}" + (f", before: {args.before}" if args.before else "")
    text = (f"End-to-end benchmark, {stamp}, {os.cpu_count()} CPUs (load average at the end "
            f"{load}), {args.duration} s runs, median of {args.rounds} rounds, "
            f"{engines}\n\n" + (bench.table() if before is None else both_table(before, bench)))
    print("\n" + text)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    return 1 if bench.failed or (before is not None and before.failed) else 0


def run_bench(args):
    """One pass over the sections with args.engine; the Bench with its rows."""
    bench = Bench(args)
    ok = False
    try:
        bench.run()
        ok = True
    finally:
        if not ok:
            with contextlib.suppress(Exception):
                log("--- engine stderr ---\n" + bench.procs.log_text("engine")[-3000:])
            if bench.engine is not None:
                log("--- engine output ---\n" + "\n".join(bench.engine.output()[-30:]))
            for name in sorted(os.listdir(bench.c.workdir)):
                if name.endswith(".log") and name not in ("engine.log", "source.log"):
                    with contextlib.suppress(Exception):
                        log(f"--- {name} ---\n" + bench.procs.log_text(name[:-4])[-1500:])
        bench.c.close(keep=False)
    return bench


def both_table(before, after):
    """The after pass's rows with the before pass's figure and ratio beside
    them (matched by metric; each ratio against its own pass's reference)."""
    old = {}
    for metric, ours, _ref, ratio, _target in before.rows:
        old.setdefault(metric, []).append((ours, ratio))
    lines = ["| metric | zorvik | zorvik before | reference | ratio | ratio before | target |",
             "|---|---|---|---|---|---|---|"]
    for metric, ours, ref, ratio, target in after.rows:
        was, was_ratio = (old[metric].pop(0) if old.get(metric) else ("—", "—"))
        lines.append("| " + " | ".join((metric, ours, was, ref, ratio, was_ratio, target)) + " |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
