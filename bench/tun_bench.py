#!/usr/bin/env python3
"""Benchmark of the tun inbound: iperf3 and new TCP connections through the
engine's tun device, side by side in one run with the kernel's own routing
between the same two network namespaces (a veth pair).

    bench/tun_bench.py [--engine build/release/ffi/zorvik-engine] [--duration 5] [--rounds 3]
                       [--only tcp1,tcp8,udp,connect] [--perf DIR] [--line]

It re-executes itself in a network namespace of its own (`unshare -n`; the
engine's ports are fixed) and prints a Markdown table
(metric | tun | kernel | target); with several rounds each cell is the median
of the rounds, tun and kernel measured back to back in every round so both see
the same load. `--perf DIR` records `perf record` (DWARF call graphs) of the engine during each
tun measurement into DIR/<metric>-<round>.data. Not run by the test command: the figures
depend on the machine and its load. Run as root.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))

import harness  # noqa: E402
from cases_tun import ORIGIN, Clients, TUN, line_ss_with_hosts, origin_address, run  # noqa: E402
from harness import free_port, wait_tcp  # noqa: E402

NETNS_FLAG = "ZORVIK_TUN_BENCH_NETNS"
KERNEL_LOCAL, KERNEL_CLIENT = "10.20.0.2", "10.20.0.1"

CONNECT_SCRIPT = """
import socket, sys, time
host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
ok = resets = 0
until = time.monotonic() + seconds
while time.monotonic() < until:
    try:
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(b"GET /hello HTTP/1.0\\r\\n\\r\\n")
        while s.recv(4096):
            pass
        s.close()
        ok += 1
    except ConnectionResetError:
        resets += 1
print(ok, resets)
"""


def iperf(clients, host, port, duration, extra):
    r = clients.run(["iperf3", "-c", host, "-p", str(port), "-t", str(duration), "-J"] + extra,
                    limit=duration + 60)
    return json.loads(r.stdout.decode())


def tcp_rate(clients, host, port, duration, streams):
    out = iperf(clients, host, port, duration, ["-P", str(streams)])
    return out["end"]["sum_received"]["bits_per_second"] / 1e6


def device_drops(clients):
    """Packets the clients' kernel could not queue to the engine's tun device."""
    out = clients.run(["ip", "-s", "-j", "link", "show", TUN]).stdout.decode()
    return json.loads(out)[0]["stats64"]["tx"]["dropped"]


def device_queue(clients):
    """The length of the system's packet queue for the tun device."""
    out = clients.run(["ip", "-j", "link", "show", TUN]).stdout.decode()
    return json.loads(out)[0].get("txqlen")


# The engine's counters of the places where a datagram can go missing on its way through.
LOSS_COUNTERS = ("tun_packets_in", "tun_input_dropped", "tun_datagrams_dropped",
                 "tun_udp_dropped")


def udp_rate(clients, engine, host, port, duration):
    before, counts = device_drops(clients), engine.counts()
    out = iperf(clients, host, port, duration, ["-u", "-b", "60M", "-l", "120", "-w", "4M"])
    s = out["end"]["sum"]
    if host == ORIGIN:
        after = engine.counts()
        engine_side = ", ".join(f"{k[4:]} {after.get(k, 0) - counts.get(k, 0)}"
                                for k in LOSS_COUNTERS)
        print(f"UDP through the tun: {s['lost_packets']} of {s['packets']} packets lost; "
              f"{device_drops(clients) - before} dropped at the device (the engine read too "
              f"slowly; its queue holds {device_queue(clients)}); engine: {engine_side}",
              file=sys.stderr)
    return s["packets"] / s["seconds"], s["lost_percent"]


def connect_rate(clients, c, host, port, duration, workers=4):
    path = c.file("connect.py")
    with open(path, "w") as f:
        f.write(CONNECT_SCRIPT)
    procs = [subprocess.Popen(["ip", "netns", "exec", clients.ns, "python3", path, host,
                               str(port), str(duration)], stdout=subprocess.PIPE)
             for _ in range(workers)]
    ok = resets = 0
    for p in procs:
        a, b = p.communicate(timeout=duration + 60)[0].decode().split()
        ok, resets = ok + int(a), resets + int(b)
    return ok / duration, resets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", default=os.path.join(ROOT, "build/release/ffi/zorvik-engine"))
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--only", default="tcp1,tcp8,udp,connect",
                    help="comma-separated metrics: tcp1, tcp8, udp, connect")
    ap.add_argument("--perf", help="folder for perf recordings of the engine")
    ap.add_argument("--line", action="store_true",
                    help="route the tun's traffic through the Shadowsocks line instead of direct")
    args = ap.parse_args()
    if os.environ.get(NETNS_FLAG) != "1":
        os.execvp("unshare", ["unshare", "-n", "env", f"{NETNS_FLAG}=1", sys.executable]
                  + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    c = harness.Case({"engine": os.path.abspath(args.engine)})
    try:
        origin_address()
        origin = c.origin(host=ORIGIN)
        port = free_port()
        c.procs.start("iperf3", ["iperf3", "-s", "-p", str(port)])
        wait_tcp(port)
        line = line_ss_with_hosts(c, {})
        # The tun inbound alone by default: the origin is routed direct (a FINAL rule has no
        # effect of its own, the routing mode decides what matches no rule). With --line
        # everything goes through the Shadowsocks line (ss-server on this machine).
        rules = ["FINAL,PROXY"] if args.line else [f"IP-CIDR,{ORIGIN}/32,DIRECT", "FINAL,PROXY"]
        engine = c.engine(rules, line, tun=TUN)
        clients = Clients(c, engine)
        engine.started()
        run(["ip", "link", "add", "zvk0", "type", "veth", "peer", "name", "zvk1"])
        run(["ip", "link", "set", "zvk1", "netns", clients.ns])
        run(["ip", "addr", "add", f"{KERNEL_LOCAL}/24", "dev", "zvk0"])
        run(["ip", "link", "set", "zvk0", "up"])
        run(["ip", "-n", clients.ns, "addr", "add", f"{KERNEL_CLIENT}/24", "dev", "zvk1"])
        run(["ip", "-n", clients.ns, "link", "set", "zvk1", "up"])
        origins = {ORIGIN: origin, KERNEL_LOCAL: c.origin(host=KERNEL_LOCAL)}
        d = args.duration
        metrics = (
            ("tcp1", "TCP, 1 stream (Mbit/s)",
             lambda h: (tcp_rate(clients, h, port, d, 1),), "{:.0f}", ">= 400"),
            ("tcp8", "TCP, 8 streams (Mbit/s)",
             lambda h: (tcp_rate(clients, h, port, d, 8),), "{:.0f}", ">= 1200"),
            ("udp", "UDP (packets/s, loss %)",
             lambda h: udp_rate(clients, engine, h, port, d), "{:.0f}, {:.2f} %", ">= 50000, < 1 %"),
            ("connect", "new TCP connections/s (resets)",
             lambda h: connect_rate(clients, c, h, origins[h].port, d), "{:.0f} ({})",
             ">= 3000 (0)"))
        wanted = args.only.split(",")
        results = {key: {ORIGIN: [], KERNEL_LOCAL: []} for key, *_ in metrics}
        for r in range(args.rounds):
            for key, _, fn, _, _ in metrics:
                if key not in wanted:
                    continue
                # Alternate the order so neither side always runs first.
                for h in ((ORIGIN, KERNEL_LOCAL) if r % 2 == 0 else (KERNEL_LOCAL, ORIGIN)):
                    rec = None
                    if args.perf and h == ORIGIN:
                        os.makedirs(args.perf, exist_ok=True)
                        rec = subprocess.Popen(
                            ["perf", "record", "-F", "499", "--call-graph", "dwarf,8192", "-q", "-p", str(engine.pid), "-o",
                             os.path.join(args.perf, f"{key}-{r}.data")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        results[key][h].append(fn(h))
                    finally:
                        if rec is not None:
                            rec.send_signal(2)
                            rec.wait(timeout=60)
        print("| metric | tun | kernel | target |\n|---|---|---|---|")
        for key, name, _, fmt, target in metrics:
            if key not in wanted:
                continue
            cells = [fmt.format(*(statistics.median(v[i] for v in results[key][h])
                                  for i in range(len(results[key][h][0]))))
                     for h in (ORIGIN, KERNEL_LOCAL)]
            print(f"| {name} | {cells[0]} | {cells[1]} | {target} |")
            if args.rounds > 1:
                print(f"<!-- {key} rounds: tun {results[key][ORIGIN]}, "
                      f"kernel {results[key][KERNEL_LOCAL]} -->", file=sys.stderr)
    finally:
        c.close(keep=False)


if __name__ == "__main__":
    main()
