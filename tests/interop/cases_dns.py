"""The local DNS server on 1053 with the engine running: curl resolving
through it reaches a name's origin through the line, and lookups of the
proxy strategy go through the line to the remote name server."""

import subprocess
import time

from harness import Failure, case, check, line_ss, unbound

ORIGIN_HOST = "127.0.0.5"


def kdig(args, limit=20):
    r = subprocess.run(["kdig", "+time=5", "+retry=1"] + args, capture_output=True,
                       timeout=limit + 10)
    return r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def wait_dns(port, name, limit=10.0):
    """Waits until 127.0.0.1:port answers a query for `name`."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if "status: NOERROR" in kdig(["@127.0.0.1", "-p", str(port), "+time=1", name], limit=5):
            return
        time.sleep(0.1)
    raise Failure(f"nothing answers DNS on port {port}")


@case
def dns_curl_resolves_through_the_engine_and_reaches_the_origin_over_the_line(c):
    who = c.who(host=ORIGIN_HOST)
    upstream = unbound(c, [f"origin.test. 300 IN A {ORIGIN_HOST}"])
    line = line_ss(c)
    engine = c.engine([f"IP-CIDR,{ORIGIN_HOST}/32,PROXY", "FINAL,DIRECT"], line,
                      local_dns={"strategy": "direct", "direct_dns": f"127.0.0.1:{upstream}"})
    engine.started()
    # The system resolver asks port 53: a relay to the engine's 1053 stands
    # in for it, and curl runs with a resolv.conf naming it (in a mount
    # namespace of its own, so the machine's file is untouched).
    c.procs.start("socat-dns", ["socat", "UDP4-RECVFROM:53,bind=127.0.0.1,fork",
                                "UDP4-SENDTO:127.0.0.1:1053"])
    wait_dns(53, "origin.test")
    resolv = c.file("resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n")
    url = f"http://origin.test:{who.port}/who"
    r = subprocess.run(
        ["unshare", "-m", "sh", "-c",
         'mount --bind "$1" /etc/resolv.conf && exec curl -sS --max-time 20 --socks5 '
         '127.0.0.1:1086 "$2"', "sh", resolv, url],
        capture_output=True, timeout=60)
    body = r.stdout.decode(errors="replace")
    check(r.returncode == 0, f"curl failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
    # The name came from the engine's DNS, and the line's server dialled it.
    check(body.strip() == "ss-server", f"origin dialled by {body!r}, expected ss-server")


@case
def dns_proxy_strategy_asks_the_remote_server_through_the_line(c):
    upstream = unbound(c, ["origin.test. 300 IN A 10.7.7.7", "mail.test. 300 IN MX 5 mx.test."])
    line = line_ss(c)
    engine = c.engine(["FINAL,PROXY"], line,
                      local_dns={"strategy": "proxy", "proxy_dns": f"127.0.0.1:{upstream}"})
    engine.started()
    at = ["@127.0.0.1", "-p", "1053"]
    out = kdig(at + ["origin.test"])
    check("status: NOERROR" in out and "10.7.7.7" in out, out)
    out = kdig(at + ["mail.test", "MX"])
    check("status: NOERROR" in out and "mx.test." in out, out)
    out = kdig(at + ["nosuch.test"])
    check("status: NXDOMAIN" in out, out)
    out = kdig(at + ["+norecurse", "origin.test"])
    check("status: NOTIMP" in out and "origin.test." in out, out)
    # The line's server carried the lookups: once it is gone, the server
    # says SERVFAIL at once instead of leaving the client to time out.
    for p in line.procs:
        c.procs.kill(p)
    out = kdig(at + ["+time=15", "origin.test"], limit=30)
    check("status: SERVFAIL" in out, out)
