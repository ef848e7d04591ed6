"""Tunnel mode as the host runs it on Linux: the tunnel service program (with
the real engine) creates its tun device in this namespace and routes the
namespace's traffic into it; curl without any proxy settings reaches an
origin in a far namespace through the tun, the engine and ss-server there.
Stop and a killed service put routing back as it was."""

import json
import os
import queue
import signal
import socket
import subprocess
import threading
import time

from cases_tun import run
from harness import (Failure, TOKEN, case, check, child_pid, log, outbound_record, write_random_file)

FAR_NS = "zvfar"
NEAR, FAR = "192.0.2.2", "192.0.2.1"
ORIGIN = "198.51.100.5"  # beyond the default route: only the tun or the veth reach it
NEAR6, FAR6 = "2001:db8:1::2", "2001:db8:1::1"
ORIGIN6 = "2001:db8:5::5"
DNS = "10.10.0.2"
MARK = "0x7a56"


def routing():
    return "\n--\n".join(run(argv).stdout.decode() for argv in (
        ["ip", "route", "show", "table", "all"], ["ip", "rule", "show"], ["ip", "-6", "rule", "show"]))


def seal_env(record):
    """The environment record as the host hands it on: AES-256-CBC under the
    build's payload key, zero IV, base64."""
    key = os.environ.get("ZORVIK_TEST_PAYLOAD_KEY", "").encode()
    check(len(key) == 32, "ZORVIK_TEST_PAYLOAD_KEY (the build's payload key) is not set")
    out = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", "0" * 32,
                          "-base64", "-A"], input=json.dumps(record).encode(), capture_output=True,
                         check=True, timeout=10)
    return out.stdout.decode().strip()


class Far:
    """The far namespace behind a veth pair: ss-server and nginx; names
    resolve there from a hosts file of the case's own."""

    def __init__(self, c):
        self.ns = f"{FAR_NS}{os.getpid()}"
        run(["ip", "netns", "add", self.ns])
        c._closers.append(lambda: run(["ip", "netns", "del", self.ns], check_ok=False))
        # IPv6 on, without link-local addresses arriving late into the
        # routing snapshots.
        run(["sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1"])
        run(["ip", "link", "add", "uplink", "type", "veth", "peer", "name", "uplinkfar"])
        run(["ip", "link", "set", "uplinkfar", "netns", self.ns])
        for argv in (["addr", "add", f"{NEAR}/24", "dev", "uplink"],
                     ["-6", "addr", "add", f"{NEAR6}/64", "dev", "uplink", "nodad"], ["link", "set", "uplink", "up"],
                     ["route", "add", "default", "via", FAR], ["-6", "route", "add", "default", "via", FAR6]):
            run(["ip"] + argv)
        for argv in (["link", "set", "lo", "up"], ["addr", "add", f"{ORIGIN}/32", "dev", "lo"],
                     ["-6", "addr", "add", f"{ORIGIN6}/128", "dev", "lo"],
                     ["addr", "add", f"{FAR}/24", "dev", "uplinkfar"],
                     ["-6", "addr", "add", f"{FAR6}/64", "dev", "uplinkfar", "nodad"],
                     ["link", "set", "uplinkfar", "up"]):
            run(["ip", "-n", self.ns] + argv)

    def start(self, c, name, argv):
        return c.procs.start(name, ["ip", "netns", "exec", self.ns] + argv)

    def wait_tcp(self, host, port, limit=15.0):
        until = time.monotonic() + limit
        while run(["ip", "netns", "exec", self.ns, "bash", "-c",
                   f"exec 3<>/dev/tcp/{host}/{port}"], check_ok=False).returncode != 0:
            check(time.monotonic() < until, f"{host}:{port} does not listen in {self.ns}")
            time.sleep(0.05)


class Service:
    """The tunnel service program and the host's requests on its socket."""

    def __init__(self, c, program, state):
        self.c, self.program, self.state = c, program, state
        self.socket = c.file("tunnel.sock")
        self.runs = 0
        self.proc = None
        self.start_process()

    def start_process(self):
        self.runs += 1
        self.proc = self.c.procs.start(f"tunnel-service-{self.runs}", [
            self.program, "--socket", self.socket, "--state-dir", self.state])
        until = time.monotonic() + 15
        while True:
            try:
                if "version" in self.call({"call": "getVersion"}, limit=2):
                    return
            except OSError:
                pass
            check(time.monotonic() < until and self.proc.poll() is None,
                  "the tunnel service does not answer: " + self.c.procs.log_text(f"tunnel-service-{self.runs}"))
            time.sleep(0.1)

    def call(self, request, limit=30):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(limit)
            s.connect(self.socket)
            s.sendall(json.dumps(request).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)


class Host:
    """The host's tunnel manager (the probe program around it): its start,
    stop, status as its watch connection sees it, and the waiting texts."""

    def __init__(self, c, program, socket_path, files, acl):
        self.proc = c.procs.start("host", [program, "--socket", socket_path, "--env", files["env"],
                                           "--config", files["config"], "--outbound", files["outbound"],
                                           "--acl", acl], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode(errors="replace").strip())

    def command(self, text, limit=90):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()
        try:
            return self.lines.get(timeout=limit)
        except queue.Empty:
            raise Failure(f"the host did not answer {text!r}")


def curl_digest(url, extra=(), limit=180):
    r = run(["sh", "-c", f"curl -sS --noproxy '*' --max-time {limit} " + " ".join(extra)
             + f" {url} | sha256sum"], limit=limit + 30)
    return r.stdout.decode().split()[0]


@case
def tunnel_service_routes_curl_through_tun_and_line_and_puts_routing_back(c):
    far = Far(c)
    # The origin: nginx in the far namespace on an address beyond the veth.
    www = c.file("www")
    os.makedirs(www)
    os.chmod(c.workdir, 0o755)
    os.chmod(www, 0o755)
    digest = write_random_file(os.path.join(www, "big"), 64 << 20)
    port = 8080
    conf = c.file("nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1;
pid {c.workdir}/nginx.pid; error_log {c.workdir}/nginx.err;
events {{ worker_connections 1024; }}
http {{ access_log {c.workdir}/nginx.access; sendfile on;
  server {{ listen {ORIGIN}:{port}; listen [{ORIGIN6}]:{port}; root {www}; location = /addr {{ return 200 "$remote_addr\\n"; }} }} }}
""")
    far.start(c, "nginx", ["/usr/sbin/nginx", "-p", c.workdir, "-c", conf])
    far.wait_tcp(ORIGIN, port)
    # The line: ss-server in the far namespace, which resolves origin.test.
    hosts = c.file("hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n{ORIGIN} origin.test\n")
    password, method, ss_port = "zorvik-ss-password", "aes-256-gcm", 8388
    far.start(c, "ss-server", ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/hosts && shift && exec "$@"',
                               "sh", hosts, "ss-server", "-v", "-s", FAR, "-p", str(ss_port), "-k", password,
                               "-m", method, "-u", "-t", "120"])
    far.wait_tcp(FAR, ss_port)
    settings = {"stream": {"type": "shadowsocks", "method": method, "password": password,
                           "relay": {"type": "tcp", "addr": f"{FAR}:{ss_port}"}}}

    # The host's rule folder, which the service copies at its first start.
    acl = c.file("host-acl")
    os.makedirs(acl)
    with open(os.path.join(acl, "main.acl"), "w") as f:
        f.write("[Rule]\nFINAL,PROXY\n")
    with open(os.path.join(acl, "acl_manual.conf"), "w") as f:
        f.write("[Rule]\n")
    state = c.file("service-state")
    env = {"host": "https://127.0.0.1:9", "rpath": state, "token": TOKEN.decode(),
           "user": {"uid": 7, "flow": 100, "pflow": 0},
           "device": {"did": "d", "host": "h", "version": "v", "app_version": "a",
                      "app_sign": None, "platform": "linux"}}
    config = {"log": {"level": "d", "output": "c"}, "dns": {"platform": {"secure": "s", "bare": "b"}},
              "acl": {"main_rule_name": "main.acl", "manual_rule_name": "acl_manual.conf",
                      "platform_rule_name": "acl_platform.conf"}, "ctl": {"report_log": False, "proxy_mode": 1}}
    files = {"env": seal_env(env), "config": json.dumps(config), "outbound": outbound_record(settings)}
    for name in files:
        with open(c.file(name), "w") as f:
            f.write(files[name])
        files[name] = c.file(name)

    # Without the tunnel the origin is reached over the veth, from this side.
    before = routing()
    r = run(["curl", "-sS", "--noproxy", "*", "--max-time", "20", f"http://{ORIGIN}:{port}/addr"])
    check(r.stdout.decode().strip() == NEAR, f"direct: {r.stdout!r}")

    service = Service(c, c.program("tunnel_service"), state)
    host = Host(c, c.program("tunnel_host"), service.socket, files, acl)
    check(host.command("wait 1 20") == "status 1", "the host does not see the service")
    answer = host.command("start")
    check(answer in ("status 2", "status 3"), f"start: {answer}")
    answer = host.command("wait 3 30")
    check(answer == "status 3", f"the host's status: {answer}; service log:\n"
          + c.procs.log_text(f"tunnel-service-{service.runs}")[-4000:])
    check("dev zorvik0" in run(["ip", "route", "get", ORIGIN]).stdout.decode(), "not routed into the tun")
    check("dev uplink" in run(["ip", "route", "get", ORIGIN, "mark", MARK]).stdout.decode(),
          "the engine's marked sockets do not bypass the tun")
    check("Started|" in host.command("texts"), "no Started| text waiting")

    # Through the tun and the line: nginx sees ss-server's address.
    r = run(["curl", "-sS", "--noproxy", "*", "--max-time", "30", f"http://{ORIGIN}:{port}/addr"], limit=60)
    check(r.stdout.decode().strip() == ORIGIN, f"through the line nginx saw {r.stdout!r}")
    got = curl_digest(f"http://{ORIGIN}:{port}/big")
    check(got == digest, f"64 MiB through the tun: sha256 {got}, expected {digest}")

    # IPv6 goes through the tun and the line as well.
    check("dev zorvik0" in run(["ip", "-6", "route", "get", ORIGIN6]).stdout.decode(),
          "IPv6 not routed into the tun")
    r = run(["curl", "-sS", "--noproxy", "*", "--max-time", "30", f"http://[{ORIGIN6}]:{port}/addr"], limit=60)
    check(r.stdout.decode().strip() == ORIGIN6, f"IPv6 through the line nginx saw {r.stdout!r}")

    # A name: the engine's DNS gives a fake address and the line dials the name.
    out = run(["kdig", "+time=5", "+retry=1", f"@{DNS}", "origin.test"]).stdout.decode()
    check("status: NOERROR" in out and "198.18." in out, f"no fake address: {out}")
    fake = run(["kdig", "+short", "+time=5", f"@{DNS}", "origin.test"]).stdout.decode().split()[0]
    got = curl_digest(f"http://origin.test:{port}/big", ["--resolve", f"origin.test:{port}:{fake}"])
    check(got == digest, f"by name through the tun: sha256 {got}")
    ss_log = c.procs.log_text("ss-server")
    check(f"origin.test:{port}" in ss_log, f"the line did not connect by name: {ss_log[-2000:]}")

    # The user's manual rules change: the host's sync puts them, checked, into
    # the service's copy, which the engine reads at its next start.
    manual = f"[Rule]\nIP-CIDR,{ORIGIN}/32,DIRECT\n"
    with open(os.path.join(acl, "acl_manual.conf"), "w") as f:
        f.write(manual)
    check(host.command("sync") == "synced", "the manual rule file was not synced")
    copy = os.path.join(state, "acl", "acl_manual.conf")
    until = time.monotonic() + 15
    while open(copy).read() != manual:
        check(time.monotonic() < until, "the service's copy of the manual rules did not change")
        time.sleep(0.05)

    # Stop: routing as before, the origin reached directly again.
    answer = host.command("stop")
    check(answer == "status 1", f"stop: {answer}")
    # The device goes once the engine's run has let go of it; until then the
    # kernel keeps its own routes of the device (no rule leads to them).
    until = time.monotonic() + 15
    while run(["ip", "link", "show", "zorvik0"], check_ok=False).returncode == 0:
        check(time.monotonic() < until, "the tun device outlives the stop")
        time.sleep(0.05)
    after = routing()
    check(after == before, f"routing after stop:\n{after}\nbefore:\n{before}")

    # Started again, then the service is killed: its next start restores.
    check(host.command("start") in ("status 2", "status 3"), "second start")
    check(host.command("wait 3 30") == "status 3", "second start")
    check(routing() != before, "the second start routes nothing")
    # Through the tun still, but now direct by the synced manual rule: the
    # engine dials from this side.
    r = run(["curl", "-sS", "--noproxy", "*", "--max-time", "30", f"http://{ORIGIN}:{port}/addr"], limit=60)
    check(r.stdout.decode().strip() == NEAR, f"after the sync nginx saw {r.stdout!r}")
    os.kill(child_pid(service.proc), signal.SIGKILL)
    service.proc.wait(timeout=30)
    log("service killed; routing left:\n" + routing())
    check(host.command("wait 0 20") == "status 0", "the host still sees a service")
    service.start_process()
    check(host.command("wait 1 20") == "status 1", "the host does not see the restarted service")
    after = routing()
    check(after == before, f"routing after the next start:\n{after}\nbefore:\n{before}")
    r = run(["curl", "-sS", "--noproxy", "*", "--max-time", "20", f"http://{ORIGIN}:{port}/addr"])
    check(r.stdout.decode().strip() == NEAR, f"direct after the restore: {r.stdout!r}")
    r = run(["curl", "-sS", "--noproxy", "*", "--max-time", "20", f"http://[{ORIGIN6}]:{port}/addr"])
    check(r.stdout.decode().strip() == NEAR6, f"IPv6 direct after the restore: {r.stdout!r}")
