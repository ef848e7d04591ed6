"""Every kind of line against its real server: curl through the engine's
SOCKS and HTTP ports, over the line, to an origin. Each case proves the
traffic took the line (the origin names the program that dialled it), moves
64 MiB each way byte-exact, runs 100 connections at once, and checks that
the engine's descriptors return to where they started."""

import hashlib
import os
import time

from harness import LINES, case, check, curl, log, parallel, sha256_file, via, write_random_file

BIG = 64 << 20
SMALL = 1 << 20
CONCURRENT = 100
FD_MARGIN = 4  # descriptors the engine may keep beyond its idle count (a slow close)

# The rule file: the origins' address goes through the line; nothing direct.
RULES = ["IP-CIDR,127.0.0.0/8,PROXY", "FINAL,PROXY"]

# (line kind in harness.LINES, the program that dials the origin for that line)
KINDS = [
    ("ss_aes128", "ss-server"),
    ("ss_aes256", "ss-server"),
    ("ss_aes256_obfs", "ss-server"),
    ("ss2022_aes128", "ss2022_peer"),
    ("ss2022_aes256", "ss2022_peer"),
    ("ss2022_chacha20", "ss2022_peer"),
    ("vless_tcp", "v2ray"),
    ("vless_tls", "v2ray"),
    ("vless_xhttp_packet_up", "v2ray"),
    ("vless_xhttp_stream_up", "v2ray"),
    ("vless_xhttp_stream_one", "v2ray"),
    ("vless_xhttp_unpooled", "v2ray"),
    ("vless_xhttp_split_packet_up", "v2ray"),
    ("vless_xhttp_split_stream_up", "v2ray"),
    ("vless_xhttp_h3_packet_up", "v2ray"),
    ("vless_xhttp_h3_stream_up", "v2ray"),
    ("vless_xhttp_h3_stream_one", "v2ray"),
    ("vless_xhttp_h3_split_stream_up", "v2ray"),
    ("vless_xhttp_h3_kelmor", "v2ray"),
    ("socks5_danted", "danted"),
    ("socks5_microsocks_auth", "microsocks"),
    ("anytls", "anytls_peer"),
    ("ss_shadowtls_v3", "ss-server"),
    ("ss_shadowtls_v2", "ss-server"),
    ("sarnix_vless_tcp", "v2ray"),
    ("sarnix_vless_tls", "v2ray"),
    ("sarnix_vless_reality", "v2ray"),
    ("sarnix_ss", "ss-server"),
    ("sarnix_socks5", "danted"),
    ("sarnix_vless_shadowtls_v3", "v2ray"),
    ("sarnix_ss_shadowtls_v2", "ss-server"),
]


def cpu_seconds(pid):
    """User plus system CPU time of a live process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle_fds(engine, ceiling, limit=15.0):
    """Waits (bounded) until the engine holds at most `ceiling` descriptors
    (connections close a little after their clients); returns the last count."""
    until = time.monotonic() + limit
    while True:
        n = engine.fds()
        if n <= ceiling or time.monotonic() >= until:
            return n
        time.sleep(0.2)


def check_dialled_by_line(who, dialer):
    """Each front's connection reached the origin from the line's server, not
    from the engine."""
    rc, body, err = curl([who.url()], limit=20)
    check(rc == 0 and body == b"curl\n", f"the origin cannot name its callers: {rc} {body!r} {err}")
    for front in ("socks5h", "connect", "http"):
        rc, body, err = curl(via(front) + [who.url()], limit=20)
        check(rc == 0, f"{front}: curl failed ({rc}): {err}")
        check(body.decode().strip() == dialer,
              f"{front}: origin dialled by {body!r}, expected {dialer!r} (the line's server)")


def check_downloads(c, origin):
    """64 MiB from nginx through the SOCKS port, HTTP CONNECT and plain HTTP
    forwarding, at the same time, each byte-exact."""
    fronts = (("socks5h", "big", BIG), ("connect", "big", BIG), ("http", "big", BIG))

    def fetch(i):
        front, name, expected = fronts[i]
        out = c.file(f"down-{front}")
        rc, _, err = curl(via(front) + [origin.url(name)], limit=180, output=out)
        check(rc == 0, f"download via {front}: curl failed ({rc}): {err}")
        size = os.path.getsize(out)
        check(size == expected and sha256_file(out) == origin.digests[name],
              f"download via {front}: {size} bytes of {expected}, or content differs")
        os.unlink(out)

    parallel(len(fronts), fetch)


def check_uploads(c, origin, upload, digest):
    """64 MiB to the upload sink through the SOCKS port and HTTP CONNECT, at
    the same time; the sink's "<sha256> <length>" must match the file."""
    fronts = ("socks5h", "connect")

    def send(i):
        rc, body, err = curl(via(fronts[i]) + ["-H", "Expect:", "-T", upload, origin.sink.url()],
                             limit=180)
        check(rc == 0, f"upload via {fronts[i]}: curl failed ({rc}): {err}")
        check(body == f"{digest} {BIG}\n".encode(),
              f"upload via {fronts[i]}: sink received {body!r}, sent {digest} {BIG}")

    parallel(len(fronts), send)


def check_concurrent(c, origin):
    """100 transfers at once, each on its own connection through the SOCKS
    port: every other one a 1 MiB file, the rest /addr (which names the line
    server's side, 127.0.0.1); all byte-exact."""
    args = via("socks5h") + ["--parallel", "--parallel-immediate",
                             "--parallel-max", str(CONCURRENT), "--no-keepalive"]
    wanted = []
    for i in range(CONCURRENT):
        out = c.file(f"small-{i}")
        path, digest = (("small", origin.digests["small"]) if i % 2 == 0 else
                        ("addr", hashlib.sha256(b"127.0.0.1\n").hexdigest()))
        args += [origin.url(path), "-o", out]
        wanted.append((out, digest))
    rc, _, err = curl(args, limit=180)
    check(rc == 0, f"{CONCURRENT} parallel transfers: curl failed ({rc}): {err[-2000:]}")
    bad = [i for i, (out, digest) in enumerate(wanted)
           if not os.path.exists(out) or sha256_file(out) != digest]
    check(not bad, f"{len(bad)} of {CONCURRENT} parallel transfers differ (first: {bad[:5]})")
    for out, _ in wanted:
        os.unlink(out)


def run_line(c, kind, dialer):
    origin = c.origin(files={"big": BIG, "small": SMALL})
    who = c.who()
    upload = c.file("upload")
    digest = write_random_file(upload, BIG)
    line = LINES[kind](c)
    engine = c.engine(RULES, line)
    engine.started()
    # The first connections fill the engine's lazily made parts (resolver,
    # rule cache, TLS roots); the baseline is taken after them.
    check_dialled_by_line(who, dialer)
    idle = settle_fds(engine, 0, limit=1.0)
    cpu0 = cpu_seconds(engine.pid)

    spent = []
    for step in (lambda: check_downloads(c, origin),
                 lambda: check_uploads(c, origin, upload, digest),
                 lambda: check_concurrent(c, origin),
                 lambda: check_dialled_by_line(who, dialer)):
        before = cpu_seconds(engine.pid)
        step()
        spent.append(cpu_seconds(engine.pid) - before)

    # A packet-up upload has no end mark on the wire: a tunnel whose client
    # left ends when the origin closes its idle connection (nginx: 75 s).
    left = settle_fds(engine, idle, limit=getattr(line, "linger", 15.0))
    check(left <= idle + FD_MARGIN,
          f"engine holds {left} descriptors after the transfers, {idle} before")
    check(all(p.poll() is None for p in line.procs), f"a line server died: {line.log()[-2000:]}")
    marker = getattr(line, "fail_marker", None)
    if marker is not None:
        text = line.log()
        at = text.find(marker)
        check(at < 0, f"the line server refused a request: {text[at:at + 300]}")
    proof = getattr(line, "ok_marker", None)
    if proof is not None:
        check(proof in line.log(), f"the line's front server never said {proof!r}")
    log(f"{kind}: descriptors {idle} -> {left}; engine CPU {cpu_seconds(engine.pid) - cpu0:.1f} s "
        f"(downloads, uploads, concurrent, checks: {', '.join(f'{t:.1f}' for t in spent)})")
    engine.stop()

    if c.ca is not None:
        # The same TLS line for an engine that was not told to trust the test
        # CA: the server's certificate must be refused, so nothing gets through.
        untrusting = c.engine(RULES, line, roots=None)
        untrusting.started()
        for front in ("socks5h", "connect"):
            rc, body, _ = curl(via(front) + [who.url()], limit=20)
            check(rc != 0, f"{front}: the line's certificate was accepted without its CA: {body!r}")
        untrusting.stop()


def _register(kind, dialer):
    def fn(c):
        run_line(c, kind, dialer)

    fn.__name__ = "line_" + kind
    fn.__doc__ = f"The {kind} line against its real server."
    case(fn)


for _kind, _dialer in KINDS:
    _register(_kind, _dialer)
