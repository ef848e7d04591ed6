"""What a user sees the engine do with real lines: UDP round trips through
the SOCKS5 relay, a line switch under open connections, the proxy modes and
reject rules routing the same targets differently, and the latency probe over
a list of lines with a dead one among them.

Which way a connection went is told by the program that opened it: the
origins name the process owning the connecting socket ("zorvik-engine" for
a direct connection, the line's server otherwise)."""

import os
import re
import socket
import struct
import subprocess
import threading
import time

from harness import (ENGINE_SOCKETS, Failure, SOCKS_PORT, Socks5Udp, UdpEcho, case, check, curl,
                     engine_sockets, free_port, line_danted, line_microsocks, line_socks5_quic,
                     line_ss, line_ss2022, listening, log, sha256_file, socks5_connect_reply,
                     unbound, via)

ENGINE = "zorvik-engine"


def dead_line():
    """A SOCKS5 line on a port nothing listens on."""
    return {"stream": {"type": "socks5",
                       "relay": {"type": "tcp", "addr": f"127.0.0.1:{free_port()}"}}}


# ---------------------------------------------------------------- helpers

def dialer_via(front, who, limit=20):
    """The program that opened the connection reaching the `who` origin, for
    a request through `front`."""
    rc, body, err = curl(via(front) + [who.url()], limit=limit)
    check(rc == 0, f"{front} {who.url()}: curl rc {rc}: {err}")
    return body.decode().strip()


def tcp_dialers(port, host="127.0.0.1"):
    """Programs holding an established TCP connection to host:port."""
    out = subprocess.run(["ss", "-Htnp", "state", "established", "dst", f"{host}:{port}"],
                         capture_output=True, text=True, timeout=10).stdout
    return set(re.findall(r'users:\(\("([^"]+)"', out))


def udp_owner(port):
    """The program owning the UDP socket bound to local `port` (any address)."""
    want = ":%04X" % port
    inode = None
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(want):
                    inode = fields[9]
                    break
        if inode:
            break
    if inode is None:
        return None
    target = f"socket:[{inode}]"
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    with open(f"/proc/{pid}/comm") as f:
                        return f.read().strip()
        except OSError:
            continue
    return None


def wait_file_size(path, size, proc=None, limit=30.0):
    """Waits until the file has at least `size` bytes; returns its size."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        have = os.path.getsize(path) if os.path.exists(path) else 0
        if have >= size:
            return have
        time.sleep(0.05)
    raise Failure(f"{path} has not reached {size} bytes after {limit} s")


class Background:
    """Runs fn() on a thread; result() joins it (bounded) and returns its
    value or raises its failure."""

    def __init__(self, fn):
        self.value = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(fn,), daemon=True)
        self.thread.start()

    def _run(self, fn):
        try:
            self.value = fn()
        except BaseException as e:  # noqa: BLE001 - re-raised by result()
            self.error = e

    def result(self, limit=300):
        self.thread.join(limit)
        check(not self.thread.is_alive(), f"background task still running after {limit} s")
        if self.error:
            raise self.error
        return self.value


class SourceEcho(UdpEcho):
    """A UDP echo that also records which program sent each datagram."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.sources = set()
        super().__init__(host=host)

    def on_datagram(self, peer):
        self.sources.add(udp_owner(peer[1]))


def source_echo(c, host="127.0.0.1"):
    e = SourceEcho(host)
    c._closers.append(e.close)
    return e


def udp_exchange(udp, host, port, payload, tries=3):
    """One datagram there and back; a lost datagram is sent again (bounded)."""
    for _ in range(tries):
        udp.send(host, port, payload)
        reply = udp.recv()
        if reply is not None:
            return reply
    raise Failure(f"no reply from {host}:{port} after {tries} tries")


# ---------------------------------------------------------------- UDP

@case
def behaviour_udp_round_trips(c):
    """Datagrams of 1, 512 and 1400 bytes through the SOCKS5 UDP relay, over
    every line kind that carries UDP and directly, byte-exact, in rounds."""
    line_echo = source_echo(c, "127.0.0.1")
    direct_echo = source_echo(c, "127.0.0.3")
    rules = ["IP-CIDR,127.0.0.3/32,DIRECT"]
    lines = [("ss-server", line_ss(c, "aes-256-gcm")),
             ("ss2022_peer", line_ss2022(c)),
             ("danted", line_danted(c))]
    engine = None
    for server, settings in lines:
        if engine is None:
            engine = c.engine(rules, settings)
            engine.started()
        else:
            engine.switch(settings, tag=server)
        line_echo.sources.clear()
        direct_echo.sources.clear()
        through_before, direct_before = line_echo.received, direct_echo.received
        udp = Socks5Udp()
        try:
            for _ in range(3):
                for size in (1, 512, 1400):
                    for echo in (line_echo, direct_echo):
                        payload = os.urandom(size)
                        head, body = udp_exchange(udp, echo.host, echo.port, payload)
                        check(body == payload, f"{server}: {size}-byte datagram to {echo.host} "
                                               f"came back as {len(body)} other bytes")
                        check(head == Socks5Udp.header(echo.host, echo.port),
                              f"{server}: reply names {head!r}, not the echo")
        finally:
            udp.close()
        through = line_echo.received - through_before
        direct = direct_echo.received - direct_before
        check(through >= 9 and direct >= 9, f"{server}: echoes got {through} and {direct}")
        check(line_echo.sources == {server},
              f"{server}: line datagrams were sent by {line_echo.sources}")
        check(direct_echo.sources == {ENGINE},
              f"{server}: direct datagrams were sent by {direct_echo.sources}")
        log(f"{server}: {through} datagrams through the line, {direct} direct, byte-exact")
    check(engine.alive(), "engine died")
    engine.stop()


def dns_query(qid, name):
    """A DNS query for the A records of `name`, recursion desired."""
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack("!HH", 1, 1)


def dns_answers(reply, qid):
    """(rcode, [IPv4 addresses of the A answers]) of a reply to query `qid`."""
    check(len(reply) >= 12, f"DNS reply of {len(reply)} bytes")
    rid, flags, qd, an, _, _ = struct.unpack("!HHHHHH", reply[:12])
    check(rid == qid and flags & 0x8000, f"not a reply to query {qid}: id {rid} flags {flags:#x}")
    at = 12

    def skip_name(at):
        while True:
            n = reply[at]
            if n & 0xC0 == 0xC0:
                return at + 2
            at += 1 + n
            if n == 0:
                return at

    for _ in range(qd):
        at = skip_name(at) + 4
    addrs = []
    for _ in range(an):
        at = skip_name(at)
        rtype, _, _, size = struct.unpack("!HHIH", reply[at:at + 10])
        at += 10
        if rtype == 1 and size == 4:
            addrs.append(socket.inet_ntoa(reply[at:at + 4]))
        at += size
    return flags & 0xF, addrs


@case
def behaviour_udp_socks5_over_quic_dns_and_echo(c):
    """A client's SOCKS5 UDP ASSOCIATE on the engine, over a SOCKS5 line that
    carries UDP as QUIC datagrams (the Go SOCKS5-over-QUIC peer): a DNS query
    to unbound is answered, a refused name comes back refused, and datagrams
    of 1, 512 and 1000 bytes make the round trip to a UDP echo byte-exact,
    sent on by the peer."""
    echo = source_echo(c, "127.0.0.1")
    dns_port = unbound(c, ["quic.test. 300 IN A 192.0.2.77"])
    line = line_socks5_quic(c)
    engine = c.engine(["IP-CIDR,127.0.0.0/8,PROXY", "FINAL,PROXY"], line)
    engine.started()
    udp = Socks5Udp()
    try:
        for qid, name, want in ((0x5151, "quic.test", (0, ["192.0.2.77"])),
                                (0x5152, "elsewhere.example", (5, []))):
            head, reply = udp_exchange(udp, "127.0.0.1", dns_port, dns_query(qid, name))
            check(head == Socks5Udp.header("127.0.0.1", dns_port),
                  f"DNS reply names {head!r}, not unbound")
            got = dns_answers(reply, qid)
            check(got == want, f"{name}: answer {got}, expected {want}")
        for _ in range(3):
            for size in (1, 512, 1000):
                payload = os.urandom(size)
                head, body = udp_exchange(udp, echo.host, echo.port, payload)
                check(body == payload, f"{size}-byte datagram came back as {len(body)} other bytes")
                check(head == Socks5Udp.header(echo.host, echo.port),
                      f"echo reply names {head!r}, not the echo")
    finally:
        udp.close()
    check(echo.received >= 9, f"the echo got {echo.received} datagrams")
    check(echo.sources == {"socks5quic_peer"}, f"datagrams were sent by {echo.sources}")
    check("FAIL" not in line.log(), f"the peer refused a datagram: {line.log()[-2000:]}")
    check(engine.alive(), "engine died")
    engine.stop()


# ---------------------------------------------------------------- line switch

@case
def behaviour_switch_with_open_connections(c):
    """Downloads running on line A finish byte-exact on line A after a switch
    to line B; new connections go through line B, also once line A is gone."""
    origin = c.origin(files={"big": 64 << 20})
    who = c.who()
    line_a = line_ss(c, "aes-128-gcm")
    line_b = line_microsocks(c)
    engine = c.engine([], line_a)
    engine.started()
    for front in ("socks5h", "http"):
        check(dialer_via(front, who) == "ss-server", f"{front} before the switch: not line A")

    fronts = ("socks5h", "http", "connect")
    files = {f: c.file(f"big-{f}") for f in fronts}
    downloads = {f: Background(lambda f=f: curl(
        via(f) + ["--limit-rate", "4M", origin.url("big")], limit=200, output=files[f]))
        for f in fronts}
    for path in files.values():
        wait_file_size(path, 4 << 20)
    check(tcp_dialers(origin.port) == {"ss-server"},
          f"downloads dialled by {tcp_dialers(origin.port)}")
    engine.switch(line_b)
    at_switch = {f: os.path.getsize(p) for f, p in files.items()}
    log(f"bytes at the switch: {at_switch}")
    check(all(n < 64 << 20 for n in at_switch.values()), "a download ended before the switch")
    check(engine_sockets() == ENGINE_SOCKETS, f"sockets after the switch: {listening()}")
    for front in ("socks5h", "socks5", "http", "connect"):
        check(dialer_via(front, who) == "microsocks", f"{front} after the switch: not line B")
    dialers = tcp_dialers(origin.port)
    check(dialers <= {"ss-server"}, f"open downloads moved: dialled by {dialers}")

    for front, task in downloads.items():
        rc, _, err = task.result()
        check(rc == 0, f"{front} download across the switch: curl rc {rc}: {err}")
        check(sha256_file(files[front]) == origin.digests["big"],
              f"{front} download across the switch is not byte-exact "
              f"({os.path.getsize(files[front])} bytes)")

    for proc in line_a.procs:
        c.procs.kill(proc)
    for front in ("socks5h", "http", "connect"):
        check(dialer_via(front, who) == "microsocks", f"{front} with line A gone: not line B")
    check(engine.alive(), "engine died")
    engine.stop()


# ---------------------------------------------------------------- proxy modes

@case
def behaviour_proxy_modes(c):
    """The same two targets, one with a DIRECT rule and one unmatched, go
    through the line or direct as the proxy mode says, on every front; a
    mode change holds for the next request, also for plain HTTP requests
    whose upstream connections the HTTP proxy keeps in a pool (a pooled
    connection opened under another mode is not reused)."""
    engine = c.engine(["IP-CIDR,127.0.0.5/32,DIRECT"], line_ss(c, "aes-256-gcm"))
    engine.started()
    line, direct = "ss-server", ENGINE
    # mode: (where the DIRECT-ruled target goes, where the unmatched one goes)
    table = [(None, (direct, line)),  # none given: rules
             (0, (line, line)),       # global
             (1, (direct, line)),     # rules
             (2, (direct, direct)),   # direct
             (4, (direct, direct)),
             (0, (line, line)),
             (1, (direct, line))]
    unmatched = c.who(host="127.0.0.1")
    ruled = c.who(host="127.0.0.5")
    for mode, expected in table:
        if mode is not None:
            engine.mode(mode)
        for front in ("socks5", "socks5h", "http", "connect"):
            seen = (dialer_via(front, ruled), dialer_via(front, unmatched))
            check(seen == expected, f"mode {mode} via {front}: (ruled, unmatched) dialled by "
                                    f"{seen}, expected {expected}")
        log(f"mode {mode}: ruled target by {expected[0]}, unmatched by {expected[1]}")
    check(engine.alive(), "engine died")
    engine.stop()


# ---------------------------------------------------------------- reject

@case
def behaviour_reject_rules(c):
    """DOMAIN and IP-CIDR REJECT rules: SOCKS clients get a failure reply,
    HTTP clients a 500, the origin sees nothing, rejected datagrams vanish
    while others on the same association flow."""
    blocked = c.origin(host="127.0.0.6")
    allowed = c.who(host="127.0.0.1")
    blocked_echo = source_echo(c, "127.0.0.6")
    allowed_echo = source_echo(c, "127.0.0.1")
    engine = c.engine(["DOMAIN,blocked.test,REJECT", "IP-CIDR,127.0.0.6/32,REJECT"],
                      line_ss(c, "aes-256-gcm"))
    engine.started()

    by_ip = blocked.url("hello")
    by_name = f"http://blocked.test:{blocked.port}/hello"
    # (front, url, curl exit code, text in curl's complaint)
    table = [("socks5", by_ip, 97, "SOCKS5"),
             ("socks5h", by_name, 97, "SOCKS5"),
             ("socks5h", by_ip, 97, "SOCKS5"),
             ("socks4", by_ip, 97, "SOCKS4"),
             ("connect", by_ip, 56, "500"),
             ("connect", by_name, 56, "500")]
    for front, url, want_rc, want_text in table:
        rc, _, err = curl(via(front) + [url], limit=20)
        check(rc == want_rc and want_text in err,
              f"{front} {url}: curl rc {rc} (expected {want_rc}): {err.strip()}")
    for url in (by_ip, by_name):
        rc, body, err = curl(via("http") + ["-w", "%{http_code}", "-o", "/dev/null", url], limit=20)
        check(rc == 0 and body == b"500", f"http {url}: rc {rc} status {body!r} {err}")
    # Network unreachable (3), as for any other route that cannot be made.
    code = socks5_connect_reply("127.0.0.6", blocked.port)
    check(code == 3, f"socks5 reply code for a rejected target: {code}")
    with open(c.file("nginx-127.0.0.6.access")) as f:
        check(f.read() == "", "a rejected request reached the origin")
    for front in ("socks5h", "http", "connect"):
        check(dialer_via(front, allowed) == "ss-server", f"{front}: allowed target not via line")

    udp = Socks5Udp()
    try:
        for _ in range(3):
            udp.send(blocked_echo.host, blocked_echo.port, b"rejected by address")
            udp.send("blocked.test", blocked_echo.port, b"rejected by name")
            payload = os.urandom(512)
            head, body = udp_exchange(udp, allowed_echo.host, allowed_echo.port, payload)
            check(body == payload and head == Socks5Udp.header(allowed_echo.host,
                                                               allowed_echo.port),
                  "allowed datagram not echoed")
        udp.sock.settimeout(1.5)
        extra = udp.recv()
        check(extra is None, f"a datagram came back from a rejected target: {extra!r}")
    finally:
        udp.close()
    check(blocked_echo.received == 0, f"{blocked_echo.received} rejected datagrams arrived")
    check(allowed_echo.sources == {"ss-server"},
          f"allowed datagrams sent by {allowed_echo.sources}")
    check(engine.alive(), "engine died")
    engine.stop()


# ---------------------------------------------------------------- ping

@case
def behaviour_ping_lines(c):
    """The latency probe over live lines of several kinds, a dead line and a
    record whose settings cannot be read."""
    c.ping_target()
    socks = line_microsocks(c)
    engine = c.engine([], socks)
    engine.started()
    lines = [("microsocks", socks), ("ss-server", line_ss(c, "aes-256-gcm")),
             ("ss2022", line_ss2022(c)), ("danted", line_danted(c)),
             ("dead", dead_line()), ("unreadable", "{\"stream\":")]
    t0 = time.monotonic()
    delays = engine.ping(lines)
    took = time.monotonic() - t0
    log(f"ping delays: {delays} (all answered in {took:.1f} s)")
    # A delay of 0 also stands for a probe that ran out of its 10 s: these
    # answered long before that, so a 0 here is a loopback round trip.
    check(took < 8, f"the pings took {took:.1f} s")
    for tag in ("microsocks", "ss-server", "ss2022", "danted"):
        check(delays[tag] >= 0, f"live line {tag}: delay {delays[tag]}")
    # -1: the probe failed; -2: the record's settings could not be read.
    check(delays["dead"] == -1, f"dead line: delay {delays['dead']}, expected -1")
    check(delays["unreadable"] == -2, f"unreadable line: delay {delays['unreadable']}")
    for tag, _ in lines:
        found = [l for l in engine.output() if l.startswith(f"Ping tag:{tag},")]
        check(len(found) == 1, f"{tag}: {len(found)} ping lines")
    # Pinging leaves the run alone: the engine still serves through its line.
    rc, body, err = curl(via("socks5h") + ["-o", "/dev/null", "-w", "%{http_code}",
                                           "http://127.0.0.1:18204/generate_204"], limit=20)
    check(rc == 0 and body == b"204", f"after the pings: rc {rc} {body!r} {err}")
    engine.stop()
