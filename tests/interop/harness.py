"""Shared pieces of the interop suite: the engine driver under test, the
servers it talks to (origins and lines), and the clients that use it.

Every case runs in a network namespace of its own (CTest starts it under
`unshare -n`), so the engine's fixed local ports are free and all traffic
stays on the namespace's loopback. Every process a case starts is killed when
the case ends, and every wait has a time limit.
"""

import base64
import contextlib
import ctypes
import hashlib
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time

SOCKS_PORT = 1086
HTTP_PORT = 1088
DNS_PORT = 1053
TOKEN = b"0123456789abcdef"  # the record's token: the 16-byte link key
PING_ENDPOINT = ("127.0.0.1", 18204)  # the build's probe endpoint (test value)

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(*parts):
    print(*parts, flush=True)


# ---------------------------------------------------------------- namespace

def enter_namespace():
    """Brings up the private namespace's loopback; refuses to run outside one
    (the engine's fixed ports would collide with the machine's)."""
    if os.environ.get("ZORVIK_INTEROP_NETNS") != "1":
        raise SystemExit("run under `unshare -n` with ZORVIK_INTEROP_NETNS=1 (CTest does)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)


def sysctl(name, value):
    with open("/proc/sys/" + name.replace(".", "/"), "w") as f:
        f.write(str(value))


def free_port(kind=socket.SOCK_STREAM, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_tcp(port, host="127.0.0.1", limit=10.0):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"nothing listens on {host}:{port} after {limit} s")


ENGINE_SOCKETS = ["tcp 127.0.0.1:1086", "tcp 127.0.0.1:1088",
                  "udp 127.0.0.1:1053", "udp 127.0.0.1:1086"]


def engine_sockets():
    """Which of the engine's local sockets are open."""
    return [s for s in listening() if s in ENGINE_SOCKETS]


def listening():
    """'proto address:port' of every listening socket in the namespace."""
    out = subprocess.run(["ss", "-Hltnu"], capture_output=True, text=True, timeout=10).stdout
    result = []
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 5:
            result.append(f"{f[0]} {f[4]}")
    return sorted(result)


# ---------------------------------------------------------------- processes

class Processes:
    """Every process a case starts; all are killed at the end of the case."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []

    def start(self, name, argv, stdin=None, stdout=None, env=None, limit=900):
        logfile = open(os.path.join(self.workdir, name + ".log"), "ab")

        def child():
            os.setsid()
            _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)

        proc = subprocess.Popen(["timeout", "-s", "KILL", str(limit)] + list(argv),
                                stdin=stdin, stdout=stdout if stdout else logfile,
                                stderr=logfile, preexec_fn=child, env=env)
        proc.name = name
        proc.logfile = logfile
        self.procs.append(proc)
        return proc

    def log_text(self, name):
        with open(os.path.join(self.workdir, name + ".log"), "rb") as f:
            return f.read().decode(errors="replace")

    @staticmethod
    def kill(proc, sig=signal.SIGKILL):
        if proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, sig)
        with contextlib.suppress(subprocess.TimeoutExpired):
            proc.wait(timeout=10)

    def close(self):
        for proc in reversed(self.procs):
            self.kill(proc)
            proc.logfile.close()
        self.procs.clear()


def child_pid(proc):
    """The program `timeout` runs for `proc` (its only child)."""
    until = time.monotonic() + 5
    while time.monotonic() < until:
        try:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except FileNotFoundError:
            break
        time.sleep(0.01)
    raise Failure(f"{proc.name} has no child process")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# ---------------------------------------------------------------- settings

def encipher_settings(plain):
    """The settings text as the service delivers it: "enc://" and base64 of
    AES-128-CBC with the token as key and a zero IV."""
    out = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", TOKEN.hex(),
                          "-iv", "0" * 32, "-base64", "-A"],
                         input=plain.encode(), capture_output=True, check=True, timeout=10)
    return "enc://" + out.stdout.decode().strip()


def outbound_record(settings, tag="t", id=5):
    if not isinstance(settings, str):
        settings = json.dumps(settings)
    return json.dumps({"id": id, "tag": tag, "type": "share",
                       "settings": encipher_settings(settings)})


# ---------------------------------------------------------------- the engine

class Engine:
    """The engine driver (tools/zorvik-engine) with a rule file of the case's
    choosing; its output lines are collected as they come."""

    def __init__(self, procs, driver, rules, settings, tag="t", mode=None, env=None,
                 roots=None, local_dns=None, tun=None):
        self.procs = procs
        self.dir = tempfile.mkdtemp(prefix="engine-", dir=procs.workdir)
        os.makedirs(os.path.join(self.dir, "acl"))
        self.set_rules(rules)
        record = {"host": "https://127.0.0.1:9", "rpath": self.dir, "token": TOKEN.decode(),
               "user": {"uid": 7, "flow": 100, "pflow": 0},
               "device": {"did": "d", "host": "h", "version": "v", "app_version": "a",
                          "app_sign": None, "platform": "linux"}}
        config = {"log": {"level": "d", "output": "c"},
                  "dns": {"platform": {"secure": "s", "bare": "b"}},
                  "acl": {"main_rule_name": "main.acl"}}
        if mode is not None:
            config["ctl"] = {"report_log": False, "proxy_mode": mode}
        if local_dns is not None:  # the local DNS server's strategy and upstreams
            config["dns"]["local_dns"] = local_dns
        self._write("env.json", json.dumps(record))
        self._write("config.json", json.dumps(config))
        self._write("outbound.json", outbound_record(settings, tag))
        self.lines = []
        self.cv = threading.Condition()
        env = dict(env or {})
        if roots:  # PEM file of roots the engine trusts besides its own (a test CA)
            env["ZORVIK_EXTRA_ROOTS"] = roots
        self.proc = procs.start(
            "engine",
            [driver, "--env", self._path("env.json"), "--config", self._path("config.json"),
             "--outbound", self._path("outbound.json")] + (["--tun", tun] if tun else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            env=dict(os.environ, **env) if env else None)
        self.pid = child_pid(self.proc)
        threading.Thread(target=self._read, daemon=True).start()
        self.switches = 0
        self.tun = tun

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _write(self, name, text):
        with open(self._path(name), "w") as f:
            f.write(text)
        return self._path(name)

    def set_rules(self, rules):
        """Rule lines under "[Rule]"; read by the next run (start or switch)."""
        with open(os.path.join(self.dir, "acl", "main.acl"), "w") as f:
            f.write("[Rule]\n" + "".join(r + "\n" for r in rules))

    def _read(self):
        for raw in self.proc.stdout:
            with self.cv:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.lines.append(None)  # end of output
            self.cv.notify_all()

    def output(self):
        with self.cv:
            return [l for l in self.lines if l is not None]

    def wait_line(self, pattern, count=1, limit=15.0):
        """Waits for `count` lines matching the regular expression; returns them."""
        rx = re.compile(pattern)
        until = time.monotonic() + limit
        with self.cv:
            while True:
                found = [l for l in self.lines if l is not None and rx.fullmatch(l)]
                if len(found) >= count:
                    return found
                left = until - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] is None):
                    raise Failure(f"engine: no {count} line(s) matching {pattern!r}; "
                                  f"output: {self.output()[-20:]}")
                self.cv.wait(left)

    def started(self, count=1, limit=15.0):
        self.wait_line(r"Started\|", count, limit)
        if self.tun:  # tun mode has no SOCKS or HTTP listener
            return
        wait_tcp(SOCKS_PORT)
        wait_tcp(HTTP_PORT)

    def command(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def mode(self, n):
        self.command(f"mode {n}")

    def switch(self, settings, tag="t2", id=6):
        """A line switch: a new run with another outbound; returns once it
        serves."""
        self.switches += 1
        path = self._write(f"switch-{self.switches}.json", outbound_record(settings, tag, id))
        before = sum(1 for l in self.output() if l == "Started|")
        self.command("switch " + path)
        self.started(before + 1)

    def ping(self, lines):
        """Pings (tag, settings) pairs; returns {tag: delay} once every tag
        has answered."""
        paths = []
        for i, (tag, settings) in enumerate(lines):
            paths.append(self._write(f"ping-{tag}-{i}.json", outbound_record(settings, tag, 100 + i)))
        self.command("ping " + " ".join(paths))
        result = {}
        for tag, _ in lines:
            line = self.wait_line(r"Ping tag:" + re.escape(tag) + r",delay:-?\d+\|", 1, 30)[-1]
            result[tag] = int(line.rsplit(":", 1)[1].rstrip("|"))
        return result

    def counts(self):
        """The engine's internal counts ("counts" command): {name: int}, lwIP's
        control blocks under lwip_..., the tun's packet counters under tun_..."""
        before = sum(1 for l in self.output() if l.startswith("Counts "))
        self.command("counts")
        line = self.wait_line(r"Counts \S*\|", before + 1, 15)[-1]
        pairs = (p.split(":") for p in line[len("Counts "):-1].split(",") if p)
        return {k: int(v) for k, v in pairs}

    def alive(self):
        return self.proc.poll() is None

    def fds(self):
        return fd_count(self.pid)

    def rss_kib(self):
        return rss_kib(self.pid)

    def threads(self):
        return thread_count(self.pid)

    def stop(self, limit=10):
        """SIGINT, as Ctrl-C: the driver stops the engine and exits 0."""
        os.kill(self.pid, signal.SIGINT)
        rc = self.proc.wait(timeout=limit)
        check(rc == 0, f"engine exited with {rc}")
        self.wait_line(r"Terminal\|", 1, 1)


# ---------------------------------------------------------------- origins

class Origin:
    """nginx on 127.0.0.1 serving fixed files, plus an upload sink that answers
    every POST/PUT body with "<sha256> <length>"."""

    def __init__(self, procs, host="127.0.0.1", files=None):
        self.host = host
        self.root = os.path.join(procs.workdir, "www-" + host)
        os.makedirs(self.root)
        os.chmod(procs.workdir, 0o755)
        os.chmod(self.root, 0o755)
        self.digests = {}
        for name, size in (files or {}).items():
            self.digests[name] = write_random_file(os.path.join(self.root, name), size)
        with open(os.path.join(self.root, "hello"), "w") as f:
            f.write("hello\n")
        self.port = free_port(host=host)
        conf = os.path.join(procs.workdir, f"nginx-{host}.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off; master_process off; worker_processes 1;
pid {procs.workdir}/nginx-{host}.pid; error_log {procs.workdir}/nginx-{host}.err;
events {{ worker_connections 4096; }}
http {{
  access_log {procs.workdir}/nginx-{host}.access;
  sendfile on; keepalive_requests 100000;
  server {{
    listen {host}:{self.port};
    root {self.root};
    location = /addr {{ return 200 "$remote_addr\\n"; }}
    location = /generate_204 {{ return 204; }}
  }}
}}
""")
        procs.start(f"nginx-{host}", ["/usr/sbin/nginx", "-p", procs.workdir, "-c", conf])
        wait_tcp(self.port, host)
        self.sink = UploadSink(host)

    def url(self, path):
        return f"http://{self.host}:{self.port}/{path}"

    def close(self):
        self.sink.close()


def write_random_file(path, size):
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 1 << 20))
            f.write(chunk)
            digest.update(chunk)
            left -= len(chunk)
    os.chmod(path, 0o644)
    return digest.hexdigest()


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


class _SinkHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _take(self):
        digest = hashlib.sha256()
        total = 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                left = size
                while left:
                    chunk = self.rfile.read(min(left, 1 << 16))
                    if not chunk:
                        raise ConnectionError("body cut short")
                    digest.update(chunk)
                    left -= len(chunk)
                    total += len(chunk)
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left:
                chunk = self.rfile.read(min(left, 1 << 16))
                if not chunk:
                    raise ConnectionError("body cut short")
                digest.update(chunk)
                left -= len(chunk)
                total += len(chunk)
        body = f"{digest.hexdigest()} {total}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = _take
    do_PUT = _take

    def log_message(self, *args):
        pass


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024


class _BackgroundHttp:
    """An HTTP server of this process, served by a thread of its own."""

    def __init__(self, address, handler):
        self.server = _ThreadingServer(address, handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class UploadSink(_BackgroundHttp):
    def __init__(self, host="127.0.0.1"):
        super().__init__((host, 0), _SinkHandler)

    def url(self):
        return f"http://{self.server.server_address[0]}:{self.port}/upload"


class UdpEcho:
    """Sends every datagram back to where it came from."""

    def __init__(self, host="127.0.0.1", family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self._stop = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received += 1
            self.on_datagram(peer)
            self.sock.sendto(data, peer)

    def on_datagram(self, peer):
        """Called for every datagram before it is sent back."""

    def close(self):
        self._stop = True
        self.sock.close()


class PingTarget(_BackgroundHttp):
    """The latency probe's HTTP endpoint: answers every request with 204."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(204)
                self.end_headers()

            do_HEAD = do_GET

            def log_message(self, *args):
                pass

        super().__init__(PING_ENDPOINT, Handler)


def socket_owners(local, remote):
    """Command names of the processes holding the TCP socket from `local` to
    `remote` ((ip, port) pairs) in this namespace."""
    def hexaddr(addr):
        return socket.inet_aton(addr[0])[::-1].hex().upper() + ":" + "%04X" % addr[1]

    want_local, want_remote = hexaddr(local), hexaddr(remote)
    inode = None
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want_local and fields[2] == want_remote:
                inode = fields[9]
                break
    if inode is None:
        return set()
    target = f"socket:[{inode}]"
    owners = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue  # the process ended
        for fd in fds:
            # A busy process closes other descriptors while we look: one
            # that went away says nothing about the rest.
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") != target:
                    continue
                with open(f"/proc/{pid}/comm") as f:
                    owners.add(f.read().strip())
            except OSError:
                continue
            break
    return owners


class WhoServer(_BackgroundHttp):
    """An HTTP origin that answers every GET with the command names of the
    processes that opened the connection (comma-separated, sorted): it shows
    which program dialled it, e.g. the line's server rather than the engine."""

    def __init__(self, host="127.0.0.1"):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                owners = socket_owners(self.client_address, self.server.server_address)
                body = (",".join(sorted(owners)) + "\n").encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__((host, 0), Handler)

    def url(self):
        return f"http://{self.server.server_address[0]}:{self.port}/who"


# ---------------------------------------------------------------- clients

def curl(args, limit=120, output=None):
    """Runs curl; returns (exit code, body bytes or None, stderr text)."""
    argv = ["curl", "-sS", "--max-time", str(limit)] + list(args)
    if output:
        argv += ["-o", output]
    r = subprocess.run(argv, capture_output=True, timeout=limit + 30)
    return r.returncode, (None if output else r.stdout), r.stderr.decode(errors="replace")


def via(front):
    """curl arguments for going through one of the engine's ports."""
    return {
        "socks5h": ["--socks5-hostname", f"127.0.0.1:{SOCKS_PORT}"],
        "socks5": ["--socks5", f"127.0.0.1:{SOCKS_PORT}"],
        "socks4": ["--socks4", f"127.0.0.1:{SOCKS_PORT}"],
        "socks4a": ["--socks4a", f"127.0.0.1:{SOCKS_PORT}"],
        "http": ["-x", f"http://127.0.0.1:{HTTP_PORT}"],
        "connect": ["-p", "-x", f"http://127.0.0.1:{HTTP_PORT}"],
    }[front]


def socks5_connect_reply(host, port, limit=10):
    """The reply code of a SOCKS5 CONNECT to an IPv4 target on the engine."""
    with socket.create_connection(("127.0.0.1", SOCKS_PORT), timeout=limit) as s:
        s.sendall(b"\x05\x01\x00")
        check(s.recv(2) == b"\x05\x00", "socks5 greeting refused")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port))
        reply = s.recv(10)
        check(len(reply) >= 2 and reply[0] == 5, f"socks5 reply {reply!r}")
        return reply[1]


class Socks5Udp:
    """A small SOCKS5 UDP client: one UDP ASSOCIATE on the engine's SOCKS port
    and datagrams with the SOCKS5 UDP header."""

    def __init__(self, port=SOCKS_PORT, limit=5.0):
        self.control = socket.create_connection(("127.0.0.1", port), timeout=limit)
        self.control.sendall(b"\x05\x01\x00")
        check(self._exact(2) == b"\x05\x00", "socks5 greeting refused")
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(limit)
        host, lport = self.sock.getsockname()
        self.control.sendall(b"\x05\x03\x00\x01" + socket.inet_aton(host) + struct.pack("!H", lport))
        head = self._exact(4)
        check(head[:2] == b"\x05\x00", f"udp associate refused: {head!r}")
        check(head[3] == 1, f"relay address type {head[3]}")
        addr = socket.inet_ntoa(self._exact(4))
        rport = struct.unpack("!H", self._exact(2))[0]
        self.relay = (addr, rport)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.control.recv(n - len(data))
            if not chunk:
                raise Failure("socks5 control connection closed")
            data += chunk
        return data

    @staticmethod
    def header(host, port):
        try:
            return b"\x00\x00\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port)
        except OSError:
            name = host.encode()
            return b"\x00\x00\x00\x03" + bytes([len(name)]) + name + struct.pack("!H", port)

    def send(self, host, port, payload):
        self.sock.sendto(self.header(host, port) + payload, self.relay)

    def recv(self):
        """(header bytes, payload) of the next datagram, or None on time-out."""
        try:
            data, src = self.sock.recvfrom(65535)
        except socket.timeout:
            return None
        check(src == self.relay, f"datagram from {src}, not the relay {self.relay}")
        check(data[:3] == b"\x00\x00\x00", f"reply header {data[:3]!r}")
        atyp = data[3]
        size = {1: 4 + 6, 4: 4 + 18}.get(atyp)
        if atyp == 3:
            size = 4 + 1 + data[4] + 2
        check(size is not None, f"reply address type {atyp}")
        return data[:size], data[size:]

    def round_trip(self, host, port, payload):
        self.send(host, port, payload)
        reply = self.recv()
        check(reply is not None, f"no reply from {host}:{port} through the relay")
        return reply

    def close(self):
        self.sock.close()
        self.control.close()


def parallel(n, fn):
    """Runs fn(i) for i in range(n) on n threads; returns the results in order
    (re-raising the first failure)."""
    results = [None] * n
    errors = []

    def run(i):
        try:
            results[i] = fn(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    if errors:
        raise errors[0]
    return results


# ---------------------------------------------------------------- lines

class TestCa:
    """A CA made at run time (ca.pem) and a server certificate it signed for
    localhost and 127.0.0.1 (cert.pem, key.pem), all in `dir`."""

    def __init__(self, dir):
        os.makedirs(dir, exist_ok=True)
        ext = os.path.join(dir, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for argv in (["openssl", "req", "-x509"] + key + ["-days", "2", "-subj", "/CN=zorvik-interop-ca",
                                                          "-keyout", "ca.key", "-out", "ca.pem"],
                     ["openssl", "req"] + key + ["-subj", "/CN=localhost", "-keyout", "key.pem",
                                                 "-out", "csr.pem"],
                     ["openssl", "x509", "-req", "-in", "csr.pem", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", "cert.pem"]):
            subprocess.run(argv, cwd=dir, check=True, capture_output=True, timeout=30)
        self.ca = os.path.join(dir, "ca.pem")
        self.cert = os.path.join(dir, "cert.pem")
        self.key = os.path.join(dir, "key.pem")


class LineSettings(dict):
    """A line's plain settings (what the engine's outbound record carries),
    plus the server processes behind it: `procs` (outermost first), `port`
    (where the line's stream goes), `log()` (the servers' logs)."""

    def __init__(self, settings, kind, procs, port, logs):
        super().__init__(settings)
        self.kind = kind
        self.procs = procs
        self.port = port
        self._logs = logs

    def log(self):
        return "".join(self._logs[0].log_text(name) for name in self._logs[1])


def wait_log(c, name, pattern, limit=10.0):
    """The first match of `pattern` in process `name`'s log, waited for."""
    rx = re.compile(pattern)
    until = time.monotonic() + limit
    while time.monotonic() < until:
        m = rx.search(c.procs.log_text(name))
        if m:
            return m
        time.sleep(0.02)
    raise Failure(f"{name}: no {pattern!r} in its log after {limit} s: "
                  f"{c.procs.log_text(name)[-2000:]}")


def _tcp(port):
    return {"type": "tcp", "addr": f"127.0.0.1:{port}"}


def _tls(port):
    return {"type": "tls", "sni": "localhost", "inner": _tcp(port)}


def _line(c, kind, stream, procs, port, names, datagram=None):
    settings = {"stream": stream}
    if datagram is not None:
        settings["datagram"] = datagram
    return LineSettings(settings, kind, procs, port, (c.procs, names))


def line_ss(c, method="aes-256-gcm", password="zorvik-ss-password", obfs=False, udp=True):
    """Debian's ss-server (TCP and UDP relay); with `obfs`, simple-obfs's
    obfs-server in HTTP mode in front of it (the line then has no UDP half)."""
    port = free_port()
    name = f"ss-server-{port}"
    server = c.procs.start(name, ["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password,
                                  "-m", method, "-u", "-t", "120"])
    wait_tcp(port)
    procs, names, entry = [server], [name], port
    if obfs:
        entry = free_port()
        oname = f"obfs-server-{entry}"
        procs.insert(0, c.procs.start(oname, ["obfs-server", "-s", "127.0.0.1", "-p", str(entry),
                                              "-r", f"127.0.0.1:{port}", "--obfs", "http"]))
        names.insert(0, oname)
        wait_tcp(entry)
    relay = ({"host": "www.example.com", "url": "/", "inner": _tcp(entry)} if obfs else _tcp(entry))
    stream = {"type": "shadowsocks", "method": method, "password": password, "relay": relay}
    datagram = None
    if udp and not obfs:
        datagram = {"addr": f"127.0.0.1:{port}", "type": "shadowsocks", "method": method,
                    "password": password, "inner": {"type": "udp"}}
    return _line(c, "ss-obfs" if obfs else "ss", stream, procs, entry, names, datagram)


def line_ss2022(c, method="2022-blake3-aes-256-gcm", udp=True):
    """The Go Shadowsocks 2022 peer (program "ss2022") relaying to the
    requested targets, TCP and UDP."""
    size = 16 if method == "2022-blake3-aes-128-gcm" else 32
    key = base64.b64encode(os.urandom(size)).decode()
    name = f"ss2022-{len(c.procs.procs)}"
    proc = c.procs.start(name, [c.program("ss2022"), "-method", method, "-key", key, "-relay"])
    m = wait_log(c, name, r"LISTEN (\d+) (\d+)\n")
    port, uport = int(m.group(1)), int(m.group(2))
    stream = {"type": "shadowsocks", "method": method, "password": key, "relay": _tcp(port)}
    datagram = None
    if udp:
        datagram = {"addr": f"127.0.0.1:{uport}", "type": "shadowsocks", "method": method,
                    "password": key, "inner": {"type": "udp"}}
    line = _line(c, "ss2022", stream, [proc], port, [name], datagram)
    line.udp_port = uport
    return line


VLESS_UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"


def line_vless(c, tls=False, uuid=VLESS_UUID):
    """v2ray with one VLESS inbound, over plain TCP or over TLS with the
    case's test CA (the engine then trusts that CA)."""
    port = free_port()
    stream_settings = {"network": "tcp"}
    if tls:
        ca = c.test_ca()
        stream_settings = {"network": "tcp", "security": "tls",
                           "tlsSettings": {"certificates": [{"certificateFile": ca.cert,
                                                             "keyFile": ca.key}]}}
    config = {"log": {"loglevel": "warning"},
              "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "vless",
                            "settings": {"clients": [{"id": uuid}], "decryption": "none"},
                            "streamSettings": stream_settings}],
              "outbounds": [{"protocol": "freedom"}]}
    path = os.path.join(c.workdir, f"v2ray-{port}.json")
    with open(path, "w") as f:
        json.dump(config, f)
    name = f"v2ray-{port}"
    proc = c.procs.start(name, ["v2ray", "-config", path])
    wait_tcp(port)
    stream = {"type": "vless", "uuid": uuid, "relay": _tls(port) if tls else _tcp(port)}
    return _line(c, "vless-tls" if tls else "vless", stream, [proc], port, [name])


XHTTP_PSK = "zorvik-xhttp-psk"


def _h3(port):
    return {"type": "tls", "sni": "localhost", "alpn": ["h3"],
            "inner": {"type": "udp", "addr": f"127.0.0.1:{port}"}}


def kelmor_gateway(c):
    """The Go Kelmor gateway (program "kelmor") handing the tunnel's inner
    packets to a TUN device kz0 at 10.0.0.1 in the case's namespace, so the
    kernel answers for the far end; one user alice. Returns the Kelmor leaf
    settings without its addr."""
    name = f"kelmor-{len(c.procs.procs)}"
    c.procs.start(name, [c.program("kelmor"), "-tag", os.environ["ZORVIK_KELMOR_TAG"],
                         "-tun", "kz0", "-user", "alice:secret:salt1"])
    port = int(wait_log(c, name, r"LISTEN (\d+)\n").group(1))
    return {"type": "kelmor", "server": f"127.0.0.1:{port}", "username": "alice",
            "password": "secret", "salt": "salt1", "encrypt": "aes"}


def line_vless_xhttp(c, mode=None, xmux=None, split=False, h3=False, kelmor=None):
    """VLESS over XHTTP: the Go XHTTP server (program "xhttp") over TLS with
    the case's test CA checks every request and hands each joined stream to
    v2ray's VLESS inbound on plain TCP. With `split` the download side is a
    connection of its own (same server, its own TLS session). With `h3` the
    server speaks HTTP/3 over QUIC on its UDP port and the line dials it there.
    With `kelmor` (the settings of `kelmor_gateway`) the server listens on the
    gateway's TUN address and the line reaches it through the Kelmor tunnel."""
    vport = free_port()
    config = {"log": {"loglevel": "warning"},
              "inbounds": [{"listen": "127.0.0.1", "port": vport, "protocol": "vless",
                            "settings": {"clients": [{"id": VLESS_UUID}], "decryption": "none"},
                            "streamSettings": {"network": "tcp"}}],
              "outbounds": [{"protocol": "freedom"}]}
    path = os.path.join(c.workdir, f"v2ray-{vport}.json")
    with open(path, "w") as f:
        json.dump(config, f)
    vname = f"v2ray-{vport}"
    v2ray = c.procs.start(vname, ["v2ray", "-config", path])
    wait_tcp(vport)
    ca = c.test_ca()
    name = f"xhttp-{len(c.procs.procs)}"
    proc = c.procs.start(name, [c.program("xhttp"), "-cert", ca.cert, "-key", ca.key,
                                "-path", "/zx/", "-psk", XHTTP_PSK,
                                "-context", os.environ["ZORVIK_PROOF_CONTEXT"],
                                "-forward", f"127.0.0.1:{vport}"] + (["-h3"] if h3 else []) +
                         (["-addr", "10.0.0.1:0"] if kelmor else []))
    port = int(wait_log(c, name, r"LISTEN (\d+)\n").group(1))
    inner = _h3 if h3 else _tls
    if kelmor:
        def inner(port):
            return {"type": "tls", "sni": "localhost", "alpn": ["h3"],
                    "inner": dict(kelmor, addr=f"10.0.0.1:{port}")}
    relay = {"type": "xhttp", "path": "zx", "host": "localhost", "psk": XHTTP_PSK,
             "inner": inner(port)}
    if mode is not None:
        relay["mode"] = mode
    if xmux is not None:
        relay["xmux"] = xmux
    if split:
        relay["download"] = {"addr": f"127.0.0.1:{port}", "host": "localhost",
                             "inner": inner(port)}
    stream = {"type": "vless", "uuid": VLESS_UUID, "relay": relay}
    line = _line(c, "vless-xhttp", stream, [proc, v2ray], port, [name, vname])
    line.fail_marker = "FAIL "
    if mode == "packet-up":
        line.linger = 100.0
    return line


def line_danted(c, udp=True):
    """Dante's sockd, no authentication, CONNECT and UDP ASSOCIATE."""
    port = free_port()
    log_path = os.path.join(c.workdir, f"danted-{port}.log")
    conf = os.path.join(c.workdir, f"danted-{port}.conf")
    with open(conf, "w") as f:
        f.write(f"logoutput: {log_path}\n"
                f"internal: 127.0.0.1 port = {port}\n"
                "external: 127.0.0.1\n"
                "clientmethod: none\n"
                "socksmethod: none\n"
                "user.privileged: root\n"
                "user.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
                "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n")
    name = f"danted-{port}"
    proc = c.procs.start(name, ["danted", "-f", conf, "-N", "1",
                                "-p", os.path.join(c.workdir, f"danted-{port}.pid")])
    wait_tcp(port)
    stream = {"type": "socks5", "relay": _tcp(port)}
    datagram = None
    if udp:
        datagram = {"addr": f"127.0.0.1:{port}", "type": "socks5", "inner": {"type": "udp"}}
    return _line(c, "danted", stream, [proc], port, [name], datagram)


def line_socks5_quic(c):
    """The Go SOCKS5-over-QUIC peer (program "socks5quic") with the case's
    test CA: a SOCKS5 line over TLS, whose UDP the engine carries as QUIC
    DATAGRAM frames to the same address ("socks5-quic-udp"); the peer relays
    each datagram over UDP. The line's TCP side has no server."""
    ca = c.test_ca()
    name = f"socks5quic-{len(c.procs.procs)}"
    proc = c.procs.start(name, [c.program("socks5quic"), "-cert", ca.cert, "-key", ca.key])
    port = int(wait_log(c, name, r"LISTEN (\d+)\n").group(1))
    stream = {"type": "socks5", "relay": _tls(port)}
    datagram = {"addr": f"127.0.0.1:{port}", "type": "socks5", "inner": {"type": "udp"}}
    line = _line(c, "socks5-quic", stream, [proc], port, [name], datagram)
    line.fail_marker = "FAIL "
    return line


def unbound(c, records):
    """unbound on 127.0.0.1 serving the zone "test." from `records`,
    refusing every other name; returns its port."""
    port = free_port(socket.SOCK_DGRAM)
    conf = os.path.join(c.workdir, "unbound.conf")
    with open(conf, "w") as f:
        f.write("server:\n  verbosity: 1\n  do-daemonize: no\n  use-syslog: no\n"
                '  username: ""\n  chroot: ""\n  pidfile: ""\n'
                f'  directory: "{c.workdir}"\n  num-threads: 1\n  do-ip6: no\n'
                f"  interface: 127.0.0.1@{port}\n  access-control: 127.0.0.0/8 allow\n"
                '  local-zone: "." refuse\n  local-zone: "test." static\n')
        for r in records:
            f.write(f'  local-data: "{r}"\n')
        f.write("remote-control:\n  control-enable: no\n")
    c.procs.start("unbound", ["unbound", "-d", "-c", conf])
    wait_tcp(port)
    return port


def line_microsocks(c, user=None, password=None):
    """microsocks (TCP only), optionally with a user name and password."""
    port = free_port()
    argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if user is not None:
        argv += ["-u", user, "-P", password]
    name = f"microsocks-{port}"
    proc = c.procs.start(name, argv)
    wait_tcp(port)
    stream = {"type": "socks5", "relay": _tcp(port)}
    if user is not None:
        stream["auth"] = {"user_name": user, "password": password}
    return _line(c, "microsocks", stream, [proc], port, [name])


ANYTLS_DEFAULT_SCHEME = ("stop=10\n    0=22-58\n    1=180-460\n    2=480-1050,c,200-580,c,400-880\n"
                         "    3=42-130\n    4=320-1100,c,180-540\n    5=78-240\n"
                         "    6=400-960,c,260-720\n    7=60-180\n    8=380-1080\n    9=70-220")


def line_anytls(c, password="zorvik-anytls-password"):
    """The Go AnyTLS peer (program "anytls") over TLS with the case's test CA,
    relaying to the requested targets."""
    ca = c.test_ca()
    scheme = os.path.join(c.workdir, "anytls-scheme.txt")
    with open(scheme, "w") as f:
        f.write(ANYTLS_DEFAULT_SCHEME)
    name = f"anytls-{len(c.procs.procs)}"
    proc = c.procs.start(name, [c.program("anytls"), "-cert", ca.cert, "-key", ca.key,
                                "-password", password, "-scheme", scheme])
    port = int(wait_log(c, name, r"LISTEN (\d+)\n").group(1))
    stream = {"type": "anytls", "password": password, "relay": _tls(port)}
    return _line(c, "anytls", stream, [proc], port, [name])


def tls_handshake_server(c, tls12=False):
    """A real TLS server with the case's test CA certificate, for ShadowTLS
    handshakes: openssl s_server in TLS 1.3, or nginx in TLS 1.2 only. Returns
    (process, name, port)."""
    ca = c.test_ca()
    port = free_port()
    if tls12:
        name = f"nginx-tls12-{port}"
        conf = os.path.join(c.workdir, f"{name}.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off; master_process off; worker_processes 1;
pid {c.workdir}/{name}.pid; error_log {c.workdir}/{name}.err;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {ca.cert}; ssl_certificate_key {ca.key};
    ssl_protocols TLSv1.2;
    return 204;
  }}
}}
""")
        proc = c.procs.start(name, ["/usr/sbin/nginx", "-p", c.workdir, "-c", conf])
    else:
        name = f"s_server-{port}"
        proc = c.procs.start(name, ["openssl", "s_server", "-tls1_3", "-accept", f"127.0.0.1:{port}",
                                    "-cert", ca.cert, "-key", ca.key, "-www", "-quiet"],
                             stdin=subprocess.DEVNULL)
    wait_tcp(port)
    return proc, name, port


def line_ss_shadowtls(c, version, method="aes-256-gcm", password="zorvik-ss-password",
                      stls_password="zorvik-shadowtls-password"):
    """Shadowsocks over ShadowTLS: the Go ShadowTLS peer (program "shadowtls")
    relaying the handshake to openssl s_server in TLS 1.3 (v3) or to nginx in
    TLS 1.2 (v2), and the data to Debian's ss-server."""
    port = free_port()
    ss_name = f"ss-server-{port}"
    ss = c.procs.start(ss_name, ["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password,
                                 "-m", method, "-t", "120"])
    wait_tcp(port)
    hs, hs_name, hs_port = tls_handshake_server(c, tls12=version == "v2")
    name = f"shadowtls-{len(c.procs.procs)}"
    peer = c.procs.start(name, [c.program("shadowtls"), "-version", version, "-password",
                                stls_password, "-handshake", f"127.0.0.1:{hs_port}",
                                "-data", f"127.0.0.1:{port}"])
    entry = int(wait_log(c, name, r"LISTEN (\d+)\n").group(1))
    relay = {"password": stls_password, "sni": "localhost", "inner": _tcp(entry)}
    if version == "v2":
        relay["mode"] = "v2"
    stream = {"type": "shadowsocks", "method": method, "password": password, "relay": relay}
    line = _line(c, f"ss-shadowtls-{version}", stream, [peer, hs, ss], entry,
                 [name, hs_name, ss_name])
    line.ss_port = port
    return line


SARNIX_PSK = "zorvik-sarnix-psk"
SARNIX_ROUTE = ["zorvik-hop-one", "zorvik-hop-two"]

# The REALITY test server's key pair (the client gets the public half) and
# the short id and client version it accepts.
REALITY_PRIVATE_KEY = bytes((42 + 7 * i) % 256 for i in range(32))
REALITY_SHORT_ID = "a1b2c3"
REALITY_VERSION = "1.8.24"


def x25519_public(private):
    """The X25519 public key of a 32-byte private key (RFC 7748, the
    Montgomery ladder on the base point 9)."""
    p = 2 ** 255 - 19
    k = bytearray(private)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    scalar = int.from_bytes(k, "little")
    x1, x2, z2, x3, z3, swap = 9, 1, 0, 9, 1, 0
    for t in reversed(range(255)):
        bit = (scalar >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b = (x2 + z2) % p, (x2 - z2) % p
        aa, bb = a * a % p, b * b % p
        e = (aa - bb) % p
        c_, d = (x3 + z3) % p, (x3 - z3) % p
        da, cb = d * a % p, c_ * b % p
        x3, z3 = (da + cb) ** 2 % p, x1 * (da - cb) ** 2 % p
        x2, z2 = aa * bb % p, e * (aa + 121665 * e) % p
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, p - 2, p) % p).to_bytes(32, "little")


def line_sarnix(c, proto, tls=False, shadowtls=None, reality=False,
                stls_password="zorvik-shadowtls-password", delay_ms=0):
    """A protocol's real server behind the Go multiplexing peer (program
    "sarnix": hashicorp yamux behind a wrapper that checks the handshake):
    each sub-stream the engine opens goes to v2ray's VLESS inbound
    (proto "vless"), ss-server ("ss") or danted ("socks5"). The peer serves
    TLS with the case's test CA when `tls`. With `shadowtls` ("v3" or "v2")
    the session runs over ShadowTLS: the Go ShadowTLS peer in front of the
    multiplexing peer, relaying the handshake to a real TLS server. With
    `reality` it runs over REALITY: the Go REALITY peer (program "reality")
    checks the client's proof, finishes TLS 1.3 and carries the session's
    bytes to the multiplexing peer. With `delay_ms` the peer holds every
    byte it sends to the engine that long (added latency). The
    contexts of the handshake are the build's (ZORVIK_SARNIX_IDENTITY_CONTEXT,
    ZORVIK_PROOF_CONTEXT)."""
    inner = {"vless": lambda: line_vless(c), "ss": lambda: line_ss(c, udp=False),
             "socks5": lambda: line_danted(c, udp=False)}[proto]()
    argv = [c.program("sarnix"), "-psk", SARNIX_PSK, "-route", ",".join(SARNIX_ROUTE),
            "-identity-context", os.environ["ZORVIK_SARNIX_IDENTITY_CONTEXT"],
            "-proof-context", os.environ["ZORVIK_PROOF_CONTEXT"],
            "-target", f"127.0.0.1:{inner.port}", "-window", str(1 << 20)]
    if delay_ms:
        argv += ["-delay", f"{delay_ms}ms"]
    if tls:
        ca = c.test_ca()
        argv += ["-cert", ca.cert, "-key", ca.key]
    name = f"sarnix-{len(c.procs.procs)}"
    proc = c.procs.start(name, argv)
    port = int(wait_log(c, name, r"LISTEN (\d+)\n").group(1))
    procs, names = [proc] + inner.procs, list(inner._logs[1]) + [name]
    layer = _tls(port) if tls else _tcp(port)
    if shadowtls:
        hs, hs_name, hs_port = tls_handshake_server(c, tls12=shadowtls == "v2")
        stls_name = f"shadowtls-{len(c.procs.procs)}"
        stls = c.procs.start(stls_name, [c.program("shadowtls"), "-version", shadowtls,
                                         "-password", stls_password,
                                         "-handshake", f"127.0.0.1:{hs_port}",
                                         "-data", f"127.0.0.1:{port}"])
        port = int(wait_log(c, stls_name, r"LISTEN (\d+)\n").group(1))
        layer = {"type": "shadow_tls", "password": stls_password, "sni": "localhost",
                 "inner": _tcp(port)}
        if shadowtls == "v2":
            layer["mode"] = "v2"
        procs += [stls, hs]
        names += [stls_name, hs_name]
    marker = None
    if reality:
        rname = f"reality-{len(c.procs.procs)}"
        rproc = c.procs.start(rname, [c.program("reality"),
                                      "-private-key", REALITY_PRIVATE_KEY.hex(),
                                      "-short-id", REALITY_SHORT_ID, "-version", REALITY_VERSION,
                                      "-name", "localhost", "-conns", "100000", "-concurrent",
                                      "-lifetime", "3600", "-forward", f"127.0.0.1:{port}"])
        port = int(wait_log(c, rname, r"LISTEN (\d+)\n").group(1))
        layer = {"type": "reality", "sni": "localhost",
                 "public_key": base64.b64encode(x25519_public(REALITY_PRIVATE_KEY)).decode(),
                 "short_id": REALITY_SHORT_ID, "client_version": REALITY_VERSION,
                 "inner": _tcp(port)}
        procs.append(rproc)
        names.append(rname)
        marker = "HANDSHAKE fail"  # a refused proof ends in a failed handshake
    stream = dict(inner["stream"])
    stream["relay"] = {"type": "sarnix", "psk": SARNIX_PSK, "route": SARNIX_ROUTE,
                       "inner": layer}
    line = _line(c, f"sarnix-{proto}", stream, procs, port, names)
    line.inner_port = inner.port  # the protocol server behind the peer
    if marker is not None:
        line.fail_marker = marker
        line.ok_marker = "AUTH ok"  # the REALITY server recognised the client's proof
    return line


# The line kinds by name, each a starter taking the case: for tables of cases.
LINES = {
    "ss_aes128": lambda c: line_ss(c, "aes-128-gcm"),
    "ss_aes256": lambda c: line_ss(c, "aes-256-gcm"),
    "ss_aes256_obfs": lambda c: line_ss(c, "aes-256-gcm", obfs=True),
    "ss2022_aes128": lambda c: line_ss2022(c, "2022-blake3-aes-128-gcm"),
    "ss2022_aes256": lambda c: line_ss2022(c, "2022-blake3-aes-256-gcm"),
    "ss2022_chacha20": lambda c: line_ss2022(c, "2022-blake3-chacha20-poly1305"),
    "vless_tcp": lambda c: line_vless(c),
    "vless_tls": lambda c: line_vless(c, tls=True),
    "vless_xhttp_packet_up": lambda c: line_vless_xhttp(c, "packet-up"),
    "vless_xhttp_stream_up": lambda c: line_vless_xhttp(c, "stream-up"),
    "vless_xhttp_stream_one": lambda c: line_vless_xhttp(c, "stream-one"),
    # A new connection for every stream (still through the pool's code).
    "vless_xhttp_unpooled": lambda c: line_vless_xhttp(c, "stream-one",
                                                       xmux={"max_concurrency": 0}),
    "vless_xhttp_split_packet_up": lambda c: line_vless_xhttp(c, "packet-up", split=True),
    "vless_xhttp_split_stream_up": lambda c: line_vless_xhttp(c, "stream-up", split=True),
    "vless_xhttp_h3_packet_up": lambda c: line_vless_xhttp(c, "packet-up", h3=True),
    "vless_xhttp_h3_stream_up": lambda c: line_vless_xhttp(c, "stream-up", h3=True),
    "vless_xhttp_h3_stream_one": lambda c: line_vless_xhttp(c, "stream-one", h3=True),
    "vless_xhttp_h3_split_stream_up": lambda c: line_vless_xhttp(c, "stream-up", split=True,
                                                                 h3=True),
    "vless_xhttp_h3_kelmor": lambda c: line_vless_xhttp(c, "stream-up", h3=True,
                                                        kelmor=kelmor_gateway(c)),
    "socks5_danted": lambda c: line_danted(c),
    "socks5_microsocks": lambda c: line_microsocks(c),
    "socks5_microsocks_auth": lambda c: line_microsocks(c, "zuser", "zpass"),
    "anytls": lambda c: line_anytls(c),
    "ss_shadowtls_v3": lambda c: line_ss_shadowtls(c, "v3"),
    "ss_shadowtls_v2": lambda c: line_ss_shadowtls(c, "v2"),
    "sarnix_vless_tcp": lambda c: line_sarnix(c, "vless"),
    "sarnix_vless_tls": lambda c: line_sarnix(c, "vless", tls=True),
    "sarnix_ss": lambda c: line_sarnix(c, "ss"),
    "sarnix_socks5": lambda c: line_sarnix(c, "socks5"),
    "sarnix_vless_shadowtls_v3": lambda c: line_sarnix(c, "vless", shadowtls="v3"),
    "sarnix_vless_reality": lambda c: line_sarnix(c, "vless", reality=True),
    "sarnix_ss_shadowtls_v2": lambda c: line_sarnix(c, "ss", shadowtls="v2"),
}


# ---------------------------------------------------------------- running

class Case:
    """What a case function receives: its work folder, its processes and the
    programs under test. Everything is released when the case ends."""

    def __init__(self, programs):
        self.programs = programs
        self.workdir = tempfile.mkdtemp(prefix="zorvik-interop-")
        self.procs = Processes(self.workdir)
        self._closers = []
        self.engines = []
        self.ca = None  # TestCa, made on first use by test_ca()

    def program(self, name):
        path = self.programs.get(name)
        check(path and os.path.exists(path), f"program {name} not built: {path}")
        return path

    def engine(self, rules, settings, **kw):
        """The engine driver; once the case made its test CA (`test_ca`), the
        engine trusts it, so TLS lines built by the starters below verify."""
        if self.ca is not None:
            kw.setdefault("roots", self.ca.ca)
        e = Engine(self.procs, self.program("engine"), rules, settings, **kw)
        self.engines.append(e)
        return e

    def origin(self, **kw):
        o = Origin(self.procs, **kw)
        self._closers.append(o.close)
        return o

    def udp_echo(self, **kw):
        e = UdpEcho(**kw)
        self._closers.append(e.close)
        return e

    def test_ca(self):
        """The case's test CA (made once); engines started afterwards trust it."""
        if self.ca is None:
            self.ca = TestCa(os.path.join(self.workdir, "ca"))
        return self.ca

    def who(self, **kw):
        w = WhoServer(**kw)
        self._closers.append(w.close)
        return w

    def ping_target(self):
        p = PingTarget()
        self._closers.append(p.close)
        return p

    def file(self, name):
        return os.path.join(self.workdir, name)

    def close(self, keep):
        for c in reversed(self._closers):
            with contextlib.suppress(Exception):
                c()
        self.procs.close()
        if keep:
            log(f"work folder kept: {self.workdir}")
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)


CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def main(argv=None):
    """run.py --list | run.py CASE --program NAME=PATH ..."""
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("case", nargs="?")
    p.add_argument("--list", action="store_true")
    p.add_argument("--program", action="append", default=[])
    a = p.parse_args(argv)
    if a.list:
        print(";".join(sorted(CASES)))
        return 0
    fn = CASES.get(a.case)
    if fn is None:
        print(f"no case {a.case!r}; cases: {', '.join(sorted(CASES))}", file=sys.stderr)
        return 2
    enter_namespace()
    programs = dict(kv.split("=", 1) for kv in a.program)
    c = Case(programs)
    ok = False
    try:
        fn(c)
        ok = True
    finally:
        if not ok:
            with contextlib.suppress(Exception):
                log("--- engine stderr ---\n" + c.procs.log_text("engine")[-4000:])
            for engine in c.engines:
                log("--- engine output ---\n" + "\n".join(engine.output()[-40:]))
        c.close(keep=not ok and os.environ.get("ZORVIK_INTEROP_KEEP") == "1")
    log(f"{a.case}: passed")
    return 0
